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
#include <fstream>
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

std::string
file_text(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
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

struct ProxyCase
{
  const char *name;
  Servers servers;
  std::vector<std::string> curl; // curl's options: the method, headers, a body
  std::string target;            // the path and query
  const char *settings;          // the settings file's [get.cgi] lines for this request
  int status;
  const char *content_type; // "" for an answer without a body (HEAD)
  const char *body_holds;   // what the body holds, "" for nothing to look for
};

// A URL over the servers' 8 KiB (and within Prism's own limit of 16 KiB).
const std::string kLongQuery = "/cgi-bin/get.cgi?pad=" + std::string(9 * 1024, 'x');

// A body nginx refuses (over 64 KiB) in a field the write does not know, so that it is no
// request the description refuses.
const std::string kLongForm = "text=long&pad=" + std::string(70 * 1024, 'x');

const std::vector<ProxyCase> &
cases()
{
  static const std::vector<ProxyCase> table = {
      // Reads in each representation.
      {"read as XML",
       kBoth,
       {},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"read as JSON",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/json",
       "\"success\":{\"location\""},
      {"read as GeoJSON",
       kBoth,
       {"-H", "Accept: application/geo+json"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/geo+json",
       "\"type\":\"Feature\""},
      // Prism passes a stream on once it has ended: a lifetime of a second.
      {"read as a stream",
       kBoth,
       {"-H", "Accept: text/event-stream"},
       "/cgi-bin/get.cgi",
       "stream_lifetime=1\n",
       200,
       "text/event-stream",
       "data: <GetSuccess>"},
      {"a stream refused",
       kBoth,
       {"-H", "Accept: text/event-stream"},
       "/cgi-bin/get.cgi",
       "max_streams=0\n",
       503,
       "application/xml",
       "too many streams open"},
      {"f=geojson over Accept",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/get.cgi?f=geojson",
       nullptr,
       200,
       "application/geo+json",
       "\"type\":\"Feature\""},
      {"f=json",
       kBoth,
       {},
       "/cgi-bin/get.cgi?f=json",
       nullptr,
       200,
       "application/json",
       "\"success\":{\"location\""},
      {"f=xml",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/get.cgi?f=xml",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"f of another value",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/get.cgi?f=csv",
       nullptr,
       200,
       "application/json",
       "\"success\""},
      // A read by every other method.
      {"read by HEAD", kBoth, {"--head"}, "/cgi-bin/get.cgi", nullptr, 200, "", ""},
      {"read by POST",
       kBoth,
       {"--data-raw", "text=ignored"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"read by PUT",
       kBoth,
       {"-X", "PUT"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"read by DELETE",
       kBoth,
       {"-X", "DELETE"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"read by PATCH",
       kBoth,
       {"-X", "PATCH"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"read by OPTIONS",
       kBoth,
       {"-X", "OPTIONS", "-H", "Accept: application/json"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/json",
       "\"success\""},
      {"read by TRACE behind lighttpd",
       kLighttpdOnly,
       {"-X", "TRACE"},
       "/cgi-bin/get.cgi",
       nullptr,
       200,
       "application/xml",
       "<GetSuccess>"},
      {"read by TRACE behind nginx",
       kNginxOnly,
       {"-X", "TRACE"},
       "/cgi-bin/get.cgi",
       nullptr,
       405,
       "text/html",
       ""},

      // Writes, and each error code.
      {"write by GET",
       kBoth,
       {},
       "/cgi-bin/set.cgi?text=by%20GET",
       nullptr,
       200,
       "application/xml",
       "<GeneralSuccess/>"},
      {"write by GET, JSON",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/set.cgi?valid_pos=true",
       nullptr,
       200,
       "application/json",
       "{\"success\":{}}"},
      {"write by HEAD", kBoth, {"--head"}, "/cgi-bin/set.cgi?text=by%20HEAD", nullptr, 200, "", ""},
      {"write by POST",
       kBoth,
       {"--data-raw", "lat=4530.5&lng=01200.25"},
       "/cgi-bin/set.cgi",
       nullptr,
       200,
       "application/xml",
       "<GeneralSuccess/>"},
      {"code 1: no parameter",
       kBoth,
       {},
       "/cgi-bin/set.cgi",
       nullptr,
       200,
       "application/xml",
       "<ErrorDescription>Invalid parameter</ErrorDescription>"},
      {"code 1: another site",
       kBoth,
       {"-H", "Sec-Fetch-Site: cross-site"},
       "/cgi-bin/set.cgi?text=x",
       nullptr,
       200,
       "application/xml",
       "Invalid parameter: cross-site request refused"},
      {"code 1: PUT",
       kBoth,
       {"-X", "PUT", "--data-raw", "text=x"},
       "/cgi-bin/set.cgi",
       nullptr,
       200,
       "application/xml",
       "Invalid parameter: request method other than GET, HEAD or POST"},
      {"code 1: OPTIONS, JSON",
       kBoth,
       {"-X", "OPTIONS", "-H", "Accept: application/json"},
       "/cgi-bin/set.cgi?text=x",
       nullptr,
       200,
       "application/json",
       "\"code\":1,\"description\":\"Invalid parameter: request method other"},
      {"code 1: DELETE",
       kBoth,
       {"-X", "DELETE"},
       "/cgi-bin/set.cgi",
       nullptr,
       200,
       "application/xml",
       "<ErrorCode>1</ErrorCode>"},
      {"code 1: PATCH",
       kBoth,
       {"-X", "PATCH"},
       "/cgi-bin/set.cgi",
       nullptr,
       200,
       "application/xml",
       "<ErrorCode>1</ErrorCode>"},
      {"code 1: TRACE behind lighttpd",
       kLighttpdOnly,
       {"-X", "TRACE"},
       "/cgi-bin/set.cgi",
       nullptr,
       200,
       "application/xml",
       "<ErrorCode>1</ErrorCode>"},
      {"TRACE behind nginx",
       kNginxOnly,
       {"-X", "TRACE"},
       "/cgi-bin/set.cgi",
       nullptr,
       405,
       "text/html",
       ""},
      {"code 2: notations that differ",
       kBoth,
       {},
       "/cgi-bin/set.cgi?lat=45.5&lng=01200.25",
       nullptr,
       200,
       "application/xml",
       "Invalid value: lng and lat format missmatch"},
      {"code 2, JSON",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/set.cgi?lat=4530.5&lng=012.5",
       nullptr,
       200,
       "application/json",
       "\"code\":2,\"description\":\"Invalid value"},
      {"code 3: the service refuses",
       kBoth,
       {},
       "/cgi-bin/set.cgi?heading=90",
       nullptr,
       200,
       "application/xml",
       "<ErrorCode>3</ErrorCode>"},
      {"code 3, JSON",
       kBoth,
       {"-H", "Accept: application/json"},
       "/cgi-bin/set.cgi?heading=90",
       nullptr,
       200,
       "application/json",
       "\"code\":3,\"description\":\"Internal error: "},

      // The servers' own answers.
      {"lighttpd: a control character in the URL",
       kLighttpdOnly,
       {},
       "/cgi-bin/set.cgi?text=a%09b",
       nullptr,
       400,
       "text/html",
       ""},
      {"lighttpd: a URL over 8 KiB", kLighttpdOnly, {}, kLongQuery, nullptr, 431, "text/html", ""},
      {"nginx: a URL over 8 KiB", kNginxOnly, {}, kLongQuery, nullptr, 414, "text/html", ""},
      {"nginx: a body over 64 KiB",
       kNginxOnly,
       {"--data-raw", kLongForm},
       "/cgi-bin/set.cgi",
       nullptr,
       413,
       "text/html",
       ""},
  };
  return table;
}

bool
runs_on(Servers servers, ServerKind kind)
{
  return servers == kBoth || (servers == kLighttpdOnly) == (kind == ServerKind::kLighttpd);
}

// What is wrong with `response` to `request`, empty when nothing is.
std::string
check_answer(const ProxyCase &request, const HttpResponse &response)
{
  std::ostringstream wrong;
  const std::string expected = " " + std::to_string(request.status) + " ";
  if (response.status_line.find(expected) == std::string::npos)
    wrong << "status line " << response.status_line << ", expected " << request.status << "\n";
  if (!response.values("sl-violations").empty())
    wrong << "violations: " << response.values("sl-violations")[0] << "\n";
  const std::vector<std::string> types = response.values("Content-Type");
  const std::string type = types.empty() ? "" : types[0];
  if (*request.content_type != '\0' && type.rfind(request.content_type, 0) != 0)
    wrong << "Content-Type " << type << ", expected " << request.content_type << "\n";
  if (response.body.find(request.body_holds) == std::string::npos)
    wrong << "the body does not hold " << request.body_holds << "\n";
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
    const HttpResponse response = http_get(prism.url(request.target), request.curl);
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
