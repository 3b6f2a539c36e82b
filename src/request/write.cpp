// SPDX-License-Identifier: MIT
#include "conf/geolocation_conf.h"
#include "coord/coord.h"
#include "request/geo_request.h"
#include "response/response.h"
#include "service/geo_dbus.h"

#include <array>
#include <cstring>

namespace {

// Applies a write request to the service. At least one parameter must be present, and lengths,
// flags and text characters are checked before the first call goes out. Coordinates are then
// parsed over the stored position and sent with their notation, followed by heading, text and the
// two validity flags. The setters run one after another and the first failure ends the request
// with an error answer, so what was sent before it stays sent.
struct GeoLengthLimit
{
  // NULL when the request did not give the parameter; no limit applies then.
  const gchar *value;
  // Counted without the terminating NUL; a value of exactly this length still passes.
  gsize max_bytes;
};

// Sends the error answer and hands the code back, so that a caller can answer and return in one
// statement.
gint
geo_fail(const GeoRequest *request, GeoErrorCode code, GError **error)
{
  geo_response_error(request->representation, code, error);
  return code;
}

/* A text that XML cannot carry would make every later read document malformed. NULL when
 * the text fits, else what it holds. */
const gchar *
geo_text_xml_misfit(const gchar *text)
{
  // Stepping by single bytes is enough for UTF-8: continuation bytes are 0x80 or above, so they
  // never look like a control character, nor like the 0xEF that starts a longer misfit.
  for (const gchar *p = text; *p != '\0'; p++) {
    switch (geo_xml_misfit_length(p)) {
    case 0:
      break;
    case 1:
      return "text holds a control character";
    default:
      return "text holds a character that XML cannot carry";
    }
  }
  return nullptr;
}

/* The request's own checks, before anything is parsed, sent or stored. */
gboolean
geo_request_is_valid(const GeoRequest *request, gboolean *valid_pos, gboolean *valid_heading,
                     GError **error)
{
  // Bytes, not characters: a text of 51 two-byte characters is 102 bytes long and is refused. A
  // value too long, like a flag that does not parse, fails without setting *error.
  const std::array<GeoLengthLimit, 4> limits = {{
      {request->lat, 50},
      {request->lng, 50},
      {request->text, 100},
      {request->heading, 50},
  }};
  for (const GeoLengthLimit &limit : limits)
    if (limit.value != nullptr && strlen(limit.value) > limit.max_bytes)
      return FALSE;
  // The flags are parsed here, ahead of every setter, so that a bad one is refused before a
  // position is stored.
  if (request->valid_pos != nullptr && !geo_parse_bool(request->valid_pos, valid_pos))
    return FALSE;
  if (request->valid_heading != nullptr && !geo_parse_bool(request->valid_heading, valid_heading))
    return FALSE;
  const gchar *misfit = request->text != nullptr ? geo_text_xml_misfit(request->text) : nullptr;
  if (misfit != nullptr) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INVALID_VALUE, misfit);
    return FALSE;
  }
  return TRUE;
}

/* Parses the given coordinates over the snapshot's position; on failure *code is the
 * response code. */
gboolean
geo_request_position(const GeoRequest *request, gdouble *latitude, gdouble *longitude,
                     GeoIsoFormat *format, GeoErrorCode *code, GError **error)
{
  *code = GEO_ERROR_INTERNAL;
  // Both values are loaded first, so with only lat given the longitude keeps its stored value.
  // Longitude comes first here, unlike in geo_set_position().
  if (!geo_get_position(longitude, latitude, error))
    return FALSE;

  GeoIsoFormat lat_format = GEO_ISO_UNKNOWN, lng_format = GEO_ISO_UNKNOWN;
  // A parser that fails must have set *error, and the caller must pass a real error pointer, as
  // the response code is read from it.
  if ((request->lat != nullptr &&
       !geo_parse_latitude(request->lat, &lat_format, latitude, error)) ||
      (request->lng != nullptr &&
       !geo_parse_longitude(request->lng, &lng_format, longitude, error))) {
    *code = static_cast<GeoErrorCode>((*error)->code);
    return FALSE;
  }

  /* A lone coordinate is accepted: its own notation is the one stored. */
  if (request->lat != nullptr && request->lng != nullptr && lat_format != lng_format) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INVALID_VALUE, "lng and lat format missmatch");
    *code = GEO_ERROR_INVALID_VALUE;
    return FALSE;
  }
  *format = request->lat != nullptr ? lat_format : lng_format;
  return TRUE;
}

} // namespace

// Letter case is ignored, so "TRUE" is accepted; "1" or an empty string fails and leaves *flag as
// it was.
gboolean
geo_parse_bool(const gchar *text, gboolean *flag)
{
  if (g_ascii_strcasecmp(text, "true") == 0)
    *flag = TRUE;
  else if (g_ascii_strcasecmp(text, "false") == 0)
    *flag = FALSE;
  else
    return FALSE;
  return TRUE;
}

gint
geo_handle_write(const GeoRequest *request, GError **error)
{
  // Only NULL counts as not given: an empty text passes this test and goes on to geo_set_text().
  if (request->lat == nullptr && request->lng == nullptr && request->text == nullptr &&
      request->heading == nullptr && request->valid_pos == nullptr &&
      request->valid_heading == nullptr)
    return geo_fail(request, GEO_ERROR_INVALID_PARAMETER, error);

  gboolean valid_pos = FALSE, valid_heading = FALSE;
  if (!geo_request_is_valid(request, &valid_pos, &valid_heading, error))
    return geo_fail(request, GEO_ERROR_INVALID_VALUE, error);

  if (request->lat != nullptr || request->lng != nullptr) {
    gdouble latitude = 0, longitude = 0;
    GeoIsoFormat format = GEO_ISO_UNKNOWN;
    GeoErrorCode code = GEO_ERROR_INTERNAL;
    if (!geo_request_position(request, &latitude, &longitude, &format, &code, error))
      return geo_fail(request, code, error);
    if (!geo_set_position(latitude, longitude, error) || !geo_set_iso_format(format, error))
      return geo_fail(request, GEO_ERROR_INTERNAL, error);
  }

  /* Heading text is read as strtod does, with "." whatever the locale; no range test. */
  if ((request->heading != nullptr &&
       !geo_set_heading(g_ascii_strtod(request->heading, nullptr), error)) ||
      (request->text != nullptr && !geo_set_text(request->text, error)) ||
      (request->valid_pos != nullptr && !geo_set_valid_pos(valid_pos, error)) ||
      (request->valid_heading != nullptr && !geo_set_valid_heading(valid_heading, error)))
    return geo_fail(request, GEO_ERROR_INTERNAL, error);

  geo_response_general_success(request->representation);
  return 0;
}
