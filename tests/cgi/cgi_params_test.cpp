// SPDX-License-Identifier: MIT
#include "cgi_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// These tests set the request variables in the process environment, feed a body through a pipe put
// in place of standard input, and check what the CGI parameter functions return. A table of
// requests runs through one loop that captures, looks up, drains and cleans up, while separate
// tests cover pointer lifetime, reports of a short body, and a read interrupted by a signal. The
// environment, descriptor 0 and the captured parameters are process-wide state. So each test sets
// its variables before a capture, calls CGI_cleanup() before it needs a fresh one, and unsets the
// variables at the end.
const std::string kForm = "application/x-www-form-urlencoded";

// One lookup to make after the capture and its result. An absent parameter and one that is present
// but empty are different results: "bare" in a query gives "", a name not sent gives std::nullopt.
struct Expect
{
  std::string name;
  std::optional<std::string> value; // std::nullopt: the parameter is absent
};

// One request with its expected outcome. The defaults describe a request with no variables set, an
// empty body, nothing read and nothing reported, so a case names only what differs. Designated
// initializers must follow the order of these fields, so moving a field means reordering the
// cases.
struct ParamCase
{
  const char *what = "";
  // The request's environment; std::nullopt leaves the variable unset.
  std::optional<std::string> method = std::nullopt;
  std::optional<std::string> query = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
  std::optional<std::string> content_length = std::nullopt;
  std::string body = ""; // what standard input carries
  // Counts bytes really taken, not bytes announced: with CONTENT_LENGTH 10 and a body of "c=3" it
  // is 3. It stays 0 where the library is expected to leave the body alone.
  size_t consumed = 0;   // how much of it the library takes
  std::vector<Expect> expect = {};
  bool incomplete = false; // CGI_save_env() reports a body that did not arrive whole
};

// An empty string still sets the variable, which keeps "CONTENT_LENGTH empty" distinct from
// "CONTENT_LENGTH missing". The last argument of setenv makes it replace a value left by an
// earlier case.
void
set_or_unset(const char *name, const std::optional<std::string> &value)
{
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Takes all four variables every time, so that nothing from the previous request, or from the
// environment the tests were started in, leaks into the next one.
void
set_request(const std::optional<std::string> &method, const std::optional<std::string> &query,
            const std::optional<std::string> &content_type,
            const std::optional<std::string> &content_length)
{
  set_or_unset("REQUEST_METHOD", method);
  set_or_unset("QUERY_STRING", query);
  set_or_unset("CONTENT_TYPE", content_type);
  set_or_unset("CONTENT_LENGTH", content_length);
}

void
write_all(int fd, const std::string &data)
{
  // write() may accept only part of the data, so each round continues from the bytes already done.
  // Empty data makes no call at all.
  for (size_t done = 0; done < data.size();) {
    ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0)
      throw std::runtime_error("write to the stdin pipe failed");
    done += static_cast<size_t>(put);
  }
}

