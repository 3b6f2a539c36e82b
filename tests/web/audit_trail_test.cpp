// SPDX-License-Identifier: MIT
// The audit trail of writes, as it reaches the web server's error log: one line per write,
// applied or refused, none for a read.

#include "harness.h"
#include "http_client.h"
#include "web_server.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace geo_test {
namespace {

// The log's audit lines, from "audit:" on (servers put their own prefix in front), each
// without what the server puts after it: nginx quotes the FastCGI error stream and adds the
// request, Apache's mod_proxy_fcgi writes the line's end as \n and a closing quote.
std::vector<std::string>
audit_lines(const std::string &log, ServerKind kind = ServerKind::kLighttpd)
{
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("get.cgi: audit: ");
    if (at == std::string::npos)
      continue;
    line = line.substr(at + 9);
    const std::string suffix = kind == ServerKind::kNginx           ? "\" while reading "
                               : kind == ServerKind::kApacheFastcgi ? "\\n'"
                                                                    : "";
    const size_t end = suffix.empty() ? std::string::npos : line.rfind(suffix);
    lines.push_back(end == std::string::npos ? line : line.substr(0, end));
  }
  return lines;
}

// The program's line as the server logs it: nginx drops the dots and spaces at its end (the
// "..." after a value cut short), Apache's mod_proxy_fcgi doubles each backslash. lighttpd,
// busybox httpd and Apache's mod_cgid log it as the program wrote it.
std::string
as_logged(ServerKind kind, std::string line)
{
  if (kind == ServerKind::kNginx)
    line.erase(line.find_last_not_of(". ") + 1);
  if (kind == ServerKind::kApacheFastcgi) {
    std::string doubled;
    for (char c : line)
      doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    line = doubled;
  }
  return line;
}

// A CGI program's line may reach the log just after its answer: waits for `count` lines,
// for at most 10 s.
std::vector<std::string>
wait_for_audit_lines(const WebServer &server, size_t count, ServerKind kind = ServerKind::kLighttpd)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines = audit_lines(server.log(), kind);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = audit_lines(server.log(), kind);
  }
  return lines;
}

class WebAudit : public E2eTest, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(WebAudit, EachWriteLeavesOneLineAndAReadNone)
{
  struct Case
  {
    std::string what;
    std::string query;
    std::vector<std::string> curl_options;
    std::string line; // after "addr="127.0.0.1""
  };
  const std::string long_text(40, 'x');
  const Case cases[] = {
      {"applied",
       "lat=45.5&lng=012.25",
       {},
       "audit: write applied code=0 lat=\"45.5\" lng=\"012.25\""},
      {"a bad value", "valid_pos=maybe", {}, "audit: write refused code=2 valid_pos=\"maybe\""},
      {"no parameter", "other=1", {}, "audit: write refused code=1"},
      {"cross-site",
       "heading=90",
       {"-H", "Sec-Fetch-Site: cross-site"},
       "audit: write refused code=1 heading=\"90\""},
      {"a text cut and escaped",
       "text=%22%5C%C3%A9" + long_text,
       {},
       "audit: write applied code=0 text=\"\\\"\\\\\\xc3\\xa9" + long_text.substr(0, 28) + "\"..."},
      {"a value that would forge a field",
       "heading=1%22%20code=0",
       {},
       "audit: write applied code=0 heading=\"1\\\" code=0\""},
      {"a service failure",
       "valid_heading=false",
       {},
       "audit: write refused code=3 valid_heading=\"false\""},
  };
  start_service(road_record(true) +
                "[errors]\nSetGeoLocationValidHeading=com.kelm.GeoLocation1.Error.Refused:no\n");
  WebServer server(GetParam(), bus_->address());
  size_t expected = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    http_get(server.url("/cgi-bin/get.cgi"));
    http_get(server.url("/cgi-bin/set.cgi?" + c.query), c.curl_options);
    std::vector<std::string> lines = wait_for_audit_lines(server, ++expected, GetParam());
    ASSERT_EQ(lines.size(), expected) << server.log();
    std::string want = c.line;
    // The address comes right after the code.
    const size_t code_end = want.find(' ', want.find("code="));
    want.insert(code_end == std::string::npos ? want.size() : code_end, " addr=\"127.0.0.1\"");
    EXPECT_EQ(lines.back(), as_logged(GetParam(), want));
  }
  // The reads between the writes left nothing.
  EXPECT_EQ(audit_lines(server.log(), GetParam()).size(), std::size(cases));
}

TEST_P(WebAudit, AFailingReadLeavesNoLine)
{
  // No service on the bus: every read fails. The write after them shows that lines reach the
  // log, and comes after any a read would leave.
  WebServer server(GetParam(), bus_->address());
  const std::string failed = "<ErrorCode>3</ErrorCode>";
  EXPECT_NE(http_get(server.url("/cgi-bin/get.cgi")).body.find(failed), std::string::npos);
  EXPECT_NE(http_get(server.url("/cgi-bin/get.cgi?heading=90")).body.find(failed),
            std::string::npos);
  EXPECT_NE(http_post_form(server.url("/cgi-bin/get.cgi"), "lat=45.5").body.find(failed),
            std::string::npos);
  EXPECT_NE(http_get(server.url("/cgi-bin/set.cgi?heading=90")).body.find(failed),
            std::string::npos);
  EXPECT_EQ(
      wait_for_audit_lines(server, 1, GetParam()),
      std::vector<std::string>{"audit: write refused code=3 addr=\"127.0.0.1\" heading=\"90\""})
      << server.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, WebAudit,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kLighttpdFastcgi,
                                           ServerKind::kBusybox, ServerKind::kApache,
                                           ServerKind::kApacheFastcgi, ServerKind::kNginx),
                         [](const auto &info) { return std::string(server_name(info.param)); });

class WebAuditUser : public E2eTest {};

// Behind authentication the line names the user the server let in.
TEST_F(WebAuditUser, NamesTheUserTheServerLetIn)
{
  const Credentials user = {"integrator", "c0rrect horse:battery"};
  start_service(road_record(true));
  WebServer server(ServerKind::kLighttpd, bus_->address(), WebServerOptions{.set_cgi_user = user});
  http_get(server.url("/cgi-bin/set.cgi?heading=90"),
           {"--digest", "-u", user.user + ":" + user.password});
  std::vector<std::string> lines = wait_for_audit_lines(server, 1);
  ASSERT_EQ(lines.size(), 1u) << server.log();
  EXPECT_EQ(lines[0],
            "audit: write applied code=0 addr=\"127.0.0.1\" user=\"integrator\" heading=\"90\"");
}

} // namespace
} // namespace geo_test
