// SPDX-License-Identifier: MIT
#include "event_stream_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace geo_test {

using Clock = std::chrono::steady_clock;

EventStreamClient::EventStreamClient(int port, const std::string &path, const char *from)
{
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && from != nullptr) {
    // The source port stays 0, so the system picks a free one; only the address is fixed, and that
    // must happen before connect.
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
      ADD_FAILURE() << "cannot connect from " << from;
      return;
    }
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return;
  }
  // HTTP/1.0 keeps the server from sending a chunked body, so the lines can be read as they
  // arrive, without decoding.
  const std::string request = "GET " + path +
                              " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                              "Cache-Control: no-cache\r\n\r\n";
  // With MSG_NOSIGNAL a connection the peer has closed gives an error here instead of a SIGPIPE
  // that would end the test program.
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    ADD_FAILURE() << "cannot send the request";
}

EventStreamClient::~EventStreamClient()
{
  close();
}

void
EventStreamClient::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  // Makes a second close harmless: the destructor calls it again after a test has.
  fd_ = -1;
}

// Adds one piece of input to buffer_. False means either that the deadline passed or that the
// stream ended; ended_ tells them apart.
bool
EventStreamClient::receive(Clock::time_point deadline)
{
  if (fd_ < 0 || ended_)
    return false;
  for (;;) {
    // Computed anew on each round, so interrupted calls do not extend the wait. Less than a whole
    // millisecond rounds down to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd ready = {fd_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled <= 0)
      return false;
    char piece[4096];
    ssize_t got = recv(fd_, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      ended_ = true;
      const std::string how =
          got == 0 ? "closed by the server" : "receive failed: " + std::string(strerror(errno));
      end_ = how + ", after \"" + tail_ + "\"";
      return false;
    }
    buffer_.append(piece, static_cast<size_t>(got));
    tail_.append(piece, static_cast<size_t>(got));
    // Keeps the last 200 bytes for the message in end_, since line() takes its text out of
    // buffer_. With 150 bytes held and 100 new ones, the first 50 go.
    if (tail_.size() > 200)
      tail_.erase(0, tail_.size() - 200);
    return true;
  }
}

// An unfinished line stays in buffer_ for the next call. A complete one already there is returned
// even after the deadline, because receive is asked only when none is left.
std::optional<std::string>
EventStreamClient::line(Clock::time_point deadline)
{
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r')
        text.pop_back();
      return text;
    }
    if (!receive(deadline))
      return std::nullopt;
  }
}

std::string
EventStreamClient::status_line(std::chrono::milliseconds wait)
{
  // The status line is read once; later calls return the kept one and leave the body alone.
  if (!status_.empty())
    return status_;
  const Clock::time_point deadline = Clock::now() + wait;
  std::optional<std::string> first = line(deadline);
  if (!first)
    return "";
  status_ = *first;
  // Stops at the blank line after the headers, so that buffer_ then begins with the body.
  for (std::optional<std::string> header = line(deadline); header && !header->empty();
       header = line(deadline))
    headers_.push_back(*header);
  return status_;
}

std::optional<StreamEvent>
EventStreamClient::next_event(std::chrono::milliseconds wait)
{
  // Taken before the status line is read, so that the headers and the event share one wait.
  const Clock::time_point deadline = Clock::now() + wait;
  if (status_line(wait).empty())
    return std::nullopt;
  StreamEvent event;
  bool any = false;
  // A blank line ends an event. The lines ": hi", "", "id: 7", "data: a", "data: b", "" count one
  // comment, skip the first blank line because no field came before it, and return id "7" with
  // data "a" and "b" joined by a newline.
  for (std::optional<std::string> text = line(deadline); text; text = line(deadline)) {
    if (text->empty()) {
      if (any)
        return event;
      continue;
    }
    if ((*text)[0] == ':') {
      comments_++;
      continue;
    }
    any = true;
    if (text->rfind("id: ", 0) == 0)
      event.id = text->substr(4);
    else if (text->rfind("data: ", 0) == 0)
      event.data += (event.data.empty() ? "" : "\n") + text->substr(6);
  }
  return std::nullopt;
}

bool
EventStreamClient::ends_within(std::chrono::milliseconds wait)
{
  // What arrives meanwhile is thrown away, so no events can be read from it afterwards. A stream
  // that has already ended gives true at once.
  const Clock::time_point deadline = Clock::now() + wait;
  while (receive(deadline))
    buffer_.clear();
  return ended_;
}

std::string
EventStreamClient::rest(std::chrono::milliseconds wait)
{
  const Clock::time_point deadline = Clock::now() + wait;
  // Takes the status line and headers out of buffer_ first, so that they are not part of the
  // result.
  status_line(wait);
  while (receive(deadline)) {
  }
  // buffer_ is not emptied: another call returns the same bytes again, followed by any that came
  // later.
  return buffer_;
}

} // namespace geo_test
