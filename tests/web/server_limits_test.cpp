// SPDX-License-Identifier: MIT
// The per-address limits of web/nginx.conf: writes by rate, requests in progress by count,
// each counted for one client address and not for another (127.0.0.2, on loopback too).

#include "harness.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only catch a hang.
constexpr std::chrono::seconds kAnswerBound{10};
// web/nginx.conf's limits.
constexpr int kWriteBurst = 40;
constexpr int kWritesPerSecond = 10;
constexpr int kInProgress = 16;

constexpr const char *kOtherAddress = "127.0.0.2";

// A connection from `from` to the server at `port`, with `request` sent; -1 when it cannot be
// made.
int
connect_and_send(const char *from, int port, const std::string &request)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in source = {}, server = {};
  source.sin_family = server.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes the connection (or kAnswerBound has
// passed); closes `fd`.
std::string
read_to_end(int fd)
{
  const Clock::time_point deadline = Clock::now() + kAnswerBound;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd entry = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The status codes of the answers in `text`, in their order.
std::vector<int>
statuses(const std::string &text)
{
  std::vector<int> codes;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1))
    if (at == 0 || text[at - 1] == '\n')
      codes.push_back(std::stoi(text.substr(at + 9, 3)));
  return codes;
}

std::string
request(const std::string &target, bool last)
{
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (last ? "Connection: close\r\n" : "") + "\r\n";
}

// One answer's status, of `target` asked from `from`; 0 when there is none.
int
status_of(const char *from, int port, const std::string &target)
{
  int fd = connect_and_send(from, port, request(target, true));
  if (fd < 0)
    return 0;
  const std::vector<int> codes = statuses(read_to_end(fd));
  return codes.size() == 1 ? codes[0] : 0;
}

class NginxLimits : public E2eTest {};

// Writes sent back to back on one connection: the burst and what the rate adds while they
// are answered go through, the rest get 429; reads are not counted, nor another address's
// writes.
TEST_F(NginxLimits, WritesPerAddressByRate)
{
  constexpr int kWrites = 2 * kWriteBurst;
  start_service(road_record(true));
  WebServer nginx(ServerKind::kNginx, bus_->address());
  std::string pipelined;
  for (int i = 0; i < kWrites; i++)
    pipelined += request("/cgi-bin/set.cgi?text=w" + std::to_string(i), i + 1 == kWrites);
  const Clock::time_point sent = Clock::now();
  int fd = connect_and_send("127.0.0.1", nginx.port(), pipelined);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::vector<int> codes = statuses(read_to_end(fd));
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  ASSERT_EQ(codes.size(), static_cast<size_t>(kWrites));
  const int written = static_cast<int>(std::count(codes.begin(), codes.end(), 200));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 429), kWrites - written);
  // The first of them and the burst; then one per 1/rate seconds at most.
  EXPECT_GE(written, kWriteBurst + 1);
  EXPECT_LE(written, kWriteBurst + 1 + static_cast<int>(took * kWritesPerSecond) + 1)
      << "in " << took << " s";
  EXPECT_EQ(codes[kWriteBurst], 200);

  EXPECT_EQ(status_of("127.0.0.1", nginx.port(), "/cgi-bin/get.cgi"), 200) << "a read";
  EXPECT_EQ(status_of(kOtherAddress, nginx.port(), "/cgi-bin/set.cgi?text=other"), 200)
      << "another address's write";
}

// Requests whose bodies stall hold their places: one more from that address gets 429, one
// from another is answered, and a place given back is taken again.
TEST_F(NginxLimits, RequestsInProgressPerAddress)
{
  start_service(road_record(true));
  WebServer nginx(ServerKind::kNginx, bus_->address());
  const std::string stalled = "POST /cgi-bin/set.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 100\r\n\r\nlat=45.5";
  std::vector<int> held;
  for (int i = 0; i < kInProgress; i++) {
    int fd = connect_and_send("127.0.0.1", nginx.port(), stalled);
    ASSERT_GE(fd, 0) << "request " << i << ": " << strerror(errno);
    held.push_back(fd);
  }
  // nginx counts each once it has read its header block.
  const Clock::time_point start = Clock::now();
  int status = 0;
  while ((status = status_of("127.0.0.1", nginx.port(), "/cgi-bin/get.cgi")) == 200 &&
         Clock::now() < start + kAnswerBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, 429);
  EXPECT_EQ(status_of(kOtherAddress, nginx.port(), "/cgi-bin/get.cgi"), 200);

  close(held.back());
  held.pop_back();
  const Clock::time_point freed = Clock::now();
  while ((status = status_of("127.0.0.1", nginx.port(), "/cgi-bin/get.cgi")) == 429 &&
         Clock::now() < freed + kAnswerBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, 200) << "once a request in progress has gone";
  for (int fd : held)
    close(fd);
}

} // namespace
} // namespace geo_test
