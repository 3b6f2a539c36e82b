// SPDX-License-Identifier: MIT
// Clients that announce a body and stop sending, behind busybox httpd, which starts the CGI
// program once the headers are in and hands the body on as it comes: at the tested get.cgi's
// body deadline every one of those programs answers and ends, and a request made meanwhile
// is answered at once. Not through Apache: mod_cgid starts the program as early, and the
// program ends at its deadline there too, but Apache answers the client only when the whole
// body is in or its own RequestReadTimeout has passed (408), so no answer of the program
// shows. lighttpd reads the whole request before it starts the program: there, its own
// limits of web/lighttpd.conf bound what stalled clients hold (the tests at the end).

#include "harness.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "http_client.h"

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(GEO_TEST_CGI_BODY_DEADLINE);
constexpr std::chrono::seconds kGrace{1};
// Only catches a server that never starts the programs.
constexpr std::chrono::seconds kStartBound{10};
constexpr int kClients = 30;

// What every read answers: the stalled writes are refused, their query (valid_heading=true)
// included, so it stays as it is.
const std::string kRecord = road_record(true);

std::string
record_read()
{
  return read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true", "true");
}

// A connection that has sent `request` and then keeps quiet; -1 when it cannot be made.
int
stalled_client(int port, const std::string &request)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Answer
{
  std::string text;             // everything the server sent
  Clock::time_point first_byte; // when its first byte came
  bool closed = false;          // the server closed the connection
};

// What the server sends on each of `fds`, watched all at once, until it has closed them all
// or `deadline` has come.
std::vector<Answer>
answers_on(const std::vector<int> &fds, Clock::time_point deadline)
{
  std::vector<Answer> result(fds.size());
  for (;;) {
    std::vector<struct pollfd> open;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++)
      if (!result[i].closed) {
        open.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (open.empty() || left.count() <= 0)
      return result;
    int ready = poll(open.data(), open.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return result;
    const Clock::time_point now = Clock::now();
    for (size_t k = 0; k < open.size(); k++) {
      if (open[k].revents == 0)
        continue;
      Answer &answer = result[which[k]];
      char buffer[4096];
      ssize_t n = recv(open[k].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        answer.closed = true;
        continue;
      }
      if (answer.text.empty())
        answer.first_byte = now;
      answer.text.append(buffer, static_cast<size_t>(n));
    }
  }
}

// The parent of process `pid`, or -1.
pid_t
parent_of(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "PID (NAME) STATE PPID ...", where NAME may hold anything but ends at the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  char state;
  pid_t parent = -1;
  if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2)
    return -1;
  return parent;
}

