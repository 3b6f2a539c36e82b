// SPDX-License-Identifier: MIT
// A resident get.cgi at the edge of what the system gives it: a low descriptor limit (set
// before it starts, or lowered while it runs) under floods of silent, whole and pipelining
// clients, and a slow client beside more silent connections than the process may hold. It
// never ends for want of descriptors: it drops connections, answers a fresh read, and ends
// with status 0 on SIGTERM.

#include "fastcgi_client.h"
#include "fcgi_arrivals.h"
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kRead = {{"SCRIPT_NAME", "/cgi-bin/get.cgi"},
                                                  {"REQUEST_METHOD", "GET"}};

// How a flood's clients behave once connected.
enum class Flood
{
  kSilent,     // send nothing
  kWhole,      // one whole read each, no answer read
  kPipelining, // kept reads sent ahead, as many as the socket takes, no answer read
};

const char *
flood_name(Flood flood)
{
  switch (flood) {
  case Flood::kSilent:
    return "silent";
  case Flood::kWhole:
    return "whole";
  case Flood::kPipelining:
    return "pipelining";
  }
  return "?";
}

// The descriptors a process has open; -1 when /proc cannot tell.
int
open_descriptors(pid_t pid)
{
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr)
    return -1;
  int count = 0;
  while (struct dirent *entry = readdir(dir))
    count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

// Whether get.cgi runs alone in its process, not under memcheck or an emulator, whose own
// descriptors and memory are counted with its own.
bool
runs_natively()
{
  return g_strcmp0(g_getenv("GEO_TEST_VALGRIND"), "1") != 0 &&
         *(g_getenv("GEO_TEST_CGI_EMULATOR") ?: "") == '\0';
}

class ResidentLimits : public E2eTest {
protected:
  void SetUp() override
  {
    E2eTest::SetUp();
    start_service(road_record(true));
    // The same document as the resident process gives (both fronts are byte-exact).
    road_ = run({.arg0 = "get.cgi"}).out;
  }

  void TearDown() override
  {
    close_clients();
    E2eTest::TearDown();
  }

  void start_resident(std::optional<unsigned> open_files)
  {
    stop_resident();
    resident_.emplace(bus_->address(), std::nullopt, std::map<std::string, std::string>{},
                      open_files);
  }

  void close_clients()
  {
    for (int fd : clients_)
      close(fd);
    clients_.clear();
  }

