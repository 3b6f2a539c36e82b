// SPDX-License-Identifier: MIT
// get.cgi and set.cgi behind real web servers, with the example configs of web/: real HTTP
// by curl, GET and POST, the answers checked byte for byte and against the schema.

#include "calls.h"
#include "harness.h"
#include "http_client.h"
#include "response_schema.h"
#include "web_server.h"

#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geo_test {
namespace {

// 45°30.5' N, 12°0.25' E, heading east.
const std::string kRecord = "[properties]\n"
                            "longitude=12.004166666666666\n"
                            "latitude=45.508333333333333\n"
                            "heading=90.0\n"
                            "text='on the road'\n"
                            "valid_pos=true\n"
                            "valid_heading=true\n";

// A request as a web client sends it: a GET, or a POST when it has a form body.
struct WebRequest
{
  std::string endpoint; // get.cgi or set.cgi
  std::string query;
  std::optional<std::string> form;

  std::string path() const
  {
    return "/cgi-bin/" + endpoint + (query.empty() ? "" : "?" + query);
  }
  std::string name() const
  {
    return path() + (form ? " POST " + *form : " GET");
  }
};

// The header lines that every answer carries: those of the program's own header block.
std::vector<std::pair<std::string, std::string>>
cgi_headers()
{
  std::vector<std::pair<std::string, std::string>> headers;
  size_t start = 0, end;
  while ((end = kHeader.find('\n', start)) != start) {
    std::string line = kHeader.substr(start, end - start);
    size_t colon = line.find(": ");
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    start = end + 1;
  }
  return headers;
}

// `expected` is what the program writes: its header block, then the document.
void
expect_answer(const HttpResponse &response, const std::string &expected)
{
  // No Status header: every answer, error documents included, goes out as 200.
  EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
  for (const auto &[name, value] : cgi_headers())
    EXPECT_EQ(response.values(name), std::vector<std::string>{value}) << name;
  EXPECT_EQ(response.body, expected.substr(kHeader.size()));
}

HttpResponse
send(const WebServer &server, const WebRequest &request)
{
  const std::string url = server.url(request.path());
  HttpResponse response = request.form ? http_post_form(url, *request.form) : http_get(url);
  EXPECT_EQ(schema_violations(response.body), "") << request.name();
  return response;
}

std::string
record_read(const std::string &lat, const std::string &lng)
{
  return read_response(lat, lng, "90.000000", "on the road", "true", "true");
}

class Web : public E2eTest, public ::testing::WithParamInterface<ServerKind> {
protected:
  void SetUp() override
  {
    E2eTest::SetUp();
    if (!HasFatalFailure())
      server_.emplace(GetParam(), bus_->address());
  }
  void TearDown() override
  {
    server_.reset();
    E2eTest::TearDown();
  }

  HttpResponse get(const std::string &endpoint, const std::string &query = "")
  {
    return send(*server_, {endpoint, query, std::nullopt});
  }
  HttpResponse post(const std::string &endpoint, const std::string &form,
                    const std::string &query = "")
  {
    return send(*server_, {endpoint, query, form});
  }

  std::optional<WebServer> server_;
};

TEST_P(Web, ReadByGetAndByPost)
{
  start_service(kRecord);
  const std::string expected = record_read("45.508333333", "012.004166667");
  // Parameters of a read are ignored, wherever they come from.
  const WebRequest requests[] = {
      {"get.cgi", "", std::nullopt},
      {"get.cgi", "lat=10.0&text=x", std::nullopt},
      {"get.cgi", "", "lat=10.0&lng=010.0&heading=5"},
  };
  for (const WebRequest &request : requests) {
    SCOPED_TRACE(request.name());
    expect_answer(send(*server_, request), expected);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_P(Web, WritesInEachNotationByGetAndByPost)
{
  struct Case
  {
    std::string form; // the query string of a GET, or the body of a POST
    bool by_post;
    double latitude, longitude;
    std::string lat_read, lng_read;
    int notation;
  };
  // "+" is a space in a form: a plus sign travels as %2B.
  const Case cases[] = {
      {"lat=-45.5&lng=012.25", false, -45.5, 12.25, "-45.500000000", "012.250000000", 0},
      {"lat=%2B45.5&lng=-012.25", true, 45.5, -12.25, "45.500000000", "-012.250000000", 0},
      {"lat=4530.5&lng=-01200.25", false, 45.50833333333333, -12.004166666666666, "4530.5000000",
       "-01200.2500000", 1},
      {"lng=01200.25&lat=-4530.5", true, -45.50833333333333, 12.004166666666666, "-4530.5000000",
       "01200.2500000", 1},
      {"lat=%2B453015.5&lng=0123015.5", false, 45.504305555555554, 12.504305555555556,
       "453015.50000", "0123015.50000", 2},
      {"lat=-453015.5&lng=-0123015.5", true, -45.504305555555554, -12.504305555555556,
       "-453015.50000", "-0123015.50000", 2},
  };
  start_service(kRecord);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form + (c.by_post ? " by POST" : " by GET"));
    HttpResponse written = c.by_post ? post("set.cgi", c.form) : get("set.cgi", c.form);
    expect_answer(written, success_response());
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), position_call(c.longitude, c.latitude));
    EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=" + std::to_string(c.notation) + "\n");
    expect_answer(get("get.cgi"), record_read(c.lat_read, c.lng_read));
  }
}