// The processes running the tested get.cgi or set.cgi whose parent's parent is `server`:
// the CGI programs of that server's connections.
std::set<pid_t>
cgi_processes(pid_t server)
{
  const std::string get = staged_cgi_dir() + "/get.cgi", set = staged_cgi_dir() + "/set.cgi";
  std::set<pid_t> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return found;
  while (struct dirent *entry = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0')
      continue;
    char exe[4096];
    ssize_t n =
        readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
      continue;
    const std::string path(exe, static_cast<size_t>(n));
    if ((path == get || path == set) && parent_of(parent_of(static_cast<pid_t>(pid))) == server)
      found.insert(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

class StalledClients : public E2eTest {};

TEST_F(StalledClients, ProgramsEndAtTheDeadlineBehindBusybox)
{
  start_service(kRecord);
  WebServer server(ServerKind::kBusybox, bus_->address());
  const int port = server.port();

  // Each announces 100 bytes and sends 8; reads and writes alternate. The writes are refused,
  // their query's parameter too. A client connects once the program of the one before
  // has started: busybox listens with a short backlog, and connections beyond it would wait
  // for TCP's retransmissions, seconds apart.
  std::vector<int> clients;
  std::vector<Clock::time_point> sent;
  std::vector<std::string> expected;
  std::set<pid_t> seen;
  for (int i = 0; i < kClients; i++) {
    const bool reads = i % 2 == 0;
    const std::string target = reads ? "/cgi-bin/get.cgi" : "/cgi-bin/set.cgi?valid_heading=true";
    const std::string request = "POST " + target +
                                " HTTP/1.0\r\n"
                                "Host: 127.0.0.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 100\r\n"
                                "\r\n"
                                "lat=45.5";
    int fd = stalled_client(port, request);
    ASSERT_GE(fd, 0) << "client " << i << ": " << strerror(errno);
    clients.push_back(fd);
    sent.push_back(Clock::now());
    expected.push_back(
        (reads ? record_read() : error_response(1, "Invalid parameter: request body incomplete"))
            .substr(kHeader.size()));
    while (seen.size() <= static_cast<size_t>(i) && Clock::now() < sent.back() + kStartBound) {
      seen.merge(cgi_processes(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(i) + 1) << "CGI programs started";
  }
  const Clock::time_point all_started = Clock::now();

  // A request meanwhile is answered at once, while the stalled ones wait.
  HttpResponse answer;
  std::chrono::milliseconds took{0};
  std::thread meanwhile([&] {
    const Clock::time_point asked = Clock::now();
    answer = http_get(server.url("/cgi-bin/get.cgi"));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  });
  const std::vector<Answer> got = answers_on(clients, all_started + kDeadline + kGrace);
  meanwhile.join();
  EXPECT_EQ(answer.body, record_read().substr(kHeader.size()));
  EXPECT_LT(took, kDeadline / 2) << "answered after " << took.count() << " ms";

  // Each stalled client gets its answer, a read's as without the body, a write's refusal: not
  // before the deadline (its program waited for the body), and by then no program is left.
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string &text = got[i].text;
    EXPECT_TRUE(got[i].closed) << "no end of the answer by the deadline: " << text;
    EXPECT_EQ(text.compare(0, 7, "HTTP/1."), 0) << text;
    EXPECT_NE(text.find(" 200 OK\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.size() >= expected[i].size() &&
                text.compare(text.size() - expected[i].size(), expected[i].size(), expected[i]) ==
                    0)
        << text;
    EXPECT_GE(got[i].first_byte, sent[i] + kDeadline) << "answered before the deadline";
  }
  const auto done =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - all_started);
  EXPECT_EQ(cgi_processes(server.pid()).size(), 0u)
      << done.count() << " ms after the last program started";
  EXPECT_LE(done, kDeadline + kGrace);
  EXPECT_TRUE(calls().empty()) << "no stalled write sent anything";
  for (int fd : clients)
    close(fd);
}

// How many of the connections from `client_ports` the server process `pid` has taken: those
// whose socket it holds (not those still in its listening queue), by the socket's inode in
// /proc/net/tcp.
size_t
connections_taken(pid_t pid, const std::set<int> &client_ports)
{
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *fds = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(fds)) {
      char target[64];
      ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (link.rfind("socket:[", 0) == 0)
        inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(fds);
  }
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...", the
  // addresses as hex "ADDRESS:PORT".
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  size_t taken = 0;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const int remote_port =
        static_cast<int>(strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
    if (client_ports.count(remote_port) != 0 && inodes.count(inode) != 0)
      taken++;
  }
  return taken;
}

// The local port of the connected socket `fd`.
int
local_port(int fd)
{
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return -1;
  return ntohs(address.sin_port);
}

// lighttpd (1.4.69) closes a dropped connection gracefully: it ends its own side, then holds
// the connection for 5 s more, or until the client closes too, which a stalled one need not.
constexpr std::chrono::seconds kLingeringClose{5};
// lighttpd checks its connections' times once a second, in whole seconds, and takes new
// connections again at such a check: the wait behind a limit ends up to two seconds late.
constexpr std::chrono::seconds kChecks{2};

// Closes each of `fds` as soon as the server has closed its side, until `deadline`: what a
// client that is not out to stall does; the fds left open are the caller's.
void
close_when_dropped(std::vector<int> &fds, Clock::time_point deadline)
{
  while (Clock::now() < deadline) {
    std::vector<struct pollfd> open;
    for (int fd : fds)
      if (fd >= 0)
        open.push_back({fd, POLLIN, 0});
    if (open.empty() || poll(open.data(), open.size(), 20) < 0)
      return;
    for (const struct pollfd &entry : open) {
      char buffer[4096];
      if (entry.revents != 0 && recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
        close(entry.fd);
        *std::find(fds.begin(), fds.end(), entry.fd) = -1;
      }
    }
  }
}

// lighttpd serves at most var.geo_max_connections connections at once and drops one whose
// client has kept quiet for var.geo_read_idle seconds, whether in its headers or its body:
// with more stalled clients than the limit, a read waits for the first of them to be dropped
// and let go, and no longer. Clients that close when dropped are let go at once; those that
// do not, after lighttpd's lingering close.
TEST_F(StalledClients, LighttpdAnswersAReadBehindStalledClientsInBoundedTime)
{
  constexpr int kLimit = 8;
  constexpr std::chrono::seconds kReadIdle{2};
  struct Case
  {
    std::string what;
    bool clients_close;
    std::chrono::seconds at_most, at_least; // the read's wait
  };
  const Case cases[] = {
      {"clients that close when dropped", true, kReadIdle + kChecks, kReadIdle - kChecks / 2},
      {"clients that never close", false, kReadIdle + kLingeringClose + kChecks,
       kReadIdle + kLingeringClose - kChecks},
  };
  start_service(kRecord);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WebServer server(ServerKind::kLighttpd, bus_->address(),
                     {.read_idle = static_cast<int>(kReadIdle.count()), .max_connections = kLimit});

    // Half as many again as the limit: those beyond it wait in the listening queue, and take
    // their places before the read's once the first are dropped, yet leave it one.
    std::vector<int> clients;
    std::set<int> ports;
    for (int i = 0; i < kLimit + kLimit / 2; i++) {
      const std::string request = i % 2 == 0
                                      ? "GET /cgi-bin/get.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      : "POST /cgi-bin/set.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: 100\r\n\r\nlat=45.5";
      int fd = stalled_client(server.port(), request);
      ASSERT_GE(fd, 0) << "client " << i << ": " << strerror(errno);
      clients.push_back(fd);
      ports.insert(local_port(fd));
    }
    // lighttpd has taken as many as its limit, and no more.
    const Clock::time_point started = Clock::now();
    while (connections_taken(server.pid(), ports) < kLimit && Clock::now() < started + kStartBound)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The read comes half a second later: room for its own answer, as lighttpd counts the
    // bounds below in whole seconds from the stalled clients' arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(connections_taken(server.pid(), ports), static_cast<size_t>(kLimit));

    std::thread closer;
    if (c.clients_close)
      closer = std::thread(close_when_dropped, std::ref(clients), Clock::now() + 3 * kReadIdle);
    const Clock::time_point asked = Clock::now();
    HttpResponse answer = http_get(server.url("/cgi-bin/get.cgi"));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_EQ(answer.body, record_read().substr(kHeader.size()));
    EXPECT_LE(took, c.at_most) << "answered after " << took.count() << " ms";
    // It did wait behind the stalled clients: the limit holds.
    EXPECT_GE(took, c.at_least) << "answered after " << took.count() << " ms";
    if (closer.joinable())
      closer.join();

    // Each stalled client is dropped: the server closes its connection.
    std::vector<int> left;
    for (int fd : clients)
      if (fd >= 0)
        left.push_back(fd);
    const std::vector<Answer> got = answers_on(left, Clock::now() + kReadIdle + 2 * kChecks);
    for (size_t i = 0; i < left.size(); i++) {
      EXPECT_TRUE(got[i].closed) << "client " << i;
      close(left[i]);
    }
  }
}

// An idle kept-alive connection is closed after var.geo_keep_alive_idle seconds.
TEST_F(StalledClients, LighttpdClosesAnIdleKeptAliveConnection)
{
  constexpr std::chrono::seconds kKeepAliveIdle{2};
  start_service(kRecord);
  WebServer server(ServerKind::kLighttpd, bus_->address(),
                   {.keep_alive_idle = static_cast<int>(kKeepAliveIdle.count())});
  int fd =
      stalled_client(server.port(), "GET /cgi-bin/get.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(fd, 0) << strerror(errno);
  const Clock::time_point asked = Clock::now();
  const std::vector<Answer> got = answers_on({fd}, asked + 3 * kKeepAliveIdle);
  close(fd);
  ASSERT_TRUE(got[0].closed);
  EXPECT_NE(got[0].text.find(" 200 OK\r\n"), std::string::npos) << got[0].text;
  const auto kept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  // One check late at most, and the answer's own time.
  EXPECT_LE(kept, kKeepAliveIdle + kChecks / 2 + std::chrono::milliseconds(500))
      << "closed after " << kept.count() << " ms";
}

} // namespace
} // namespace geo_test
