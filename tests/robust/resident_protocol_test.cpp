// SPDX-License-Identifier: MIT
// A resident get.cgi at its socket, as a raw FastCGI client sees it: requests back to back on
// one kept connection, each answered as a CGI run; connections that break the protocol, stall
// or close in the middle dropped, while the process goes on serving; roles other than the
// responder's, a second request on one connection and a request for no program refused,
// nothing of any of them reaching the service.

#include "fastcgi_client.h"
#include "harness.h"
#include "robust_helpers.h"
#include "setter_calls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Kept in milliseconds because the tests divide it: with a deadline of 2 s, a fifth is 400 ms
// here, while a count in whole seconds would divide down to 0.
constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(GEO_TEST_CGI_BODY_DEADLINE);
// How late after the deadline a stalled connection may be dropped.
constexpr std::chrono::seconds kGrace{1};
// The client's own limit on waiting, so that a program which neither answers nor closes ends in a
// failed expectation rather than a test that hangs.
constexpr std::chrono::seconds kBound{30};

const char *const kForm = "application/x-www-form-urlencoded";

// A write that, served, would reach the service.
const std::map<std::string, std::string> kWriteParams = {
    {"SCRIPT_NAME", "/cgi-bin/set.cgi"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "heading=1"}};

// Gives a raw FastCGI request the same variables that the CGI run of `request` gets, so that the
// two answers can be compared.
std::map<std::string, std::string>
params_of(const CgiRequest &request)
{
  // The script's name comes from arg0, which a CGI run has as its program name. emplace leaves a
  // SCRIPT_NAME that the request itself brings as it is.
  std::map<std::string, std::string> params = request_variables(request);
  params.emplace("SCRIPT_NAME", request.arg0);
  return params;
}

// Each test with records as our client makes them and as nginx does, padded.
class ResidentProtocol : public E2eTest, public ::testing::WithParamInterface<bool> {
protected:
  // The steps depend on their order: padding and front are chosen before the base fixture starts,
  // the service must be there before the first read, and that read must come before resident_ is
  // used.
  void SetUp() override
  {
    // This setting belongs to the client helper, not to the fixture, so it outlives the test and
    // TearDown has to take it back.
    fcgi_pad_records(GetParam());
    front_ = Front::kResident;
    E2eTest::SetUp();
    start_service(road_record(true));
    // The first request starts the resident get.cgi.
    road_ = run({.arg0 = "get.cgi"}).out;
    // Fatal, as the next line dereferences resident_; a fatal failure in SetUp also keeps the test
    // body from running.
    ASSERT_TRUE(resident_);
    // Remembered so that a crash followed by a quiet restart is noticed: the answers would look
    // right, the pid would not.
    pid_ = resident_->pid();
  }

  // Opens a raw connection next to those that run() makes. The caller closes it. A failure is
  // recorded but does not stop the test, since ASSERT_* cannot be used in a function that returns
  // a value; the caller then goes on with a negative descriptor.
  int connect_client()
  {
    int fd = resident_->connect_client();
    EXPECT_GE(fd, 0) << "connecting to the resident get.cgi";
    return fd;
  }

  // The process is the one of the start, and answers a read on a new connection (with the
  // record as it was at the start, unless the test wrote another).
  void expect_still_serving(const std::optional<std::string> &read = std::nullopt)
  {
    // run() goes through whichever front front_ names, so a test that switched to the CGI front
    // must switch back before it calls this.
    EXPECT_EQ(run({.arg0 = "get.cgi"}).out, read.value_or(road_));
    EXPECT_TRUE(resident_->running()) << resident_->log();
    EXPECT_EQ(resident_->pid(), pid_);
  }

  // The base fixture is taken down first, still under the test's own padding; then the default
  // returns for tests outside this fixture.
  void TearDown() override
  {
    E2eTest::TearDown();
    fcgi_pad_records(false);
  }

  std::string road_;
  pid_t pid_ = -1;
};

