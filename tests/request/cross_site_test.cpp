// SPDX-License-Identifier: MIT
// Which write requests count as made by another site's page: the comparison of Origin with
// Host, and the decision on the headers of the CGI environment.

#include "request/cross_site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace {

TEST(OriginMatchesHost, Table)
{
  struct Case
  {
    const char *origin;
    const char *host;
    bool matches;
  };
  const Case cases[] = {
      {"http://device", "device", true},
      {"http://192.168.1.20", "192.168.1.20", true},
      {"http://device:8080", "device:8080", true},
      // The scheme's own port may be left out on either side.
      {"http://device", "device:80", true},
      {"http://device:80", "device", true},
      {"https://device", "device", true},
      {"https://device", "device:443", true},
      {"http://device:0080", "device:80", true},
      {"http://device", "device:8080", false},
      {"http://device:8080", "device", false},
      {"https://device", "device:80", false},
      {"http://device:8080", "device:8081", false},
      // Host names are compared without regard to letter case.
      {"http://Device.Local", "device.local", true},
      {"HTTP://device", "DEVICE", true},
      {"http://device.local", "device.local.", false},
      {"http://evil.example", "device", false},
      {"http://device.evil.example", "device", false},
      {"http://device", "device.evil.example", false},
      {"http://192.168.1.20", "192.168.1.21", false},
      // IPv6 literals, in brackets on both sides.
      {"http://[::1]", "[::1]", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://[FE80::1]", "[fe80::1]:80", true},
      {"http://[::ffff:192.168.1.20]", "[::ffff:192.168.1.20]", true},
      {"http://[::1]", "[::2]", false},
      {"http://[::1]", "::1", false},
      {"http://[::1]:8080", "[::1]", false},
      {"http://[::1", "[::1]", false},
      {"http://[]", "[]", false},
      {"http://[::g]", "[::g]", false},
      // Not an origin as a browser serialises one: refused, whatever Host says.
      {"null", "device", false},
      {"", "device", false},
      {"device", "device", false},
      {"//device", "device", false},
      {"http://", "", false},
      {"http://device/", "device", false},
      {"http://device/cgi-bin/set.cgi", "device", false},
      {"http://device?x", "device", false},
      {"http://device#x", "device", false},
      {"http://user@device", "device", false},
      {"http://device:", "device", false},
      {"http://device:80x", "device", false},
      {"http://device:0", "device", false},
      {"http://device:65536", "device:65536", false},
      {"http://device:123456", "device:123456", false},
      {"http://device, http://device", "device", false},
      {"http://device http://device", "device", false},
      {" http://device", "device", false},
      {"http://device ", "device", false},
      {"http:/device", "device", false},
      {"file://device", "device", false},
      {"ftp://device:21", "device:21", false},
      {"chrome-extension://device", "device", false},
      // A Host header that is not host[:port] matches nothing.
      {"http://device", "", false},
      {"http://device", "device/", false},
      {"http://device", "user@device", false},
      {"http://device", "device:", false},
      {"http://device", "device, device", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("Origin \"") + c.origin + "\", Host \"" + c.host + "\"");
    EXPECT_EQ(geo_origin_matches_host(c.origin, c.host), c.matches);
  }
}

TEST(OriginMatchesHost, LooksOnlyAtTheViewsBytes)
{
  // Views into longer texts: nothing past their end is read.
  const std::string origin = "http://device:80/more", host = "device:8080";
  EXPECT_TRUE(geo_origin_matches_host(std::string_view(origin).substr(0, 16),
                                      std::string_view(host).substr(0, 9)));
  EXPECT_FALSE(geo_origin_matches_host(origin, host));
}

TEST(RequestIsSameSite, DecidesOnTheBrowsersHeaders)
{
  struct Case
  {
    const char *what;
    std::optional<std::string> sec_fetch_site, origin, host;
    bool served;
  };
  const Case cases[] = {
      {"no such headers (curl, scripts)", {}, {}, {"device"}, true},
      {"no headers, no Host either", {}, {}, {}, true},
      {"cross-site", {"cross-site"}, {}, {"device"}, false},
      {"cross-site in capitals", {"CROSS-SITE"}, {}, {"device"}, false},
      {"cross-site, Origin equal to Host", {"cross-site"}, {"http://device"}, {"device"}, false},
      {"same-origin", {"same-origin"}, {"http://device"}, {"device"}, true},
      {"same-site", {"same-site"}, {"http://other.device"}, {"device"}, true},
      {"none (a typed address)", {"none"}, {}, {"device"}, true},
      // Sec-Fetch-Site is the browser's own judgement and outweighs Origin.
      {"same-origin with a foreign Origin", {"same-origin"}, {"http://evil"}, {"device"}, true},
      {"Origin equal to Host", {}, {"http://device"}, {"device"}, true},
      {"Origin foreign", {}, {"http://evil.example"}, {"device"}, false},
      {"Origin null", {}, {"null"}, {"device"}, false},
      {"Origin, no Host", {}, {"http://device"}, {}, false},
      {"Origin, empty Host", {}, {"http://device"}, {""}, false},
      // busybox passes a header sent empty as an empty variable: taken as not sent.
      {"empty Sec-Fetch-Site, Origin foreign", {""}, {"http://evil"}, {"device"}, false},
      {"empty Sec-Fetch-Site, Origin equal", {""}, {"http://device"}, {"device"}, true},
      {"empty Origin", {}, {""}, {"device"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::pair<const char *, const std::optional<std::string> &> variables[] = {
        {"HTTP_SEC_FETCH_SITE", c.sec_fetch_site},
        {"HTTP_ORIGIN", c.origin},
        {"HTTP_HOST", c.host}};
    for (const auto &[name, value] : variables)
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    GError *error = nullptr;
    EXPECT_EQ(geo_request_is_same_site(&error), c.served);
    if (c.served) {
      EXPECT_EQ(error, nullptr);
    } else if (error == nullptr) {
      ADD_FAILURE() << "refused without an error";
    } else {
      EXPECT_TRUE(g_error_matches(error, GEO_ERROR, GEO_ERROR_INVALID_PARAMETER));
      EXPECT_STREQ(error->message, "cross-site request refused");
    }
    g_clear_error(&error);
  }
}

} // namespace
