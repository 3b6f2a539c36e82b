// SPDX-License-Identifier: MIT
#include "pipelined.h"

#include "measure.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace geo_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Fresh reads per block: the busy connections' backlog lasts well beyond a block.
constexpr int kBlock = 50;
constexpr double kMaxOverNone = 1.5;
constexpr std::chrono::seconds kReplyBound{30};

// Connections that send their reads ahead at once and read the answers as they come (a
// thread of their own drains them), until closed. Each connection's answers fit in its
// socket: the program never waits for room on one.
struct Busy
{
  std::vector<int> fds;
  std::atomic<bool> draining{true};
  std::thread drainer;

  ~Busy()
  {
    draining = false;
    if (drainer.joinable())
      drainer.join();
    for (int fd : fds)
      close(fd);
  }

  void drain()
  {
    std::vector<struct pollfd> ready;
    for (int fd : fds)
      ready.push_back({fd, POLLIN, 0});
    char bytes[65536];
    while (draining) {
      // A pass every 20 ms: a socket holds all of a connection's answers, and a drain woken
      // by every one of them would take a core from the program beside a busy machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (poll(ready.data(), ready.size(), 0) <= 0)
        continue;
      for (struct pollfd &one : ready) {
        if (one.revents == 0)
          continue;
        ssize_t got;
        while ((got = recv(one.fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
        }
        // Closed by the program (it dropped the connection to make room).
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
          one.fd = -1;
      }
    }
  }
};

void
open_busy(const ResidentVariant &read, int count, int ahead, Busy *busy)
{
  std::string sent;
  for (int i = 0; i < ahead; i++)
    sent += geo_test::fcgi_whole_request(read.params, "", true);
  for (int i = 0; i < count; i++) {
    const int fd = geo_test::fcgi_connect(read.server->socket_path());
    if (fd < 0)
      throw std::runtime_error("FastCGI: connect: " + std::string(strerror(errno)));
    busy->fds.push_back(fd);
    // Far less than a socket's buffer: all of it goes at once.
    send(fd, sent.data(), sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  busy->drainer = std::thread([busy] { busy->drain(); });
}

// The CPU time (ticks) the process has used; -1 when /proc cannot tell.
long
cpu_ticks(pid_t pid)
{
  FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr)
    return -1;
  long user = -1;
  long system = -1;
  // Its name in parentheses may hold spaces: the fields are counted from the last ')'.
  char line[1024];
  if (fgets(line, sizeof line, stat) != nullptr) {
    const char *after = strrchr(line, ')');
    if (after != nullptr)
      sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user, &system);
  }
  fclose(stat);
  return user < 0 || system < 0 ? -1 : user + system;
}

// Once the busy connections are closed the process still answers what they sent ahead into
// sockets nobody reads: the reads with none busy wait until it has used no CPU for a while.
void
wait_settled(pid_t pid)
{
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
  long before = cpu_ticks(pid);
  while (before >= 0 && Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = cpu_ticks(pid);
    if (now == before)
      return;
    before = now;
  }
}

} // namespace

// A fresh read comes when its client sends it, not when the one before was answered: each
// waits a random pause first, so that it meets the request in progress at any point of it.
// Sent at once after the last answer, it would meet every time the one request that the
// program began right after that answer, near its start.
double
time_fresh_read(const ResidentVariant &read, std::mt19937 *random)
{
  std::uniform_int_distribution<int> pause_us(0, 2000);
  std::this_thread::sleep_for(std::chrono::microseconds(pause_us(*random)));
  return time_read_beside(read, kReplyBound, "pipelining connections");
}

PipelinedTiming
time_beside_pipelined(const ResidentVariant &read, int connections, int ahead, int rounds)
{
  std::mt19937 random(1);
  PipelinedTiming timing;
  timing.connections = connections;
  timing.ahead = ahead;
  for (int done = 0; done < rounds; done += kBlock) {
    const int reads = std::min(kBlock, rounds - done);
    wait_settled(read.server->pid());
    for (int i = 0; i < reads; i++)
      timing.none.push_back(time_fresh_read(read, &random));
    Busy busy;
    open_busy(read, connections, ahead, &busy);
    for (int i = 0; i < reads; i++)
      timing.beside.push_back(time_fresh_read(read, &random));
  }
  return timing;
}

void
print_pipelined_table(const PipelinedTiming &timing)
{
  printf("\nThe resident get.cgi's read on a fresh connection beside %d connections that each\n"
         "sent %d kept reads ahead and read their answers as they come, against none busy:\n"
         "wall ms, median of %zu reads each way, in alternating blocks of %d.\n\n",
         timing.connections, timing.ahead, timing.none.size(), kBlock);
  print_none_and_beside("busy", timing.connections, timing.none, timing.beside, kMaxOverNone);
}

} // namespace geo_bench
