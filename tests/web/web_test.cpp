// SPDX-License-Identifier: MIT
// get.cgi and set.cgi behind real web servers, with the example configs of web/: real HTTP
// by curl, GET and POST, the answers checked byte for byte and against the schema.

#include "calls.h"
#include "harness.h"
#include "http_client.h"
#include "response_schema.h"
#include "web_server.h"

#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace geo_test {
namespace {

const std::string kRecord = road_record(true);

// A request as a web client sends it: a GET, or a POST when it has a form body.
struct WebRequest
{
  std::string endpoint; // get.cgi or set.cgi
  std::string query;
  std::optional<std::string> form;
  std::optional<std::string> accept; // the Accept header; nullopt: curl's own, */*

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
  std::vector<std::string> options;
  if (request.accept)
    options = {"-H", "Accept: " + *request.accept};
  HttpResponse response =
      request.form ? http_post_form(url, *request.form, options) : http_get(url, options);
  EXPECT_EQ(schema_violations(response.body), "") << request.name();
  return response;
}

std::string
record_read(const std::string &lat, const std::string &lng)
{
  return read_response(lat, lng, "90.000000", "on the road", "true", "true");
}

class Web : public WebServerTest {
protected:
  HttpResponse get(const std::string &endpoint, const std::string &query = "")
  {
    return send(*server_, {endpoint, query, std::nullopt});
  }
  HttpResponse post(const std::string &endpoint, const std::string &form,
                    const std::string &query = "")
  {
    return send(*server_, {endpoint, query, form});
  }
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
    // lighttpd answers a URL with an encoded control character itself; busybox (and nginx)
    // pass it on.
    HttpResponse by_get = http_get(server_->url("/cgi-bin/set.cgi?text=a" + code + "b"));
    if (GetParam() == ServerKind::kLighttpd || GetParam() == ServerKind::kLighttpdFastcgi)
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

// A browser's marks of who made a request, as curl request headers.
struct BrowserHeaders
{
  std::string what;
  std::vector<std::string> headers; // "Name: value"
};

std::vector<std::string>
curl_headers(const std::vector<std::string> &headers)
{
  std::vector<std::string> options;
  for (const std::string &header : headers)
    options.insert(options.end(), {"-H", header});
  return options;
}

const std::string kStore1 = "[ISO_FORMAT]\nformat=1\n";
// A write in another notation than kStore1's, so that a served one changes the store.
const std::string kWrite = "lat=%2B453015.5&lng=0123015.5&heading=90";

TEST_P(Web, CrossSiteWritesAreRefused)
{
  // Host is 127.0.0.1:PORT, as curl sends it for the server's URL.
  const std::string own_origin = server_->url("");
  const std::string port = own_origin.substr(own_origin.rfind(':') + 1);
  const std::string other_port = "http://127.0.0.1:" + std::to_string(std::stoi(port) + 1);
  const std::string cross_site = "cross-site request refused";
  struct Case
  {
    BrowserHeaders request;
    std::string refusal; // empty: written
  };
  const Case cases[] = {
      {{"Sec-Fetch-Site cross-site", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}},
       cross_site},
      {{"Sec-Fetch-Site cross-site, Origin own",
        {"Sec-Fetch-Site: cross-site", "Origin: " + own_origin}},
       cross_site},
      {{"Sec-Fetch-Site same-origin", {"Sec-Fetch-Site: same-origin", "Origin: " + own_origin}},
       ""},
      {{"Sec-Fetch-Site SAME-ORIGIN", {"Sec-Fetch-Site: SAME-ORIGIN"}}, ""},
      {{"Sec-Fetch-Site same-site", {"Sec-Fetch-Site: same-site"}}, "same-site request refused"},
      {{"Sec-Fetch-Site Same-Site, Origin own",
        {"Sec-Fetch-Site: Same-Site", "Origin: " + own_origin}},
       "same-site request refused"},
      {{"Sec-Fetch-Site bogus", {"Sec-Fetch-Site: bogus"}}, "request from an unknown site refused"},
      {{"Sec-Fetch-Site none", {"Sec-Fetch-Site: none", "Sec-Fetch-User: ?1"}}, ""},
      {{"no such headers", {}}, ""},
      {{"Origin foreign", {"Origin: http://evil.example"}}, cross_site},
      {{"Origin null", {"Origin: null"}}, cross_site},
      {{"Origin of another port", {"Origin: " + other_port}}, cross_site},
      {{"Origin equal to Host", {"Origin: " + own_origin}}, ""},
      {{"Origin equal to Host, in capitals", {"Origin: HTTP://127.0.0.1:" + port}}, ""},
  };
  start_service(kRecord);
  for (const Case &c : cases) {
    for (bool by_post : {false, true}) {
      SCOPED_TRACE(c.request.what + (by_post ? " by POST" : " by GET"));
      write_file(store_path(), kStore1);
      const size_t before = calls().size();
      const std::string url = server_->url("/cgi-bin/set.cgi");
      const std::vector<std::string> options = curl_headers(c.request.headers);
      HttpResponse answer =
          by_post ? http_post_form(url, kWrite, options) : http_get(url + "?" + kWrite, options);
      const bool written = c.refusal.empty();
      expect_answer(answer, written ? success_response()
                                    : error_response(1, "Invalid parameter: " + c.refusal));
      EXPECT_EQ(calls().size(), before + (written ? 2 : 0));
      EXPECT_EQ(read_file(store_path()), written ? "[ISO_FORMAT]\nformat=2\n" : kStore1);
    }
  }
}

TEST_P(Web, OnlyGetHeadAndPostWrite)
{
  struct Case
  {
    std::string method;
    std::vector<std::string> headers;
  };
  // A preflight as a browser sends it for another site's page, and methods that no form
  // sends; each with the write in its query string and in a form body.
  const Case cases[] = {
      {"OPTIONS",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors", "Origin: http://evil.example",
        "Access-Control-Request-Method: PUT"}},
      {"OPTIONS", {}},
      {"PUT", {}},
      {"PUT", {"Sec-Fetch-Site: same-origin"}},
      {"DELETE", {}},
  };
  start_service(kRecord);
  for (const Case &c : cases) {
    for (bool with_body : {false, true}) {
      SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers[0]) +
                   (with_body ? " with a body" : ""));
      write_file(store_path(), kStore1);
      std::vector<std::string> options = curl_headers(c.headers);
      options.insert(options.end(), {"-X", c.method});
      const std::string url = server_->url("/cgi-bin/set.cgi");
      HttpResponse answer =
          with_body ? http_post_form(url, kWrite, options) : http_get(url + "?" + kWrite, options);
      // Both servers run the program for these methods: the refusal is its own.
      expect_answer(answer, error_response(1, "Invalid parameter: request method other than "
                                              "GET, HEAD or POST refused"));
      EXPECT_TRUE(calls().empty());
      EXPECT_EQ(read_file(store_path()), kStore1);
    }
  }
  // Reads answer whatever the method, in the notation of the store left untouched.
  for (const std::string method : {"OPTIONS", "PUT"}) {
    SCOPED_TRACE("get.cgi by " + method);
    expect_answer(http_get(server_->url("/cgi-bin/get.cgi"), {"-X", method}),
                  record_read("4530.5000000", "01200.2500000"));
  }
}

