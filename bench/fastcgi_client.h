// SPDX-License-Identifier: MIT
#pragma once

// A FastCGI client for the benchmark: one request on a new connection to a unix socket, as a
// web server sends it (BEGIN_REQUEST as responder, the parameters, the body, then the end of
// each stream), read to its END_REQUEST.

#include <string>
#include <utility>
#include <vector>

namespace geo_bench {

struct FastcgiReply
{
  std::string out;     // the STDOUT stream: the header block and the document
  std::string err;     // the STDERR stream
  int app_status = -1; // END_REQUEST's application status (the CGI exit status)
};

// Throws when the connection fails or the reply is no complete FastCGI answer.
FastcgiReply fastcgi_request(const std::string &socket_path,
                             const std::vector<std::pair<std::string, std::string>> &params,
                             const std::string &body = "");

} // namespace geo_bench
