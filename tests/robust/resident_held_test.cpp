// SPDX-License-Identifier: MIT
// A resident get.cgi beside clients connected straight to its socket that send their requests
// slowly or not at all, hundreds at once: reads on fresh connections are answered while they
// are held, long before any of them is dropped at its deadline; and the bound of connections
// open at once, beyond which the oldest whose request has not come whole is dropped.

#include "fastcgi_client.h"
#include "fcgi_arrivals.h"
#include "harness.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(GEO_TEST_CGI_BODY_DEADLINE);
// A read answered within this waited for no held connection's deadline.
constexpr std::chrono::milliseconds kReadBound = kDeadline / 2;
// How late after the deadline a held connection may be dropped.
constexpr std::chrono::seconds kGrace{1};
constexpr int kHeldOfEach = 100;
constexpr int kReads = 5;
constexpr std::chrono::milliseconds kTrickle{50};

const std::map<std::string, std::string> kRead = {{"SCRIPT_NAME", "/cgi-bin/get.cgi"},
                                                  {"REQUEST_METHOD", "GET"}};

// Whether the program has closed `fd` (or sent on it), waiting up to `wait`.
bool
closed_within(int fd, std::chrono::milliseconds wait)
{
  struct pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
    return false;
  char byte;
  // Closed with bytes of ours unread, the connection is reset.
  const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ResidentHeld : public E2eTest {
protected:
  void SetUp() override
  {
    front_ = Front::kResident;
    E2eTest::SetUp();
    start_service(road_record(true));
    // The first request starts the resident get.cgi.
    road_ = run({.arg0 = "get.cgi"}).out;
    ASSERT_TRUE(resident_);
    pid_ = resident_->pid();
  }

  void TearDown() override
  {
    for (int fd : held_)
      close(fd);
    E2eTest::TearDown();
  }

  // A connection that sends `sent`, all of it unless `may_be_dropped`.
  int hold(const std::string &sent, bool may_be_dropped = false)
  {
    int fd = resident_->connect_client();
    EXPECT_GE(fd, 0) << "connecting to the resident get.cgi";
    if (fd >= 0) {
      held_.push_back(fd);
      const ssize_t done = send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
      if (!may_be_dropped) {
        EXPECT_EQ(done, static_cast<ssize_t>(sent.size()));
      }
    }
    return fd;
  }

  // A read on a fresh connection, answered within kReadBound (or on `fd`, a kept one).
  void expect_read_answered(int fd = -1)
  {
    const Clock::time_point start = Clock::now();
    const bool fresh = fd < 0;
    if (fresh)
      fd = resident_->connect_client();
    ASSERT_GE(fd, 0);
    FcgiTranscript transcript =
        fcgi_talk(fd, fcgi_whole_request(kRead, "", !fresh), 1, start + kReadBound);
    if (fresh)
      close(fd);
    ASSERT_EQ(transcript.answers.size(), 1u) << "no answer within " << kReadBound.count() << " ms";
    EXPECT_EQ(transcript.answers[0].out, road_);
    EXPECT_EQ(transcript.answers[0].app_status, 0u);
  }

  std::string road_;
  pid_t pid_ = -1;
  std::vector<int> held_;
};

TEST_F(ResidentHeld, ReadsAreAnsweredBesideHundredsOfHeldConnections)
{
  const std::map<std::string, std::string> post = {
      {"SCRIPT_NAME", "/cgi-bin/set.cgi"},
      {"REQUEST_METHOD", "POST"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", "9"}};
  const std::string post_head = fcgi_begin(1, kFcgiResponder, false) + fcgi_params(post);
  // Far longer than a byte per kTrickle can send by the deadline: it never comes whole.
  const std::string trickled = fcgi_whole_request(
      {{"SCRIPT_NAME", "/cgi-bin/set.cgi"}, {"QUERY_STRING", "text=" + std::string(300, 'x')}}, "",
      false);
  struct Kind
  {
    const char *name;
    std::string sent; // at once, then nothing more
    bool trickles;    // then `trickled`, a byte every kTrickle
  };
  const Kind kinds[] = {
      {"silent", "", false},
      {"one byte", post_head.substr(0, 1), false},
      {"a record header alone", post_head.substr(0, 8), false},
      {"the body stalled within its record",
       post_head + fcgi_record(kFcgiStdin, "heading=1").substr(0, 12), false},
      {"trickling a byte at a time", "", true},
  };
  const Clock::time_point opened = Clock::now();
  std::vector<int> trickling;
  for (const Kind &kind : kinds)
    for (int i = 0; i < kHeldOfEach; i++) {
      const int fd = hold(kind.sent);
      if (kind.trickles)
        trickling.push_back(fd);
    }
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    for (size_t at = 0; trickle && at < trickled.size(); at++) {
      for (int fd : trickling)
        send(fd, &trickled[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(kTrickle);
    }
  });
  for (int i = 0; i < kReads; i++) {
    SCOPED_TRACE("read " + std::to_string(i));
    expect_read_answered();
  }
  trickle = false;
  trickler.join();
  // Held all the while: none was dropped before its deadline.
  ASSERT_LT(Clock::now() - opened, kDeadline) << "the reads took too long to show it";
  for (size_t i = 0; i < held_.size(); i++)
    EXPECT_FALSE(closed_within(held_[i], std::chrono::milliseconds(0)))
        << kinds[i / kHeldOfEach].name;
  // And each is dropped then, unanswered.
  for (size_t i = 0; i < held_.size(); i++) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opened + kDeadline +
                                                                            kGrace - Clock::now());
    EXPECT_TRUE(closed_within(held_[i], std::max(left, std::chrono::milliseconds(0))))
        << kinds[i / kHeldOfEach].name;
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_TRUE(resident_->running()) << resident_->log();
  EXPECT_EQ(resident_->pid(), pid_);
}

TEST_F(ResidentHeld, BeyondTheBoundTheOldestIncompleteConnectionIsDropped)
{
  // A kept connection waiting for its next request is older than all the others, but has no
  // request coming: it is not the one dropped.
  const int kept = hold("");
  FcgiTranscript first =
      fcgi_talk(kept, fcgi_whole_request(kRead, "", true), 1, Clock::now() + kReadBound);
  ASSERT_EQ(first.answers.size(), 1u);
  std::vector<int> silent;
  while (held_.size() < GEO_FCGI_CONNECTIONS_MAX)
    silent.push_back(hold(""));
  // The bound is reached, and nothing is dropped for it.
  EXPECT_FALSE(closed_within(silent[0], kReadBound));

  struct Step
  {
    const char *name;
    bool read; // on a fresh connection; else one more silent connection
  };
  const Step steps[] = {{"one more silent connection", false}, {"a read", true}};
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(steps[i].name);
    if (steps[i].read)
      expect_read_answered();
    else
      hold("");
    EXPECT_TRUE(closed_within(silent[i], kReadBound)) << "the oldest incomplete one is dropped";
    EXPECT_FALSE(closed_within(silent[i + 1], std::chrono::milliseconds(0)));
  }
  EXPECT_FALSE(closed_within(kept, std::chrono::milliseconds(0)));
  expect_read_answered(kept);
  EXPECT_TRUE(resident_->running()) << resident_->log();
  EXPECT_EQ(resident_->pid(), pid_);
}

TEST_F(ResidentHeld, ConnectionReadingNoAnswerHoldsUpNoOther)
{
  // Reads sent ahead on a kept connection, far more than the sockets have room for their
  // answers, none of which the client reads.
  const int stuck = hold("");
  std::string ahead;
  for (int i = 0; i < 4000; i++)
    ahead += fcgi_whole_request(kRead, "", true);
  size_t sent = 0;
  const auto push = [&] {
    const ssize_t done =
        send(stuck, ahead.data() + sent, ahead.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    sent += static_cast<size_t>(std::max<ssize_t>(done, 0));
  };
  push();
  for (int i = 0; i < kReads; i++) {
    SCOPED_TRACE("read " + std::to_string(i));
    push();
    expect_read_answered();
  }
  EXPECT_TRUE(resident_->running()) << resident_->log();
  EXPECT_EQ(resident_->pid(), pid_);
}

TEST_F(ResidentHeld, RequestsArrivingHoldNoMoreThanTheirBound)
{
  // Each sends a fifth of a mebibyte of parameters, whole records, and not their end: a
  // hundred hold more than the bound together.
  constexpr size_t kEach = 200 * 1024;
  constexpr int kClients = 100;
  const std::string record = fcgi_record(kFcgiParams, std::string(kEach / 4, 'p'));
  const std::string sent = fcgi_begin(1, kFcgiResponder, false) + record + record + record + record;
  for (int i = 0; i < kClients; i++)
    hold(sent, true);
  expect_read_answered();
  // The bytes wait in the sockets until the program reads them, a read's worth a wake-up.
  const auto count_open = [this] {
    size_t open = 0;
    for (int fd : held_)
      open += closed_within(fd, std::chrono::milliseconds(0)) ? 0 : 1;
    return open;
  };
  const Clock::time_point bound = Clock::now() + kDeadline / 2;
  size_t open = count_open();
  while (open * kEach > GEO_FCGI_ARRIVING_BYTES_MAX && Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = count_open();
  }
  SCOPED_TRACE(std::to_string(open) + " of " + std::to_string(kClients) + " left open");
  EXPECT_LE(open * kEach, GEO_FCGI_ARRIVING_BYTES_MAX);
  // Only as many dropped as the bound needs, give or take one in the middle of its records.
  EXPECT_GE(open + 2, GEO_FCGI_ARRIVING_BYTES_MAX / kEach);
  EXPECT_TRUE(resident_->running()) << resident_->log();
}

} // namespace
} // namespace geo_test
