// SPDX-License-Identifier: MIT
// A read that asks for the record's stream, as one CGI run and as a request to a resident
// get.cgi (which hands it to a process of its own): the whole answer of a stream that its
// lifetime ends, byte for byte.

#include "harness.h"

#include "stage.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geo_test {
namespace {

class Stream : public E2eFronts {
protected:
  CgiResult stream()
  {
    CgiRequest request;
    request.env["HTTP_ACCEPT"] = "text/event-stream";
    return run(request);
  }
};
GEO_E2E_BOTH_FRONTS(Stream);

// The read document as events carry it: each line a data line.
std::string
event_data(const std::string &document)
{
  std::string data = "data: ";
  for (char c : document)
    data += c == '\n' ? std::string("\ndata: ") : std::string(1, c);
  return data + "\n";
}

TEST_P(Stream, SendsTheRecordAsItsFirstEventAndEndsAtItsLifetime)
{
  // The resident process starts the program again for the stream: under qemu-user without
  // binfmt_misc an Arm program cannot start another.
  const char *emulator = g_getenv("GEO_TEST_CGI_EMULATOR");
  if (front_ == Front::kResident && emulator != nullptr && *emulator != '\0')
    GTEST_SKIP() << "a resident process under an emulator cannot start the stream's process";
  write_file(settings_path(), "[get.cgi]\nstream_lifetime=1\n");
  start_service(road_record(true));
  CgiResult result = stream();
  const std::string document =
      read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true", "true")
          .substr(kHeader.size());
  EXPECT_EQ(result.out, "Cache-Control: no-cache, no-store, max-age=0\n"
                        "Content-Type: text/event-stream\n"
                        "X-Accel-Buffering: no\n"
                        "\n"
                        "retry: 5000\n"
                        "id: 1\n" +
                            event_data(document) + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // A read, even a stream, calls nothing.
  EXPECT_TRUE(calls().empty());
}

// A browser's EventSource gives up on any answer but an event stream: with no service, the
// stream carries the read's error document as one "failure" event and ends, and the browser
// connects again after the retry.
TEST_P(Stream, AnUnreachableServiceIsAFailureEventThenTheEnd)
{
  const char *emulator = g_getenv("GEO_TEST_CGI_EMULATOR");
  if (front_ == Front::kResident && emulator != nullptr && *emulator != '\0')
    GTEST_SKIP() << "a resident process under an emulator cannot start the stream's process";
  CgiResult result = stream();
  const std::string document = error_response(3, "Internal error: The geolocation service "
                                                 "com.kelm.GeoLocation1 is not on the bus")
                                   .substr(kHeader.size());
  EXPECT_EQ(result.out, "Cache-Control: no-cache, no-store, max-age=0\n"
                        "Content-Type: text/event-stream\n"
                        "X-Accel-Buffering: no\n"
                        "\n"
                        "retry: 5000\n"
                        "event: failure\n" +
                            event_data(document) + "\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "");
}

TEST_P(Stream, NoFreeSlotGets503WithRetryAfter)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=0\n");
  start_service(road_record(true));
  CgiResult result = stream();
  EXPECT_EQ(result.out, "Status: 503 Service Unavailable\nRetry-After: 10\n" +
                            error_response(3, "Internal error: too many streams open"));
  EXPECT_EQ(result.status, 3);
}

// A slot file that cannot be opened (one that another user made, say, when get.cgi once ran
// as root) is passed over for the next, and named in the log; the stream is served.
TEST_P(Stream, ASlotThatCannotBeOpenedIsPassedOver)
{
  const char *emulator = g_getenv("GEO_TEST_CGI_EMULATOR");
  if (front_ == Front::kResident && emulator != nullptr && *emulator != '\0')
    GTEST_SKIP() << "a resident process under an emulator cannot start the stream's process";
  struct Case
  {
    const char *what;
    bool directory; // else a file no one but root may open
    const char *reason;
  };
  const Case cases[] = {
      {"another user's file", false, "Permission denied"},
      {"a directory", true, "Is a directory"},
  };
  write_file(settings_path(), "[get.cgi]\nstream_lifetime=1\nmax_streams=2\n");
  start_service(road_record(true));
  const std::string slot = stage_slot_dir(stage()) + "/slot-0";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.directory)
      ASSERT_EQ(mkdir(slot.c_str(), 0700), 0);
    else
      write_file(slot, "");
    ASSERT_EQ(chmod(slot.c_str(), c.directory ? 0700 : 0), 0);
    CgiRequest request;
    request.env["HTTP_ACCEPT"] = "text/event-stream";
    // Root opens any file: the stream runs as an unprivileged user, as a web server's does.
    if (geteuid() == 0)
      request.run_as = 65534;
    CgiResult result = run(request);
    EXPECT_NE(result.out.find("\nid: 1\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "get.cgi: 1 of 2 stream slots cannot be used and are passed over (" +
                              slot + ": " + c.reason + ")\n");
    ASSERT_EQ(c.directory ? rmdir(slot.c_str()) : unlink(slot.c_str()), 0);
  }
}

// Only the read endpoint streams: a write that accepts a stream is a write.
TEST_P(Stream, AWriteAskingForAStreamIsAWrite)
{
  start_service(road_record(true));
  CgiRequest request;
  request.arg0 = "set.cgi";
  request.query = "heading=45";
  request.env["HTTP_ACCEPT"] = "text/event-stream";
  CgiResult result = run(request);
  EXPECT_EQ(result.out, success_response());
  EXPECT_EQ(calls(), std::vector<std::string>{"SetGeoLocationHeading (45.0,)"});
}

} // namespace
} // namespace geo_test
