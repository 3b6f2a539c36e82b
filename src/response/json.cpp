// SPDX-License-Identifier: MIT
#include "response/json_writer.h"
#include "response/response.h"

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

/* The body is the pieces in order. */
void
geo_write_json_response(std::initializer_list<std::string_view> pieces)
{
  geo_write_json_pieces(kJsonHeaderBlock, pieces);
}

} // namespace

void
geo_response_json_read_success(const GeoJsonRecord *record)
{
  GeoNumberText latitude, longitude, heading;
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
      geo_json_notation(record->notation),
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
