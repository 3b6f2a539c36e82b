// SPDX-License-Identifier: MIT
// Hundreds of requests of every kind through one resident get.cgi, each answered as a CGI run
// of its own would be. Under memcheck (scripts/memcheck) the process's end shows whether any
// request left memory behind.

#include "harness.h"
#include "robust_helpers.h"
#include "setter_calls.h"

#include <glib.h>

namespace geo_test {
namespace {

class ResidentRequests : public E2eTest {
protected:
  void SetUp() override
  {
    front_ = Front::kResident;
    E2eTest::SetUp();
  }
};

std::string
heading_text(int heading)
{
  gchar text[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(text, sizeof text, "%f", heading);
  return text;
}

TEST_F(ResidentRequests, HundredsOfEveryKindAreEachAnsweredAsAlone)
{
  start_service(road_record(true));
  const std::string form = "application/x-www-form-urlencoded";
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string heading = std::to_string(round);
    // A write by GET, then one by POST in degrees and minutes, then a read of both.
    CgiResult result = run({.arg0 = "set.cgi", .query = "heading=" + heading});
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(result.status, 0);
    const std::string body = "lat=4530.5&lng=01200.25&text=round+" + heading;
    result = run({.arg0 = "/cgi-bin/set.cgi",
                  .method = "POST",
                  .env = {{"CONTENT_TYPE", form}, {"CONTENT_LENGTH", std::to_string(body.size())}},
                  .body = body});
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(result.status, 0);
    result = run({.arg0 = "/cgi-bin/get.cgi"});
    EXPECT_EQ(result.out, read_response("4530.5000000", "01200.2500000", heading_text(round),
                                        "round " + heading, "true", "true"));
    EXPECT_EQ(result.status, 0);
    // Refusals of each kind: a bad value, another site's page, no parameter at all.
    result = run({.arg0 = "set.cgi", .query = "valid_pos=maybe&heading=1"});
    EXPECT_EQ(result.out, error_response(2, "Invalid value"));
    EXPECT_EQ(result.status, 2);
    result = run(
        {.arg0 = "set.cgi", .query = "heading=1", .env = {{"HTTP_SEC_FETCH_SITE", "cross-site"}}});
    EXPECT_EQ(result.status, 1);
    result = run({.arg0 = "set.cgi"});
    EXPECT_EQ(result.out, error_response(1, "Invalid parameter"));
    EXPECT_EQ(result.status, 1);
  }
  // Three calls a round (heading; position and text), none for the refusals.
  EXPECT_EQ(calls().size(), 60u * 3);
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=1\n");
}

// spawn-fcgi and the like pass their own environment on: none of it may stand in for what a
// request does not have, nor the script's name for the mode.
TEST_F(ResidentRequests, ProcessEnvironmentIsNoRequestsVariables)
{
  start_service(road_record(true));
  ResidentCgi resident(bus_->address(), std::nullopt,
                       {{"REQUEST_METHOD", "GET"},
                        {"QUERY_STRING", "heading=5"},
                        {"SCRIPT_NAME", "/cgi-bin/get.cgi"},
                        {"HTTP_SEC_FETCH_SITE", "cross-site"},
                        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                        {"CONTENT_LENGTH", "11"}});
  struct Case
  {
    const char *name;
    CgiRequest request;
    std::string document;
    int status;
  };
  const Case cases[] = {
      {"a write without parameters",
       {.arg0 = "set.cgi", .query = std::nullopt},
       error_response(1, "Invalid parameter"),
       1},
      {"a write of its own", {.arg0 = "set.cgi", .query = "heading=7"}, success_response(), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult result = resident.request(c.request);
    EXPECT_EQ(result.out, c.document);
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{heading_call(7.0)});
  EXPECT_EQ(resident.stop(), 0) << resident.log();
}

} // namespace
} // namespace geo_test
