// SPDX-License-Identifier: MIT
// Faults that only a process serving many requests meets: the service leaving the bus and
// coming back under a new unique name, dbus-daemon restarting, a service that hangs for one
// request, a client gone before its answer, SIGTERM in the middle of a request. Each case
// checks the answers of the requests before, during and after the fault, all sent to one
// resident get.cgi, which is still the same process at the end. And a stop by a signal, and a
// process whose imports are all bound at its start.

#include "fastcgi_client.h"
#include "harness.h"
#include "robust_helpers.h"
#include "setter_calls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kAbsent = "The geolocation service com.kelm.GeoLocation1 is not on the bus";

std::string
internal_error(const std::string &message)
{
  return error_response(3, "Internal error: " + xml_escaped(message));
}

std::string
road_read()
{
  return read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true", "true");
}

std::string
empty_read()
{
  return read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false");
}

const CgiRequest kRead = {.arg0 = "/cgi-bin/get.cgi"};
const CgiRequest kWrite = {.arg0 = "/cgi-bin/set.cgi", .query = "heading=180"};

class ResidentFaults : public E2eTest {
protected:
  void SetUp() override
  {
    front_ = Front::kResident;
    E2eTest::SetUp();
  }

  void expect_answer(const CgiRequest &request, const std::string &document, int status)
  {
    CgiResult result = run(request);
    EXPECT_EQ(result.out, document);
    EXPECT_EQ(result.status, status);
  }

  // The first request starts the resident get.cgi; the fault must not make another.
  void remember_process()
  {
    ASSERT_TRUE(resident_);
    pid_ = resident_->pid();
  }
  void expect_same_process()
  {
    ASSERT_TRUE(resident_);
    EXPECT_TRUE(resident_->running()) << resident_->log();
    EXPECT_EQ(resident_->pid(), pid_);
  }

  // Waits until the service has logged `count` calls; bounds a hang only.
  void wait_for_calls(size_t count)
  {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (calls().size() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(calls().size(), count);
  }

  pid_t pid_ = -1;
};

TEST_F(ResidentFaults, ServiceLeavingAndComingBackIsFollowed)
{
  start_service(road_record(true));
  expect_answer(kRead, road_read(), 0);
  remember_process();

  service_->stop();
  expect_answer(kRead, internal_error(kAbsent), 3);
  expect_answer(kWrite, internal_error(kAbsent), 3);

  // Back under a new unique name, publishing nothing: no property of the earlier record
  // may be answered.
  start_service("[properties]\n");
  expect_answer(kRead, empty_read(), 0);
  // And once more, with the record: the calls reach the new owner.
  start_service(road_record(true));
  expect_answer(kWrite, success_response(), 0);
  EXPECT_EQ(calls(), std::vector<std::string>{heading_call(180.0)});
  expect_answer(kRead, road_read().replace(road_read().find("90.000000"), 9, "180.000000"), 0);
  expect_same_process();
}

TEST_F(ResidentFaults, BusRestartIsSurvivedAndReconnected)
{
  start_service(road_record(true));
  expect_answer(kRead, road_read(), 0);
  remember_process();

  // The bus goes while a call waits for its reply.
  service_.reset();
  start_service("[behaviour]\ndelay_ms=60000\n");
  std::future<CgiResult> during = std::async(std::launch::async, [this] { return run(kWrite); });
  wait_for_calls(1);
  bus_->stop();
  CgiResult result = during.get();
  EXPECT_EQ(result.out, internal_error("The connection is closed"));
  EXPECT_EQ(result.status, 3);
  service_.reset(); // it ended with the bus

  // No bus: each request tries to connect, and answers with GIO's reason.
  for (int i = 0; i < 2; i++) {
    result = run(kRead);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out.find("<ErrorDescription>Internal error: Could not connect: "),
              result.out.find("<ErrorDescription>"))
        << result.out;
  }
  expect_same_process();

  bus_->start();
  expect_answer(kRead, internal_error(kAbsent), 3);
  start_service(road_record(true));
  expect_answer(kRead, road_read(), 0);
  expect_answer(kWrite, success_response(), 0);
  EXPECT_EQ(calls(), std::vector<std::string>{heading_call(180.0)});

  // Restarted between two requests: the next one connects again at once and is served.
  service_.reset();
  bus_->restart();
  start_service(road_record(true));
  expect_answer(kRead, road_read(), 0);
  expect_same_process();
}

