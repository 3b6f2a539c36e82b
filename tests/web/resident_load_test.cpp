// SPDX-License-Identifier: MIT
// get.cgi resident behind lighttpd's mod_fastcgi (web/lighttpd-fastcgi.conf, 4 processes)
// under load: 64 clients on connections of their own for 20 s, each sending reads, writes and
// rejected writes in turn. Every answer is parsed and must be the whole document its own
// request calls for: nothing lost, cut short or mixed with another request's, and the same
// processes serve from the first request to the last.

#include "harness.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kProcesses = 4;
constexpr std::chrono::seconds kDuration{20};
// Only catch a hang: no answer takes this long, nor lighttpd's start of its processes.
constexpr std::chrono::seconds kStartBound{10};
constexpr int kAnswerBoundMs = 30000;
constexpr size_t kShownFailures = 5;

// A write's values, as sent and as a read then shows them (notation 0 throughout, so that a
// read's coordinates are in decimal degrees whichever write came last).
struct Position
{
  std::string lat, lng, lat_read, lng_read;
};
const Position kPositions[] = {
    {"-45.5", "012.25", "-45.500000000", "012.250000000"},
    {"12.125", "-100.5", "12.125000000", "-100.500000000"},
    {"89.5", "179.75", "89.500000000", "179.750000000"},
};
const std::pair<std::string, std::string> kHeadings[] = {{"180", "180.000000"},
                                                         {"12.5", "12.500000"}};

// The document of a program's whole output, as a web client receives it.
std::string
document_of(const std::string &output)
{
  return output.substr(kHeader.size());
}

std::string
client_text(int client)
{
  return "client " + std::to_string(client);
}

struct Request
{
  std::string what;
  std::string method; // GET or POST
  std::string path;
  std::string body;
  std::string expected; // the whole document; empty: a read, checked by read_is_consistent
};

// The requests of one client, sent in turn: a read by GET and by POST, a write by GET and by
// POST, and rejected writes whose error documents differ, so that an answer given to the
// wrong request, or a parameter left over from an earlier one, shows.
std::vector<Request>
client_requests(int client)
{
  const Position &position = kPositions[client % std::size(kPositions)];
  const auto &heading = kHeadings[client % std::size(kHeadings)];
  const std::string text = "client%20" + std::to_string(client);
  const std::string write = "lat=" + position.lat + "&lng=" + position.lng +
                            "&heading=" + heading.first + "&text=" + text;
  const std::string body = document_of(success_response());
  return {
      {"read by GET", "GET", "/cgi-bin/get.cgi", "", ""},
      {"write by GET", "GET", "/cgi-bin/set.cgi?" + write, "", body},
      {"read by POST", "POST", "/cgi-bin/get.cgi", "lat=10.0&text=x", ""},
      {"write by POST", "POST", "/cgi-bin/set.cgi", write, body},
      {"latitude out of range", "GET", "/cgi-bin/set.cgi?lat=91.0", "",
       document_of(error_response(1, "Invalid parameter: latitude is out of range"))},
      {"notations differ", "POST", "/cgi-bin/set.cgi", "lat=45.5&lng=01200.25",
       document_of(error_response(2, "Invalid value: lng and lat format missmatch"))},
      {"longitude alone", "GET", "/cgi-bin/set.cgi?lng=12.5", "",
       document_of(
           error_response(2, "Invalid value: Coordinate format is not according to ISO_6709"))},
      {"text not UTF-8", "POST", "/cgi-bin/set.cgi", "text=%FF",
       document_of(error_response(3, "Internal error: text is not valid UTF-8"))},
      {"no parameter", "GET", "/cgi-bin/set.cgi", "",
       document_of(error_response(1, "Invalid parameter"))},
  };
}

// The value of the element `tag` in `document`; empty when it is not there once.
std::string
element(const std::string &document, const std::string &tag)
{
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t start = document.find(open);
  if (start == std::string::npos || document.find(open, start + 1) != std::string::npos)
    return "";
  const size_t end = document.find(close, start);
  return end == std::string::npos ? ""
                                  : document.substr(start + open.size(), end - start - open.size());
}

// A read shows, field by field, the road record or what some write sent, and is exactly the
// read document of those values.
bool
read_is_consistent(const std::string &document)
{
  std::set<std::string> lats = {"45.508333333"}, lngs = {"012.004166667"};
  std::set<std::string> headings = {"90.000000"}, texts = {"on the road"};
  for (const Position &position : kPositions) {
    lats.insert(position.lat_read);
    lngs.insert(position.lng_read);
  }
  for (const auto &heading : kHeadings)
    headings.insert(heading.second);
  for (int client = 0; client < kClients; client++)
    texts.insert(client_text(client));
  const std::string lat = element(document, "Lat"), lng = element(document, "Lng");
  const std::string heading = element(document, "Heading"), text = element(document, "Text");
  return lats.count(lat) && lngs.count(lng) && headings.count(heading) && texts.count(text) &&
         document == document_of(read_response(lat, lng, heading, text, "true", "true"));
}

