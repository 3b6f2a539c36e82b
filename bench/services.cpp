// SPDX-License-Identifier: MIT
#include "services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace geo_bench {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds both the wait for a server's first line and the wait for lighttpd's port. The error
// messages spell out "10 s" themselves, so they must change with it.
constexpr std::chrono::seconds kStartBound{10};

// The first line `fd` gives within the start bound; throws otherwise.
std::string
read_line(int fd, const std::string &what)
{
  // Fixed once, before the loop, so that neither interrupted calls nor a server that sends its
  // line byte by byte can stretch the wait.
  auto deadline = Clock::now() + kStartBound;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd pfd = {fd, POLLIN, 0};
    // Past the deadline `left` is negative, and poll() takes a negative timeout as no limit;
    // clamped to 0, it looks once for waiting data and returns.
    int ready = poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      throw std::runtime_error(what + " did not start within 10 s");
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    // 0 is end of file: no process holds the pipe's write end any more, so the server has gone
    // without finishing its line.
    if (n <= 0)
      throw std::runtime_error(what + " ended before it was ready");
    if (c == '\n')
      return line;
    line += c;
  }
}

// Starts a server whose first line of output says it is ready; gives that line.
pid_t
start_reporting(const Command &command, const std::string &what, int stderr_fd,
                std::string *ret_line)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2: " + std::string(strerror(errno)));
  pid_t pid = spawn_server(command, fds[1], stderr_fd);
  // Our copy of the write end has to go before the read: while it is open, a server that dies
  // gives no end of file, and its death would show only as a timeout.
  close(fds[1]);
  try {
    *ret_line = read_line(fds[0], what);
  } catch (...) {
    // The caller has no pid yet, and a constructor that throws gets no destructor call, so the
    // server must be stopped here.
    close(fds[0]);
    stop_server(pid);
    throw;
  }
  // Just the first line is wanted. Whatever the server writes to this output later meets a pipe
  // without a reader, so a server started here should print nothing after it.
  close(fds[0]);
  return pid;
}

std::vector<std::string>
own_environment()
{
  std::vector<std::string> env;
  for (char **var = environ; *var != nullptr; var++)
    env.push_back(*var);
  return env;
}

// A port that was free a moment ago: the kernel's choice for a socket bound to port 0.
int
free_loopback_port()
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    throw std::runtime_error("no free loopback port: " + std::string(strerror(errno)));
  // Released so that lighttpd can bind the port itself; getsockname has already put its number
  // into `address`, in network byte order.
  close(fd);
  return ntohs(address.sin_port);
}

// Probes with a bare connect and sends no request; a refused connection just means not yet.
bool
accepts_connections(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (fd >= 0)
    close(fd);
  return connected;
}

} // namespace

PrivateBus::PrivateBus(const std::string &dir)
{
  // --nofork keeps the daemon in the process whose pid we hold, so that the destructor stops the
  // right one. --print-address makes the address its first line, which serves as the ready sign
  // and becomes `address_`.
  Command command{GEO_DBUS_DAEMON,
                  {GEO_DBUS_DAEMON, std::string("--config-file=") + GEO_TEST_BUS_CONF,
                   "--address=unix:path=" + dir + "/bus", "--nofork", "--print-address"},
                  own_environment()};
  // Its messages are left out: as root it warns about its file limit at every start.
  pid_ = start_reporting(command, "dbus-daemon", -1, &address_);
}

PrivateBus::~PrivateBus()
{
  stop_server(pid_);
}

Standin::Standin(const PrivateBus &bus, const std::string &config_path)
{
  Command command{GEO_STANDIN,
                  {GEO_STANDIN, "--address", bus.address(), "--config", config_path},
                  own_environment()};
  std::string line;
  pid_ = start_reporting(command, "geo-standin", STDERR_FILENO, &line);
  // Any other first line is a failure, and as this constructor then throws, ~Standin will not run:
  // the process is stopped by hand.
  if (line != "ready") {
    stop_server(pid_);
    throw std::runtime_error("geo-standin said '" + line + "' instead of 'ready'");
  }
}

Standin::~Standin()
{
  stop_server(pid_);
}

Resident::Resident(const std::string &program, const std::string &socket_path,
                   const std::string &bus_address)
    : socket_path_(socket_path)
{
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with Linux's 108 bytes, 107 characters fit and
  // 108 are refused.
  if (socket_path.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + socket_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // bind() fails on a path that exists, such as a socket file left by an earlier run. Mostly there
  // is none, so the result is ignored.
  unlink(socket_path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0) {
    // Kept before close(), which may overwrite errno.
    int error = errno;
    if (fd >= 0)
      close(fd);
    throw std::runtime_error("cannot listen on " + socket_path + ": " + strerror(error));
  }
  // GLib's system bus follows DBUS_SYSTEM_BUS_ADDRESS, which leads the program to the private bus.
  Command command{
      program, {program}, {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address}};
  pid_ = spawn_listening(command, fd, STDERR_FILENO);
  // The program has the socket as its standard input; without our copy, the socket does not
  // outlive it. No ready line is awaited, since the socket already listens and early connections
  // queue.
  close(fd);
}

Resident::~Resident()
{
  stop_server(pid_);
  unlink(socket_path_.c_str());
}

Lighttpd::Lighttpd(const std::string &docroot, const std::string &log_dir,
                   const std::string &bus_address, const std::string &store_path,
                   const std::string &resident, int procs)
{
  port_ = free_loopback_port();
  // bench/lighttpd.conf takes its settings from these variables.
  std::vector<std::string> env = {"GEO_BENCH_PORT=" + std::to_string(port_),
                                  "GEO_BENCH_DOCROOT=" + docroot,
                                  "GEO_BENCH_LOGDIR=" + log_dir,
                                  "GEO_BENCH_BUS=" + bus_address,
                                  "GEO_BENCH_STORE=" + store_path,
                                  "GEO_BENCH_RESIDENT=" + resident,
                                  "GEO_BENCH_RESIDENT_FLOOR=" GEO_BENCH_RESIDENT_FLOOR,
                                  "GEO_BENCH_PROCS=" + std::to_string(procs),
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // -D keeps lighttpd in the foreground, so `pid_` stays the server's own.
  Command command{"lighttpd",
                  {"lighttpd", "-D", "-f", std::string(GEO_BENCH_SOURCE_DIR) + "/lighttpd.conf"},
                  env};
  pid_ = spawn_server(command, -1, STDERR_FILENO);

  // lighttpd gives no ready line here, so its port is tried every 10 ms instead.
  auto deadline = Clock::now() + kStartBound;
  while (!accepts_connections(port_)) {
    if (Clock::now() >= deadline) {
      stop_server(pid_);
      // The log only enriches the message: if it cannot be read, the error is thrown with an empty
      // one.
      std::string log;
      try {
        log = read_file(log_dir + "/lighttpd-error.log");
      } catch (const std::exception &) {
      }
      throw std::runtime_error("lighttpd did not listen on port " + std::to_string(port_) +
                               " within 10 s:\n" + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Lighttpd::~Lighttpd()
{
  stop_server(pid_);
}

} // namespace geo_bench