TEST_P(Web, RunsTheProgramAsTheConfigsUser)
{
  start_service(kRecord);
  expect_answer(get("set.cgi", "lat=4530.5&lng=01200.25"), success_response());
  // A new notation: get.cgi replaces the store file, which then belongs to whom it ran as.
  struct stat info = {};
  ASSERT_EQ(stat(store_path().c_str(), &info), 0);
  const passwd *user = getpwnam(server_user().first.c_str());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(info.st_uid, user->pw_uid) << "expected " << server_user().first;
}

TEST_P(Web, TabNewlinesAndDeleteInTextGoByPost)
{
  start_service(kRecord);
  for (const std::string code : {"%09", "%0A", "%0D", "%7F"}) {
    SCOPED_TRACE(code);
    // lighttpd answers a URL with an encoded control character itself; busybox passes it on.
    HttpResponse by_get = http_get(server_->url("/cgi-bin/set.cgi?text=a" + code + "b"));
    if (GetParam() == ServerKind::kLighttpd)
      EXPECT_EQ(by_get.status_line, "HTTP/1.1 400 Bad Request");
    else
      expect_answer(by_get, success_response());
    expect_answer(post("set.cgi", "text=a" + code + "b"), success_response());
  }
}

TEST_P(Web, PostBodyFollowsTheQueryString)
{
  start_service(kRecord);
  // The query string is read first, and the first occurrence of a name wins.
  expect_answer(post("set.cgi",
                     "heading=45&text=caf%C3%A9+%3Cau+lait%3E+%26+%22more%22&valid_pos=FALSE",
                     "heading=180"),
                success_response());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 180.0)),
                         call_line("SetGeoLocationText",
                                   g_variant_new("(s)", "caf\xc3\xa9 <au lait> & \"more\"")),
                         call_line("SetGeoLocationValidPos", g_variant_new("(b)", FALSE)),
                     }));
  expect_answer(get("get.cgi"), read_response("45.508333333", "012.004166667", "180.000000",
                                              "caf\xc3\xa9 &lt;au lait&gt; &amp; &quot;more&quot;",
                                              "false", "true"));
}

TEST_P(Web, RejectedWritesAnswerWithTheirErrorDocument)
{
  struct Case
  {
    std::string form;
    int code;
    std::string description;
  };
  const Case cases[] = {
      {"", 1, "Invalid parameter"},
      {"lat=45.5&lng=01200.25", 2, "Invalid value: lng and lat format missmatch"},
      {"lat=91.0", 1, "Invalid parameter: latitude is out of range"},
      {"lng=12.5", 2, "Invalid value: Coordinate format is not according to ISO_6709"},
      {"valid_heading=yes", 2, "Invalid value"},
      {"heading=" + std::string(51, '1'), 2, "Invalid value"},
      {"text=%FF", 3, "Internal error: text is not valid UTF-8"},
  };
  start_service(kRecord);
  for (const Case &c : cases) {
    for (bool by_post : {false, true}) {
      SCOPED_TRACE(c.form + (by_post ? " by POST" : " by GET"));
      HttpResponse answer = by_post ? post("set.cgi", c.form) : get("set.cgi", c.form);
      expect_answer(answer, error_response(c.code, c.description));
    }
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(access(store_path().c_str(), F_OK), 0) << "nothing is stored";
}

TEST_P(Web, ServiceErrorReachesTheClientEscaped)
{
  start_service(kRecord + "[errors]\n"
                          "SetGeoLocationHeading=com.kelm.GeoLocation1.Error.Refused:"
                          "heading <0..360> & \"only\" that\n");
  expect_answer(get("set.cgi", "heading=400&valid_pos=false"),
                error_response(3, "Internal error: GDBus.Error:com.kelm.GeoLocation1.Error."
                                  "Refused: heading &lt;0..360&gt; &amp; &quot;only&quot; that"));
  // The first failure ends the request: the flag is not sent.
  EXPECT_EQ(calls(), std::vector<std::string>{
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 400.0))});
}

INSTANTIATE_TEST_SUITE_P(Servers, Web,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kBusybox),
                         [](const ::testing::TestParamInfo<ServerKind> &info) {
                           return std::string(server_name(info.param));
                         });

// Both servers at once, on one bus and one service: each request is answered by the
// program run directly, then through lighttpd, then through busybox, and all three agree.
class WebServers : public E2eTest {};

TEST_F(WebServers, AnswerAsTheProgramItself)
{
  const WebRequest requests[] = {
      {"get.cgi", "", std::nullopt},
      {"set.cgi", "lat=4530.5&lng=01200.25", std::nullopt},
      {"get.cgi", "", std::nullopt},
      {"set.cgi", "", "heading=-12.5&text=%3Cb%3E&valid_heading=false"},
      {"get.cgi", "lat=1", "lat=2"},
      {"set.cgi", "lat=45.5", "lng=01200.25"},
      {"set.cgi", "", "valid_pos=maybe"},
  };
  start_service(kRecord);
  WebServer lighttpd(ServerKind::kLighttpd, bus_->address());
  WebServer busybox(ServerKind::kBusybox, bus_->address());
  for (const WebRequest &request : requests) {
    SCOPED_TRACE(request.name());
    CgiRequest direct = {
        .arg0 = request.endpoint,
        .method = request.form ? "POST" : "GET",
        .query = request.query,
    };
    if (request.form) {
      direct.env = {{"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"CONTENT_LENGTH", std::to_string(request.form->size())}};
      direct.body = *request.form;
    }
    const std::string expected = run(direct).out;
    expect_answer(send(lighttpd, request), expected);
    expect_answer(send(busybox, request), expected);
  }
}

} // namespace
} // namespace geo_test
