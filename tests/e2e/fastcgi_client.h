// SPDX-License-Identifier: MIT
#pragma once

// The client side of the FastCGI protocol, as a web server speaks it to a resident get.cgi:
// one request per connection, in the records BEGIN_REQUEST, PARAMS (then an empty one), STDIN
// (then an empty one), answered by STDOUT and STDERR records and END_REQUEST.

#include "cgi_request.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace geo_test {

enum FcgiRecordType : uint8_t
{
  kFcgiBeginRequest = 1,
  kFcgiEndRequest = 3,
  kFcgiParams = 4,
  kFcgiStdin = 5,
  kFcgiStdout = 6,
  kFcgiStderr = 7,
};

// A socket connected to the unix socket at `path`; -1 (errno set) when none could be.
int fcgi_connect(const std::string &path);

// One record of request 1, its content at most 65535 bytes.
std::string fcgi_record(FcgiRecordType type, const std::string &content);
// BEGIN_REQUEST of the responder role, the connection not kept, then the parameters as
// PARAMS records and the empty one that ends them.
std::string fcgi_request_head(const std::map<std::string, std::string> &params);

struct FcgiAnswer
{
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

} // namespace geo_test
