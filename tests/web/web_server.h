// SPDX-License-Identifier: MIT
#pragma once

// A real web server on loopback, serving the tested get.cgi and set.cgi under /cgi-bin/ with
// the example configs of web/.

#include "harness.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace geo_test {

enum class ServerKind
{
  kLighttpd, // passes the script's full path as argument zero
  kBusybox,  // passes the bare file name
  // get.cgi resident: lighttpd starts it (web/lighttpd-fastcgi.conf) and passes the requests
  // over FastCGI.
  kLighttpdFastcgi,
  // nginx with web/nginx.conf, passing the requests over FastCGI to get.cgi resident, which
  // spawn-fcgi starts on a unix socket, as docs/install/resident.md shows.
  kNginx,
  kApache, // Debian's apache2 with mod_cgid; passes the script's full path as argument zero
  // Apache with web/apache2-fastcgi.conf beside web/apache2.conf, passing the requests over
  // FastCGI (mod_proxy_fcgi) to get.cgi resident, which spawn-fcgi starts, as for nginx.
  kApacheFastcgi,
};

const char *server_name(ServerKind kind);
// So that test names and messages show the server by name.
void PrintTo(ServerKind kind, std::ostream *os);

// The user and group the servers drop to and run CGI programs as: as root the configs' own
// www-data, as on a device; otherwise the current user's (a server cannot change it then).
std::pair<std::string, std::string> server_user();

struct Credentials
{
  std::string user;
  std::string password;
};

// What the example configs are set to beyond the address, the port and the paths.
struct WebServerOptions
{
  // lighttpd's var.geo_hosts, the names it answers to besides addresses and localhost (a
  // regular expression alternation); empty: none, as shipped.
  std::string hosts;
  // set.cgi behind HTTP authentication, set up as docs/install/lighttpd.md does: lighttpd with
  // web/lighttpd-auth.conf and a digest file, busybox with a line in its config, Apache with
  // geo_auth_users defined and a digest file.
  std::optional<Credentials> set_cgi_user;
  // kLighttpdFastcgi: var.geo_fastcgi_procs, the processes lighttpd keeps; 0: the config's.
  int fastcgi_procs = 0;
  // kNginx, kApacheFastcgi: get.cgi started by systemd-socket-activate (the socket passed as
  // LISTEN_FDS), not by spawn-fcgi (the socket as standard input).
  bool socket_activation = false;
  // lighttpd over HTTPS alone, with web/lighttpd-https.conf and a certificate for 127.0.0.1
  // made for the run (certificate()); needs set_cgi_user, as that config includes the
  // authentication.
  bool https = false;
  // lighttpd's var.geo_read_idle, var.geo_keep_alive_idle and var.geo_max_connections; 0:
  // the config's own.
  int read_idle = 0;
  int keep_alive_idle = 0;
  int max_connections = 0;
  // lighttpd runs under libfaketime, its wall clock moved by move_clock().
  bool movable_clock = false;
  // Apache's geo_hosts, the names it answers to besides addresses and localhost (a regular
  // expression alternation); empty: the file's own.
  std::string apache_hosts;
  // The port tried first, as if it had been found free; 0: a free one. For the harness's own
  // test of a port that another process takes first.
  int first_port = 0;
};

class WebServer {
public:
  // Starts the server on 127.0.0.1 at a free port, its CGI programs reaching the bus at
  // `bus_address`; returns once it accepts connections. Throws when it cannot start.
  WebServer(ServerKind kind, const std::string &bus_address, const WebServerOptions &options = {});
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // "http://127.0.0.1:PORT" (https:// with options.https) followed by `path`.
  std::string url(const std::string &path) const;
  // The certificate the server presents with options.https, for curl's --cacert.
  std::string certificate() const;
  // With options.movable_clock, sets lighttpd's wall clock `offset` ahead of the real one.
  void move_clock(std::chrono::seconds offset) const;
  int port() const
  {
    return port_;
  }
  // The server's process, the parent of the processes that serve its connections.
  pid_t pid() const
  {
    return pid_;
  }

  // The resident get.cgi processes serving this server's requests (kLighttpdFastcgi, kNginx,
  // kApacheFastcgi); none for a CGI server.
  std::vector<pid_t> resident_pids() const;
  // The sockets the resident processes listen on, one per process (kLighttpdFastcgi: as
  // lighttpd names them; kNginx, kApacheFastcgi: the one).
  std::vector<std::string> resident_sockets() const;

  // What the server wrote to its error log (its standard error; nginx's error_log file too)
  // so far, its CGI programs' diagnostics and the resident program's error streams included.
  std::string log() const;
  // What the resident program started by spawn-fcgi (kNginx, kApacheFastcgi) wrote to its own
  // standard error, where a stream's process writes what it cannot send on its connection.
  std::string resident_log() const;

private:
  bool start(int port);

  std::string lighttpd_config(int port) const;
  std::string busybox_config() const;
  std::string nginx_config(int port) const;
  void start_resident();
  std::string apache_config(int port) const;

  ServerKind kind_;
  std::string bus_address_;
  WebServerOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  // kNginx, kApacheFastcgi: the resident get.cgi, on the socket in dir_.
  pid_t resident_pid_ = -1;
};

// A test with a web server of the parameter's kind on the test's bus, started once the bus is
// up and stopped before it goes.
class WebServerTest : public E2eTest, public ::testing::WithParamInterface<ServerKind> {
protected:
  void SetUp() override
  {
    E2eTest::SetUp();
    if (!HasFatalFailure())
      server_.emplace(GetParam(), bus_->address());
  }
  void TearDown() override
  {
    server_.reset();
    E2eTest::TearDown();
  }

  std::optional<WebServer> server_;
};

} // namespace geo_test
