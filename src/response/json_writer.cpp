// SPDX-License-Identifier: MIT
#include "response/json_writer.h"

#include "cgi_front.h"

#include <cmath>

namespace {

/* Indexed by GeoIsoFormat. */
constexpr std::array<std::string_view, 3> kNotationNames = {"DD", "DM", "DMS"};

} // namespace

std::string_view
geo_json_number(gdouble value, const gchar *format, GeoNumberText *buffer)
{
  // The check comes before formatting because a printf format would turn these values into words
  // such as "inf" or "nan", which no JSON parser takes.
  if (!std::isfinite(value))
    return "null";
  // The returned view points into *buffer, so the buffer must outlive it, and two numbers of one
  // document need two buffers.
  return g_ascii_formatd(buffer->data(), buffer->size(), format, value);
}

std::string_view
geo_json_bool(gboolean flag)
{
  return flag ? "true" : "false";
}

std::string_view
geo_json_notation(GeoIsoFormat notation)
{
  // The range is tested before the value serves as an index.
  return notation >= GEO_ISO_DD && notation <= GEO_ISO_DMS ? kNotationNames[notation]
                                                           : kNotationNames[GEO_ISO_DD];
}

void
geo_write_json_pieces(std::string_view header_block, std::initializer_list<std::string_view> pieces)
{
  // The pieces are walked twice, first for the sum of their lengths, so the string need not grow
  // while it is filled.
  gsize length = header_block.size();
  for (std::string_view piece : pieces)
    length += piece.size();
  g_autoptr(GString) answer = g_string_sized_new(length);
  g_string_append_len(answer, header_block.data(), static_cast<gssize>(header_block.size()));
  for (std::string_view piece : pieces)
    g_string_append_len(answer, piece.data(), static_cast<gssize>(piece.size()));
  geo_cgi_write(answer->str, answer->len);
  geo_cgi_flush();
}
