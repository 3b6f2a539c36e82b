// SPDX-License-Identifier: MIT
// Clients that announce a body and stop sending, behind busybox httpd, which starts the CGI
// program once the headers are in and hands the body on as it comes: at the tested get.cgi's
// body deadline every one of those programs answers and ends, and a request made meanwhile
// is answered at once. Not through Apache: mod_cgid starts the program as early, and the
// program ends at its deadline there too, but Apache answers the client only when the whole
// body is in or its own RequestReadTimeout has passed (408), so no answer of the program
// shows; lighttpd reads the whole body before it starts the program.

#include "harness.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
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
  const std::string get = GEO_TEST_CGI_DIR "/get.cgi", set = GEO_TEST_CGI_DIR "/set.cgi";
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

} // namespace
} // namespace geo_test