// A method is case-sensitive: `post` is no POST. Apache passes such a request on, and the
// program refuses the write as for PUT; lighttpd and nginx answer it themselves and run
// nothing. busybox httpd takes the method in any case and passes it on as POST: the write is
// served.
TEST_P(Web, AWriteByLowerCasePostIsRefusedOrTakenAsPost)
{
  start_service(kRecord);
  write_file(store_path(), kStore1);
  const HttpResponse answer =
      http_post_form(server_->url("/cgi-bin/set.cgi"), kWrite, {"-X", "post"});
  bool written = false;
  switch (GetParam()) {
  case ServerKind::kApache:
  case ServerKind::kApacheFastcgi:
    expect_answer(answer, error_response(1, "Invalid parameter: request method other than "
                                            "GET, HEAD or POST refused"));
    break;
  case ServerKind::kLighttpd:
  case ServerKind::kLighttpdFastcgi:
    EXPECT_EQ(answer.status_line, "HTTP/1.1 501 Not Implemented");
    break;
  case ServerKind::kNginx:
    EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
    break;
  case ServerKind::kBusybox:
    expect_answer(answer, success_response());
    written = true;
    break;
  }
  EXPECT_EQ(calls().size(), written ? 2u : 0u);
  EXPECT_EQ(read_file(store_path()), written ? "[ISO_FORMAT]\nformat=2\n" : kStore1);
}

TEST_P(Web, ReadsCarryNoCorsHeaders)
{
  start_service(kRecord);
  // Without Access-Control-Allow-Origin a browser keeps the answer from a foreign page.
  HttpResponse answer = http_get(server_->url("/cgi-bin/get.cgi"),
                                 curl_headers({"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors",
                                               "Origin: http://evil.example"}));
  expect_answer(answer, record_read("45.508333333", "012.004166667"));
  for (const auto &[name, value] : answer.headers)
    EXPECT_NE(g_ascii_strncasecmp(name.c_str(), "Access-Control-", 15), 0) << name;
}