// Standard input replaced by a pipe fed from a thread, as a web server feeds a CGI program:
// the body arrives in pieces, so the library sees short reads, and a body larger than the
// pipe still gets through.
class StdinFeed {
public:
  // Runs `feed` on its own thread with the write end of the pipe, and closes that end when `feed`
  // returns. The callback must therefore not close the descriptor itself.
  explicit StdinFeed(std::function<void(int)> feed)
  {
    int fds[2];
    if (pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    // Keeps the real standard input alive under another number, since the dup2() that follows
    // closes descriptor 0 before reusing it.
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    // Descriptor 0 now refers to the read end, so the extra one is dropped.
    close(fds[0]);
    writer_ = std::thread([feed = std::move(feed), fd = fds[1]] {
      feed(fd);
      // Closes the write end, which gives the reader end of file. Without it drain() would wait
      // forever, and so would a reader expecting more bytes than the body holds.
      close(fd);
    });
  }

  // The lambda copies `body` because the thread can outlive the argument: for StdinFeed
  // feed("c=3") the temporary string is gone once the declaration ends. Pieces are 1000 bytes, so
  // a body of 65536 goes out as 65 full pieces and one of 536.
  explicit StdinFeed(const std::string &body)
      : StdinFeed([body](int fd) {
          for (size_t at = 0; at < body.size(); at += 1000)
            write_all(fd, body.substr(at, 1000));
        })
  {
  }

  // The order matters. Draining first frees a writer blocked on a full pipe, which join() would
  // otherwise wait for without end. Only then is the original standard input put back and its
  // spare descriptor closed.
  ~StdinFeed()
  {
    drain();
    writer_.join();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

  // What the library left unread.
  std::string drain()
  {
    std::string rest;
    char chunk[4096];
    // Reads until end of file, not just what is in the pipe now, so it returns only after the
    // writer has closed its end. A second call then returns an empty string.
    for (ssize_t got; (got = read(STDIN_FILENO, chunk, sizeof chunk)) > 0;)
      rest.append(chunk, static_cast<size_t>(got));
    return rest;
  }

private:
  int saved_ = -1;
  std::thread writer_;
};

// Turns the null pointer for an absent parameter into std::nullopt and copies a found value, so
// comparisons go by content and not by pointer.
std::optional<std::string>
value_of(const std::string &name)
{
  const char *value = CGI_get_value(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

// "p0=v0&p1=v1&..." of at least `size` bytes.
std::string
many_pairs(size_t size, size_t *count)
{
  std::string query;
  size_t n = 0;
  // Stops at the first pair that reaches `size`, so the result can run past it by part of a pair.
  // A size of 1 gives "p0=v0" and a count of 1; a size of 6 gives "p0=v0&p1=v1" and a count of 2.
  for (; query.size() < size; n++)
    query += (n == 0 ? "" : "&") + ("p" + std::to_string(n)) + "=v" + std::to_string(n);
  *count = n;
  return query;
}

std::vector<ParamCase>
param_cases()
{
  // The two bodies differ by one byte, on either side of the largest length the library is
  // expected to read: 2 bytes of "c=" plus 65534 make 65536.
  const std::string under_limit = "c=" + std::string(65534, 'x'); // 65536 bytes
  const std::string over_limit = "c=" + std::string(65535, 'x');  // 65537 bytes
  size_t pair_count = 0;
  const std::string megabyte_of_pairs = many_pairs(1 << 20, &pair_count);
  // Names are numbered from zero, so the last pair is one below the count. This has to follow the
  // many_pairs() call, which fills in `pair_count`.
  const std::string last = std::to_string(pair_count - 1);
  const std::string megabyte_value(1 << 20, 'v');

  // Many rejected forms still hold a body of "c=3", so a lenient parser would be caught by finding
  // "c". For example, 18446744073709551619 is 2^64 + 3 and would wrap to 3, exactly the body's
  // length. Escapes are decoded once: "%2541" gives "%41", and in "%%41" the first percent sign
  // stays while "%41" becomes "A". The body with a raw NUL passes its length of 7, because a plain
  // C string would end at the NUL.
  return {
      {.what = "GET takes the query string only",
       .method = "GET",
       .query = "a=1&b=two",
       .body = "c=3",
       .expect = {{"a", "1"}, {"b", "two"}, {"c", std::nullopt}, {"missing", std::nullopt}}},
      {.what = "no REQUEST_METHOD, as when started by hand",
       .query = "a=1",
       .expect = {{"a", "1"}}},
      {.what = "HEAD takes the query string",
       .method = "HEAD",
       .query = "a=1",
       .expect = {{"a", "1"}}},
      {.what = "no QUERY_STRING, no parameters",
       .method = "GET",
       .expect = {{"a", std::nullopt}, {"", std::nullopt}}},
      {.what = "POST form: query string, then body; the query string wins",
       .method = "POST",
       .query = "a=q&b=q",
       .content_type = kForm,
       .content_length = "19",
       .body = "b=body&c=a+b%21&d=4",
       .consumed = 19,
       .expect = {{"a", "q"}, {"b", "q"}, {"c", "a b!"}, {"d", "4"}}},
      {.what = "POST form without QUERY_STRING",
       .method = "POST",
       .content_type = kForm,
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"c", "3"}}},
      {.what = "POST form with a charset",
       .method = "POST",
       .content_type = kForm + "; charset=UTF-8",
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"c", "3"}}},
      {.what = "POST form type in another case",
       .method = "POST",
       .content_type = "Application/X-WWW-Form-URLEncoded;charset=utf-8",
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"c", "3"}}},
      {.what = "POST multipart: body read, not used",
       .method = "POST",
       .query = "a=1",
       .content_type = "multipart/form-data; boundary=c=3",
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"a", "1"}, {"c", std::nullopt}}},
      {.what = "POST type that only begins with the form type: body read, not used",
       .method = "POST",
       .content_type = kForm + "x",
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"c", std::nullopt}}},
      {.what = "POST without CONTENT_TYPE: body read, not used",
       .method = "POST",
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH missing",
       .method = "POST",
       .query = "a=1",
       .content_type = kForm,
       .body = "c=3",
       .expect = {{"a", "1"}, {"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH empty",
       .method = "POST",
       .content_type = kForm,
       .content_length = "",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH 0",
       .method = "POST",
       .query = "a=1",
       .content_type = kForm,
       .content_length = "0",
       .body = "c=3",
       .expect = {{"a", "1"}, {"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH -5",
       .method = "POST",
       .content_type = kForm,
       .content_length = "-5",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH abc",
       .method = "POST",
       .content_type = kForm,
       .content_length = "abc",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH with trailing garbage",
       .method = "POST",
       .content_type = kForm,
       .content_length = "3x",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH with a plus sign",
       .method = "POST",
       .content_type = kForm,
       .content_length = "+3",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH with a leading blank",
       .method = "POST",
       .content_type = kForm,
       .content_length = " 3",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH with a trailing blank",
       .method = "POST",
       .content_type = kForm,
       .content_length = "3 ",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH beyond 64 bits",
       .method = "POST",
       .content_type = kForm,
       .content_length = "18446744073709551619",
       .body = "c=3",
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH larger than the body: body ignored, query string kept, reported",
       .method = "POST",
       .query = "a=1",
       .content_type = kForm,
       .content_length = "10",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"a", "1"}, {"c", std::nullopt}},
       .incomplete = true},
      {.what = "an announced body that never comes: reported",
       .method = "POST",
       .content_type = kForm,
       .content_length = "3",
       .expect = {{"c", std::nullopt}},
       .incomplete = true},
      {.what = "CONTENT_LENGTH 65537: not read",
       .method = "POST",
       .content_type = kForm,
       .content_length = "65537",
       .body = over_limit,
       .expect = {{"c", std::nullopt}}},
      {.what = "CONTENT_LENGTH 65536: used",
       .method = "POST",
       .content_type = kForm,
       .content_length = "65536",
       .body = under_limit,
       .consumed = 65536,
       .expect = {{"c", std::string(65534, 'x')}}},
      {.what = "body longer than CONTENT_LENGTH: the rest stays unread",
       .method = "POST",
       .content_type = kForm,
       .content_length = "3",
       .body = "c=3&d=4",
       .consumed = 3,
       .expect = {{"c", "3"}, {"d", std::nullopt}}},
      {.what = "PUT takes the query string only, its body read",
       .method = "PUT",
       .query = "a=1",
       .content_type = kForm,
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"a", "1"}, {"c", std::nullopt}}},
      {.what = "method names are case-sensitive, the body read",
       .method = "post",
       .query = "a=1",
       .content_type = kForm,
       .content_length = "3",
       .body = "c=3",
       .consumed = 3,
       .expect = {{"a", "1"}, {"c", std::nullopt}}},
      {.what = "plus and escapes in either hex case",
       .query = "sp=a+b&up=%41&low=%4a&mix=%4A%4a%4b&plus=%2B&pct=%25&once=%2541",
       .expect = {{"sp", "a b"},
                  {"up", "A"},
                  {"low", "J"},
                  {"mix", "JJK"},
                  {"plus", "+"},
                  {"pct", "%"},
                  {"once", "%41"}}},
      {.what = "names are decoded too",
       .query = "first+name=x&%6Eame=y&a%3Db=c&eq=a=b",
       .expect = {{"first name", "x"}, {"name", "y"}, {"a=b", "c"}, {"eq", "a=b"}}},
      {.what = "malformed escapes kept as written",
       .query = "m1=%4&m2=%zz&m3=abc%&m4=%4g&m5=%%41&m6=%",
       .expect =
           {{"m1", "%4"}, {"m2", "%zz"}, {"m3", "abc%"}, {"m4", "%4g"}, {"m5", "%A"}, {"m6", "%"}}},
      {.what = "%00 kept as written",
       .query = "z=a%00b&n%00=1",
       .expect = {{"z", "a%00b"}, {"n%00", "1"}, {"n", std::nullopt}}},
      {.what = "a raw NUL in the body reads as %00",
       .method = "POST",
       .content_type = kForm,
       .content_length = "7",
       .body = std::string("c=a\0b&d", 7),
       .consumed = 7,
       .expect = {{"c", "a%00b"}, {"d", ""}}},
      {.what = "empty pairs skipped",
       .query = "&&a=1&&b=2&",
       .expect = {{"a", "1"}, {"b", "2"}, {"", std::nullopt}}},
      {.what = "an empty name is a name", .query = "=v&a=1", .expect = {{"", "v"}, {"a", "1"}}},
      {.what = "repeated parameter: the first wins",
       .query = "a=1&a=2&b=&b=3",
       .expect = {{"a", "1"}, {"b", ""}}},
      {.what = "empty and bare values are present and empty",
       .query = "e=&bare&f=1",
       .expect = {{"e", ""}, {"bare", ""}, {"f", "1"}}},
      {.what = "names are case-sensitive",
       .query = "Name=upper",
       .expect = {{"Name", "upper"}, {"name", std::nullopt}, {"NAME", std::nullopt}}},
      {.what = "a megabyte of pairs",
       .query = megabyte_of_pairs,
       .expect = {{"p0", "v0"}, {"p1000", "v1000"}, {"p" + last, "v" + last}, {"p", std::nullopt}}},
      {.what = "a megabyte value",
       .query = "a=1&big=" + megabyte_value + "&z=2",
       .expect = {{"big", megabyte_value}, {"z", "2"}}},
  };
}

