// SPDX-License-Identifier: MIT
#include "response/response.h"

#include "cgi_front.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <string_view>

namespace {

/* The XML answers' block with JSON's type, and Vary: caches must not hand a JSON answer to
 * a client that asked for XML, or the reverse. */
constexpr std::string_view kJsonHeaderBlock = "Cache-Control: no-cache, no-store, max-age=0\n"
                                              "Pragma: no-cache\n"
                                              "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                              "Content-Type: application/json\n"
                                              "Vary: Accept\n"
                                              "\n";

/* Indexed by GeoIsoFormat. */
constexpr std::array<std::string_view, 3> kNotationNames = {"DD", "DM", "DMS"};

/* "%f" of the largest double has 309 integer digits. */
using GeoNumberText = std::array<gchar, G_ASCII_DTOSTR_BUF_SIZE + 320>;

/* JSON has no infinity and no not-a-number: such a value is null. */
std::string_view
geo_json_number(gdouble value, const gchar *format, GeoNumberText *buffer)
{
  if (!std::isfinite(value))
    return "null";
  return g_ascii_formatd(buffer->data(), buffer->size(), format, value);
}

std::string_view
geo_json_bool(gboolean flag)
{
  return flag ? "true" : "false";
}

/* The body is the pieces in order, in one area of exactly their length: a JSON document is
 * never cut. */
void
geo_write_json_response(std::initializer_list<std::string_view> pieces)
{
  gsize length = kJsonHeaderBlock.size();
  for (std::string_view piece : pieces)
    length += piece.size();
  g_autoptr(GString) answer = g_string_sized_new(length);
  g_string_append_len(answer, kJsonHeaderBlock.data(), kJsonHeaderBlock.size());
  for (std::string_view piece : pieces)
    g_string_append_len(answer, piece.data(), static_cast<gssize>(piece.size()));
  geo_cgi_write(answer->str, answer->len);
  geo_cgi_flush();
}

} // namespace

void
geo_response_json_read_success(const GeoJsonRecord *record)
{
  GeoNumberText latitude, longitude, heading;
  const std::string_view notation =
      record->notation >= GEO_ISO_DD && record->notation <= GEO_ISO_DMS
          ? kNotationNames[record->notation]
          : kNotationNames[GEO_ISO_DD];
  geo_write_json_response({
      "{\"success\":{\"location\":{\"lat\":",
      geo_json_number(record->latitude, "%.9f", &latitude),
      ",\"lng\":",
      geo_json_number(record->longitude, "%.9f", &longitude),
      ",\"latText\":\"",
      record->latitude_text,
      "\",\"lngText\":\"",
      record->longitude_text,
      "\",\"notation\":\"",
      notation,
      "\",\"heading\":",
      geo_json_number(record->heading, "%.6f", &heading),
      "},\"text\":\"",
      record->text,
      "\",\"validPosition\":",
      geo_json_bool(record->valid_pos),
      ",\"validHeading\":",
      geo_json_bool(record->valid_heading),
      "}}\n",
  });
}

void
geo_response_json_general_success(void)
{
  geo_write_json_response({"{\"success\":{}}\n"});
}

void
geo_response_json_error(GeoErrorCode code, GError **error)
{
  const gchar digit[2] = {static_cast<gchar>('0' + code), '\0'};
  /* Messages may hold anything a D-Bus string can, and bytes of the request: escaped. */
  g_autofree gchar *message = nullptr;
  if (*error != nullptr && (*error)->message != nullptr && (*error)->message[0] != '\0')
    message = geo_json_escape((*error)->message);
  g_clear_error(error);
  geo_write_json_response({
      "{\"error\":{\"code\":",
      digit,
      ",\"description\":\"",
      geo_error_code_text(code),
      message != nullptr ? ": " : "",
      message != nullptr ? message : "",
      "\"}}\n",
  });
}
