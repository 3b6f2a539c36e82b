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

// The views hold no terminating NUL of their own, so code that treated their data as C strings
// would read on into the rest.
TEST(OriginMatchesHost, LooksOnlyAtTheViewsBytes)
{
  // Views into longer texts: nothing past their end is read.
  const std::string origin = "http://device:80/more", host = "device:8080";
  EXPECT_TRUE(geo_origin_matches_host(std::string_view(origin).substr(0, 16),
                                      std::string_view(host).substr(0, 9)));
  // The same texts whole must fail, which shows that the bytes beyond the views would have changed
  // the result.
  EXPECT_FALSE(geo_origin_matches_host(origin, host));
}

// `refusal` empty: served; else refused with code 1 and this message. `served` and `error`
// are what the decision gave.
void
expect_decision(gboolean served, GError *error, const std::string &refusal)
{
  // Compares a gboolean with a bool as numbers, so a served request must return exactly TRUE, not
  // just some nonzero value. The error stays the caller's to free.
  EXPECT_EQ(served, refusal.empty());
  if (refusal.empty()) {
    EXPECT_EQ(error, nullptr);
  } else if (error == nullptr) {
    // Records the failure without reading the null error, which the checks in the last branch
    // would dereference.
    ADD_FAILURE() << "refused without an error";
  } else {
    EXPECT_TRUE(g_error_matches(error, GEO_ERROR, GEO_ERROR_INVALID_PARAMETER));
    // One side is a std::string, so the texts are compared and not the pointers.
    EXPECT_EQ(error->message, refusal);
  }
}

// Every refusal carries the same error domain and code, so these messages alone tell which check
// refused a request. A change of wording in the code under test has to be made here too.
const std::string kMethod = "request method other than GET, HEAD or POST refused";
const std::string kCrossSite = "cross-site request refused";
const std::string kSameSite = "same-site request refused";
const std::string kUnknownSite = "request from an unknown site refused";
const std::string kIncomplete = "request body incomplete";

// Methods are compared exactly, including letter case and blanks: "post" and "POST " are both
// refused. This differs from the Sec-Fetch-Site values, whose case is ignored.
TEST(MethodMayWrite, OnlyGetHeadAndPostAsGiven)
{
  struct Case
  {
    // Null is served but an empty string is refused at this level. An empty REQUEST_METHOD
    // variable is nevertheless served by geo_request_may_write, as the environment test below
    // shows.
    const char *method; // nullptr: not set
    bool served;
  };
  const Case cases[] = {
      {nullptr, true}, {"GET", true},     {"HEAD", true},   {"POST", true},     {"OPTIONS", false},
      {"PUT", false},  {"DELETE", false}, {"PATCH", false}, {"CONNECT", false}, {"TRACE", false},
      {"post", false}, {"Get", false},    {"head", false},  {"POST ", false},   {" GET", false},
      {"GETX", false}, {"", false},
  };
  for (const Case &c : cases) {
    // A std::string must not be built from a null pointer, so the unset method gets its own text.
    SCOPED_TRACE(c.method != nullptr ? std::string("\"") + c.method + "\"" : "not set");
    // GLib expects an error location to hold null before a call that may set it, hence a fresh one
    // for each case.
    GError *error = nullptr;
    const gboolean served = geo_method_may_write(c.method, &error);
    expect_decision(served, error, c.served ? "" : kMethod);
    g_clear_error(&error);
  }
}