// JSON (and the record as GeoJSON) when the client prefers it, through every server, by GET and by
// POST; each answer with one Vary: Accept where the server's config can add it (busybox httpd
// cannot: its XML answers go without), so that a cache never hands one representation to a client
// of the other.
TEST_P(Web, JsonOnRequestAndVaryOnEveryAnswer)
{
  start_service(kRecord);
  const std::string json = "application/json";
  struct Case
  {
    WebRequest request;
    std::string expected; // the program's answer, header block included
  };
  const Case cases[] = {
      {{"get.cgi", "", std::nullopt, json},
       json_read_response({"45.508333333", "12.004166667", "45.508333333", "012.004166667", "DD",
                           "90.000000", "on the road", "true", "true"})},
      {{"set.cgi", "", "lat=45.5&lng=01200.25", json},
       json_error_response(2, "Invalid value: lng and lat format missmatch")},
      {{"set.cgi", "heading=90", std::nullopt, json}, json_success_response()},
      {{"get.cgi", "", std::nullopt, "application/geo+json"},
       geojson_read_response({"45.508333333", "12.004166667", "45.508333333", "012.004166667", "DD",
                              "90.000000", "on the road", "true", "true"})},
      {{"get.cgi", "", std::nullopt, "text/html,application/xml;q=0.9,*/*;q=0.8"},
       record_read("45.508333333", "012.004166667")},
      {{"set.cgi", "", "valid_pos=maybe"}, error_response(2, "Invalid value")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request.name() + " Accept: " + c.request.accept.value_or("*/*"));
    const HttpResponse response = send(*server_, c.request);
    const bool is_geojson = c.expected.rfind(kGeoJsonHeader, 0) == 0;
    const bool is_json = is_geojson || c.expected.rfind(kJsonHeader, 0) == 0;
    const std::string &header = is_geojson ? kGeoJsonHeader : is_json ? kJsonHeader : kHeader;
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.values("Content-Type"),
              std::vector<std::string>{is_geojson ? "application/geo+json"
                                       : is_json  ? "application/json"
                                                  : "application/xml"});
    EXPECT_EQ(response.body, c.expected.substr(header.size()));
    const bool server_adds_vary = GetParam() != ServerKind::kBusybox;
    EXPECT_EQ(response.values("Vary"), is_json || server_adds_vary
                                           ? std::vector<std::string>{"Accept"}
                                           : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Web,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kBusybox,
                                           ServerKind::kApache, ServerKind::kLighttpdFastcgi,
                                           ServerKind::kNginx, ServerKind::kApacheFastcgi),
                         [](const ::testing::TestParamInfo<ServerKind> &info) {
                           return std::string(server_name(info.param));
                         });

// A server's Host rule against DNS rebinding: a Host it does not answer to is refused with
// 403 before any program runs.
class WebHostRule : public E2eTest {
protected:
  struct Case
  {
    std::string host;   // empty: curl's own, 127.0.0.1:PORT
    bool served;        // as shipped
    bool served_listed; // with the names listed
  };

  // Through `server`, a read and a write sent with `curl_options`, each served, or refused
  // with `refusal`.
  void expect_served(const WebServer &server, const std::vector<std::string> &curl_options,
                     bool served, const std::string &refusal);
  // ... with `host` as Host.
  void expect_host_rule(const WebServer &server, const std::string &host, bool served);
  // ... by HTTP/1.0 without Host, which leaves nothing to check: refused too.
  void expect_no_host_refused(const WebServer &server, const std::string &refusal);
  // The cases through `kind` as shipped and with `listed` options.
  void expect_host_cases(ServerKind kind, const WebServerOptions &listed,
                         const std::vector<Case> &cases, const std::string &no_host_refusal);
};

