// SPDX-License-Identifier: MIT
// A request body that does not arrive whole: one that ends early, and one that has not
// arrived whole by the deadline of the tested get.cgi while the server keeps the connection
// open (the program stops waiting at the deadline). A read answers as if the request had no
// body; a write is refused, its query's parameters included. A body that arrives in time,
// however slowly, is used.

#include "calls.h"
#include "harness.h"

#include <algorithm>

namespace geo_test {
namespace {

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(GEO_TEST_CGI_BODY_DEADLINE);
// How late after the deadline the answer may come.
constexpr std::chrono::seconds kGrace{1};

const char *const kForm = "application/x-www-form-urlencoded";

const std::string kIncomplete = "Invalid parameter: request body incomplete";
const std::string kStore = "[ISO_FORMAT]\nformat=1\n";

// A form POST that announces `length` bytes and sends `body`, standard input held open.
CgiRequest
form_post(const std::string &arg0, const std::string &query, size_t length, const std::string &body)
{
  return {.arg0 = arg0,
          .method = "POST",
          .query = query,
          .env = {{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", std::to_string(length)}},
          .body = body,
          .hold_input = true};
}

class BodyDeadline : public E2eFronts {
protected:
  // The calls the service has received after the first `count`.
  std::vector<std::string> calls_after(size_t count) const
  {
    std::vector<std::string> all = calls();
    return std::vector<std::string>(all.begin() + std::min(count, all.size()), all.end());
  }
};

GEO_E2E_BOTH_FRONTS(BodyDeadline);

TEST_P(BodyDeadline, BodyNotWholeRefusesTheWriteAndLeavesTheRead)
{
  struct Case
  {
    const char *name;
    CgiRequest request;
    std::string refusal; // of a write
  };
  // Each announces 100 bytes and sends fewer; the trickling one sends a byte at a time for
  // twice the deadline, which a limit on each read alone would never end.
  const std::string trickle = "lat=4530.5&lng=01200.25&valid_pos=false&";
  CgiRequest trickling = form_post("set.cgi", "heading=180", 100, trickle);
  trickling.piece = 1;
  trickling.pause = 2 * kDeadline / trickle.size();
  // The body ends: the server has closed standard input after what the client sent.
  CgiRequest ended_read = form_post("get.cgi", "", 100, "lat=45.5");
  ended_read.hold_input = false;
  CgiRequest ended_write = form_post("set.cgi", "heading=180", 100, "lat=4530.5&lng=01200.25&");
  ended_write.hold_input = false;
  CgiRequest cross_site = form_post("set.cgi", "heading=180", 100, "valid_pos=true&");
  cross_site.env["HTTP_SEC_FETCH_SITE"] = "cross-site";
  const Case cases[] = {
      {"read, nothing sent", form_post("get.cgi", "", 100, ""), ""},
      {"read, 8 bytes sent", form_post("get.cgi", "", 100, "lat=45.5"), ""},
      {"read, the body ends early", ended_read, ""},
      {"write, nothing sent", form_post("set.cgi", "heading=180", 100, ""), kIncomplete},
      {"write, a part sent", form_post("set.cgi", "heading=180", 100, "lat=4530.5&lng=01200.25&"),
       kIncomplete},
      {"write without a query, a part sent", form_post("set.cgi", "", 100, "heading=180&"),
       kIncomplete},
      {"write, a byte at a time", trickling, kIncomplete},
      {"write, the body ends early", ended_write, kIncomplete},
      // Who may write is decided first.
      {"write from another site, a part sent", cross_site,
       "Invalid parameter: cross-site request refused"},
  };
  start_service(road_record(false));
  write_file(store_path(), kStore);
  // A request's own time in this build, large under memcheck or an emulator.
  const std::chrono::milliseconds own_time = run({.arg0 = "get.cgi"}).elapsed;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool reads = c.request.arg0 == "get.cgi";
    // A read answers as the same request without its body, as a server passes a POST that
    // has none.
    std::string expected = reads ? "" : error_response(1, c.refusal);
    if (reads) {
      CgiRequest without_body = c.request;
      without_body.body.clear();
      without_body.hold_input = false;
      without_body.env.erase("CONTENT_LENGTH");
      expected = run(without_body).out;
    }
    const size_t before = calls().size();
    const CgiResult result = run(c.request);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, reads ? 0 : 1);
    EXPECT_EQ(calls_after(before), std::vector<std::string>{}) << "nothing reaches the service";
    EXPECT_EQ(read_file(store_path()), kStore);
    if (!c.request.hold_input)
      continue;
    // Waited for up to the deadline, not beyond it.
    EXPECT_GE(result.elapsed, kDeadline);
    EXPECT_LE(result.elapsed, kDeadline + kGrace + own_time)
        << "answered after " << result.elapsed.count() << " ms";
  }
}

TEST_P(BodyDeadline, SlowBodyInTimeIsUsed)
{
  // Five bytes at a time, spread over half the deadline; standard input stays open after it.
  const std::string body = "lat=4530.5&lng=01200.25&heading=90&valid_heading=true";
  CgiRequest request = form_post("set.cgi", "", body.size(), body);
  request.piece = 5;
  request.pause = kDeadline / (2 * (body.size() / request.piece + 1));
  start_service(road_record(false));
  const CgiResult result = run(request);
  EXPECT_EQ(result.out, success_response());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         position_call(12.004166666666666, 45.50833333333333),
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 90.0)),
                         call_line("SetGeoLocationValidHeading", g_variant_new("(b)", TRUE)),
                     }));
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=1\n");
}

} // namespace
} // namespace geo_test
