// SPDX-License-Identifier: MIT
// The frame of every request: connection failures, the choice of mode, the two names.

#include "harness.h"

#include <sys/stat.h>

namespace geo_test {
namespace {

const std::string kAbsentService =
    "Internal error: The geolocation service com.kelm.GeoLocation1 is not on the bus";

// The three requests that must all fail alike when the service cannot be reached.
const CgiRequest kRequests[] = {
    {.arg0 = "get.cgi"},
    {.arg0 = "set.cgi"},
    {.arg0 = "set.cgi", .query = "lat=45.5&lng=012.5&heading=9"},
};

class Spine : public E2eFronts {};
GEO_E2E_BOTH_FRONTS(Spine);

TEST_P(Spine, NoBusIsAnInternalErrorInBothModes)
{
  for (CgiRequest request : kRequests) {
    SCOPED_TRACE(request.arg0 + " " + request.query.value_or(""));
    request.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + store_dir() + "/no-such-socket";
    CgiResult result = run(request);
    EXPECT_EQ(result.status, 3);
    const std::string prefix = "Internal error: ";
    size_t start = result.out.find("<ErrorDescription>") + strlen("<ErrorDescription>");
    size_t end = result.out.find("</ErrorDescription>");
    ASSERT_LT(start, end);
    std::string description = result.out.substr(start, end - start);
    ASSERT_EQ(description.rfind(prefix, 0), 0u) << description;
    EXPECT_GT(description.size(), prefix.size());
    EXPECT_EQ(result.out, error_response(3, description));
  }
}

TEST_P(Spine, AbsentServiceIsAnInternalErrorInBothModes)
{
  for (const CgiRequest &request : kRequests) {
    SCOPED_TRACE(request.arg0 + " " + request.query.value_or(""));
    CgiResult result = run(request);
    EXPECT_EQ(result.out, error_response(3, kAbsentService));
    EXPECT_EQ(result.status, 3);
  }
}

TEST_P(Spine, ModeComesFromTheLastPathComponent)
{
  start_service();
  // A CGI run's argument zero is the program the server found; a resident process's
  // SCRIPT_NAME is whatever the server passes, and must name one of the programs.
  struct Case
  {
    std::string arg0;
    bool reads;
    bool names_program; // its last component begins with "get" or "set"
  };
  const Case cases[] = {
      {"get.cgi", true, true},
      {"getpos", true, true},
      {"/cgi-bin/get.cgi", true, true},
      {"/usr/lib/cgi-bin/get", true, true},
      {"pos.cgi", false, false},
      {"Get.cgi", false, false},
      {"GET.cgi", false, false},
      {"ge", false, false},
      {"", false, false},
      {"/cgi-bin/set.cgi", false, true},
      {"/get/set.cgi", false, true},
      {"settings", false, true},
      {"get.cgi/", false, false},
  };
  const std::string read_document =
      read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false");
  const std::string unknown =
      error_response(1, "Invalid parameter: request for an unknown program refused");
  for (const Case &c : cases) {
    SCOPED_TRACE("argument zero \"" + c.arg0 + "\"");
    // A write without parameters answers "Invalid parameter": the mode is visible.
    CgiResult result = run({.arg0 = c.arg0});
    if (GetParam() == Front::kResident && !c.names_program)
      EXPECT_EQ(result.out, unknown);
    else
      EXPECT_EQ(result.out, c.reads ? read_document : error_response(1, "Invalid parameter"));
    EXPECT_EQ(result.status, c.reads ? 0 : 1);
  }
  EXPECT_TRUE(calls().empty());
}

TEST(SpineFiles, SetCgiIsAHardLinkToGetCgi)
{
  struct stat get_cgi, set_cgi;
  const std::string dir = std::string(GEO_TEST_CGI).substr(0, std::string(GEO_TEST_CGI).rfind('/'));
  ASSERT_EQ(lstat(GEO_TEST_CGI, &get_cgi), 0);
  ASSERT_EQ(lstat((dir + "/set.cgi").c_str(), &set_cgi), 0);
  EXPECT_TRUE(S_ISREG(set_cgi.st_mode));
  EXPECT_EQ(get_cgi.st_ino, set_cgi.st_ino);
}

} // namespace
} // namespace geo_test
