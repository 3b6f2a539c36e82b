// SPDX-License-Identifier: MIT
// The resident get.cgi's connections as real servers make them: nginx keeping its connection
// to the program between requests (fastcgi_keep_conn), Apache reusing a few (enablereuse),
// the program started by systemd's socket
// activation (LISTEN_FDS), and lighttpd's processes each held by a client connected straight
// to its socket while other clients read.

#include "fastcgi_client.h"
#include "harness.h"
#include "http_client.h"
#include "web_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(GEO_TEST_CGI_BODY_DEADLINE);

// The sockets a process holds open: its listening socket, its bus connection and the
// connections of its clients.
size_t
sockets_of(pid_t pid)
{
  size_t count = 0;
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds, error))
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0)
      count++;
  return count;
}

// The sockets a process holds, by their names ("socket:[INODE]").
std::set<std::string>
socket_names(pid_t pid)
{
  std::set<std::string> names;
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
    std::string link = std::filesystem::read_symlink(entry.path(), error).string();
    if (link.rfind("socket:", 0) == 0)
      names.insert(std::move(link));
  }
  return names;
}

class ResidentConnections : public E2eTest {
protected:
  void SetUp() override
  {
    E2eTest::SetUp();
    start_service(road_record(true));
    read_ = run({.arg0 = "get.cgi"}).out.substr(kHeader.size());
  }

  std::string read_;
};

TEST_F(ResidentConnections, NginxKeepsItsConnectionBetweenRequests)
{
  WebServer nginx(ServerKind::kNginx, bus_->address());
  const std::string url = nginx.url("/cgi-bin/get.cgi");
  EXPECT_EQ(http_get(url).body, read_);
  const pid_t resident = nginx.resident_pids().at(0);
  // Listening, the bus, and nginx's connection, kept after its request.
  const size_t after_one = sockets_of(resident);
  EXPECT_EQ(after_one, 3u);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(http_get(url).body, read_);
    EXPECT_EQ(http_post_form(nginx.url("/cgi-bin/set.cgi"), "heading=90").body,
              success_response().substr(kHeader.size()));
  }
  EXPECT_EQ(sockets_of(resident), after_one) << "the same connection carries every request";
  EXPECT_EQ(nginx.resident_pids(), std::vector<pid_t>{resident});
}

// Apache (mod_proxy_fcgi, enablereuse) keeps its connections to the program: many requests,
// reads and writes in turn, each on a connection of its own to Apache, are served by the one
// process over a few connections, which stay open after them.
TEST_F(ResidentConnections, ApacheReusesItsConnections)
{
  constexpr int kRequests = 60;
  // Apache's processes here (mpm_event's StartServers, 3, and as many again should it start
  // more) times web/apache2-fastcgi.conf's connections per process, 2, at most.
  constexpr size_t kConnectionsAtMost = 12;
  // Besides them, its listening socket and its bus connection.
  constexpr size_t kOwnSockets = 2;
  WebServer apache(ServerKind::kApacheFastcgi, bus_->address());
  const pid_t resident = apache.resident_pids().at(0);
  std::set<std::string> seen;
  for (int i = 0; i < kRequests; i++) {
    SCOPED_TRACE("request " + std::to_string(i));
    if (i % 2 == 0)
      EXPECT_EQ(http_get(apache.url("/cgi-bin/get.cgi")).body, read_);
    else
      EXPECT_EQ(http_post_form(apache.url("/cgi-bin/set.cgi"), "heading=90").body,
                success_response().substr(kHeader.size()));
    seen.merge(socket_names(resident));
  }
  ASSERT_GE(seen.size(), kOwnSockets + 1) << "the program served no request";
  const size_t kept = socket_names(resident).size() - kOwnSockets;
  EXPECT_GE(kept, 1u) << "connections kept after their requests";
  EXPECT_LE(seen.size() - kOwnSockets, kConnectionsAtMost)
      << "connections for " << kRequests << " requests";
  EXPECT_EQ(apache.resident_pids(), std::vector<pid_t>{resident});
}

TEST_F(ResidentConnections, SocketActivationPassesTheSocket)
{
  WebServer nginx(ServerKind::kNginx, bus_->address(), {.socket_activation = true});
  EXPECT_EQ(http_get(nginx.url("/cgi-bin/get.cgi")).body, read_);
  EXPECT_EQ(http_get(nginx.url("/cgi-bin/set.cgi?heading=180")).body,
            success_response().substr(kHeader.size()));
  EXPECT_EQ(
      http_get(nginx.url("/cgi-bin/get.cgi")).body,
      read_response("45.508333333", "012.004166667", "180.000000", "on the road", "true", "true")
          .substr(kHeader.size()));
  // The program itself serves, on the socket systemd-socket-activate made: it is the process
  // that tool started, and its standard input is no socket.
  const pid_t resident = nginx.resident_pids().at(0);
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(resident) + "/exe", error),
            std::filesystem::canonical(staged_cgi_dir() + "/get.cgi", error));
  EXPECT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(resident) + "/fd/0", error)
                .string()
                .rfind("socket:", 0),
            0u);
}

TEST_F(ResidentConnections, LighttpdAnswersReadsWhileEachProcessIsHeld)
{
  WebServer lighttpd(ServerKind::kLighttpdFastcgi, bus_->address(), {.fastcgi_procs = 2});
  // lighttpd starts its processes once it listens; the bound only catches a hang.
  std::vector<pid_t> processes;
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(10);
  while ((processes = lighttpd.resident_pids()).size() < 2 && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(processes.size(), 2u);
  std::sort(processes.begin(), processes.end());
  const std::string url = lighttpd.url("/cgi-bin/get.cgi");
  EXPECT_EQ(http_get(url).body, read_);
  struct Case
  {
    const char *name;
    std::string sent; // by each holding client, which then sends nothing more
  };
  const Case cases[] = {
      {"nothing", ""},
      {"one byte", std::string(1, '\1')},
      {"a request in part", fcgi_request_head({{"SCRIPT_NAME", "/cgi-bin/set.cgi"}}).substr(0, 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> held;
    for (const std::string &socket : lighttpd.resident_sockets()) {
      int fd = fcgi_connect(socket);
      ASSERT_GE(fd, 0) << socket;
      ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()));
      held.push_back(fd);
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::future<HttpResponse>> reads;
    for (int i = 0; i < 4; i++)
      reads.push_back(std::async(std::launch::async, [&url] { return http_get(url); }));
    for (auto &read : reads) {
      HttpResponse response = read.get();
      EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(response.body, read_);
    }
    // Each process drops the connection holding it at the deadline, then serves.
    EXPECT_LE(Clock::now() - start, kDeadline + std::chrono::seconds(2));
    for (int fd : held)
      close(fd);
  }
  std::vector<pid_t> after = lighttpd.resident_pids();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, processes) << "no process ended";
  EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace geo_test
