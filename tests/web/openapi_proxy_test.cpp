// SPDX-License-Identifier: MIT
// docs/openapi.yaml against what clients meet: Prism, a validating proxy, run with --errors in
// front of lighttpd (get.cgi as CGI) and nginx (get.cgi resident), with the example configs of
// web/, a private bus and the stand-in. Every request of the table goes through it: each
// method of both endpoints, each representation, each error code, a refused stream and the
// servers' own answers. A request or an answer the description does not hold is turned by
// Prism into an answer of its own (404 or 405 for a route or method it does not know, 422 for
// a request, 500 for an answer that violates the description), and logged.

#include "harness.h"
#include "http_client.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only catch a hang: Prism reads its description and compiles its schemas first.
constexpr std::chrono::seconds kStartBound{90};
constexpr std::chrono::seconds kStopBound{10};

int
free_loopback_port()
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

// Prism's proxy on 127.0.0.1 in front of `upstream`, with its log (standard output and error)
// in a file of its own. Offline: nothing in its environment points anywhere but here.
class PrismProxy {
public:
  explicit PrismProxy(const std::string &upstream)
  {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp("geo-prism-XXXXXX", &error);
    if (dir == nullptr)
      throw std::runtime_error(error->message);
    dir_ = dir;
    log_path_ = dir_ + "/prism.log";
    // The port is free when chosen; another process may take it first: a few tries.
    for (int attempt = 0; attempt < 3; attempt++) {
      if (start(upstream, free_loopback_port()))
        return;
      stop();
    }
    throw std::runtime_error("Prism did not start:\n" + log());
  }
  ~PrismProxy()
  {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrismProxy(const PrismProxy &) = delete;
  PrismProxy &operator=(const PrismProxy &) = delete;

  std::string url(const std::string &target) const
  {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::string log() const
  {
    return file_text(log_path_);
  }

private:
  void stop()
  {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + kStopBound;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  // Whether Prism listens on `port` within kStartBound.
  bool start(const std::string &upstream, int port)
  {
    port_ = port;
    const std::string port_text = std::to_string(port);
    const std::string home = "HOME=" + dir_;
    pid_ = fork();
    if (pid_ == 0) {
      int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, STDIN_FILENO);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // One process: the log in order, and nothing left behind when it is stopped.
      const char *argv[] = {
          GEO_NODE, GEO_PRISM,   "proxy",  GEO_OPENAPI,       upstream.c_str(),       "--errors",
          "--host", "127.0.0.1", "--port", port_text.c_str(), "--multiprocess=false", nullptr};
      // No proxy, no colours; nothing sent anywhere.
      const char *envp[] = {"PATH=/usr/bin:/bin", home.c_str(), "NO_COLOR=1", "FORCE_COLOR=0",
                            nullptr};
      execve(GEO_NODE, const_cast<char **>(argv), const_cast<char **>(envp));
      _exit(127);
    }
    const Clock::time_point deadline = Clock::now() + kStartBound;
    while (Clock::now() < deadline) {
      if (log().find("Prism is listening") != std::string::npos)
        return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The lines of Prism's log at level warning or error: a request or an answer that the
// description does not hold.
std::string
complaints(const std::string &log)
{
  std::istringstream lines(log);
  std::string line, found;
  while (std::getline(lines, line))
    if (line.find("\u2716") != std::string::npos || line.find("\u26a0") != std::string::npos ||
        line.find(" warning ") != std::string::npos || line.find(" error ") != std::string::npos)
      found += line + "\n";
  return found;
}

enum Servers
{
  kBoth,
  kLighttpdOnly,
  kNginxOnly,
};

// What the answer is: its status, its type, and a piece of its body ("" for none).
struct Answer
{
  int status;
  const char *content_type;
  const char *body_holds;
};

struct ProxyCase
{
  const char *name;
  Servers servers;
  // curl's options (the method, headers, a body), then the path and query.
  std::vector<std::string> request;
  Answer answer;
  // The settings file's [get.cgi] lines for this request.
  const char *settings = nullptr;
};

const std::string kRead = "/cgi-bin/get.cgi";
const std::string kWrite = "/cgi-bin/set.cgi";
const char *const kXml = "application/xml";
const char *const kJson = "application/json";
const char *const kGeoJson = "application/geo+json";
const char *const kPage = "text/html"; // a server's own page
const char *const kRecordXml = "<GetSuccess>";
const char *const kRecordJson = "\"success\":{\"location\"";
const char *const kFeature = "\"type\":\"Feature\"";
const char *const kByMethod = "Invalid parameter: request method other than GET, HEAD or POST";

// A URL over the servers' 8 KiB (and within Prism's own limit of 16 KiB).
const std::string kLongQuery = kRead + "?pad=" + std::string(9 * 1024, 'x');
// A body nginx refuses (over 64 KiB) in a field the write does not know, so that it is no
// request the description refuses.
const std::string kLongForm = "text=long&pad=" + std::string(70 * 1024, 'x');

const std::vector<ProxyCase> &
cases()
{
  static const std::vector<ProxyCase> table = {
      // Reads in each representation.
      {"read as XML", kBoth, {kRead}, {200, kXml, kRecordXml}},
      {"read as JSON", kBoth, {"-H", "Accept: application/json", kRead}, {200, kJson, kRecordJson}},
      {"read as GeoJSON",
       kBoth,
       {"-H", "Accept: application/geo+json", kRead},
       {200, kGeoJson, kFeature}},
      // Prism passes a stream on once it has ended: a lifetime of a second.
      {"read as a stream",
       kBoth,
       {"-H", "Accept: text/event-stream", kRead},
       {200, "text/event-stream", "data: <GetSuccess>"},
       "stream_lifetime=1\n"},
      {"a stream refused",
       kBoth,
       {"-H", "Accept: text/event-stream", kRead},
       {503, kXml, "too many streams open"},
       "max_streams=0\n"},
      {"f=geojson over Accept",
       kBoth,
       {"-H", "Accept: application/json", kRead + "?f=geojson"},
       {200, kGeoJson, kFeature}},
      {"f=json", kBoth, {kRead + "?f=json"}, {200, kJson, kRecordJson}},
      {"f=xml over Accept",
       kBoth,
       {"-H", "Accept: application/json", kRead + "?f=xml"},
       {200, kXml, kRecordXml}},
      {"f of another value",
       kBoth,
       {"-H", "Accept: application/json", kRead + "?f=csv"},
       {200, kJson, kRecordJson}},
      // A read by every other method.
      {"read by HEAD", kBoth, {"--head", kRead}, {200, kXml, ""}},
      {"read by POST", kBoth, {"--data-raw", "text=ignored", kRead}, {200, kXml, kRecordXml}},
      {"read by PUT", kBoth, {"-X", "PUT", kRead}, {200, kXml, kRecordXml}},
      {"read by DELETE", kBoth, {"-X", "DELETE", kRead}, {200, kXml, kRecordXml}},
      {"read by PATCH", kBoth, {"-X", "PATCH", "--data-raw", "x", kRead}, {200, kXml, kRecordXml}},
      {"read by OPTIONS",
       kBoth,
       {"-X", "OPTIONS", "-H", "Accept: application/json", kRead},
       {200, kJson, kRecordJson}},
      {"read by TRACE", kLighttpdOnly, {"-X", "TRACE", kRead}, {200, kXml, kRecordXml}},
      {"TRACE refused by nginx", kNginxOnly, {"-X", "TRACE", kRead}, {405, kPage, ""}},

      // Writes, and each error code.
      {"write by GET", kBoth, {kWrite + "?text=by%20GET"}, {200, kXml, "<GeneralSuccess/>"}},
      {"write by GET, JSON",
       kBoth,
       {"-H", "Accept: application/json", kWrite + "?valid_pos=true"},
       {200, kJson, "{\"success\":{}}"}},
      {"write by HEAD", kBoth, {"--head", kWrite + "?text=by%20HEAD"}, {200, kXml, ""}},
      {"write by POST",
       kBoth,
       {"--data-raw", "lat=4530.5&lng=01200.25", kWrite},
       {200, kXml, "<GeneralSuccess/>"}},
      {"code 1: no parameter",
       kBoth,
       {kWrite},
       {200, kXml, "<ErrorDescription>Invalid parameter</ErrorDescription>"}},
      {"code 1: another site",
       kBoth,
       {"-H", "Sec-Fetch-Site: cross-site", kWrite + "?text=x"},
       {200, kXml, "Invalid parameter: cross-site request refused"}},
      {"code 1: PUT", kBoth, {"-X", "PUT", "--data-raw", "text=x", kWrite}, {200, kXml, kByMethod}},
      {"code 1: OPTIONS, JSON",
       kBoth,
       {"-X", "OPTIONS", "-H", "Accept: application/json", kWrite + "?text=x"},
       {200, kJson, "\"code\":1,\"description\":\"Invalid parameter: request method other"}},
      {"code 1: DELETE", kBoth, {"-X", "DELETE", kWrite}, {200, kXml, kByMethod}},
      {"code 1: PATCH",
       kBoth,
       {"-X", "PATCH", "--data-raw", "text=x", kWrite},
       {200, kXml, kByMethod}},
      {"code 1: TRACE", kLighttpdOnly, {"-X", "TRACE", kWrite}, {200, kXml, kByMethod}},
      {"TRACE refused by nginx, set.cgi", kNginxOnly, {"-X", "TRACE", kWrite}, {405, kPage, ""}},
      {"code 2: notations that differ",
       kBoth,
       {kWrite + "?lat=45.5&lng=01200.25"},
       {200, kXml, "Invalid value: lng and lat format missmatch"}},
      {"code 2, JSON",
       kBoth,
       {"-H", "Accept: application/json", kWrite + "?lat=4530.5&lng=012.5"},
       {200, kJson, "\"code\":2,\"description\":\"Invalid value: "}},
      {"code 3: the service refuses",
       kBoth,
       {kWrite + "?heading=90"},
       {200, kXml, "<ErrorDescription>Internal error: "}},
      {"code 3, JSON",
       kBoth,
       {"-H", "Accept: application/json", kWrite + "?heading=90"},
       {200, kJson, "\"code\":3,\"description\":\"Internal error: "}},

      // The servers' own answers.
      {"lighttpd: a control character in the URL",
       kLighttpdOnly,
       {kWrite + "?text=a%09b"},
       {400, kPage, ""}},
      {"lighttpd: a URL over 8 KiB", kLighttpdOnly, {kLongQuery}, {431, kPage, ""}},
      {"nginx: a URL over 8 KiB", kNginxOnly, {kLongQuery}, {414, kPage, ""}},
      {"nginx: a body over 64 KiB",
       kNginxOnly,
       {"--data-raw", kLongForm, kWrite},
       {413, kPage, ""}},
  };
  return table;
}

bool
runs_on(Servers servers, ServerKind kind)
{
  return servers == kBoth || (servers == kLighttpdOnly) == (kind == ServerKind::kLighttpd);
}

// What is wrong with the answer to `request`, empty when nothing is.
std::string
check_answer(const ProxyCase &request, const HttpResponse &response)
{
  const Answer &expected = request.answer;
  std::ostringstream wrong;
  if (response.status_line.find(" " + std::to_string(expected.status) + " ") == std::string::npos)
    wrong << "status line " << response.status_line << ", expected " << expected.status << "\n";
  if (!response.values("sl-violations").empty())
    wrong << "violations: " << response.values("sl-violations")[0] << "\n";
  const std::vector<std::string> types = response.values("Content-Type");
  const std::string type = types.empty() ? "" : types[0];
  if (type.rfind(expected.content_type, 0) != 0)
    wrong << "Content-Type " << type << ", expected " << expected.content_type << "\n";
  const bool head = request.request[0] == "--head";
  if (head ? !response.body.empty() : response.body.find(expected.body_holds) == std::string::npos)
    wrong << "the body does not hold " << (head ? "nothing" : expected.body_holds) << "\n";
  if (!wrong.str().empty())
    wrong << "body: " << response.body.substr(0, 2000) << "\n";
  return wrong.str();
}

class OpenApiProxy : public E2eTest, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(OpenApiProxy, EveryAnswerIsDescribed)
{
  // The service refuses a heading, for code 3; everything else it takes.
  start_service(road_record(true) +
                "[errors]\nSetGeoLocationHeading=com.kelm.GeoLocation1.Error.Refused:"
                "heading out of range\n");
  WebServer server(GetParam(), bus_->address());
  PrismProxy prism(server.url(""));

  for (const ProxyCase &request : cases()) {
    if (!runs_on(request.servers, GetParam()))
      continue;
    SCOPED_TRACE(request.name);
    write_file(settings_path(),
               std::string("[get.cgi]\n") + (request.settings != nullptr ? request.settings : ""));
    const size_t logged = prism.log().size();
    std::vector<std::string> options = request.request;
    const std::string target = options.back();
    options.pop_back();
    const HttpResponse response = http_get(prism.url(target), options);
    EXPECT_EQ(check_answer(request, response), "") << "Prism's log of it:\n"
                                                   << prism.log().substr(logged);
  }

  // nginx's limit of writes, reached through Prism: the burst, then 429 for the next.
  if (GetParam() == ServerKind::kNginx) {
    SCOPED_TRACE("nginx: writes over the limit");
    std::string last;
    for (int i = 0; i < 200; i++) {
      const HttpResponse response = http_get(prism.url("/cgi-bin/set.cgi?valid_heading=true"));
      last = response.status_line;
      if (last.find(" 200 ") == std::string::npos)
        break;
    }
    EXPECT_NE(last.find(" 429 "), std::string::npos) << last;
  }

  EXPECT_EQ(complaints(prism.log()), "") << prism.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, OpenApiProxy,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kNginx),
                         [](const ::testing::TestParamInfo<ServerKind> &info) {
                           return std::string(server_name(info.param));
                         });

} // namespace
} // namespace geo_test
