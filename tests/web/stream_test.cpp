// SPDX-License-Identifier: MIT
// The record's stream (get.cgi asked for text/event-stream) through lighttpd, as CGI and
// resident: the record at once, an event per change, the cap on streams open at once.

#include "event_stream_client.h"
#include "harness.h"
#include "http_client.h"
#include "web_server.h"

#include <chrono>
#include <thread>

namespace geo_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kRecord = road_record(true);
const std::string kStreamPath = "/cgi-bin/get.cgi";

// The read document as a plain read answers it, without the header block.
std::string
document(const std::string &heading, const std::string &text)
{
  return read_response("45.508333333", "012.004166667", heading, text, "true", "true")
      .substr(kHeader.size());
}

// The next event, within 30 s, is number `id` with `data`.
void
expect_next_event(EventStreamClient &client, const std::string &id, const std::string &data)
{
  std::optional<StreamEvent> event = client.next_event(seconds(30));
  ASSERT_TRUE(event) << "no event " << id;
  EXPECT_EQ(event->id, id);
  EXPECT_EQ(event->data, data);
}

class WebStream : public E2eTest, public ::testing::WithParamInterface<ServerKind> {
protected:
  void start(const std::string &settings, const std::string &service_config = kRecord)
  {
    write_file(settings_path(), "[get.cgi]\n" + settings);
    start_service(service_config);
    server_.emplace(GetParam(), bus_->address());
  }
  void TearDown() override
  {
    server_.reset();
    E2eTest::TearDown();
  }
  HttpResponse set(const std::string &query)
  {
    return http_get(server_->url("/cgi-bin/set.cgi?" + query));
  }

  std::optional<WebServer> server_;
};

// With the poll a minute apart, only the service's signal can bring the change within the
// wait: the event shows that the stream follows the signal.
TEST_P(WebStream, SendsTheRecordAtOnceThenEachChangeTheServiceSignals)
{
  start("poll_interval=60\n");
  EventStreamClient client(server_->port(), kStreamPath);
  ASSERT_EQ(client.status_line(), "HTTP/1.0 200 OK");
  const std::vector<std::string> headers = client.header_lines();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Type: text/event-stream"),
            headers.end());
  std::optional<StreamEvent> first = client.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->data, document("90.000000", "on the road"));

  const auto written = std::chrono::steady_clock::now();
  set("heading=180");
  expect_next_event(client, "2", document("180.000000", "on the road"));
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - written);
  // A figure for the record, not a limit: from the write's request to the event's arrival.
  RecordProperty("signal_latency_us", std::to_string(latency.count()));

  // A write that changes nothing sends nothing; the next change is the next event.
  set("heading=180");
  set("text=parked");
  expect_next_event(client, "3", document("180.000000", "parked"));
}

// A service that does not signal is polled: the change comes with the next poll.
TEST_P(WebStream, PollsAServiceThatDoesNotSignal)
{
  start("poll_interval=1\n", kRecord + "[behaviour]\nsignals=false\n");
  EventStreamClient client(server_->port(), kStreamPath);
  std::optional<StreamEvent> first = client.next_event();
  ASSERT_TRUE(first);
  // Polls of an unchanged record send nothing: the write's event is the second.
  std::this_thread::sleep_for(milliseconds(2500));
  set("text=moved");
  expect_next_event(client, "2", document("90.000000", "moved"));
}

TEST_P(WebStream, CapsTheStreamsOpenAtOnceAndFreesTheSlotOfAClientGone)
{
  start("max_streams=2\n");
  std::optional<EventStreamClient> first(std::in_place, server_->port(), kStreamPath);
  EventStreamClient second(server_->port(), kStreamPath);
  ASSERT_TRUE(first->next_event());
  ASSERT_TRUE(second.next_event());

  EventStreamClient refused(server_->port(), kStreamPath);
  EXPECT_EQ(refused.status_line(), "HTTP/1.0 503 Service Unavailable");
  const std::vector<std::string> headers = refused.header_lines();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Retry-After: 10"), headers.end());
  EXPECT_EQ(refused.rest(),
            error_response(3, "Internal error: too many streams open").substr(kHeader.size()));

  // Reads and writes are served while the streams run.
  EXPECT_EQ(http_get(server_->url("/cgi-bin/get.cgi")).body, document("90.000000", "on the road"));
  EXPECT_EQ(set("heading=45").body, success_response().substr(kHeader.size()));

  // The client that goes frees its slot, once the server has found it gone, at the latest
  // when a comment line (every 2 s) cannot be sent: a new stream gets it (asked again until
  // then, for at most 40 s).
  first.reset();

  bool streamed = false;
  for (int i = 0; i < 400 && !streamed; i++) {
    EventStreamClient again(server_->port(), kStreamPath);
    streamed = again.status_line() == "HTTP/1.0 200 OK" && again.next_event().has_value();
    if (!streamed)
      std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(streamed);
}

TEST_P(WebStream, EndsAtItsLifetime)
{
  start("stream_lifetime=1\n");
  EventStreamClient client(server_->port(), kStreamPath);
  ASSERT_TRUE(client.next_event());
  EXPECT_TRUE(client.ends_within(seconds(30)));
}

TEST_P(WebStream, AnUnreachableServiceGetsTheReadAnswerInstead)
{
  write_file(settings_path(), "");
  server_.emplace(GetParam(), bus_->address());
  EventStreamClient client(server_->port(), kStreamPath);
  EXPECT_EQ(client.status_line(), "HTTP/1.0 200 OK");
  EXPECT_EQ(client.rest(), error_response(3, "Internal error: The geolocation service "
                                             "com.kelm.GeoLocation1 is not on the bus")
                               .substr(kHeader.size()));
}

// A setting that cannot be used is named once in the server's error log, in the resident
// mode too, where the stream's own process names it; its default holds.
TEST_P(WebStream, ASettingThatCannotBeUsedIsLoggedOnce)
{
  start("max_streams=lots\n");
  EventStreamClient client(server_->port(), kStreamPath);
  ASSERT_TRUE(client.next_event());
  const std::string line = settings_path() + ": max_streams: not a whole number from 0 to 1024";
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (server_->log().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  const std::string log = server_->log();
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, WebStream,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kLighttpdFastcgi),
                         [](const auto &info) { return std::string(server_name(info.param)); });

// A client that closes its stream frees the stream's slot within 5 s behind every shipped
// server, whichever way the server finds it gone: at once (the FastCGI connection closed or
// aborted), or only when it next writes to it, which the comment lines bring every 2 s by
// default.
class WebStreamSlot : public WebStream {};

TEST_P(WebStreamSlot, AClosedClientsSlotComesBackWithinFiveSeconds)
{
  start("max_streams=1\n");
  std::optional<EventStreamClient> first(std::in_place, server_->port(), kStreamPath);
  ASSERT_TRUE(first->next_event());
  first->close();
  const auto closed = std::chrono::steady_clock::now();
  bool streamed = false;
  std::string status;
  while (!streamed && std::chrono::steady_clock::now() - closed < seconds(5)) {
    EventStreamClient again(server_->port(), kStreamPath);
    status = again.status_line();
    streamed = status.find(" 200 ") != std::string::npos && again.next_event().has_value();
    if (!streamed)
      std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(streamed) << status;
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - closed);
  RecordProperty("slot_back_ms", std::to_string(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Servers, WebStreamSlot,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kLighttpdFastcgi,
                                           ServerKind::kBusybox, ServerKind::kNginx,
                                           ServerKind::kApache),
                         [](const auto &info) { return std::string(server_name(info.param)); });

} // namespace
} // namespace geo_test
