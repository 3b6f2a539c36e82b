// SPDX-License-Identifier: MIT
// Writes that a browser marks as made by another site's page are refused before anything
// is looked at, sent or stored; reads answer as always.

#include "calls.h"
#include "harness.h"

namespace geo_test {
namespace {

std::string
refused()
{
  return error_response(1, "Invalid parameter: cross-site request refused");
}

const std::string kStore = "[ISO_FORMAT]\nformat=1\n";

class CrossSite : public E2eFronts {
protected:
  // A write of `form` with the request headers `headers` (CGI variables), by GET or POST.
  CgiResult write_with(const std::map<std::string, std::string> &headers, const std::string &form,
                       bool by_post)
  {
    CgiRequest request = {.arg0 = "set.cgi", .method = by_post ? "POST" : "GET"};
    request.env = headers;
    if (by_post) {
      request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
      request.env["CONTENT_LENGTH"] = std::to_string(form.size());
      request.body = form;
    } else {
      request.query = form;
    }
    return run(request);
  }
};

GEO_E2E_BOTH_FRONTS(CrossSite);

TEST_P(CrossSite, BrowserHeadersDecideTheWrite)
{
  struct Case
  {
    const char *what;
    std::map<std::string, std::string> headers;
    bool served;
  };
  const Case cases[] = {
      {"no such headers", {}, true},
      {"Sec-Fetch-Site cross-site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, false},
      {"Sec-Fetch-Site same-origin", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, true},
      {"Sec-Fetch-Site same-site", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, true},
      {"Sec-Fetch-Site none", {{"HTTP_SEC_FETCH_SITE", "none"}}, true},
      {"Origin foreign", {{"HTTP_ORIGIN", "http://evil.example"}}, false},
      {"Origin null", {{"HTTP_ORIGIN", "null"}}, false},
      {"Origin equal to Host", {{"HTTP_ORIGIN", "http://device:8080"}}, true},
      {"Origin of another port", {{"HTTP_ORIGIN", "http://device:8081"}}, false},
  };
  start_service();
  write_file(store_path(), kStore);
  for (const Case &c : cases) {
    for (bool by_post : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (by_post ? " by POST" : " by GET"));
      std::map<std::string, std::string> headers = c.headers;
      headers["HTTP_HOST"] = "device:8080";
      size_t before = calls().size();
      CgiResult result = write_with(headers, "lat=4530.5&lng=01200.25&heading=90", by_post);
      EXPECT_EQ(result.out, c.served ? success_response() : refused());
      EXPECT_EQ(result.status, c.served ? 0 : 1);
      EXPECT_EQ(calls().size(), before + (c.served ? 2 : 0));
      EXPECT_EQ(read_file(store_path()), kStore);
    }
  }
}

TEST_P(CrossSite, RefusedBeforeAnyParameterIsLookedAt)
{
  start_service();
  const std::map<std::string, std::string> cross = {{"HTTP_SEC_FETCH_SITE", "cross-site"}};
  // Without the check these would be code 1 without a message, code 2 and code 2.
  for (const std::string form : {"", "valid_pos=maybe", "lat=45.5&lng=01200.25"}) {
    SCOPED_TRACE(form);
    CgiResult result = write_with(cross, form, false);
    EXPECT_EQ(result.out, refused());
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(access(store_path().c_str(), F_OK), 0) << "nothing is stored";
}

TEST_P(CrossSite, ReadsAnswerWithoutCorsHeaders)
{
  start_service();
  // The whole output is compared: the header block alone, no Access-Control-* line, so a
  // foreign page cannot read the document.
  const std::string expected =
      read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false");
  for (const auto &[name, value] : std::map<std::string, std::string>{
           {"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_ORIGIN", "http://evil.example"}}) {
    SCOPED_TRACE(name);
    CgiRequest request;
    request.env = {{name, value}, {"HTTP_HOST", "device"}};
    CgiResult result = run(request);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
  }
}

} // namespace
} // namespace geo_test
