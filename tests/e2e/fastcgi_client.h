// SPDX-License-Identifier: MIT
#pragma once

// The client side of the FastCGI protocol, as a web server speaks it to a resident get.cgi: a
// request in the records BEGIN_REQUEST, PARAMS (then an empty one), STDIN (then an empty one),
// answered by STDOUT and STDERR records and END_REQUEST; one request per connection, or
// several on a kept one.

#include "cgi_request.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace geo_test {

enum FcgiRecordType : uint8_t
{
  kFcgiBeginRequest = 1,
  kFcgiAbortRequest = 2,
  kFcgiEndRequest = 3,
  kFcgiParams = 4,
  kFcgiStdin = 5,
  kFcgiStdout = 6,
  kFcgiStderr = 7,
};

// A socket connected to the unix socket at `path`; -1 (errno set) when none could be.
int fcgi_connect(const std::string &path);

enum FcgiRole : uint16_t
{
  kFcgiResponder = 1,
  kFcgiAuthorizer = 2,
  kFcgiFilter = 3,
};

// END_REQUEST's protocol status.
enum FcgiProtocolStatus : uint8_t
{
  kFcgiRequestComplete = 0,
  kFcgiCantMpxConn = 1,
  kFcgiUnknownRole = 3,
};

// One record of request `id`, its content at most 65535 bytes.
std::string fcgi_record(FcgiRecordType type, const std::string &content, uint16_t id = 1);
// Whether the records made from now on (by every function here) carry padding, as nginx's
// do: each record's content is padded to a multiple of 8 bytes. Off at the start.
void fcgi_pad_records(bool pad);
// BEGIN_REQUEST of request `id`, the connection kept after it or not.
std::string fcgi_begin(uint16_t id, FcgiRole role, bool keep_connection);
// The parameters as PARAMS records of request `id`, and the empty one that ends them.
std::string fcgi_params(const std::map<std::string, std::string> &params, uint16_t id = 1);
// BEGIN_REQUEST of the responder role, the connection not kept, then the parameters.
std::string fcgi_request_head(const std::map<std::string, std::string> &params);
// A whole request of the responder role: the head, the body as STDIN records and the empty
// one.
std::string fcgi_whole_request(const std::map<std::string, std::string> &params,
                               const std::string &body, bool keep_connection, uint16_t id = 1);

struct FcgiAnswer
{
  uint16_t request_id = 0; // of its END_REQUEST
  std::string out, err;
  std::optional<uint32_t> app_status; // nullopt: no END_REQUEST came
  uint8_t protocol_status = 0;        // END_REQUEST's; 0: the request was served
  bool closed = false;                // the program closed the connection
};

// Sends the head, then the request's body as STDIN records (in its pieces, if it has them),
// then the empty STDIN record unless the request holds its input; reads the answer meanwhile,
// until END_REQUEST, the end of the connection or the deadline. `fd` is a connected socket.
FcgiAnswer fcgi_exchange(int fd, const std::string &head, const CgiRequest &request,
                         std::chrono::steady_clock::time_point deadline);

// What came back on a connection: an answer for each END_REQUEST, in their order, and the
// answer in part that came after the last one, if any.
struct FcgiTranscript
{
  std::vector<FcgiAnswer> answers;
  bool closed = false; // the program closed the connection
};

// Sends `sent` whole (a write the program refuses by closing ends the sending), and reads
// until `answers` END_REQUEST records have come, the program closes the connection or the
// deadline.
FcgiTranscript fcgi_talk(int fd, const std::string &sent, size_t answers,
                         std::chrono::steady_clock::time_point deadline);

} // namespace geo_test
