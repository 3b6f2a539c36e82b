// SPDX-License-Identifier: MIT
#include "fastcgi_client.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace geo_bench {

namespace {

// Runs one FastCGI exchange from start to finish. fastcgi_request packs the parameters, cuts both
// input streams into records and writes the whole request in one go before it reads anything. It
// then takes the reply one record at a time, joining the output and error text until the end
// record supplies the status. Connection hides partial reads and writes and closes the socket on
// return or throw. Each failure leaves as an exception from fail, so a returned reply is a
// complete one.
constexpr unsigned char kVersion = 1;
enum RecordType : unsigned char
{
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
};
constexpr unsigned char kResponder = 1;
constexpr int kRequestId = 1;
constexpr size_t kMaxContent = 65535;

[[noreturn]] void
fail(const std::string &what)
{
  throw std::runtime_error("FastCGI: " + what);
}

class Connection {
public:
  explicit Connection(const std::string &path)
  {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The comparison is >= because the copy below takes the terminating null too, so the path must
    // be at least one byte shorter than sun_path.
    if (path.size() >= sizeof address.sun_path)
      fail("socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      fail("connect " + path + ": " + strerror(errno));
  }
  ~Connection()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void send_all(const std::string &bytes)
  {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which is thrown; without
      // it SIGPIPE would end the benchmark by default.
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        fail(std::string("send: ") + strerror(errno));
      sent += static_cast<size_t>(n);
    }
  }
  // Exactly `size` bytes; false at the end of the stream before the first.
  bool receive(unsigned char *buffer, size_t size)
  {
    size_t got = 0;
    while (got < size) {
      ssize_t n = recv(fd_, buffer + got, size - got, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        fail(std::string("recv: ") + strerror(errno));
      if (n == 0) {
        // An end before the first byte falls between records and is left to the caller to judge;
        // once some bytes have come, the record is cut short.
        if (got == 0)
          return false;
        fail("connection closed within a record");
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }

private:
  int fd_ = -1;
};

std::string
record(RecordType type, const std::string &content)
{
  // The length goes in two bytes, high byte first: 300 bytes of content give 1 and 44. Content
  // must therefore not exceed kMaxContent. The last two bytes are the padding length and a
  // reserved byte.
  std::string bytes = {static_cast<char>(kVersion),
                       static_cast<char>(type),
                       static_cast<char>(kRequestId >> 8),
                       static_cast<char>(kRequestId & 0xff),
                       static_cast<char>(content.size() >> 8),
                       static_cast<char>(content.size() & 0xff),
                       0,
                       0};
  return bytes + content;
}

// A stream's records, the empty one that ends it last.
std::string
stream(RecordType type, const std::string &content)
{
  std::string bytes;
  // 70000 bytes become records of 65535 and 4465. Empty content skips the loop, so only the
  // terminator is sent.
  for (size_t at = 0; at < content.size(); at += kMaxContent)
    bytes += record(type, content.substr(at, kMaxContent));
  return bytes + record(type, "");
}

void
append_length(std::string *bytes, size_t length)
{
  // The top bit of the first byte marks the four-byte form, so one byte holds at most 127. A
  // length of 300 becomes 0x80, 0, 1, 0x2c.
  if (length < 128) {
    *bytes += static_cast<char>(length);
    return;
  }
  *bytes += static_cast<char>(0x80 | (length >> 24));
  *bytes += static_cast<char>(length >> 16);
  *bytes += static_cast<char>(length >> 8);
  *bytes += static_cast<char>(length);
}

std::string
encode_params(const std::vector<std::pair<std::string, std::string>> &params)
{
  std::string bytes;
  for (const auto &[name, value] : params) {
    append_length(&bytes, name.size());
    append_length(&bytes, value.size());
    bytes += name + value;
  }
  return bytes;
}

} // namespace

FastcgiReply
fastcgi_request(const std::string &socket_path,
                const std::vector<std::pair<std::string, std::string>> &params,
                const std::string &body)
{
  Connection connection(socket_path);
  // Flags 0: the application closes the connection after the request.
  const std::string begin = {0, static_cast<char>(kResponder), 0, 0, 0, 0, 0, 0};
  connection.send_all(record(kBeginRequest, begin) + stream(kParams, encode_params(params)) +
                      stream(kStdin, body));

  FastcgiReply reply;
  unsigned char header[8];
  while (connection.receive(header, sizeof header)) {
    size_t length = (static_cast<size_t>(header[4]) << 8) | header[5];
    // Byte 6 is the padding length. The padding is read with the content, so that the next read
    // starts on a header, and is then cut off by the resize.
    std::string content(length + header[6], '\0');
    if (!content.empty() &&
        !connection.receive(reinterpret_cast<unsigned char *>(content.data()), content.size()))
      fail("connection closed within a record");
    content.resize(length);
    if (header[0] != kVersion || ((header[2] << 8) | header[3]) != kRequestId)
      fail("a record of another version or request");
    if (header[1] == kStdout)
      reply.out += content;
    else if (header[1] == kStderr)
      reply.err += content;
    else if (header[1] == kEndRequest && length >= 8) {
      // The bytes are read as unsigned, since a plain char above 127 could be sign-extended and
      // spoil the sum.
      const auto *status = reinterpret_cast<const unsigned char *>(content.data());
      reply.app_status = static_cast<int>((static_cast<unsigned>(status[0]) << 24) |
                                          (status[1] << 16) | (status[2] << 8) | status[3]);
      if (status[4] != 0)
        fail("protocol status " + std::to_string(status[4]));
      return reply;
    } else
      fail("an unexpected record of type " + std::to_string(header[1]));
  }
  // Reached when the stream ends on a record boundary: output already gathered is dropped, because
  // without an end record there is no status.
  fail("connection closed before END_REQUEST");
}

} // namespace geo_bench
