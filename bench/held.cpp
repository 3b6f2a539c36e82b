// SPDX-License-Identifier: MIT
#include "held.h"

#include "measure.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace geo_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Reads per block: a block lasts well under the deadline (10 s) of its held connections.
constexpr int kBlock = 100;
constexpr double kMaxOverNone = 1.5;
constexpr std::chrono::seconds kReplyBound{10};
// A trickling connection's pace: far faster than a client needs to stay under a server's idle
// timeout.
constexpr std::chrono::milliseconds kTrickle{100};

// What each fifth of the held connections sends when it opens; the last trickles `trickled`.
std::vector<std::string>
held_openings()
{
  // CONTENT_LENGTH 9 is the length of "heading=1", so the request is valid as far as it goes and
  // the program has to wait for the rest of the body.
  const std::string head =
      geo_test::fcgi_begin(1, geo_test::kFcgiResponder, false) +
      geo_test::fcgi_params(
          {{"SCRIPT_NAME", "/set.cgi"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "9"}});
  // The fourth opening stops inside its body record: 12 bytes are the 8-byte record header and
  // "head", 4 of the 9 bytes announced. The trickling kind has to stay last, since open_held picks
  // it out by its position.
  return {"", head.substr(0, 1), head.substr(0, 8),
          head + geo_test::fcgi_record(geo_test::kFcgiStdin, "heading=1").substr(0, 12), ""};
}

// The connections of one block. It owns the descriptors in `fds` and closes them when it goes;
// `trickling` repeats some of them and must not be closed as well.
struct Held
{
  std::vector<int> fds;
  std::vector<int> trickling;
  std::string trickled;
  size_t at = 0;
  Clock::time_point next = Clock::now();

  ~Held()
  {
    for (int fd : fds)
      close(fd);
  }
  // Called from the read loop, not by a timer: each call sends at most one byte to each trickling
  // connection, and a pause longer than kTrickle is not made up for. The connections share `at`,
  // so all are at the same byte.
  void trickle()
  {
    if (at == trickled.size() || Clock::now() < next)
      return;
    next = Clock::now() + kTrickle;
    for (int fd : trickling)
      send(fd, &trickled[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    at++;
  }
};

// Each descriptor goes into `held` before anything is sent on it, so that a throw here still
// closes it.
void
open_held(const std::string &path, int count, Held *held)
{
  const std::vector<std::string> openings = held_openings();
  // Longer than a block lasts: it never comes whole.
  held->trickled = geo_test::fcgi_request_head(
      {{"SCRIPT_NAME", "/set.cgi"}, {"QUERY_STRING", "text=" + std::string(kBlock, 'x')}});
  for (int i = 0; i < count; i++) {
    const int fd = geo_test::fcgi_connect(path);
    if (fd < 0)
      throw std::runtime_error("FastCGI: connect " + path + ": " + strerror(errno));
    held->fds.push_back(fd);
    const size_t kind = static_cast<size_t>(i) % openings.size();
    const std::string &sent = openings[kind];
    if (!sent.empty() && send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) < 0)
      throw std::runtime_error(std::string("FastCGI: send: ") + strerror(errno));
    if (kind == openings.size() - 1)
      held->trickling.push_back(fd);
  }
}

} // namespace

// The last block takes what is left: 250 rounds make blocks of 100, 100 and 50.
HeldTiming
time_beside_held(const ResidentVariant &read, int held, int rounds)
{
  HeldTiming timing;
  timing.held = held;
  for (int done = 0; done < rounds; done += kBlock) {
    const int reads = std::min(kBlock, rounds - done);
    for (int i = 0; i < reads; i++)
      timing.none.push_back(time_read_beside(read, kReplyBound, "held connections"));
    // Declared inside the loop so that its destructor closes the connections before the next block
    // times its reads with none held.
    Held connections;
    open_held(read.server->socket_path(), held, &connections);
    for (int i = 0; i < reads; i++) {
      connections.trickle();
      timing.beside.push_back(time_read_beside(read, kReplyBound, "held connections"));
    }
  }
  return timing;
}

void
print_held_table(const HeldTiming &timing)
{
  printf("\nThe resident get.cgi's read beside %d connections held open to its socket (a fifth\n"
         "each silent, one byte, a record header alone, a body stalled in its record, trickling\n"
         "a byte every %d ms), against none held: wall ms, median of %zu reads each way, in\n"
         "alternating blocks of %d.\n\n",
         timing.held, static_cast<int>(kTrickle.count()), timing.none.size(), kBlock);
  print_none_and_beside("held", timing.held, timing.none, timing.beside, kMaxOverNone);
}

} // namespace geo_bench