TEST_F(ResidentFaults, ServiceHungForOneRequestDelaysThatRequestAlone)
{
  // Replies to the setters come after GDBus's 25 s; GetAll is answered at once.
  start_service(road_record(true) + "[behaviour]\ndelay_ms=30000\n");
  expect_answer(kRead, road_read(), 0);
  remember_process();
  expect_answer(kWrite, internal_error("Timeout was reached"), 3);
  // The service has not changed the heading yet (its reply is to bring the change); the late
  // reply, when it comes, belongs to no request.
  expect_answer(kRead, road_read(), 0);
  expect_answer({.arg0 = "set.cgi"}, error_response(1, "Invalid parameter"), 1);
  expect_same_process();
}

TEST_F(ResidentFaults, ClientGoneBeforeItsAnswerEndsThatRequestAlone)
{
  start_service(road_record(true));
  expect_answer(kRead, road_read(), 0);
  remember_process();

  struct Case
  {
    const char *name;
    std::map<std::string, std::string> params;
    std::string body; // sent as one STDIN record, without the empty one
  };
  const Case cases[] = {
      {"a read, gone after the request", {{"SCRIPT_NAME", "get.cgi"}}, ""},
      // Gone while the program waits for the rest of the body.
      {"a write, gone in the body",
       {{"SCRIPT_NAME", "set.cgi"},
        {"REQUEST_METHOD", "POST"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"CONTENT_LENGTH", "100"}},
       "heading=1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = resident_->connect_client();
    ASSERT_GE(fd, 0);
    std::string sent = fcgi_request_head(c.params);
    if (!c.body.empty())
      sent += fcgi_record(kFcgiStdin, c.body);
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    close(fd);
    expect_answer(kRead, road_read(), 0);
  }
  EXPECT_TRUE(calls().empty());
  expect_same_process();
}

TEST_F(ResidentFaults, SigtermFinishesTheRequestInProgressThenEnds)
{
  // Each signal a supervisor or a terminal sends to stop a program.
  struct Case
  {
    const char *name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  // Each setter's reply comes late, so that the signal comes while the write is in flight.
  start_service("[behaviour]\ndelay_ms=600\n");
  size_t calls_before = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The record as the write before left it: only that a process answers matters here.
    EXPECT_EQ(run({.arg0 = "get.cgi"}).status, 0);
    remember_process();
    // A kept connection waiting for its next request holds nothing up.
    int kept = resident_->connect_client();
    ASSERT_GE(kept, 0);
    const std::string kept_read = fcgi_begin(1, kFcgiResponder, true) +
                                  fcgi_params({{"SCRIPT_NAME", "get.cgi"}}) +
                                  fcgi_record(kFcgiStdin, "");
    EXPECT_EQ(fcgi_talk(kept, kept_read, 1, Clock::now() + std::chrono::seconds(30)).answers.size(),
              1u);

    // A write of all six parameters in flight, slowed by the service at each call.
    const CgiRequest write = {
        .arg0 = "/cgi-bin/set.cgi",
        .query = "lat=4530.5&lng=01200.25&heading=180&text=kept&valid_pos=true&valid_heading=true"};
    std::future<CgiResult> during = std::async(std::launch::async, [&] { return run(write); });
    wait_for_calls(calls_before + 1);
    kill(resident_->pid(), c.signal);
    CgiResult result = during.get();
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(result.status, 0);
    // Applied whole: every call of the write reached the service.
    const std::vector<std::string> all = calls();
    EXPECT_EQ(all.size(), calls_before + 5);
    calls_before = all.size();

    // It ends by itself, with status 0, and takes no request after.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (resident_->running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(resident_->running());
    EXPECT_EQ(resident_->stop(), 0) << resident_->log();
    FcgiTranscript after = fcgi_talk(kept, kept_read, 1, Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(after.answers.empty());
    close(kept);
    int fd = resident_->connect_client();
    if (fd >= 0) {
      FcgiAnswer answer = fcgi_exchange(fd, fcgi_request_head({{"SCRIPT_NAME", "get.cgi"}}), {},
                                        Clock::now() + std::chrono::seconds(5));
      EXPECT_FALSE(answer.app_status);
      close(fd);
    }
    resident_.reset();
  }
}

TEST_F(ResidentFaults, ServesWithEveryImportBoundAtStart)
{
  // As a hardened system runs programs (LD_BIND_NOW; the same as a link with -z now).
  start_service(road_record(true));
  resident_.emplace(bus_->address(), std::nullopt,
                    std::map<std::string, std::string>{{"LD_BIND_NOW", "1"}});
  CgiResult result = resident_->request({.arg0 = "get.cgi"});
  EXPECT_EQ(result.out, road_read());
  result = resident_->request(kWrite);
  EXPECT_EQ(result.out, success_response());
  EXPECT_EQ(calls(), std::vector<std::string>{heading_call(180.0)});
  EXPECT_EQ(resident_->stop(), 0) << resident_->log();
}

} // namespace
} // namespace geo_test
