// SPDX-License-Identifier: MIT
#include "coord/coord.h"

#include <algorithm>
#include <array>

namespace {

const gchar *const GEO_FORMAT_MESSAGE = "Coordinate format is not according to ISO_6709";

/* What tells a latitude text from a longitude text. */
struct GeoParseKind
{
  /* Integer-digit count of each notation, indexed by GeoIsoFormat. */
  std::array<gsize, 3> integer_digits;
  gdouble bound;
  const gchar *range_message;
};

/* Indexed by the longitude flag. */
const std::array<GeoParseKind, 2> GEO_PARSE_KINDS = {{
    {{2, 4, 6}, 90.0, "latitude is out of range"},
    {{3, 5, 7}, 180.0, "longitude is out of range"},
}};

/* Per field, in text order: its divisor into degrees and the message when it reads no number. */
struct GeoParseField
{
  gdouble divisor;
  const gchar *message;
};

const std::array<GeoParseField, 3> GEO_PARSE_FIELDS = {{
    {1.0, "failed to convert deg to double"},
    {60.0, "failed to convert min to double"},
    {3600.0, "failed to convert sec to double"},
}};

/* Width of the whole minutes in the three-field notation. */
const gsize GEO_MINUTE_DIGITS = 2;

/* A fixed-width field: a sign and at most three digits, and its terminator. */
using GeoFieldBuffer = std::array<gchar, 5>;

/* Checks the grammar and selects the notation from the integer-digit count. Counts, rather than
 * copies, so that a text of any length is handled. */
gboolean
geo_scan_notation(const gchar *text, const GeoParseKind &kind, GeoIsoFormat *format)
{
  if (text == nullptr || text[0] == '\0')
    return FALSE;

  gsize integer_digits = 0;
  gboolean point_seen = FALSE;
  gboolean fraction_seen = FALSE;
  for (const gchar *p = text; *p != '\0'; p++) {
    if (g_ascii_isdigit(*p)) {
      if (point_seen)
        fraction_seen = TRUE;
      else
        integer_digits++;
    } else if (p == text && (*p == '+' || *p == '-')) {
      continue;
    } else if (*p == '.' && !point_seen) {
      point_seen = TRUE;
    } else {
      return FALSE;
    }
  }

  const auto found =
      std::find(kind.integer_digits.begin(), kind.integer_digits.end(), integer_digits);
  if (found == kind.integer_digits.end() || !fraction_seen)
    return FALSE;
  *format = static_cast<GeoIsoFormat>(found - kind.integer_digits.begin());
  return TRUE;
}

gboolean
geo_convert_field(const gchar *field, const gchar *message, gdouble *value, GError **error)
{
  /* g_ascii_strtod: "." is the decimal point whatever the locale. */
  gchar *end = nullptr;
  const gdouble converted = g_ascii_strtod(field, &end);
  if (end == field) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INTERNAL, message);
    return FALSE;
  }
  *value = converted;
  return TRUE;
}

/* Converts the fields of a text that passed the scan: the fixed-width ones through a small copy,
 * the last one, of any length, in place. */
gboolean
geo_convert_fields(const gchar *text, GeoIsoFormat format, const GeoParseKind &kind,
                   gdouble *degrees, GError **error)
{
  const gboolean has_sign = text[0] == '+' || text[0] == '-';
  const gdouble sign = text[0] == '-' ? -1.0 : 1.0;
  const gsize last = static_cast<gsize>(format);

  const gchar *field = text;
  gdouble sum = 0;
  for (gsize i = 0; i <= last; i++) {
    gdouble value = 0;
    if (i < last) {
      /* The degree field keeps its sign, so its whole degrees come out signed. */
      const gsize width =
          i == 0 ? (has_sign ? 1 : 0) + kind.integer_digits[GEO_ISO_DD] : GEO_MINUTE_DIGITS;
      GeoFieldBuffer buffer{};
      std::copy_n(field, width, buffer.begin());
      if (!geo_convert_field(buffer.data(), GEO_PARSE_FIELDS[i].message, &value, error))
        return FALSE;
      field += width;
    } else if (!geo_convert_field(field, GEO_PARSE_FIELDS[i].message, &value, error)) {
      return FALSE;
    }
    sum = i == 0 ? value : sum + sign * (value / GEO_PARSE_FIELDS[i].divisor);
  }
  *degrees = sum;
  return TRUE;
}

gboolean
geo_parse_coordinate(const gchar *text, gboolean is_longitude, GeoIsoFormat *format,
                     gdouble *degrees, GError **error)
{
  gdouble value = 0;
  GeoIsoFormat notation = GEO_ISO_UNKNOWN;
  if (!geo_iso6709_to_degrees(text, &value, &notation, is_longitude, error))
    return FALSE;

  /* Written so that NaN is refused too. */
  const GeoParseKind &kind = GEO_PARSE_KINDS[is_longitude ? 1 : 0];
  if (!(value >= -kind.bound && value <= kind.bound)) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INVALID_PARAMETER, kind.range_message);
    return FALSE;
  }
  *format = notation;
  *degrees = value;
  return TRUE;
}

} // namespace

gboolean
geo_iso6709_to_degrees(const gchar *text, gdouble *degrees, GeoIsoFormat *format,
                       gboolean is_longitude, GError **error)
{
  *degrees = 0;
  *format = GEO_ISO_UNKNOWN;

  const GeoParseKind &kind = GEO_PARSE_KINDS[is_longitude ? 1 : 0];
  GeoIsoFormat notation = GEO_ISO_UNKNOWN;
  if (!geo_scan_notation(text, kind, &notation)) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INVALID_VALUE, GEO_FORMAT_MESSAGE);
    return FALSE;
  }

  gdouble value = 0;
  if (!geo_convert_fields(text, notation, kind, &value, error))
    return FALSE;
  *degrees = value;
  *format = notation;
  return TRUE;
}

gboolean
geo_parse_latitude(const gchar *text, GeoIsoFormat *format, gdouble *degrees, GError **error)
{
  return geo_parse_coordinate(text, FALSE, format, degrees, error);
}

gboolean
geo_parse_longitude(const gchar *text, GeoIsoFormat *format, gdouble *degrees, GError **error)
{
  return geo_parse_coordinate(text, TRUE, format, degrees, error);
}