void
WebHostRule::expect_served(const WebServer &server, const std::vector<std::string> &curl_options,
                           bool served, const std::string &refusal)
{
  for (const std::string endpoint : {"get.cgi", "set.cgi"}) {
    SCOPED_TRACE(endpoint);
    write_file(store_path(), kStore1);
    const size_t before = calls().size();
    HttpResponse answer = http_get(server.url("/cgi-bin/" + endpoint + "?" + kWrite), curl_options);
    const bool write = endpoint == "set.cgi";
    if (!served) {
      EXPECT_EQ(answer.status_line, refusal);
    } else if (write) {
      expect_answer(answer, success_response());
    } else {
      EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
      EXPECT_NE(answer.body.find("<GetSuccess>"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(calls().size(), before + (served && write ? 2 : 0));
    EXPECT_EQ(read_file(store_path()), served && write ? "[ISO_FORMAT]\nformat=2\n" : kStore1);
  }
}

void
WebHostRule::expect_host_rule(const WebServer &server, const std::string &host, bool served)
{
  SCOPED_TRACE("Host " + host);
  expect_served(server, host.empty() ? std::vector<std::string>{} : curl_headers({"Host: " + host}),
                served, "HTTP/1.1 403 Forbidden");
}

void
WebHostRule::expect_no_host_refused(const WebServer &server, const std::string &refusal)
{
  SCOPED_TRACE("HTTP/1.0 without Host");
  expect_served(server, {"--http1.0", "-H", "Host:"}, false, refusal);
}

void
WebHostRule::expect_host_cases(ServerKind kind, const WebServerOptions &listed,
                               const std::vector<Case> &cases, const std::string &no_host_refusal)
{
  start_service(kRecord);
  const WebServer shipped_server(kind, bus_->address());
  const WebServer listed_server(kind, bus_->address(), listed);
  for (const bool names_listed : {false, true}) {
    SCOPED_TRACE(names_listed ? "names listed" : "as shipped");
    const WebServer &server = names_listed ? listed_server : shipped_server;
    for (const Case &c : cases)
      expect_host_rule(server, c.host, names_listed ? c.served_listed : c.served);
    expect_no_host_refused(server, no_host_refusal);
  }
}

// web/apache2.conf answers addresses and localhost, and names only when they are listed in
// its geo_hosts.
TEST_F(WebHostRule, ApacheAnswersAddressesLocalhostAndTheListedNames)
{
  expect_host_cases(ServerKind::kApache, {.apache_hosts = "geolocation[.]example|gps[.]example"},
                    {
                        {"", true, true},
                        {"localhost", true, true},
                        {"LocalHost:8080", true, true},
                        {"192.168.1.20:80", true, true},
                        {"[::1]", true, true},
                        {"[fe80::1]:8080", true, true},
                        {"geolocation.example", false, true},
                        {"GPS.Example:81", false, true},
                        {"evil.example", false, false},
                        {"geolocation.example.evil.example", false, false},
                        {"evil.geolocation.example", false, false},
                        {"geolocationXexample", false, false},
                        {"localhost.evil.example", false, false},
                        {"127.0.0.1.evil.example", false, false},
                        {"192.168.1.20.example", false, false},
                    },
                    "HTTP/1.1 403 Forbidden");
}

// web/lighttpd.conf likewise, with var.geo_hosts; it answers an HTTP/1.0 request by HTTP/1.0.
TEST_F(WebHostRule, LighttpdAnswersAddressesLocalhostAndTheListedNames)
{
  expect_host_cases(ServerKind::kLighttpd, {.hosts = "geolocation[.]example|geo[.]lan"},
                    {
                        {"", true, true},
                        {"127.0.0.2", true, true},
                        {"192.168.1.20:8080", true, true},
                        {"[::1]", true, true},
                        {"[fe80::1:2]:8443", true, true},
                        {"localhost", true, true},
                        {"LocalHost:8080", true, true},
                        {"geolocation.example", false, true},
                        {"GEOLOCATION.Example:8080", false, true},
                        {"geo.lan", false, true},
                        {"evil.example", false, false},
                        {"geolocation.example.evil.example", false, false},
                        {"evil.geolocation.example", false, false},
                        {"geolocationXexample", false, false},
                        {"127.0.0.1.evil.example", false, false},
                        {"192.168.1.20.example", false, false},
                        {"localhost.evil.example", false, false},
                        {"evil.localhost", false, false},
                    },
                    "HTTP/1.0 403 Forbidden");
}

// web/nginx.conf's Host rule: only an IPv4 address, an IPv6 address in brackets or localhost,
// with any port, is answered; any other Host, or none, is refused before the program runs.
TEST_F(WebHostRule, NginxAnswersOnlyAddressesAndLocalhost)
{
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"192.168.1.20", true},
      {"10.0.0.1:8080", true},
      {"[::1]:80", true},
      {"[FE80::1]", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"1.2.3.4.5", false},
      {"geolocation.local", false},
  };
  start_service(kRecord);
  const WebServer nginx(ServerKind::kNginx, bus_->address());
  for (const auto &[host, served] : cases)
    expect_host_rule(nginx, host, served);
  // nginx answers by HTTP/1.1 whatever the request's version.
  expect_no_host_refused(nginx, "HTTP/1.1 403 Forbidden");
}

// The page of web/www through a server: its files, their types, and the page's defences in
// the browser on every answer: not to be framed by another site's page, no script or style
// but the page's own files, no guessed content types, no address passed on to other sites.
class WebPage : public E2eTest {
protected:
  // Through a server of `kind`, started here.
  void expect_page_with_headers(ServerKind kind);
};

void
WebPage::expect_page_with_headers(ServerKind kind)
{
  start_service(kRecord);
  const WebServer server(kind, bus_->address());
  const std::pair<std::string, std::string> defences[] = {
      {"Content-Security-Policy",
       "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  struct Case
  {
    std::string path;
    std::vector<std::string> curl_options;
    std::string status_line;
    std::string file; // of web/www, the expected body; empty: not checked
    std::string type;
  };
  const std::string kOk = "HTTP/1.1 200 OK";
  const Case cases[] = {
      {"/", {}, kOk, "index.html", "text/html; charset=utf-8"},
      {"/index.html", {}, kOk, "index.html", "text/html; charset=utf-8"},
      {"/app.js", {}, kOk, "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", {}, kOk, "style.css", "text/css; charset=utf-8"},
      {"/cgi-bin/get.cgi", {}, kOk, "", "application/xml"},
      {"/missing.html", {}, "HTTP/1.1 404 Not Found", "", ""},
      {"/", {"-H", "Host: evil.example"}, "HTTP/1.1 403 Forbidden", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + (c.curl_options.empty() ? "" : " " + c.curl_options.back()));
    HttpResponse answer = http_get(server.url(c.path), c.curl_options);
    EXPECT_EQ(answer.status_line, c.status_line);
    if (!c.file.empty()) {
      EXPECT_EQ(answer.body, read_file(GEO_WEB_DIR "/www/" + c.file));
    }
    if (!c.type.empty()) {
      EXPECT_EQ(answer.values("Content-Type"), std::vector<std::string>{c.type});
    }
    for (const auto &[name, value] : defences)
      EXPECT_EQ(answer.values(name), std::vector<std::string>{value}) << name;
  }
}

TEST_F(WebPage, ApacheServesThePageWithItsHeaders)
{
  expect_page_with_headers(ServerKind::kApache);
}

TEST_F(WebPage, LighttpdServesThePageWithItsHeaders)
{
  expect_page_with_headers(ServerKind::kLighttpd);
}

TEST_F(WebPage, NginxServesThePageWithItsHeaders)
{
  expect_page_with_headers(ServerKind::kNginx);
}

// set.cgi behind HTTP authentication as docs/install/lighttpd.md and apache.md set it up (lighttpd:
// digest, with web/lighttpd-auth.conf; busybox: basic, a line in its config; Apache: digest, with
// geo_auth_users defined); get.cgi stays open.
const Credentials kUser = {"integrator", "c0rrect horse:battery"};

class WebAuth : public E2eTest, public ::testing::WithParamInterface<ServerKind> {
protected:
  void SetUp() override
  {
    E2eTest::SetUp();
    if (!HasFatalFailure())
      server_.emplace(GetParam(), bus_->address(), WebServerOptions{.set_cgi_user = kUser});
  }
  void TearDown() override
  {
    server_.reset();
    E2eTest::TearDown();
  }

  // curl's options for `user` by the method that the server asks for, or by the other one.
  std::vector<std::string> login(const Credentials &user, bool other_method = false) const
  {
    const bool digest = (GetParam() != ServerKind::kBusybox) != other_method;
    return {digest ? "--digest" : "--basic", "-u", user.user + ":" + user.password};
  }

  std::optional<WebServer> server_;
};

TEST_P(WebAuth, SetCgiWantsTheCredentials)
{
  struct Case
  {
    std::string what;
    std::vector<std::string> options;
    bool written;
  };
  const Case cases[] = {
      {"no credentials", {}, false},
      {"wrong password", login({kUser.user, kUser.password + "x"}), false},
      {"empty password", login({kUser.user, ""}), false},
      {"unknown user", login({"root", kUser.password}), false},
      {"right ones by the other method", login(kUser, true), false},
      {"right credentials", login(kUser), true},
  };
  start_service(kRecord);
  for (const Case &c : cases) {
    for (bool by_post : {false, true}) {
      SCOPED_TRACE(c.what + (by_post ? " by POST" : " by GET"));
      write_file(store_path(), kStore1);
      const size_t before = calls().size();
      const std::string url = server_->url("/cgi-bin/set.cgi");
      HttpResponse answer = by_post ? http_post_form(url, kWrite, c.options)
                                    : http_get(url + "?" + kWrite, c.options);
      if (c.written)
        expect_answer(answer, success_response());
      else
        EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized");
      EXPECT_EQ(calls().size(), before + (c.written ? 2 : 0));
      EXPECT_EQ(read_file(store_path()), c.written ? "[ISO_FORMAT]\nformat=2\n" : kStore1);
    }
  }
}

TEST_P(WebAuth, NoPathAroundTheCredentials)
{
  // Other spellings of set.cgi's path, sent as they are.
  const std::string paths[] = {"/cgi-bin//set.cgi", "/cgi-bin/./set.cgi", "/cgi-bin/x/../set.cgi",
                               "//cgi-bin/set.cgi", "/cgi-bin/%73et.cgi", "/cgi-bin/set.cgi/more",
                               "/./cgi-bin/set.cgi"};
  start_service(kRecord);
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    HttpResponse answer = http_get(server_->url(path + "?" + kWrite), {"--path-as-is"});
    EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(access(store_path().c_str(), F_OK), 0) << "nothing is stored";
}

TEST_P(WebAuth, GetCgiStaysOpen)
{
  start_service(kRecord);
  expect_answer(http_get(server_->url("/cgi-bin/get.cgi")),
                record_read("45.508333333", "012.004166667"));
}

TEST_P(WebAuth, CredentialsDoNotLetCrossSiteWritesThrough)
{
  start_service(kRecord);
  // The browser attaches the credentials it holds to another site's request too.
  std::vector<std::string> options = login(kUser);
  options.insert(options.end(), {"-H", "Sec-Fetch-Site: cross-site"});
  expect_answer(http_get(server_->url("/cgi-bin/set.cgi?" + kWrite), options),
                error_response(1, "Invalid parameter: cross-site request refused"));
  EXPECT_TRUE(calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, WebAuth,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kBusybox,
                                           ServerKind::kApache, ServerKind::kApacheFastcgi),
                         [](const ::testing::TestParamInfo<ServerKind> &info) {
                           return std::string(server_name(info.param));
                         });

// The recommended setup: web/lighttpd-https.conf, HTTPS alone with a certificate made on the
// device (here for the run), set.cgi behind digest authentication over it.
class WebHttps : public E2eTest {};

TEST_F(WebHttps, SetCgiWantsTheCredentialsOverHttps)
{
  struct Case
  {
    std::string what;
    std::vector<std::string> options;
    bool written;
  };
  const Case cases[] = {
      {"no credentials", {}, false},
      {"wrong password", {"--digest", "-u", kUser.user + ":" + kUser.password + "x"}, false},
      {"right credentials", {"--digest", "-u", kUser.user + ":" + kUser.password}, true},
  };
  start_service(kRecord);
  WebServer lighttpd(ServerKind::kLighttpd, bus_->address(),
                     {.set_cgi_user = kUser, .https = true});
  // curl trusts the run's certificate alone; HTTP/1.1 for the status lines compared.
  const std::vector<std::string> tls = {"--cacert", lighttpd.certificate(), "--http1.1"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(store_path(), kStore1);
    const size_t before = calls().size();
    std::vector<std::string> options = tls;
    options.insert(options.end(), c.options.begin(), c.options.end());
    HttpResponse answer = http_post_form(lighttpd.url("/cgi-bin/set.cgi"), kWrite, options);
    if (c.written)
      expect_answer(answer, success_response());
    else
      EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(calls().size(), before + (c.written ? 2 : 0));
    EXPECT_EQ(read_file(store_path()), c.written ? "[ISO_FORMAT]\nformat=2\n" : kStore1);
  }
  expect_answer(http_get(lighttpd.url("/cgi-bin/get.cgi"), tls),
                record_read("453015.50000", "0123015.50000"));
  // lighttpd.conf's guards hold over HTTPS too.
  HttpResponse page = http_get(lighttpd.url("/"), tls);
  EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.values("X-Frame-Options"), std::vector<std::string>{"DENY"});
  EXPECT_EQ(http_get(lighttpd.url("/"),
                     {"--cacert", lighttpd.certificate(), "--http1.1", "-H", "Host: evil.example"})
                .status_line,
            "HTTP/1.1 403 Forbidden");
}

// A digest Authorization header captured on plain HTTP, sent again with another body: lighttpd
// (1.4.69) takes it while its nonce is younger than 600 s, and not after. lighttpd's wall
// clock, which dates the nonce, is moved rather than waited for.
class WebDigestReplay : public E2eTest {};

constexpr std::chrono::seconds kNonceLifetime{600};

std::string
md5_hex(const std::string &text)
{
  gchar *hash = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  std::string hex = hash;
  g_free(hash);
  return hex;
}

// The value of NAME="..." in a WWW-Authenticate challenge; empty when it has none.
std::string
challenge_value(const std::string &challenge, const std::string &name)
{
  const std::string key = " " + name + "=\"";
  size_t start = challenge.find(key);
  if (start == std::string::npos)
    return "";
  start += key.size();
  return challenge.substr(start, challenge.find('"', start) - start);
}

// The Authorization header of a digest answer to `nonce` (qop auth, MD5), as curl makes it.
std::string
digest_authorization(const Credentials &user, const std::string &nonce, const std::string &method,
                     const std::string &uri)
{
  const std::string ha1 = md5_hex(user.user + ":geolocation:" + user.password);
  const std::string ha2 = md5_hex(method + ":" + uri);
  const std::string nc = "00000001", cnonce = "0a4f113b";
  const std::string response =
      md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Authorization: Digest username=\"" + user.user + "\", realm=\"geolocation\", nonce=\"" +
         nonce + "\", uri=\"" + uri + "\", cnonce=\"" + cnonce + "\", nc=" + nc +
         ", qop=auth, response=\"" + response + "\", algorithm=MD5";
}

TEST_F(WebDigestReplay, LighttpdRefusesAReplayedHeaderOnceItsNonceExpired)
{
  start_service(kRecord);
  WebServer lighttpd(ServerKind::kLighttpd, bus_->address(),
                     {.set_cgi_user = kUser, .movable_clock = true});
  const std::string url = lighttpd.url("/cgi-bin/set.cgi");
  HttpResponse challenge = http_post_form(url, "heading=1");
  ASSERT_EQ(challenge.status_line, "HTTP/1.1 401 Unauthorized");
  const std::vector<std::string> offered = challenge.values("WWW-Authenticate");
  ASSERT_EQ(offered.size(), 1u);
  const size_t start = offered[0].find("nonce=\"");
  ASSERT_NE(start, std::string::npos) << offered[0];
  const size_t end = offered[0].find('"', start + 7);
  const std::string nonce = offered[0].substr(start + 7, end - (start + 7));
  const std::string captured = digest_authorization(kUser, nonce, "POST", "/cgi-bin/set.cgi");

  struct Step
  {
    std::chrono::seconds clock; // lighttpd's clock ahead of the real one
    std::string form;           // another body each time, the same header
    bool taken;
  };
  // The real seconds the test takes count too: a few, below the 10 s of margin.
  const Step steps[] = {
      {std::chrono::seconds(0), "heading=10", true},
      {std::chrono::seconds(0), "heading=20", true},
      {kNonceLifetime - std::chrono::seconds(10), "heading=30", true},
      {kNonceLifetime + std::chrono::seconds(1), "heading=40", false},
      {2 * kNonceLifetime, "heading=50", false},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.form + " at +" + std::to_string(step.clock.count()) + " s");
    lighttpd.move_clock(step.clock);
    // lighttpd reads the clock once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const size_t before = calls().size();
    HttpResponse answer = http_post_form(url, step.form, {"-H", captured});
    if (step.taken) {
      expect_answer(answer, success_response());
      EXPECT_EQ(calls().size(), before + 1);
    } else {
      EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized");
      // stale: the client may answer a new nonce with the same credentials.
      const std::vector<std::string> again = answer.values("WWW-Authenticate");
      ASSERT_EQ(again.size(), 1u);
      EXPECT_NE(again[0].find("stale=true"), std::string::npos) << again[0];
      EXPECT_EQ(calls().size(), before);
    }
  }
  // With the credentials, a new nonce serves at once. (lighttpd restarts itself when its clock
  // jumps by more than 30 min: the steps stay below that.)
  expect_answer(
      http_post_form(url, "heading=60", {"--digest", "-u", kUser.user + ":" + kUser.password}),
      success_response());
}

// What Apache's digest authentication adds to the tests of WebAuth.
class WebApacheAuth : public E2eTest {};

// Each answer to a nonce is taken once: a request captured on the way, its Authorization
// header and all, writes nothing when it is sent again.
TEST_F(WebApacheAuth, EachNonceCountIsTakenOnce)
{
  start_service(kRecord);
  WebServer apache(ServerKind::kApache, bus_->address(), {.set_cgi_user = kUser});
  const std::string path = "/cgi-bin/set.cgi?" + kWrite;
  HttpResponse challenge = http_get(apache.url(path));
  ASSERT_EQ(challenge.status_line, "HTTP/1.1 401 Unauthorized");
  const std::vector<std::string> offers = challenge.values("WWW-Authenticate");
  ASSERT_EQ(offers.size(), 1u);
  const std::string nonce = challenge_value(offers[0], "nonce");
  const std::string opaque = challenge_value(offers[0], "opaque");
  ASSERT_NE(nonce, "") << offers[0];
  // The answer as RFC 2617 makes it, with qop=auth: what curl --digest sends.
  const std::string cnonce = "0a4f113b";
  const std::string secret = md5_hex(kUser.user + ":geolocation:" + kUser.password);
  const std::string request_hash = md5_hex("GET:" + path);
  auto authorization = [&](const std::string &count) {
    const std::string response =
        md5_hex(secret + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + request_hash);
    return "Authorization: Digest username=\"" + kUser.user +
           "\", realm=\"geolocation\", nonce=\"" + nonce + "\", uri=\"" + path +
           "\", algorithm=MD5, response=\"" + response + "\", qop=auth, nc=" + count +
           ", cnonce=\"" + cnonce + "\"" + (opaque.empty() ? "" : ", opaque=\"" + opaque + "\"");
  };
  struct Case
  {
    std::string what;
    std::string count; // the nonce count, nc
    bool written;
  };
  const Case cases[] = {
      {"first answer", "00000001", true},
      {"the same again", "00000001", false},
      {"the next count", "00000002", true},
      {"an earlier count", "00000001", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(store_path(), kStore1);
    const size_t before = calls().size();
    HttpResponse answer = http_get(apache.url(path), {"-H", authorization(c.count)});
    if (c.written)
      expect_answer(answer, success_response());
    else
      EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(calls().size(), before + (c.written ? 2 : 0));
    EXPECT_EQ(read_file(store_path()), c.written ? "[ISO_FORMAT]\nformat=2\n" : kStore1);
  }
}

// The Host rule comes first: a page of a rebound name gets no password prompt either.
TEST_F(WebApacheAuth, ForeignHostIsRefusedBeforeTheCredentials)
{
  start_service(kRecord);
  WebServer apache(ServerKind::kApache, bus_->address(), {.set_cgi_user = kUser});
  const std::string url = apache.url("/cgi-bin/set.cgi?" + kWrite);
  std::vector<std::string> options = {"-H", "Host: evil.example"};
  HttpResponse refused = http_get(url, options);
  EXPECT_EQ(refused.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refused.values("WWW-Authenticate"), std::vector<std::string>{});
  options.insert(options.end(), {"--digest", "-u", kUser.user + ":" + kUser.password});
  EXPECT_EQ(http_get(url, options).status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(calls().empty());
}

// The servers at once, on one bus and one service: each request is answered by the program
// run directly, then through lighttpd, busybox, Apache, lighttpd's FastCGI, nginx and Apache's
// FastCGI, and all agree.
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
  WebServer apache(ServerKind::kApache, bus_->address());
  // The resident program answers each request as a run of its own does, a process that has
  // served the earlier ones.
  WebServer lighttpd_fastcgi(ServerKind::kLighttpdFastcgi, bus_->address());
  WebServer nginx(ServerKind::kNginx, bus_->address());
  WebServer apache_fastcgi(ServerKind::kApacheFastcgi, bus_->address());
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
    expect_answer(send(apache, request), expected);
    expect_answer(send(lighttpd_fastcgi, request), expected);
    expect_answer(send(nginx, request), expected);
    expect_answer(send(apache_fastcgi, request), expected);
  }
}

// The harness itself: a port found free may be taken by another test's server before ours
// binds it. That server accepts too, and nginx, which cannot bind, tries again for seconds
// before it gives up: a test that took the other server for its own would talk to it, on
// another bus, until that other test ends and its streams with it. Another process listens on
// the port tried first here; the server started is one on a port of its own.
TEST_F(WebServers, APortTakenByAnotherProcessIsPassedOver)
{
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 16), 0);
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const int taken = ntohs(address.sin_port);
  // It accepts, as a server does, and closes each connection at once.
  std::atomic<bool> serving{true};
  std::thread accepting([&] {
    while (serving) {
      struct pollfd ready = {other, POLLIN, 0};
      if (poll(&ready, 1, 50) == 1) {
        const int connection = accept(other, nullptr, nullptr);
        if (connection >= 0)
          close(connection);
      }
    }
  });
  start_service(kRecord);
  {
    WebServer nginx(ServerKind::kNginx, bus_->address(), {.first_port = taken});
    EXPECT_NE(nginx.port(), taken);
    expect_answer(send(nginx, {"get.cgi", "", std::nullopt}), run({.arg0 = "get.cgi"}).out);
  }
  serving = false;
  accepting.join();
  close(other);
}

} // namespace
} // namespace geo_test
