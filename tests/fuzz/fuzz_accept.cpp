// SPDX-License-Identifier: MIT
// The choice of representation on any Accept header: one of the four, the same whatever the
// letter case, XML for an oversized header, and JSON or GeoJSON only for a header that names it
// or a range that holds it.

#include "request/accept.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void
require(bool condition, const char *what)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_accept: %s\n", what);
  abort();
}

std::string
ascii_case(const std::string &text, gchar (*convert)(gchar))
{
  std::string converted(text);
  for (char &c : converted)
    c = convert(c);
  return converted;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // A CGI variable ends at its first NUL.
  std::string header(reinterpret_cast<const char *>(data), size);
  header = header.substr(0, header.find('\0'));

  const GeoRepresentation chosen = geo_request_representation(header.c_str());
  require(chosen == GEO_REPRESENTATION_XML || chosen == GEO_REPRESENTATION_JSON ||
              chosen == GEO_REPRESENTATION_GEOJSON || chosen == GEO_REPRESENTATION_EVENT_STREAM,
          "no representation of the four");
  require(geo_request_representation(ascii_case(header, g_ascii_toupper).c_str()) == chosen &&
              geo_request_representation(ascii_case(header, g_ascii_tolower).c_str()) == chosen,
          "the choice depends on letter case");
  if (header.size() > 1024)
    require(chosen == GEO_REPRESENTATION_XML, "an oversized header chose other than XML");
  const std::string lower = ascii_case(header, g_ascii_tolower);
  if (chosen == GEO_REPRESENTATION_JSON)
    require(lower.find("application/json") != std::string::npos ||
                lower.find("application/*") != std::string::npos ||
                lower.find("*/*") != std::string::npos,
            "JSON chosen for a header that does not ask for it");
  if (chosen == GEO_REPRESENTATION_GEOJSON)
    require(lower.find("application/geo+json") != std::string::npos ||
                lower.find("application/*") != std::string::npos ||
                lower.find("*/*") != std::string::npos,
            "GeoJSON chosen for a header that does not ask for it");
  // Another range after a comma never makes a malformed header good.
  if (chosen == GEO_REPRESENTATION_XML && header.find_first_of("\r\n\x01") != std::string::npos)
    require(geo_request_representation((header + ", application/json").c_str()) ==
                GEO_REPRESENTATION_XML,
            "a header with a control character chose JSON");
  return 0;
}
