// SPDX-License-Identifier: MIT
// Who may write: a write that a browser marks as made by another page than the device's own,
// or sent by a method other than GET, HEAD or POST, is refused before anything is looked at,
// sent or stored, and before any bus work; reads answer as always.

#include "calls.h"
#include "harness.h"

namespace geo_test {
namespace {

const std::string kCrossSite = "cross-site request refused";
const std::string kSameSite = "same-site request refused";
const std::string kUnknownSite = "request from an unknown site refused";
const std::string kMethod = "request method other than GET, HEAD or POST refused";

std::string
refused(const std::string &why)
{
  return error_response(1, "Invalid parameter: " + why);
}

const std::string kStore = "[ISO_FORMAT]\nformat=1\n";
// Served, it makes two calls (the position, the heading) and changes the store's notation.
const std::string kWrite = "lat=%2B453015.5&lng=0123015.5&heading=90";

using Headers = std::map<std::string, std::string>;

// A request of `arg0` with the CGI variables `headers`: by POST the form is its body, by any
// other method its query string.
CgiRequest
request_with(const std::string &arg0, const std::string &method, const Headers &headers,
             const std::string &form)
{
  CgiRequest request = {.arg0 = arg0, .method = method};
  request.env = headers;
  if (method == "POST") {
    request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    request.env["CONTENT_LENGTH"] = std::to_string(form.size());
    request.body = form;
  } else {
    request.query = form;
  }
  return request;
}

class CrossSite : public E2eFronts {
protected:
  // Runs the write, and checks the document, the exit status, the calls and the store: all
  // unchanged when refused (`refusal` is then the message), those of kWrite when served.
  void expect_write(const std::string &method, const Headers &headers, const std::string &refusal)
  {
    write_file(store_path(), kStore);
    const size_t before = calls().size();
    const CgiResult result = run(request_with("set.cgi", method, headers, kWrite));
    const bool served = refusal.empty();
    EXPECT_EQ(result.out, served ? success_response() : refused(refusal));
    EXPECT_EQ(result.status, served ? 0 : 1);
    EXPECT_EQ(calls().size(), before + (served ? 2 : 0));
    EXPECT_EQ(read_file(store_path()), served ? "[ISO_FORMAT]\nformat=2\n" : kStore);
  }
};

GEO_E2E_BOTH_FRONTS(CrossSite);

TEST_P(CrossSite, BrowserHeadersDecideTheWrite)
{
  struct Case
  {
    const char *what;
    Headers headers;
    std::string refusal; // empty: served
  };
  const Case cases[] = {
      {"no such headers", {}, ""},
      {"Sec-Fetch-Site same-origin", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, ""},
      {"Sec-Fetch-Site SAME-ORIGIN", {{"HTTP_SEC_FETCH_SITE", "SAME-ORIGIN"}}, ""},
      {"Sec-Fetch-Site Same-Origin", {{"HTTP_SEC_FETCH_SITE", "Same-Origin"}}, ""},
      {"Sec-Fetch-Site none", {{"HTTP_SEC_FETCH_SITE", "none"}}, ""},
      {"Sec-Fetch-Site NONE", {{"HTTP_SEC_FETCH_SITE", "NONE"}}, ""},
      {"Sec-Fetch-Site None", {{"HTTP_SEC_FETCH_SITE", "None"}}, ""},
      {"Sec-Fetch-Site cross-site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, kCrossSite},
      {"Sec-Fetch-Site CROSS-SITE", {{"HTTP_SEC_FETCH_SITE", "CROSS-SITE"}}, kCrossSite},
      {"Sec-Fetch-Site Cross-Site", {{"HTTP_SEC_FETCH_SITE", "Cross-Site"}}, kCrossSite},
      {"Sec-Fetch-Site same-site", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, kSameSite},
      {"Sec-Fetch-Site SAME-SITE", {{"HTTP_SEC_FETCH_SITE", "SAME-SITE"}}, kSameSite},
      {"Sec-Fetch-Site Same-Site", {{"HTTP_SEC_FETCH_SITE", "Same-Site"}}, kSameSite},
      {"Sec-Fetch-Site same-site, Origin equal to Host",
       {{"HTTP_SEC_FETCH_SITE", "same-site"}, {"HTTP_ORIGIN", "http://device:8080"}},
       kSameSite},
      {"Sec-Fetch-Site bogus", {{"HTTP_SEC_FETCH_SITE", "bogus"}}, kUnknownSite},
      {"Sec-Fetch-Site BOGUS, Origin equal to Host",
       {{"HTTP_SEC_FETCH_SITE", "BOGUS"}, {"HTTP_ORIGIN", "http://device:8080"}},
       kUnknownSite},
      // Sent empty, as busybox passes it: not sent, and the Origin rule decides.
      {"Sec-Fetch-Site empty", {{"HTTP_SEC_FETCH_SITE", ""}}, ""},
      {"Sec-Fetch-Site empty, Origin foreign",
       {{"HTTP_SEC_FETCH_SITE", ""}, {"HTTP_ORIGIN", "http://evil.example"}},
       kCrossSite},
      {"Origin foreign", {{"HTTP_ORIGIN", "http://evil.example"}}, kCrossSite},
      {"Origin null", {{"HTTP_ORIGIN", "null"}}, kCrossSite},
      {"Origin equal to Host", {{"HTTP_ORIGIN", "http://device:8080"}}, ""},
      {"Origin of another port", {{"HTTP_ORIGIN", "http://device:8081"}}, kCrossSite},
      {"Origin empty", {{"HTTP_ORIGIN", ""}}, ""},
  };
  start_service();
  for (const Case &c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(c.what) + " by " + method);
      Headers headers = c.headers;
      headers["HTTP_HOST"] = "device:8080";
      expect_write(method, headers, c.refusal);
    }
  }
}

TEST_P(CrossSite, OnlyGetHeadAndPostMayWrite)
{
  struct Case
  {
    std::string method;
    std::string refusal; // empty: served
  };
  // A lower-case "post" is not POST (methods are case-sensitive): refused, as any other.
  const Case cases[] = {
      {"GET", ""},      {"HEAD", ""},        {"POST", ""},         {"OPTIONS", kMethod},
      {"PUT", kMethod}, {"DELETE", kMethod}, {"PATCH", kMethod},   {"post", kMethod},
      {"get", kMethod}, {"TRACE", kMethod},  {"CONNECT", kMethod},
  };
  start_service();
  for (const Case &c : cases) {
    // From the device's own page too: the method alone decides.
    for (const Headers &headers : {Headers{}, Headers{{"HTTP_SEC_FETCH_SITE", "same-origin"}}}) {
      SCOPED_TRACE(c.method + (headers.empty() ? "" : " from the device's page"));
      expect_write(c.method, headers, c.refusal);
    }
  }
  // A preflight from another site: the method is the reason given.
  SCOPED_TRACE("OPTIONS from another site");
  expect_write("OPTIONS", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, kMethod);
}

TEST_P(CrossSite, RefusedBeforeAnyParameterIsLookedAt)
{
  start_service();
  struct Case
  {
    Headers headers;
    std::string method, refusal;
  };
  const Case cases[] = {
      {{{"HTTP_SEC_FETCH_SITE", "cross-site"}}, "GET", kCrossSite},
      {{{"HTTP_SEC_FETCH_SITE", "same-site"}}, "GET", kSameSite},
      {{{"HTTP_SEC_FETCH_SITE", "bogus"}}, "POST", kUnknownSite},
      {{}, "OPTIONS", kMethod},
  };
  for (const Case &c : cases) {
    // Without the check these would be code 1 without a message, code 2 and code 2.
    for (const std::string form : {"", "valid_pos=maybe", "lat=45.5&lng=01200.25"}) {
      SCOPED_TRACE(c.refusal + ", " + form);
      CgiResult result = run(request_with("set.cgi", c.method, c.headers, form));
      EXPECT_EQ(result.out, refused(c.refusal));
      EXPECT_EQ(result.status, 1);
    }
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(access(store_path().c_str(), F_OK), 0) << "nothing is stored";
}

TEST_P(CrossSite, RefusedBeforeAnyBusWork)
{
  struct Case
  {
    const char *what;
    std::string method;
    Headers headers;
    std::string refusal;
  };
  const Case cases[] = {
      {"cross-site", "GET", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, kCrossSite},
      {"same-site", "POST", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, kSameSite},
      {"foreign Origin", "GET", {{"HTTP_ORIGIN", "http://evil.example"}}, kCrossSite},
      {"OPTIONS", "OPTIONS", {}, kMethod},
  };
  const std::string no_bus = "unix:path=" + store_dir() + "/no-such-socket";
  // No service on the bus, then no bus at all: the refusal is the same.
  for (const std::string &bus : {std::string(), no_bus}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (bus.empty() ? ", no service" : ", no bus"));
      CgiRequest request = request_with("set.cgi", c.method, c.headers, kWrite);
      if (!bus.empty())
        request.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus;
      CgiResult result = run(request);
      EXPECT_EQ(result.out, refused(c.refusal));
      EXPECT_EQ(result.status, 1);
    }
  }
  // A write that is let through meets the absent service as before, parameters or none.
  for (const std::string &form : {std::string(), std::string("valid_pos=maybe"), kWrite}) {
    SCOPED_TRACE("served, no service: " + form);
    CgiResult result =
        run(request_with("set.cgi", "GET", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, form));
    EXPECT_EQ(result.out,
              error_response(3, "Internal error: The geolocation service com.kelm.GeoLocation1 "
                                "is not on the bus"));
    EXPECT_EQ(result.status, 3);
  }
  EXPECT_NE(access(store_path().c_str(), F_OK), 0) << "nothing is stored";
}

TEST_P(CrossSite, ReadsAnswerWithoutCorsHeaders)
{
  start_service();
  // The whole output is compared: the header block alone, no Access-Control-* line, so a
  // foreign page cannot read the document.
  const std::string expected =
      read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false");
  struct Case
  {
    std::string method;
    Headers headers;
  };
  const Case cases[] = {
      {"GET", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}},
      {"GET", {{"HTTP_SEC_FETCH_SITE", "same-site"}}},
      {"GET", {{"HTTP_SEC_FETCH_SITE", "bogus"}}},
      {"GET", {{"HTTP_ORIGIN", "http://evil.example"}}},
      {"OPTIONS", {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_ORIGIN", "http://evil.example"}}},
      {"PUT", {}},
      {"DELETE", {}},
      {"PATCH", {}},
      {"post", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers.begin()->second));
    Headers headers = c.headers;
    headers["HTTP_HOST"] = "device";
    CgiResult result = run(request_with("get.cgi", c.method, headers, kWrite));
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace geo_test