  // A connection that sends `sent` at once, as much as its socket takes; the program may
  // already have dropped it.
  int connect_sending(const std::string &sent)
  {
    const int fd = resident_->connect_client();
    EXPECT_GE(fd, 0) << "connecting to the resident get.cgi";
    if (fd < 0)
      return fd;
    clients_.push_back(fd);
    if (!sent.empty())
      send(fd, sent.data(), sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  }

  void flood(Flood kind, int count)
  {
    std::string sent;
    if (kind == Flood::kWhole)
      sent = fcgi_whole_request(kRead, "", false);
    for (int i = 0; kind == Flood::kPipelining && i < 150; i++)
      sent += fcgi_whole_request(kRead, "", true);
    for (int i = 0; i < count; i++)
      connect_sending(sent);
  }

  // A read on a fresh connection is answered, and the process is the one started.
  void expect_fresh_read(pid_t pid)
  {
    const CgiResult result = resident_->request({.arg0 = "get.cgi"});
    EXPECT_EQ(result.status, 0) << result.out << resident_->log();
    EXPECT_EQ(result.out, road_) << resident_->log();
    EXPECT_TRUE(resident_->running()) << resident_->log();
    EXPECT_EQ(resident_->pid(), pid);
  }

  std::string road_;
  std::vector<int> clients_;
};

TEST_F(ResidentLimits, FloodsAtALowDescriptorLimitDropConnectionsAndNeverEndTheProcess)
{
  struct Case
  {
    unsigned open_files;
    Flood flood;
    int clients; // well beyond what the limit leaves room for
  };
  const Case cases[] = {
      {64, Flood::kSilent, 100},  {64, Flood::kWhole, 100},  {64, Flood::kPipelining, 100},
      {256, Flood::kSilent, 300}, {256, Flood::kWhole, 300}, {256, Flood::kPipelining, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(flood_name(c.flood)) + " clients at a limit of " +
                 std::to_string(c.open_files));
    start_resident(c.open_files);
    const pid_t pid = resident_->pid();
    // Before the process's first request: the bus connection is made beside the flood.
    flood(c.flood, c.clients);
    expect_fresh_read(pid);
    // And again, the flood still there, now that the process holds its bus connection.
    flood(c.flood, c.clients / 4);
    expect_fresh_read(pid);
    if (runs_natively()) {
      EXPECT_LE(open_descriptors(pid), static_cast<int>(c.open_files));
    }
    close_clients();
    // Ends with status 0 on SIGTERM (checked by stop_resident).
    stop_resident();
  }
}

TEST_F(ResidentLimits, ALimitLoweredWhileItRunsShedsConnectionsAtAccept)
{
  // Room for all of them at the start; then the limit falls below the descriptors it holds,
  // and the next accept finds none free.
  constexpr int kSilent = 150;
  start_resident(256);
  const pid_t pid = resident_->pid();
  expect_fresh_read(pid);
  flood(Flood::kSilent, kSilent);
  const Clock::time_point bound =
      Clock::now() + std::chrono::seconds(GEO_TEST_CGI_BODY_DEADLINE / 2);
  while (open_descriptors(pid) < kSilent && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(open_descriptors(pid), kSilent) << "the process did not take the connections";
  const struct rlimit lowered = {64, 64};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE("read " + std::to_string(i));
    expect_fresh_read(pid);
    flood(Flood::kSilent, 20);
  }
  // Memcheck still tells the process the limit it started with.
  if (runs_natively()) {
    EXPECT_LE(open_descriptors(pid), 64);
  }
}

TEST_F(ResidentLimits, ASlowClientOutlastsMoreSilentConnectionsThanTheBound)
{
  const std::string request = fcgi_whole_request(kRead, "", false);
  struct Case
  {
    const char *name;
    std::optional<unsigned> open_files;
    int silent; // more than the process holds at that limit
  };
  const Case cases[] = {
      {"the usual limit", std::nullopt, static_cast<int>(GEO_FCGI_CONNECTIONS_MAX) + 40},
      {"a limit of 64", 64, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_resident(c.open_files);
    const pid_t pid = resident_->pid();
    // Half its request, then a pause as long as the flood takes.
    const int slow = connect_sending(request.substr(0, request.size() / 2));
    ASSERT_GE(slow, 0);
    flood(Flood::kSilent, c.silent);
    const FcgiTranscript transcript = fcgi_talk(slow, request.substr(request.size() / 2), 1,
                                                Clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(transcript.answers.size(), 1u)
        << "the slow client was dropped (closed: " << transcript.closed << ")";
    EXPECT_EQ(transcript.answers[0].out, road_);
    EXPECT_EQ(transcript.answers[0].app_status, 0u);
    expect_fresh_read(pid);
    close_clients();
    stop_resident();
  }
}

TEST_F(ResidentLimits, KeptRequestsOfLargeParametersWaitingForTheirTurnStayWithinTheBound)
{
  // Each client sends kept reads of a quarter of a mebibyte of parameters, one after another
  // as fast as its socket takes them, and reads none of the answers: whole requests wait for
  // room for their answers, the next ones arrive behind them.
  constexpr int kClients = 100;
  constexpr int kRequestsEach = 8;
  std::map<std::string, std::string> large = kRead;
  large["HTTP_X_PADDING"] = std::string(250 * 1000, 'p');
  std::string sent;
  for (int i = 0; i < kRequestsEach; i++)
    sent += fcgi_whole_request(large, "", true);
  start_resident(std::nullopt);
  const pid_t pid = resident_->pid();
  expect_fresh_read(pid);
  const long before = peak_kib(pid);
  std::vector<size_t> done(kClients, 0);
  for (int i = 0; i < kClients; i++)
    connect_sending("");
  // Until no client's socket has taken more for a while (the program reads no further on a
  // connection whose request waits), or long enough for the process to have read all.
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(10);
  for (int still = 0; still < 10 && Clock::now() < bound;) {
    bool moved = false;
    for (int i = 0; i < kClients; i++) {
      if (done[i] == sent.size())
        continue;
      const ssize_t got = send(clients_[i], sent.data() + done[i], sent.size() - done[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (got > 0)
        moved = true;
      if (got > 0)
        done[i] += static_cast<size_t>(got);
      else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        done[i] = sent.size(); // dropped by the program
    }
    still = moved ? 0 : still + 1;
    if (!moved)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  expect_fresh_read(pid);
  const long growth = peak_kib(pid) - before;
  printf("peak before the flood %ld KiB, grew by %ld KiB\n", before, growth);
  // Under AddressSanitizer, memcheck or an emulator the peak is theirs more than the program's.
#ifndef __SANITIZE_ADDRESS__
  if (!runs_natively())
    return;
  // What the connections hold is bounded (GEO_FCGI_ARRIVING_BYTES_MAX); the heap around it,
  // a buffer's growth by doubling among it, no more than as much again.
  constexpr long kBoundKib = 2 * GEO_FCGI_ARRIVING_BYTES_MAX / 1024;
  EXPECT_LE(growth, kBoundKib) << "peak " << before << " KiB before the flood";
#endif
}

} // namespace
} // namespace geo_test