// A keep-alive HTTP/1.1 connection to 127.0.0.1, made anew when the server closes it.
class Connection {
public:
  explicit Connection(int port) : port_(port) {}
  ~Connection()
  {
    drop();
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // The answer's status line, headers and body; false with `error` set when there is none.
  bool exchange(const Request &request, std::string *head, std::string *body, std::string *error)
  {
    if (fd_ < 0 && !open_connection(error))
      return false;
    std::string message = request.method + " " + request.path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (request.method == "POST")
      message += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(request.body.size()) + "\r\n";
    message += "\r\n" + request.body;
    if (send(fd_, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
      *error = std::string("send: ") + strerror(errno);
      drop();
      return false;
    }
    bool ok = read_answer(head, body, error);
    if (!ok || keep_alive_ended(*head))
      drop();
    return ok;
  }

private:
  bool open_connection(std::string *error)
  {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      *error = std::string("connect: ") + strerror(errno);
      drop();
      return false;
    }
    buffer_.clear();
    return true;
  }

  void drop()
  {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

  static bool keep_alive_ended(const std::string &head)
  {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("\r\nconnection: close") != std::string::npos;
  }

  // More bytes into buffer_; false at the end of the stream or after the bound.
  bool fill(std::string *error)
  {
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, kAnswerBoundMs) != 1) {
      *error = "no answer within " + std::to_string(kAnswerBoundMs) + " ms";
      return false;
    }
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      *error = n == 0 ? "connection closed mid-answer" : std::string("recv: ") + strerror(errno);
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Takes exactly `size` bytes from the stream.
  bool take(size_t size, std::string *out, std::string *error)
  {
    while (buffer_.size() < size)
      if (!fill(error))
        return false;
    *out += buffer_.substr(0, size);
    buffer_.erase(0, size);
    return true;
  }

  bool take_line(std::string *line, std::string *error)
  {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos)
      if (!fill(error))
        return false;
    *line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  bool read_answer(std::string *head, std::string *body, std::string *error)
  {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(error))
        return false;
    *head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    body->clear();
    std::string lower = *head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t length = lower.find("\r\ncontent-length: ");
    if (length != std::string::npos)
      return take(std::stoul(lower.substr(length + 18)), body, error);
    if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
      *error = "an answer with neither Content-Length nor chunks";
      return false;
    }
    for (;;) {
      std::string size_line, crlf;
      if (!take_line(&size_line, error))
        return false;
      const size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0)
        return take_line(&crlf, error);
      if (!take(size, body, error) || !take_line(&crlf, error))
        return false;
    }
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

struct Tally
{
  std::mutex lock;
  std::map<std::string, long> answered; // by the request's kind
  long failed = 0;
  std::vector<std::string> failures; // the first few, described
};

// Sends the client's requests in turn until `until`; counts what each answer was.
void
run_client(int port, int client, Clock::time_point until, Tally *tally)
{
  const std::vector<Request> requests = client_requests(client);
  Connection connection(port);
  std::map<std::string, long> answered;
  long failed = 0;
  std::vector<std::string> failures;
  for (size_t i = client % requests.size(); Clock::now() < until; i = (i + 1) % requests.size()) {
    const Request &request = requests[i];
    std::string head, body, error;
    bool ok = connection.exchange(request, &head, &body, &error);
    if (ok && head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
      error = "status " + head.substr(0, head.find('\r'));
    else if (ok && head.find("\r\nContent-Type: application/xml\r\n") == std::string::npos)
      error = "no Content-Type: application/xml in\n" + head;
    else if (ok &&
             !(request.expected.empty() ? read_is_consistent(body) : body == request.expected))
      error = "the document\n" + body;
    if (error.empty()) {
      answered[request.what]++;
      continue;
    }
    failed++;
    if (failures.size() < kShownFailures)
      failures.push_back("client " + std::to_string(client) + ", " + request.what + " (" +
                         request.method + " " + request.path + "): " + error);
  }
  std::lock_guard<std::mutex> guard(tally->lock);
  for (const auto &[what, count] : answered)
    tally->answered[what] += count;
  tally->failed += failed;
  for (const std::string &failure : failures)
    if (tally->failures.size() < kShownFailures)
      tally->failures.push_back(failure);
}

class ResidentLoad : public E2eTest {};

TEST_F(ResidentLoad, EveryAnswerIsWholeAndItsOwnRequests)
{
  start_service(road_record(true));
  WebServer lighttpd(ServerKind::kLighttpdFastcgi, bus_->address(),
                     WebServerOptions{.fastcgi_procs = kProcesses});
  // lighttpd starts the config's count of processes, each running get.cgi, once it listens.
  std::vector<pid_t> processes;
  const Clock::time_point bound = Clock::now() + kStartBound;
  while ((processes = lighttpd.resident_pids()).size() < kProcesses && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(processes.size(), static_cast<size_t>(kProcesses));

  Tally tally;
  const Clock::time_point until = Clock::now() + kDuration;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; client++)
    clients.emplace_back(run_client, lighttpd.port(), client, until, &tally);
  for (std::thread &client : clients)
    client.join();

  std::string shown;
  for (const std::string &failure : tally.failures)
    shown += failure + "\n";
  EXPECT_EQ(tally.failed, 0) << shown;
  for (const Request &request : client_requests(0))
    EXPECT_GT(tally.answered[request.what], 0) << request.what;
  // No process ended and was replaced on the way (lighttpd would start another).
  std::vector<pid_t> after = lighttpd.resident_pids();
  std::vector<pid_t> before = processes;
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

} // namespace
} // namespace geo_test