TEST(cgi_params, Requests)
{
  for (const ParamCase &c : param_cases()) {
    // Adds the case's description to any failure inside the loop body, since all cases share the
    // same assertions.
    SCOPED_TRACE(c.what);
    // Done before the feed starts, so the environment is not changed while the writer thread runs.
    set_request(c.method, c.query, c.content_type, c.content_length);
    StdinFeed feed(c.body);
    // Only zero or non-zero matters here, so the result is reduced to a bool before comparing.
    EXPECT_EQ(CGI_save_env() != 0, c.incomplete);
    for (const Expect &e : c.expect)
      EXPECT_EQ(value_of(e.name), e.value) << "parameter \"" << e.name << "\"";
    // Must come after the capture, as it takes everything still in the pipe. For "c=3&d=4" with 3
    // consumed, "&d=4" has to remain. The std::min keeps substr() from throwing if a case gives
    // more consumed bytes than its body has.
    EXPECT_EQ(feed.drain(), c.body.substr(std::min(c.consumed, c.body.size())))
        << "left on standard input";
    // Needed before the next case, because a capture made without a cleanup in between keeps the
    // earlier parameters.
    CGI_cleanup();
  }
  set_request(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Follows one pointer and one set of values through capture, repeated capture and cleanup. The
// requests are GETs without CONTENT_LENGTH, so standard input is not replaced.
TEST(cgi_params, Lifetime)
{
  set_request("GET", "a=1", std::nullopt, std::nullopt);
  EXPECT_EQ(CGI_get_value("a"), nullptr) << "before the capture";

  EXPECT_EQ(CGI_save_env(), 0);
  // Keeps the raw pointer, not a copy through value_of(), so the check after the second capture
  // can show that the very same address is returned.
  const char *first = CGI_get_value("a");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "1");

  // A second capture keeps the first one, and the values already handed out.
  set_request("GET", "a=2&b=2", std::nullopt, std::nullopt);
  EXPECT_EQ(CGI_save_env(), 0);
  EXPECT_EQ(CGI_get_value("a"), first);
  EXPECT_STREQ(first, "1");
  EXPECT_EQ(CGI_get_value("b"), nullptr);

  CGI_cleanup();
  EXPECT_EQ(CGI_get_value("a"), nullptr) << "after the cleanup";
  // A cleanup with nothing captured has to be accepted too.
  CGI_cleanup();

  // A capture after a cleanup sees the new request.
  EXPECT_EQ(CGI_save_env(), 0);
  // The environment still holds "a=2&b=2" from the ignored capture, so "2" proves that it was read
  // anew.
  EXPECT_EQ(value_of("a"), std::string("2"));
  EXPECT_EQ(value_of("b"), std::string("2"));
  EXPECT_EQ(CGI_get_value(nullptr), nullptr);
  CGI_cleanup();
  set_request(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Announces 10 bytes but sends 3, then checks that the report sticks to the captured request until
// it is cleaned up.
TEST(cgi_params, IncompleteBodyIsReportedUntilTheCleanup)
{
  set_request("POST", "a=1", kForm, "10");
  {
    // The block ends the feed, and so restores standard input, before the later captures.
    StdinFeed feed("c=3");
    EXPECT_NE(CGI_save_env(), 0);
  }
  // A second capture answers as the first did, and keeps its values.
  set_request("GET", "a=2", std::nullopt, std::nullopt);
  EXPECT_NE(CGI_save_env(), 0);
  EXPECT_EQ(value_of("a"), std::string("1"));
  CGI_cleanup();
  EXPECT_EQ(CGI_save_env(), 0) << "the next request starts whole";
  EXPECT_EQ(value_of("a"), std::string("2"));
  CGI_cleanup();
  set_request(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Does nothing but has to exist: the default action of SIGUSR1 would end the process, and an
// ignored signal would not interrupt the wait.
void
on_signal(int)
{
}

// Whether the thread is asleep waiting for input, per the kernel: in poll(2) (ppoll on
// machines without poll) for the body, in read(2) in drain().
bool
blocked_waiting(pid_t tid)
{
  // The first field of this file is the number of the system call the thread is blocked in, or the
  // word "running" when it is not blocked. It is therefore read as text and compared with the
  // numbers as text.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  // A file that cannot be read counts as not waiting, so wait_blocked() keeps asking.
  if (!(file >> first))
    return false;
  for (long call : {static_cast<long>(SYS_read), static_cast<long>(SYS_ppoll),
#ifdef SYS_poll
                    static_cast<long>(SYS_poll)
#endif
       })
    if (first == std::to_string(call))
      return true;
  return false;
}

// Polls without a time limit, yielding between looks so that the watched thread can get on.
void
wait_blocked(pid_t tid)
{
  while (!blocked_waiting(tid))
    std::this_thread::yield();
}

// Sends half a body, interrupts the waiting reader, then sends the rest; the capture must still
// deliver both halves.
TEST(cgi_params, BodyReadResumesAfterSignal)
{
  if (!std::ifstream("/proc/self/syscall"))
    GTEST_SKIP() << "no /proc/self/syscall to see where the reader waits";

  // Without SA_RESTART the read the signal interrupts fails with EINTR.
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const std::string body = "a=first&b=second";
  set_request("POST", std::nullopt, kForm, std::to_string(body.size()));
  // Both identifiers are taken here because the feed lambda runs on the writer thread, where the
  // same calls would name the writer. The kernel's thread id serves the /proc lookup and the
  // pthread_t serves the signal.
  pid_t reader = gettid();
  pthread_t reader_thread = pthread_self();
  {
    // Capturing by reference works because the destructor of `feed` joins the thread while these
    // locals still exist.
    StdinFeed feed([&](int fd) {
      // The first 8 bytes are "a=first&", which leaves "b=second" for after the signal.
      write_all(fd, body.substr(0, 8));
      wait_blocked(reader);
      // Aimed at the reading thread, since a signal sent to the process as a whole could be
      // handled by another thread.
      pthread_kill(reader_thread, SIGUSR1);
      // Asleep again: in the retried wait, or in drain() if the library gave up.
      wait_blocked(reader);
      write_all(fd, body.substr(8));
    });
    EXPECT_EQ(CGI_save_env(), 0);
    EXPECT_EQ(value_of("a"), std::string("first"));
    EXPECT_EQ(value_of("b"), std::string("second"));
    // If the capture had stopped at the signal, the second half would turn up here.
    EXPECT_EQ(feed.drain(), "");
    CGI_cleanup();
  }
  // Restored only after the block has joined the writer, so no SIGUSR1 from it can meet the
  // previous action.
  sigaction(SIGUSR1, &previous, nullptr);
  set_request(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

} // namespace