// Sec-Fetch-Site, when given, settles the matter by itself; Origin is compared with Host only
// without it, and a request with neither is served. The value must match as a whole: "same",
// "same-originx" and "same-origin, none" all count as unknown and are refused.
TEST(SiteMayWrite, DecidesOnTheBrowsersHeaders)
{
  struct Case
  {
    const char *what;
    // An Origin without a Host, or with an empty one, has nothing to match and is refused as
    // cross-site. A missing Host does no harm when Origin is missing too.
    const char *fetch_site, *origin, *host; // nullptr: not sent
    std::string refusal;                    // empty: served
  };
  const Case cases[] = {
      {"no such headers (curl, scripts)", nullptr, nullptr, "device", ""},
      {"no headers, no Host either", nullptr, nullptr, nullptr, ""},
      {"same-origin", "same-origin", "http://device", "device", ""},
      {"same-origin in capitals", "SAME-ORIGIN", nullptr, "device", ""},
      {"same-origin mixed case", "Same-Origin", nullptr, "device", ""},
      {"none (a typed address)", "none", nullptr, "device", ""},
      {"none in capitals", "NONE", nullptr, "device", ""},
      {"none mixed case", "nOnE", nullptr, "device", ""},
      {"cross-site", "cross-site", nullptr, "device", kCrossSite},
      {"cross-site in capitals", "CROSS-SITE", nullptr, "device", kCrossSite},
      {"cross-site mixed case", "Cross-Site", nullptr, "device", kCrossSite},
      {"cross-site, Origin equal to Host", "cross-site", "http://device", "device", kCrossSite},
      {"same-site", "same-site", "http://other.device", "device", kSameSite},
      {"same-site in capitals", "SAME-SITE", nullptr, "device", kSameSite},
      {"same-site mixed case", "Same-Site", nullptr, "device", kSameSite},
      {"same-site, Origin equal to Host", "same-site", "http://device", "device", kSameSite},
      {"bogus", "bogus", nullptr, "device", kUnknownSite},
      {"bogus, Origin equal to Host", "bogus", "http://device", "device", kUnknownSite},
      {"same-origin with a blank", "same-origin ", nullptr, "device", kUnknownSite},
      {"two values", "same-origin, none", nullptr, "device", kUnknownSite},
      {"a prefix of same-origin", "same", nullptr, "device", kUnknownSite},
      {"same-origin and more", "same-originx", nullptr, "device", kUnknownSite},
      // Sec-Fetch-Site is the browser's own judgement and outweighs Origin.
      {"same-origin with a foreign Origin", "same-origin", "http://evil", "device", ""},
      {"Origin equal to Host", nullptr, "http://device", "device", ""},
      {"Origin foreign", nullptr, "http://evil.example", "device", kCrossSite},
      {"Origin null", nullptr, "null", "device", kCrossSite},
      {"Origin, no Host", nullptr, "http://device", nullptr, kCrossSite},
      {"Origin, empty Host", nullptr, "http://device", "", kCrossSite},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GError *error = nullptr;
    const gboolean served = geo_site_may_write(c.fetch_site, c.origin, c.host, &error);
    expect_decision(served, error, c.refusal);
    // Frees the error of a refused case and does nothing when the error is null, so both outcomes
    // can share it.
    g_clear_error(&error);
  }
}

// Goes through the process environment instead of passing the headers as arguments. Where several
// checks would refuse, the message shows which came first: PUT from another site with an
// incomplete body gives the method's message, and POST with the same faults gives the cross-site
// one.
TEST(RequestMayWrite, TheEnvironmentInOrder)
{
  struct Case
  {
    const char *what;
    // An empty optional leaves the variable unset, whereas an optional holding "" sets it to an
    // empty text. The cases need both, since the two are distinct in the environment but must lead
    // to the same decision.
    std::optional<std::string> method, fetch_site, origin;
    bool body_incomplete;
    std::string refusal; // empty: served
  };
  const Case cases[] = {
      {"a write by hand: no variables", {}, {}, {}, false, ""},
      {"GET", {"GET"}, {}, {}, false, ""},
      {"POST from the device's page", {"POST"}, {"same-origin"}, {"http://device"}, false, ""},
      // busybox passes a header sent empty as an empty variable: taken as not sent.
      {"empty Sec-Fetch-Site, Origin foreign", {"GET"}, {""}, {"http://evil"}, false, kCrossSite},
      {"empty Sec-Fetch-Site, Origin equal", {"GET"}, {""}, {"http://device"}, false, ""},
      {"empty Origin", {"GET"}, {}, {""}, false, ""},
      {"empty method, as unset", {""}, {}, {}, false, ""},
      {"OPTIONS", {"OPTIONS"}, {}, {}, false, kMethod},
      {"lower-case post", {"post"}, {"same-origin"}, {}, false, kMethod},
      // The method first, then the site, then the body.
      {"PUT from another site", {"PUT"}, {"cross-site"}, {}, true, kMethod},
      {"cross-site, body incomplete", {"POST"}, {"cross-site"}, {}, true, kCrossSite},
      {"same-site, body incomplete", {"POST"}, {"same-site"}, {}, true, kSameSite},
      {"body incomplete", {"POST"}, {"same-origin"}, {}, true, kIncomplete},
      {"body incomplete, by hand", {}, {}, {}, true, kIncomplete},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The pairs hold references to the members of the current case, so no strings are copied; the
    // case outlives the array.
    const std::pair<const char *, const std::optional<std::string> &> variables[] = {
        {"REQUEST_METHOD", c.method},
        {"HTTP_SEC_FETCH_SITE", c.fetch_site},
        {"HTTP_ORIGIN", c.origin}};
    // Each variable is either set or removed on every pass, otherwise a value from the previous
    // case would leak into this one. The condition asks whether the optional holds a value, not
    // whether its text is empty, so "" still reaches setenv.
    for (const auto &[name, value] : variables)
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    setenv("HTTP_HOST", "device", 1);
    const GeoRequest request = {.heading = "90", .body_incomplete = c.body_incomplete};
    GError *error = nullptr;
    const gboolean served = geo_request_may_write(&request, &error);
    expect_decision(served, error, c.refusal);
    g_clear_error(&error);
  }
  // The environment belongs to the whole process, so tests that run later would otherwise see the
  // last case's values. The checks above are of the kind that lets the test go on after a failure,
  // so this is reached even then.
  for (const char *name : {"REQUEST_METHOD", "HTTP_SEC_FETCH_SITE", "HTTP_ORIGIN", "HTTP_HOST"})
    unsetenv(name);
}

} // namespace
