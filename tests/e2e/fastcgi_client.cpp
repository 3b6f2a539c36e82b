// SPDX-License-Identifier: MIT
#include "fastcgi_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace geo_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxContent = 65535;

void
append_length(std::string &out, size_t length)
{
  if (length < 128) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(0x80 | ((length >> 24) & 0x7f));
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
}

int
remaining_ms(Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Takes the whole records at the front of `in` into the answer.
void
take_records(std::string &in, FcgiAnswer *answer)
{
  while (in.size() >= 8) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
    const size_t length = byte(4) << 8 | byte(5);
    const size_t total = 8 + length + byte(6);
    if (in.size() < total)
      return;
    const std::string content = in.substr(8, length);
    switch (byte(1)) {
    case kFcgiStdout:
      answer->out += content;
      break;
    case kFcgiStderr:
      answer->err += content;
      break;
    case kFcgiEndRequest:
      if (content.size() >= 4)
        answer->app_status = static_cast<uint32_t>(static_cast<uint8_t>(content[0])) << 24 |
                             static_cast<uint32_t>(static_cast<uint8_t>(content[1])) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(content[2])) << 8 |
                             static_cast<uint32_t>(static_cast<uint8_t>(content[3]));
      if (content.size() >= 5)
        answer->protocol_status = static_cast<uint8_t>(content[4]);
      break;
    default:
      break;
    }
    in.erase(0, total);
  }
}

} // namespace

int
fcgi_connect(const std::string &path)
{
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string
fcgi_record(FcgiRecordType type, const std::string &content)
{
  std::string record = {1,
                        static_cast<char>(type),
                        0,
                        1,
                        static_cast<char>(content.size() >> 8),
                        static_cast<char>(content.size() & 0xff),
                        0,
                        0};
  return record + content;
}

std::string
fcgi_request_head(const std::map<std::string, std::string> &params)
{
  std::string head = fcgi_record(kFcgiBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));
  std::string pairs;
  for (const auto &[name, value] : params) {
    append_length(pairs, name.size());
    append_length(pairs, value.size());
    pairs += name + value;
  }
  for (size_t at = 0; at < pairs.size(); at += kMaxContent)
    head += fcgi_record(kFcgiParams, pairs.substr(at, kMaxContent));
  return head + fcgi_record(kFcgiParams, "");
}

FcgiAnswer
fcgi_exchange(int fd, const std::string &head, const CgiRequest &request,
              Clock::time_point deadline)
{
  FcgiAnswer answer;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string pending = head; // bytes to send
  size_t body_sent = 0;       // of the body, put into records
  bool input_ended = false;   // the empty STDIN record is queued
  Clock::time_point next_piece = Clock::now();
  std::string in;
  bool writing = true;
  while (!answer.app_status && !answer.closed) {
    if (writing && pending.empty() && body_sent < request.body.size() &&
        Clock::now() >= next_piece) {
      const size_t piece = request.piece > 0 ? request.piece : kMaxContent;
      const size_t size = std::min({piece, kMaxContent, request.body.size() - body_sent});
      pending += fcgi_record(kFcgiStdin, request.body.substr(body_sent, size));
      body_sent += size;
      if (request.piece > 0)
        next_piece = Clock::now() + request.pause;
    }
    if (writing && pending.empty() && body_sent == request.body.size() && !input_ended &&
        !request.hold_input) {
      pending += fcgi_record(kFcgiStdin, "");
      input_ended = true;
    }
    int timeout = remaining_ms(deadline);
    if (timeout == 0)
      break;
    if (writing && pending.empty() && body_sent < request.body.size())
      timeout = std::min(timeout, std::max(remaining_ms(next_piece), 1));
    struct pollfd pfd = {
        fd, static_cast<short>(POLLIN | (writing && !pending.empty() ? POLLOUT : 0)), 0};
    int ready = poll(&pfd, 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    if (pfd.revents & POLLOUT) {
      ssize_t n = ::write(fd, pending.data(), pending.size());
      if (n > 0)
        pending.erase(0, static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        writing = false; // the program closed its side early: its business
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n <= 0) {
        answer.closed = true;
        break;
      }
      in.append(buffer, static_cast<size_t>(n));
      take_records(in, &answer);
    }
  }
  return answer;
}

} // namespace geo_test
