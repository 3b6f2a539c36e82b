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

// Takes the whole records at the front of `in` into the answers: STDOUT and STDERR into the
// last one, which END_REQUEST ends, and a new one begins after it.
void
take_records(std::string &in, std::vector<FcgiAnswer> *answers)
{
  while (in.size() >= 8) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
    const size_t length = byte(4) << 8 | byte(5);
    const size_t total = 8 + length + byte(6);
    if (in.size() < total)
      return;
    const std::string content = in.substr(8, length);
    if (answers->empty() || answers->back().app_status)
      answers->emplace_back();
    FcgiAnswer *answer = &answers->back();
    switch (byte(1)) {
    case kFcgiStdout:
      answer->out += content;
      break;
    case kFcgiStderr:
      answer->err += content;
      break;
    case kFcgiEndRequest:
      answer->request_id = static_cast<uint16_t>(byte(2) << 8 | byte(3));
      answer->app_status = 0;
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

// The answers' count so far: the last one counts once its END_REQUEST has come.
size_t
ended(const std::vector<FcgiAnswer> &answers)
{
  return answers.empty() || answers.back().app_status ? answers.size() : answers.size() - 1;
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
fcgi_record(FcgiRecordType type, const std::string &content, uint16_t id)
{
  std::string record = {1,
                        static_cast<char>(type),
                        static_cast<char>(id >> 8),
                        static_cast<char>(id & 0xff),
                        static_cast<char>(content.size() >> 8),
                        static_cast<char>(content.size() & 0xff),
                        0,
                        0};
  return record + content;
}

std::string
fcgi_begin(uint16_t id, FcgiRole role, bool keep_connection)
{
  const char content[8] = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                           keep_connection ? '\1' : '\0'};
  return fcgi_record(kFcgiBeginRequest, std::string(content, sizeof content), id);
}

std::string
fcgi_params(const std::map<std::string, std::string> &params, uint16_t id)
{
  std::string pairs;
  for (const auto &[name, value] : params) {
    append_length(pairs, name.size());
    append_length(pairs, value.size());
    pairs += name + value;
  }
  std::string records;
  for (size_t at = 0; at < pairs.size(); at += kMaxContent)
    records += fcgi_record(kFcgiParams, pairs.substr(at, kMaxContent), id);
  return records + fcgi_record(kFcgiParams, "", id);
}

std::string
fcgi_request_head(const std::map<std::string, std::string> &params)
{
  return fcgi_begin(1, kFcgiResponder, false) + fcgi_params(params);
}

std::string
fcgi_whole_request(const std::map<std::string, std::string> &params, const std::string &body,
                   bool keep_connection, uint16_t id)
{
  std::string request = fcgi_begin(id, kFcgiResponder, keep_connection) + fcgi_params(params, id);
  for (size_t at = 0; at < body.size(); at += kMaxContent)
    request += fcgi_record(kFcgiStdin, body.substr(at, kMaxContent), id);
  return request + fcgi_record(kFcgiStdin, "", id);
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
      std::vector<FcgiAnswer> answers = {answer};
      take_records(in, &answers);
      answer = answers.front();
    }
  }
  return answer;
}

FcgiTranscript
fcgi_talk(int fd, const std::string &sent, size_t answers, Clock::time_point deadline)
{
  FcgiTranscript transcript;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string pending = sent;
  std::string in;
  while (ended(transcript.answers) < answers && !transcript.closed) {
    const int timeout = remaining_ms(deadline);
    if (timeout == 0)
      break;
    struct pollfd pfd = {fd, static_cast<short>(POLLIN | (!pending.empty() ? POLLOUT : 0)), 0};
    int ready = poll(&pfd, 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    if (pfd.revents & POLLOUT) {
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0)
        pending.erase(0, static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        pending.clear(); // the program closed its side: what it answered is still to be read
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n <= 0) {
        transcript.closed = true;
        break;
      }
      in.append(buffer, static_cast<size_t>(n));
      take_records(in, &transcript.answers);
    }
  }
  return transcript;
}

} // namespace geo_test
