// SPDX-License-Identifier: MIT
#pragma once

// A request as a web server hands it to get.cgi, by CGI or FastCGI; apart from the harness so
// that the FastCGI client needs no test framework (the benchmark uses it too).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace geo_test {

struct CgiRequest
{
  std::string arg0 = "get.cgi";              // argument zero, exactly as passed
  std::optional<std::string> method = "GET"; // REQUEST_METHOD; nullopt leaves it unset
  std::optional<std::string> query = "";     // QUERY_STRING; nullopt leaves it unset
  std::map<std::string, std::string> env;    // further variables (CONTENT_TYPE, ...)
  std::string body;                          // standard input
  std::optional<uid_t> run_as;               // run as this user (and its group), if set
  // The body goes in pieces of `piece` bytes, `pause` apart; 0 sends it all at once.
  size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // Standard input stays open after the body until the program has ended, as a server
  // keeps the connection of a client that has not sent all it announced.
  bool hold_input = false;
};

} // namespace geo_test