TEST_P(ResidentProtocol, KeptConnectionCarriesRequestAfterRequest)
{
  // 23 bytes, announced in full by the first POST. The later POST announces 11, which is just
  // "heading=180": its "&heading=5&text=not+this" must change nothing, so the heading stays 180
  // and the text "parked".
  const std::string body = "heading=180&text=parked";
  // The first write sets the whole record, so that each later answer is the same whichever
  // front serves the table.
  const CgiRequest requests[] = {
      {.arg0 = "/cgi-bin/set.cgi",
       .query = "lat=4530.5&lng=01200.25&heading=90&text=x&valid_pos=true&valid_heading=true"},
      {.arg0 = "/cgi-bin/get.cgi"},
      {.arg0 = "/cgi-bin/set.cgi",
       .method = "POST",
       .env = {{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", std::to_string(body.size())}},
       .body = body},
      {.arg0 = "/cgi-bin/get.cgi", .query = "lat=1"},
      {.arg0 = "/cgi-bin/set.cgi"},
      // A body longer than it announces: the rest is read past, not taken for a request.
      {.arg0 = "/cgi-bin/set.cgi",
       .method = "POST",
       .env = {{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "11"}},
       .body = "heading=180&heading=5&text=not+this"},
      {.arg0 = "/cgi-bin/get.cgi"},
  };
  // The expected answers are not written out but taken from plain CGI runs of the same list, in
  // the same order, since a read's answer depends on the writes before it.
  std::vector<CgiResult> expected;
  front_ = Front::kCgi;
  for (const CgiRequest &request : requests)
    expected.push_back(run(request));
  // SetUp has only read so far, so the log at this point holds the calls of the CGI runs and
  // nothing else.
  const std::vector<std::string> cgi_calls = calls();
  front_ = Front::kResident;

  struct Mode
  {
    const char *name;
    bool back_to_back; // all sent at once; else each after the answer to the one before
  };
  for (const Mode mode : {Mode{"back to back", true}, Mode{"each after its answer", false}}) {
    SCOPED_TRACE(mode.name);
    // The log goes on growing through both modes and the CGI runs before them; this mark lets the
    // calls of one mode be cut out below.
    const size_t calls_before = calls().size();
    int fd = connect_client();
    std::vector<FcgiAnswer> answers;
    std::string all;
    for (const CgiRequest &request : requests) {
      const std::string sent = fcgi_whole_request(params_of(request), request.body, true);
      // Joined into one stream, a read by the program may well take in the start of the next
      // request; those bytes must be kept for it, or the answers after it go missing.
      if (mode.back_to_back) {
        all += sent;
        continue;
      }
      // Waits for a single answer before the next request is sent. The connection must still be
      // open then, as the requests are sent with the keep flag.
      FcgiTranscript one = fcgi_talk(fd, sent, 1, Clock::now() + kBound);
      EXPECT_FALSE(one.closed);
      answers.insert(answers.end(), one.answers.begin(), one.answers.end());
    }
    if (mode.back_to_back) {
      FcgiTranscript transcript = fcgi_talk(fd, all, std::size(requests), Clock::now() + kBound);
      EXPECT_FALSE(transcript.closed);
      answers = transcript.answers;
    }
    // Fatal, because the loop below uses the index of an answer to look up its expected result.
    ASSERT_EQ(answers.size(), std::size(requests));
    for (size_t i = 0; i < answers.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(answers[i].out, expected[i].out);
      EXPECT_EQ(answers[i].app_status, static_cast<uint32_t>(expected[i].status));
      EXPECT_EQ(answers[i].protocol_status, kFcgiRequestComplete);
      // The id is 1 throughout: a request may use it again once the one before has ended.
      EXPECT_EQ(answers[i].request_id, 1);
    }
    // Compares order as well as content, so a call made twice, left out or moved to another
    // request's place shows.
    const std::vector<std::string> all_calls = calls();
    EXPECT_EQ(std::vector<std::string>(all_calls.begin() + calls_before, all_calls.end()),
              cgi_calls);
    close(fd);
  }
  // The writes have replaced the record of the start, so the last read of the CGI runs is what
  // must come back now.
  expect_still_serving(expected.back().out);
}

TEST_P(ResidentProtocol, ConnectionBreakingTheProtocolIsDroppedAlone)
{
  // Most cases are built from this valid write, so that a program which overlooked the fault would
  // leave a setter call in the log.
  const std::string write_request = fcgi_whole_request(kWriteParams, "", false);
  std::string bad_version = write_request;
  // The first byte of a FastCGI record header is the protocol version, and 1 is the one in use.
  bad_version[0] = 2;
  // A record's content is at most 65535 bytes, so this value needs several records: the limit has
  // to hold for their sum, not for one record.
  const std::string big(300 * 1024, 'x');
  const std::string params = fcgi_params(kWriteParams);
  // A record header is 8 bytes, and the parameters end with an empty record that is nothing but
  // its header. Without those 8 bytes the parameter stream stays open.
  const std::string params_unended = params.substr(0, params.size() - 8);
  struct Case
  {
    const char *name;
    std::string sent;
    bool close_after;               // the client closes its side after sending
    std::optional<uint8_t> refusal; // the END_REQUEST's protocol status, if one comes
  };
  // The offsets follow from the record layout. A begin is 16 bytes (header 8, body 8), so
  // substr(16) swaps in another begin; 4 is half a header; 30 is the begin, a header and 6 bytes
  // of parameters; 12 is a header and 4 of the 9 body bytes. In the pair that runs past its end,
  // \x0b is the name's length, 11, and \x7f promises a value of 127 bytes where 7 follow.
  const Case cases[] = {
      {"another protocol version", bad_version, false, std::nullopt},
      {"a record of a server's stream", fcgi_record(kFcgiStdout, "x") + write_request, false,
       std::nullopt},
      {"the body before the parameters' end",
       fcgi_begin(1, kFcgiResponder, false) + fcgi_record(kFcgiStdin, "heading=1"), false,
       std::nullopt},
      {"a second begin of the same request", fcgi_begin(1, kFcgiResponder, false) + write_request,
       false, std::nullopt},
      {"a begin of the wrong length",
       fcgi_record(kFcgiBeginRequest, std::string("\0\1\0", 3)) + fcgi_params(kWriteParams), false,
       std::nullopt},
      {"aborted within its parameters",
       fcgi_begin(1, kFcgiResponder, false) + params_unended + fcgi_record(kFcgiAbortRequest, ""),
       false, std::nullopt},
      {"a length running past the parameters",
       fcgi_begin(1, kFcgiResponder, false) +
           fcgi_record(kFcgiParams, std::string("\x0b\x7fSCRIPT_NAMEset.cgi")) +
           fcgi_record(kFcgiParams, "") + fcgi_record(kFcgiStdin, ""),
       false, std::nullopt},
      {"a parameter block over its limit",
       fcgi_begin(1, kFcgiResponder, false) +
           fcgi_params({{"SCRIPT_NAME", "set.cgi"}, {"QUERY_STRING", "heading=1"}, {"X", big}}) +
           fcgi_record(kFcgiStdin, ""),
       false, std::nullopt},
      {"closed in the middle of a header", write_request.substr(0, 4), true, std::nullopt},
      {"closed in the middle of the parameters", write_request.substr(0, 30), true, std::nullopt},
      {"closed in the middle of the body",
       fcgi_begin(1, kFcgiResponder, false) +
           fcgi_params({{"SCRIPT_NAME", "set.cgi"},
                        {"REQUEST_METHOD", "POST"},
                        {"CONTENT_TYPE", kForm},
                        {"CONTENT_LENGTH", "9"}}) +
           fcgi_record(kFcgiStdin, "heading=1").substr(0, 12),
       true, std::nullopt},
      {"the authorizer role", fcgi_begin(1, kFcgiAuthorizer, true) + write_request.substr(16),
       false, kFcgiUnknownRole},
      {"the filter role", fcgi_begin(1, kFcgiFilter, true) + write_request.substr(16), false,
       kFcgiUnknownRole},
      {"a role of no name",
       fcgi_begin(1, static_cast<FcgiRole>(9), false) + write_request.substr(16), false,
       kFcgiUnknownRole},
  };
  // Taken before the cases, and optional, so that a file which appears where there was none counts
  // as a change too.
  const std::optional<std::string> store = store_content(store_path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_client();
    if (c.close_after) {
      // MSG_NOSIGNAL turns a connection already closed by the other side into an error here,
      // instead of a SIGPIPE that would end the test program.
      ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()));
      // Half a close: the program sees the end of the stream, while this side can still read and
      // so notice an answer or the drop.
      shutdown(fd, SHUT_WR);
    }
    // Until the program closes the connection, even after an END_REQUEST.
    FcgiTranscript transcript =
        fcgi_talk(fd, c.close_after ? "" : c.sent, 2, Clock::now() + kBound);
    close(fd);
    // An unknown role is refused in the protocol's own terms, with a status in END_REQUEST and no
    // document. Two of these cases set the keep flag, and the connection is still expected to
    // close.
    if (c.refusal) {
      ASSERT_EQ(transcript.answers.size(), 1u);
      EXPECT_EQ(transcript.answers[0].protocol_status, *c.refusal);
      EXPECT_EQ(transcript.answers[0].out, "");
    } else {
      EXPECT_TRUE(transcript.answers.empty());
    }
    EXPECT_TRUE(transcript.closed) << "the connection is dropped";
    // Checked after each case, so that a process that died is reported under the case that killed
    // it.
    expect_still_serving();
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(store_content(store_path()), store);
}

TEST_P(ResidentProtocol, StalledConnectionIsDroppedAtTheDeadlineWhileOthersWait)
{
  const std::string write_request = fcgi_whole_request(kWriteParams, "", false);
  const std::string params = fcgi_params(kWriteParams);
  const std::string params_unended = params.substr(0, params.size() - 8);
  struct Case
  {
    const char *name;
    std::string sent; // then nothing more, the connection held open
  };
  // The cuts leave the program waiting at different points: before any byte, within a header,
  // within a record's content (16 + 12 is the begin, a header and 4 bytes), between records, and
  // within the body.
  const Case cases[] = {
      {"nothing", ""},
      {"one byte", write_request.substr(0, 1)},
      {"a begin, then a parameter record in part", write_request.substr(0, 16 + 12)},
      {"a begin and parameters without their end", write_request.substr(0, 16) + params_unended},
      {"the parameters, then a body record in part",
       fcgi_begin(1, kFcgiResponder, false) +
           fcgi_params({{"SCRIPT_NAME", "set.cgi"},
                        {"REQUEST_METHOD", "POST"},
                        {"CONTENT_TYPE", kForm},
                        {"CONTENT_LENGTH", "9"}}) +
           fcgi_record(kFcgiStdin, "heading=1").substr(0, 12)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before connecting, so the measured time includes the whole of the program's wait and
    // cannot fall short of the deadline through the clock starting late.
    const Clock::time_point start = Clock::now();
    int held = connect_client();
    // The case that sends nothing passes as well: sending 0 bytes returns 0.
    ASSERT_EQ(send(held, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    // Another client's read, behind the held connection.
    std::future<CgiResult> behind =
        std::async(std::launch::async, [this] { return run({.arg0 = "get.cgi"}); });
    // Sends nothing more and reads until the close; the time until it returns is what is measured.
    FcgiTranscript transcript = fcgi_talk(held, "", 1, start + kBound);
    const auto dropped_after = Clock::now() - start;
    close(held);
    EXPECT_TRUE(transcript.closed);
    EXPECT_TRUE(transcript.answers.empty());
    // Both bounds matter: an earlier drop would cut off slow but honest clients, a later one would
    // keep those behind waiting.
    EXPECT_GE(dropped_after, kDeadline);
    EXPECT_LE(dropped_after, kDeadline + kGrace);
    // The client that queued behind gets its full answer once the held connection is gone, and the
    // record is unchanged.
    EXPECT_EQ(behind.get().out, road_);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  expect_still_serving();
}

TEST_P(ResidentProtocol, RecordsComingInTimeEachAreStillBoundFromTheAccept)
{
  // Pieces far more than the deadline takes, each well inside it after the one before.
  const std::chrono::milliseconds interval = kDeadline / 5;
  std::string pairs = fcgi_params(kWriteParams);
  pairs = pairs.substr(8, pairs.size() - 16); // the content of the one record, alone
  std::vector<std::string> params_pieces = {fcgi_begin(1, kFcgiResponder, false)};
  // The cuts ignore where names, values and lengths begin. The three pairs come to 71 bytes, so at
  // least 24 records follow the begin, at a fifth of the deadline each: well over four deadlines
  // if the time started anew with each record.
  for (size_t at = 0; at < pairs.size(); at += 3)
    params_pieces.push_back(fcgi_record(kFcgiParams, pairs.substr(at, 3)));
  std::vector<std::string> management, other_request;
  // Twenty pieces at a fifth of the deadline make four deadlines. Request id 0 marks management
  // records; id 7 is a request that was never begun here, as the begin put in front below is for
  // id 1.
  for (int i = 0; i < 20; i++) {
    management.push_back(fcgi_record(static_cast<FcgiRecordType>(9), "", 0));
    other_request.push_back(fcgi_record(kFcgiStdin, "x", 7));
  }
  other_request.insert(other_request.begin(), fcgi_begin(1, kFcgiResponder, false));
  struct Case
  {
    const char *name;
    std::vector<std::string> pieces; // each `interval` after the one before
  };
  const Case cases[] = {
      {"the parameters three bytes a record", params_pieces},
      {"management records before the begin", management},
      {"records of no request of its own after the begin", other_request},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    int fd = connect_client();
    for (const std::string &piece : c.pieces) {
      // A failed send means that the program has already closed the connection, which is the
      // expected end and no failure by itself.
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
        break;
      struct pollfd closing = {fd, POLLIN, 0};
      // The poll is both the pause and the watch: 0 means that the interval passed quietly and the
      // next piece is due, anything else that the connection has closed or has something to read.
      if (poll(&closing, 1, static_cast<int>(interval.count())) != 0)
        break;
    }
    // Sees the close itself; when the loop broke off, it is normally there to be read at once.
    FcgiTranscript transcript = fcgi_talk(fd, "", 1, start + kBound);
    const auto dropped_after = Clock::now() - start;
    close(fd);
    EXPECT_TRUE(transcript.closed);
    EXPECT_TRUE(transcript.answers.empty());
    EXPECT_GE(dropped_after, kDeadline);
    EXPECT_LE(dropped_after, kDeadline + kGrace);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  expect_still_serving();
}

TEST_P(ResidentProtocol, ConnectionIsClosedAfterItsAnswerUnlessKept)
{
  const std::map<std::string, std::string> read_params = {{"SCRIPT_NAME", "/cgi-bin/get.cgi"},
                                                          {"REQUEST_METHOD", "GET"}};
  struct Case
  {
    const char *name;
    std::map<std::string, std::string> params;
    bool keep;
  };
  const Case cases[] = {
      {"a read", read_params, false},
      {"a write", kWriteParams, false},
      {"a read, kept", read_params, true},
      {"a write, kept", kWriteParams, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_client();
    // Until a second answer, which never comes, or the close.
    FcgiTranscript transcript =
        fcgi_talk(fd, fcgi_whole_request(c.params, "", c.keep), 2, Clock::now() + kDeadline / 2);
    close(fd);
    // Fatal, as answers[0] is read next. Two answers were asked for, so that the talk does not end
    // with the first and miss the close.
    ASSERT_EQ(transcript.answers.size(), 1u);
    EXPECT_EQ(transcript.answers[0].app_status, 0u);
    // The talk gives up at half the deadline, before a silent connection would be dropped for
    // stalling, so a close seen here can only belong to the answer.
    EXPECT_EQ(transcript.closed, !c.keep);
  }
}

TEST_P(ResidentProtocol, SecondRequestOnAConnectionIsRefusedAndTheFirstAnsweredAlone)
{
  const std::map<std::string, std::string> read_params = {{"SCRIPT_NAME", "/cgi-bin/get.cgi"},
                                                          {"REQUEST_METHOD", "GET"}};
  const std::string begin_1 = fcgi_begin(1, kFcgiResponder, false);
  const std::string begin_2 = fcgi_begin(2, kFcgiResponder, false);
  const std::string params_1 = fcgi_params(read_params, 1);
  // The second request is a write and the first a read, so a single setter call in the log would
  // show that the refused one was carried out.
  const std::string params_2 = fcgi_params(kWriteParams, 2);
  const std::string end_1 = fcgi_record(kFcgiStdin, "", 1);
  const std::string end_2 = fcgi_record(kFcgiStdin, "", 2);
  struct Case
  {
    const char *name;
    std::string sent;
  };
  // The two requests' records are interleaved in ways the protocol allows, so the program has to
  // sort them by id and pass over what still comes for the refused one. The 8 bytes split off in
  // the second case are the empty record that ends the first's parameters.
  const Case cases[] = {
      {"begun together", begin_1 + begin_2 + params_2 + params_1 + end_2 + end_1},
      {"begun within the first's parameters",
       begin_1 + params_1.substr(0, params_1.size() - 8) + begin_2 + params_2 +
           params_1.substr(params_1.size() - 8) + end_2 + end_1},
      {"begun within the first's body", begin_1 + params_1 + begin_2 + params_2 + end_2 + end_1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_client();
    FcgiTranscript transcript = fcgi_talk(fd, c.sent, 2, Clock::now() + kBound);
    close(fd);
    // The refusal comes when the second request's begin is read: before the first's answer,
    // or after it, when the first is served before its body is read.
    ASSERT_EQ(transcript.answers.size(), 2u);
    // The order of the two answers is left open, so they are told apart by request id.
    const bool refusal_first = transcript.answers[0].request_id == 2;
    const FcgiAnswer &refused = transcript.answers[refusal_first ? 0 : 1];
    const FcgiAnswer &served = transcript.answers[refusal_first ? 1 : 0];
    EXPECT_EQ(refused.request_id, 2);
    // The protocol's status for a connection that does not carry several requests at once; the
    // first request must complete untouched by it.
    EXPECT_EQ(refused.protocol_status, kFcgiCantMpxConn);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(served.request_id, 1);
    EXPECT_EQ(served.protocol_status, kFcgiRequestComplete);
    EXPECT_EQ(served.out, road_);
    EXPECT_EQ(served.app_status, 0u);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_P(ResidentProtocol, RequestForNoProgramIsRefusedBeforeAnythingIsDone)
{
  // Unlike an unknown role, this is refused in the service's own form: an error document with exit
  // status 1, as a CGI run would give.
  const std::string refusal =
      error_response(1, "Invalid parameter: request for an unknown program refused");
  struct Case
  {
    const char *name;
    std::map<std::string, std::string> params;
  };
  // The query would be a valid write for set.cgi in three of the cases. "/cgi-bin/set.cgi/" names
  // a program on the way, but nothing follows its last slash, so it must not be taken for set.cgi.
  const Case cases[] = {
      {"no SCRIPT_NAME", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "heading=1"}}},
      {"an empty SCRIPT_NAME",
       {{"SCRIPT_NAME", ""}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "heading=1"}}},
      {"another program",
       {{"SCRIPT_NAME", "/cgi-bin/pos.cgi"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "lat=1"}}},
      {"a directory",
       {{"SCRIPT_NAME", "/cgi-bin/set.cgi/"},
        {"REQUEST_METHOD", "GET"},
        {"QUERY_STRING", "heading=1"}}},
  };
  // With the empty call log below, this shows that the refusal came before either the service or
  // the store was touched.
  const std::optional<std::string> store = store_content(store_path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_client();
    FcgiTranscript transcript =
        fcgi_talk(fd, fcgi_whole_request(c.params, "", false), 1, Clock::now() + kBound);
    close(fd);
    ASSERT_EQ(transcript.answers.size(), 1u);
    EXPECT_EQ(transcript.answers[0].out, refusal);
    EXPECT_EQ(transcript.answers[0].app_status, 1u);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(store_content(store_path()), store);
}

// Runs each test twice, once per record form, and puts the form into the test's name, so that a
// failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(, ResidentProtocol, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Padded" : "Unpadded"; });

} // namespace
} // namespace geo_test
