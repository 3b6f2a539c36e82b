// SPDX-License-Identifier: MIT
// Many requests at once, as a busy web server makes them: reads and writes in all three
// notations against one bus, one service and one store file. Every answer must be a complete
// document of the expected form with a matching exit status; the store file must at every
// moment be a whole key file holding a notation that some request wrote; at the end it must
// hold the notation of one of the last writes; and the service must have received every call
// of every write.

#include "calls.h"
#include "harness.h"
#include "setter_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace geo_test {
namespace {

constexpr int kRequests = 2000;
constexpr int kAtOnce = 32;

using Clock = std::chrono::steady_clock;

// Each notation writes the same position, so that a read shows it in whichever notation the
// store holds; the heading tells the writes apart.
struct Notation
{
  const char *lat, *lng;           // as written
  const char *lat_read, *lng_read; // as read back
  double heading;
  const char *heading_read;
};
const Notation kNotations[] = {
    {"45.5", "012.25", "45.500000000", "012.250000000", 10.0, "10.000000"},
    {"4530.0", "01215.0", "4530.0000000", "01215.0000000", 20.0, "20.000000"},
    {"453000.0", "0121500.0", "453000.00000", "0121500.00000", 30.0, "30.000000"},
};
constexpr int kNotationCount = 3;
const char *const kText = "a<b & 'c'";
const char *const kTextQuery = "a%3Cb+%26+%27c%27";
const char *const kTextRead = "a&lt;b &amp; &apos;c&apos;";

std::string
store_text(int notation)
{
  return "[ISO_FORMAT]\nformat=" + std::to_string(notation) + "\n";
}

std::string
write_parameters(int notation)
{
  const Notation &n = kNotations[notation];
  std::ostringstream query;
  query << "lat=" << n.lat << "&lng=" << n.lng << "&heading=" << n.heading << "&text=" << kTextQuery
        << "&valid_pos=true";
  return query.str();
}

// Of every five requests two read and three write, one in each notation; every other write
// comes as a POST body.
struct Planned
{
  bool reads;
  int notation; // of a write
  CgiRequest request;
};

Planned
plan(int index)
{
  const int slot = index % 5;
  if (slot < 2)
    return {true, -1, {.arg0 = "get.cgi"}};
  const int notation = slot - 2;
  const std::string parameters = write_parameters(notation);
  if ((index / 5) % 2 == 0)
    return {false, notation, {.arg0 = "set.cgi", .query = parameters}};
  return {false,
          notation,
          {.arg0 = "set.cgi",
           .method = "POST",
           .query = "",
           .env = {{"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"CONTENT_LENGTH", std::to_string(parameters.size())}},
           .body = parameters}};
}

struct Outcome
{
  Clock::time_point start, end;
  CgiResult result;
};

// Reads the store file over and over until told to stop; keeps what it found wrong.
class StoreWatcher {
public:
  StoreWatcher(const std::string &path, const std::atomic<bool> *started)
      : path_(path), started_(started), thread_([this] { watch(); })
  {
  }
  ~StoreWatcher()
  {
    stop();
  }
  void stop()
  {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  long reads() const
  {
    return reads_;
  }
  const std::vector<std::string> &problems() const
  {
    return problems_;
  }

private:
  void watch()
  {
    while (!stopping_) {
      // Often enough to catch any state the file passes through, without taking a core of
      // the machine from the requests.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::ifstream file(path_, std::ios::binary);
      if (!file) {
        note("the store file was missing");
        continue;
      }
      std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      reads_++;
      int notation = -1;
      for (int n = 0; n < kNotationCount; n++)
        if (content == store_text(n))
          notation = n;
      if (notation < 0)
        note("the store file held \"" + content + "\"");
      else if (!started_[notation])
        note("the store file held notation " + std::to_string(notation) +
             " before any write of it");
    }
  }
  void note(const std::string &problem)
  {
    if (problems_.size() < 10)
      problems_.push_back(problem);
  }

  std::string path_;
  const std::atomic<bool> *started_;
  std::atomic<bool> stopping_{false};
  long reads_ = 0;
  std::vector<std::string> problems_;
  std::thread thread_;
};

class Stress : public E2eTest {};

TEST_F(Stress, ConcurrentReadsAndWritesLoseNothing)
{
  start_service();
  std::atomic<bool> started[kNotationCount] = {};
  // A first write, alone: the record and the store exist before the crowd comes.
  started[0] = true;
  CgiResult first = run(plan(2).request);
  ASSERT_EQ(first.out, success_response());
  ASSERT_EQ(read_file(store_path()), store_text(0));

  std::set<std::string> read_documents;
  for (const Notation &shown : kNotations)
    for (const Notation &heading : kNotations)
      read_documents.insert(read_response(shown.lat_read, shown.lng_read, heading.heading_read,
                                          kTextRead, "true", "false"));
  const std::string write_document = success_response();

  std::vector<Outcome> outcomes(kRequests);
  std::atomic<int> next{0};
  StoreWatcher watcher(store_path(), started);
  const Clock::time_point begin = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kAtOnce; w++)
    workers.emplace_back([&] {
      for (int i = next++; i < kRequests; i = next++) {
        const Planned planned = plan(i);
        if (!planned.reads)
          started[planned.notation] = true; // before the write can have stored it
        outcomes[i].start = Clock::now();
        outcomes[i].result = run(planned.request);
        outcomes[i].end = Clock::now();
      }
    });
  for (std::thread &worker : workers)
    worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  watcher.stop();

  int reads = 0, unexpected = 0;
  std::vector<int> writes_of(kNotationCount, 0);
  Clock::time_point last_write_start;
  for (int i = 0; i < kRequests; i++) {
    const Planned planned = plan(i);
    const CgiResult &result = outcomes[i].result;
    if (planned.reads)
      reads++;
    else {
      writes_of[planned.notation]++;
      last_write_start = std::max(last_write_start, outcomes[i].start);
    }
    const bool expected =
        planned.reads ? read_documents.count(result.out) == 1 : result.out == write_document;
    if ((!expected || result.status != 0) && unexpected++ < 5)
      ADD_FAILURE() << "request " << i << " (" << (planned.reads ? "read" : "write")
                    << ") ended with status " << result.status << " and answered:\n"
                    << result.out << "\nstandard error:\n"
                    << result.err;
  }
  EXPECT_EQ(unexpected, 0) << "requests with an unexpected answer or status";
  std::cout << "stress: " << kRequests << " requests (" << reads << " reads, " << kRequests - reads
            << " writes), " << kAtOnce << " at a time, in " << seconds
            << " s; the store file was read " << watcher.reads() << " times meanwhile\n";

  EXPECT_GT(watcher.reads(), 0);
  for (const std::string &problem : watcher.problems())
    ADD_FAILURE() << problem;

  // The last save wins. The last write to begin either saved its notation or found it
  // stored already. Any save after that beginning was made by a write that ended after it;
  // without one, the file holds that last write's own notation. Either way the file ends with
  // the notation of a write that ended after the last write began.
  std::set<int> last_notations;
  for (int i = 0; i < kRequests; i++) {
    const Planned planned = plan(i);
    if (!planned.reads && outcomes[i].end >= last_write_start)
      last_notations.insert(planned.notation);
  }
  const std::string store = read_file(store_path());
  bool store_is_a_last_write = false;
  for (int notation : last_notations)
    store_is_a_last_write = store_is_a_last_write || store == store_text(notation);
  EXPECT_TRUE(store_is_a_last_write) << "the store holds \"" << store << "\"";

  // Every write's four calls reached the service, whatever their interleaving.
  std::map<std::string, int> expected_calls;
  const int writes = kRequests - reads + 1;
  expected_calls[position_call(12.25, 45.5)] = writes;
  expected_calls[text_call(kText)] = writes;
  expected_calls[valid_pos_call(true)] = writes;
  for (int n = 0; n < kNotationCount; n++)
    expected_calls[heading_call(kNotations[n].heading)] = writes_of[n] + (n == 0 ? 1 : 0);
  std::map<std::string, int> received;
  for (const std::string &line : calls())
    received[line]++;
  EXPECT_EQ(received, expected_calls);
}

} // namespace
} // namespace geo_test
