// SPDX-License-Identifier: MIT
#pragma once

// HTTP requests made with curl, as a web client makes them.

#include <string>
#include <utility>
#include <vector>

namespace geo_test {

struct HttpResponse
{
  std::string status_line;                                  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers; // in the order received
  std::string body;

  // Every value of the header `name`, whose case does not matter.
  std::vector<std::string> values(const std::string &name) const;
};

// A GET of `url`. A failure of curl fails the test and gives an empty response.
// `curl_options` go to curl as they are: request headers ("-H", "Origin: null"), credentials
// ("--digest", "-u", "user:password"). After an authentication exchange the response is the
// last one.
HttpResponse http_get(const std::string &url, const std::vector<std::string> &curl_options = {});
// A POST of `url` with `form` as its application/x-www-form-urlencoded body, sent as is.
HttpResponse http_post_form(const std::string &url, const std::string &form,
                            const std::vector<std::string> &curl_options = {});

} // namespace geo_test
