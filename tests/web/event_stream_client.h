// SPDX-License-Identifier: MIT
#pragma once

// A client of the record's stream, as an EventSource connects: a GET with
// "Accept: text/event-stream" over a connection of its own, read as the events come.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace geo_test {

struct StreamEvent
{
  std::string id;
  std::string data; // the data lines joined by line feeds
};

class EventStreamClient {
public:
  // Connects to 127.0.0.1:port (from the loopback address `from`, if given) and sends the
  // request for `path` (HTTP/1.0, so that the answer comes as it is, without chunks). Fails
  // the test when it cannot.
  EventStreamClient(int port, const std::string &path, const char *from = nullptr);
  ~EventStreamClient();
  EventStreamClient(const EventStreamClient &) = delete;
  EventStreamClient &operator=(const EventStreamClient &) = delete;

  // The status line and the header lines, once they have come within `wait`.
  std::string status_line(std::chrono::milliseconds wait = std::chrono::seconds(10));
  std::vector<std::string> header_lines() const
  {
    return headers_;
  }
  // The next event within `wait`, comments and fields other than id and data passed over;
  // nullopt when none came or the stream ended.
  std::optional<StreamEvent> next_event(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Whether the server closed the connection within `wait` (what came before is dropped).
  bool ends_within(std::chrono::milliseconds wait);
  // How the stream ended, for a test's message: the server's close or the receive's error, and
  // the last bytes that came before it; "not ended" while it runs.
  std::string how_it_ended() const
  {
    return end_;
  }
  // The comment lines received so far.
  int comments() const
  {
    return comments_;
  }
  // What was received and not yet taken (a body that is no stream).
  std::string rest(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Goes away, as a closed browser tab does.
  void close();

private:
  // One more piece into buffer_ before the deadline; false at the end or the deadline.
  bool receive(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::string status_;
  std::vector<std::string> headers_;
  int comments_ = 0;
  bool ended_ = false;
  std::string end_ = "not ended";
  std::string tail_; // the last bytes received, kept when buffer_ is dropped
};

} // namespace geo_test
