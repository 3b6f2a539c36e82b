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

// A record header gives the content length in two bytes, so this is the most one record can carry;
// longer parameters and bodies are cut at this size.
constexpr size_t kMaxContent = 65535;

// Shared by the whole process and read each time fcgi_record builds a record, so switching it
// leaves records already built as they are.
bool padding = false;

void
append_length(std::string &out, size_t length)
{
  // One byte holds a length up to 127; a longer one takes four, highest first, with the top bit
  // set as the mark. 300 becomes 80 00 01 2c in hex.
  if (length < 128) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(0x80 | ((length >> 24) & 0x7f));
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
}

// Never negative, since poll takes a negative timeout as no limit. Less than a whole millisecond
// counts as 0, which the callers treat as the deadline reached.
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
  // Eight bytes are the fixed header. A record still incomplete stays in `in` for a later read to
  // finish.
  while (in.size() >= 8) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
    // Length bytes 01 2c give 300; with 4 bytes of padding the whole record is 312 bytes, and the
    // padding is dropped with it.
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
      // Set even when the content is too short to hold a status, because a set app_status is what
      // marks the answer as ended.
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

// A connection in the client's hands: what is still to be sent, what has come and not yet
// made a whole record, and the answers so far.
struct Connection
{
  int fd = -1;
  std::string pending;
  std::string in;
  std::vector<FcgiAnswer> answers;
  bool writing = true; // false once the program has closed its side for what we send
  bool closed = false; // the program closed the connection

  // One wait of at most `timeout_ms`: sends what it can, takes in what came. False when the
  // wait failed or the connection has closed.
  bool step(int timeout_ms)
  {
    // Room to write is asked for only with something to send: an idle socket is nearly always
    // writable, and poll would return at once, over and over.
    const bool sending = writing && !pending.empty();
    struct pollfd pfd = {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = poll(&pfd, 1, timeout_ms);
    if (ready < 0)
      return errno == EINTR;
    if (pfd.revents & POLLOUT) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the process. What a partial send leaves stays in `pending`.
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0)
        pending.erase(0, static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        writing = false; // the program closed its side early: what it answered is to be read
    }
    // A hang-up or error is read as well, so that output sent before the close is still taken in;
    // only then does read report the end.
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
      if (n <= 0) {
        closed = true;
        return false;
      }
      in.append(buffer, static_cast<size_t>(n));
      take_records(in, &answers);
    }
    return true;
  }
};

} // namespace

int
fcgi_connect(const std::string &path)
{
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
    // close may overwrite errno, and the caller is to see why connect failed.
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
  // 13 bytes of content get 3 of padding; 16 get none, which the outer modulo ensures by turning 8
  // into 0.
  const size_t pad = padding ? (8 - content.size() % 8) % 8 : 0;
  std::string record = {1,
                        static_cast<char>(type),
                        static_cast<char>(id >> 8),
                        static_cast<char>(id & 0xff),
                        static_cast<char>(content.size() >> 8),
                        static_cast<char>(content.size() & 0xff),
                        static_cast<char>(pad),
                        0};
  // Not zeros: a reader that took padding for content would show it.
  return record + content + std::string(pad, '%');
}

void
fcgi_pad_records(bool pad)
{
  padding = pad;
}

std::string
fcgi_begin(uint16_t id, FcgiRole role, bool keep_connection)
{
  const char content[8] = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                           keep_connection ? '\1' : '\0'};
  // The size is passed because the content holds zero bytes, at which a plain C string would end.
  return fcgi_record(kFcgiBeginRequest, std::string(content, sizeof content), id);
}

std::string
fcgi_params(const std::map<std::string, std::string> &params, uint16_t id)
{
  // The pairs form one stream that is cut without regard to their bounds, so a name or value may
  // run across two records.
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
  // With a blocking socket, a long send could wait on a program that is itself waiting for its
  // output to be read.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  Connection connection;
  connection.fd = fd;
  connection.pending = head;
  size_t body_sent = 0;     // of the body, put into records
  bool input_ended = false; // the empty STDIN record is queued
  Clock::time_point next_piece = Clock::now();
  while (ended(connection.answers) == 0 && !connection.closed) {
    // A new piece is queued only once the earlier records have gone out. The flag is taken before
    // queuing, so the ending record can follow the last piece in the same round.
    const bool sending = connection.writing && connection.pending.empty();
    if (sending && body_sent < request.body.size() && Clock::now() >= next_piece) {
      const size_t piece = request.piece > 0 ? request.piece : kMaxContent;
      // Without a set piece size, a body of 70000 bytes goes as 65535 and then 4465.
      const size_t size = std::min({piece, kMaxContent, request.body.size() - body_sent});
      connection.pending += fcgi_record(kFcgiStdin, request.body.substr(body_sent, size));
      body_sent += size;
      if (request.piece > 0)
        next_piece = Clock::now() + request.pause;
    }
    if (sending && body_sent == request.body.size() && !input_ended && !request.hold_input) {
      connection.pending += fcgi_record(kFcgiStdin, "");
      input_ended = true;
    }
    int timeout = remaining_ms(deadline);
    if (timeout == 0)
      break;
    // Between pieces the wait ends when the next is due. At least 1 ms keeps the loop from
    // spinning when less than that is left.
    if (connection.writing && connection.pending.empty() && body_sent < request.body.size())
      timeout = std::min(timeout, std::max(remaining_ms(next_piece), 1));
    if (!connection.step(timeout))
      break;
  }
  // After a timeout or an early close this may be an answer in part, with app_status unset, or an
  // empty one.
  FcgiAnswer answer = connection.answers.empty() ? FcgiAnswer{} : connection.answers.front();
  answer.closed = connection.closed;
  return answer;
}

FcgiTranscript
fcgi_talk(int fd, const std::string &sent, size_t answers, Clock::time_point deadline)
{
  fcntl(fd, F_SETFL, O_NONBLOCK);
  Connection connection;
  connection.fd = fd;
  connection.pending = sent;
  // One read may bring more than was asked for, so the transcript can hold further answers, the
  // last perhaps unfinished.
  while (ended(connection.answers) < answers && !connection.closed) {
    const int timeout = remaining_ms(deadline);
    if (timeout == 0 || !connection.step(timeout))
      break;
  }
  return {connection.answers, connection.closed};
}

} // namespace geo_test
