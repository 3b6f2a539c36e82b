// SPDX-License-Identifier: MIT
// The comparison of a request's Origin with its Host on any two texts (the input's first
// line and the rest): a match must be an http or https origin of a bare host[:port], and
// must not depend on letter case.

#include "request/cross_site.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void
require(bool condition, const char *what)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_origin: %s\n", what);
  abort();
}

std::string
ascii_upper(std::string_view text)
{
  std::string upper(text);
  for (char &c : upper)
    c = g_ascii_toupper(c);
  return upper;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Exactly sized copies, so that the sanitizer sees any read past either view.
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t line_end = input.find('\n');
  const std::string origin = input.substr(0, line_end);
  const std::string host = line_end == std::string::npos ? "" : input.substr(line_end + 1);

  if (!geo_origin_matches_host(origin, host))
    return 0;
  require(g_ascii_strncasecmp(origin.c_str(), "http://", 7) == 0 ||
              g_ascii_strncasecmp(origin.c_str(), "https://", 8) == 0,
          "a match that is not an http or https origin");
  require(origin.find_first_of("/?#@, \t\r", origin.find("://") + 3) == std::string::npos,
          "a match with a path, user information or a list");
  require(host.find_first_of("/?#@, \t\r") == std::string::npos, "a Host that is no host[:port]");
  require(geo_origin_matches_host(ascii_upper(origin), ascii_upper(host)),
          "the match depends on letter case");
  return 0;
}
