// SPDX-License-Identifier: MIT
// The record's stream (get.cgi asked for text/event-stream) through lighttpd, as CGI and
// resident: the record at once, an event per change, the cap on streams open at once; and
// through lighttpd and nginx past their idle limits.

#include "event_stream_client.h"
#include "harness.h"
#include "http_client.h"
#include "web_server.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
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

// By default one client address may hold 4 of the 8 slots: the next stream from it is refused
// as when all are taken, another address is still served, and a slot freed counts down.
TEST_P(WebStream, CapsTheStreamsOfOneAddress)
{
  start("");
  std::vector<std::unique_ptr<EventStreamClient>> mine;
  for (int i = 0; i < 4; i++) {
    mine.push_back(std::make_unique<EventStreamClient>(server_->port(), kStreamPath, "127.0.0.2"));
    ASSERT_TRUE(mine.back()->next_event()) << i;
  }
  EventStreamClient refused(server_->port(), kStreamPath, "127.0.0.2");
  EXPECT_EQ(refused.status_line(), "HTTP/1.0 503 Service Unavailable");
  const std::vector<std::string> headers = refused.header_lines();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Retry-After: 10"), headers.end());
  EXPECT_EQ(refused.rest(),
            error_response(3, "Internal error: too many streams open").substr(kHeader.size()));
  EventStreamClient other(server_->port(), kStreamPath, "127.0.0.3");
  EXPECT_EQ(other.status_line(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(other.next_event());
  const std::string line =
      "get.cgi: stream refused: 4 streams open for \"127.0.0.2\" already (max_streams_per_address)";
  EXPECT_NE(server_->log().find(line), std::string::npos) << server_->log();

  // Once the server has found a client gone (at the latest at the next comment line, 15 s),
  // its address may open one stream again, and then no more.
  mine.front().reset();
  bool streamed = false;
  std::unique_ptr<EventStreamClient> again;
  for (int i = 0; i < 400 && !streamed; i++) {
    again = std::make_unique<EventStreamClient>(server_->port(), kStreamPath, "127.0.0.2");
    streamed = again->status_line() == "HTTP/1.0 200 OK" && again->next_event().has_value();
    if (!streamed)
      std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(streamed);
  EventStreamClient over(server_->port(), kStreamPath, "127.0.0.2");
  EXPECT_EQ(over.status_line(), "HTTP/1.0 503 Service Unavailable");
}

TEST_P(WebStream, EndsAtItsLifetime)
{
  start("stream_lifetime=1\n");
  EventStreamClient client(server_->port(), kStreamPath);
  ASSERT_TRUE(client.next_event());
  EXPECT_TRUE(client.ends_within(seconds(30)));
}

// Through the server as the program writes it: an event stream with one failure event that
// carries the read's error document, then the end.
TEST_P(WebStream, AnUnreachableServiceGetsAFailureEventAndTheEnd)
{
  write_file(settings_path(), "");
  server_.emplace(GetParam(), bus_->address());
  EventStreamClient client(server_->port(), kStreamPath);
  EXPECT_EQ(client.status_line(), "HTTP/1.0 200 OK");
  const std::vector<std::string> headers = client.header_lines();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Type: text/event-stream"),
            headers.end());
  const std::string document = error_response(3, "Internal error: The geolocation service "
                                                 "com.kelm.GeoLocation1 is not on the bus")
                                   .substr(kHeader.size());
  std::string event = "retry: 5000\nevent: failure\ndata: ";
  for (char c : document)
    event += c == '\n' ? std::string("\ndata: ") : std::string(1, c);
  EXPECT_EQ(client.rest(), event + "\n\n");
  EXPECT_TRUE(client.ends_within(seconds(10)));
}

// A setting that cannot be used, or a settings file, is named once in the server's error log,
// in the resident mode too, where the stream is handed to a process of its own; the defaults
// hold and the stream runs. A FIFO there once held the stream's process for ever.
TEST_P(WebStream, ASettingThatCannotBeUsedIsLoggedOnce)
{
  struct Case
  {
    const char *what;
    const char *settings; // nullptr: a FIFO
    std::string line;     // after "PATH: "
  };
  const Case cases[] = {
      {"a value", "[get.cgi]\nmax_streams=lots\n",
       "max_streams: not a whole number from 0 to 1024"},
      {"a key", "[get.cgi]\nmax_stream=2\n", "max_stream: not a setting; it is ignored"},
      {"a FIFO", nullptr, "not a regular file within the size limit; the defaults are used"},
  };
  start("");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(settings_path());
    if (c.settings == nullptr)
      ASSERT_EQ(mkfifo(settings_path().c_str(), 0644), 0);
    else
      write_file(settings_path(), c.settings);
    EventStreamClient client(server_->port(), kStreamPath);
    ASSERT_TRUE(client.next_event());
    const std::string line = settings_path() + ": " + c.line;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (server_->log().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    const std::string log = server_->log();
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebStream,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kLighttpdFastcgi),
                         [](const auto &info) { return std::string(server_name(info.param)); });

// Through Apache resident (web/apache2-fastcgi.conf) streams take connections of their own to
// the program, not the few kept ones that every other request waits for: with as many streams
// open as allowed, reads and writes are served, and each stream brings the change.
class WebStreamApache : public WebStream {};

TEST_P(WebStreamApache, StreamsLeaveTheKeptConnectionsToTheOtherRequests)
{
  constexpr int kStreams = 8; // the settings' default cap
  // Every stream comes from this one address: let it have the whole cap.
  start("max_streams_per_address=8\n");
  std::vector<std::unique_ptr<EventStreamClient>> streams;
  for (int i = 0; i < kStreams; i++) {
    SCOPED_TRACE("stream " + std::to_string(i));
    streams.push_back(std::make_unique<EventStreamClient>(server_->port(), kStreamPath));
    ASSERT_EQ(streams.back()->status_line(), "HTTP/1.1 200 OK");
    expect_next_event(*streams.back(), "1", document("90.000000", "on the road"));
  }
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE("read " + std::to_string(i));
    EXPECT_EQ(http_get(server_->url("/cgi-bin/get.cgi"), {"--max-time", "10"}).body,
              document("90.000000", "on the road"));
  }
  EXPECT_EQ(set("text=parked").body, success_response().substr(kHeader.size()));
  for (auto &stream : streams)
    expect_next_event(*stream, "2", document("90.000000", "parked"));
}

INSTANTIATE_TEST_SUITE_P(Servers, WebStreamApache, ::testing::Values(ServerKind::kApacheFastcgi),
                         [](const auto &info) { return std::string(server_name(info.param)); });

// The servers' idle limits for slow clients (web/lighttpd.conf's max-write-idle, nginx.conf's
// send_timeout, both 30 s, and the shorter read and keep-alive limits) leave a stream open
// that goes quiet but for its comment line: past all of them, it still brings a change.
class WebStreamIdle : public WebStream {};

TEST_P(WebStreamIdle, OutlivesTheServersIdleLimits)
{
  start("");
  EventStreamClient client(server_->port(), kStreamPath);
  ASSERT_NE(client.status_line().find(" 200 OK"), std::string::npos);
  expect_next_event(client, "1", document("90.000000", "on the road"));
  const auto quiet = std::chrono::steady_clock::now();
  // When it ends early, what is needed to tell who ended it: when, how, and what the server,
  // the program and the stream's own process logged.
  EXPECT_FALSE(client.ends_within(seconds(40)))
      << "ended "
      << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - quiet).count()
      << " ms after the first event, " << client.how_it_ended() << "\nthe server's log:\n"
      << server_->log() << "\nthe resident program's:\n"
      << server_->resident_log();
  set("text=parked");
  expect_next_event(client, "2", document("90.000000", "parked"));
}

INSTANTIATE_TEST_SUITE_P(Servers, WebStreamIdle,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kNginx),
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
                                           ServerKind::kApache, ServerKind::kApacheFastcgi),
                         [](const auto &info) { return std::string(server_name(info.param)); });

} // namespace
} // namespace geo_test
