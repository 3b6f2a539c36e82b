// SPDX-License-Identifier: MIT
#include "coord/coord.h"

#include <array>
#include <cmath>

namespace {

/* What tells a latitude text from a longitude text. */
struct GeoFormatKind
{
  gdouble bound;
  const gchar *range_message;
  /* Indexed by GeoIsoFormat; the arguments are the sign prefix, then the fields. */
  std::array<const gchar *, 3> formats;
};

/* Indexed by the longitude flag. */
const std::array<GeoFormatKind, 2> GEO_FORMAT_KINDS = {{
    {90.0, "latitude out of range", {"%s%012.9f", "%s%02d%010.7f", "%s%02d%02d%08.5f"}},
    {180.0, "longitude out of range", {"%s%013.9f", "%s%03d%010.7f", "%s%03d%02d%08.5f"}},
}};

/* Writes the fields of a finite, absolute value within the range. Each field is rounded by its own
 * conversion, so minutes or seconds may read 60: nothing carries into the field before. */
void
geo_write_fields(GString *text, const gchar *format_string, GeoIsoFormat format, const gchar *sign,
                 gdouble absolute)
{
  if (format == GEO_ISO_DD) {
    g_string_printf(text, format_string, sign, absolute);
    return;
  }
  const gint degrees = static_cast<gint>(absolute);
  const gdouble minutes = (absolute - degrees) * 60;
  if (format == GEO_ISO_DM) {
    g_string_printf(text, format_string, sign, degrees, minutes);
    return;
  }
  const gint whole_minutes = static_cast<gint>(minutes);
  const gdouble seconds = (minutes - whole_minutes) * 60;
  g_string_printf(text, format_string, sign, degrees, whole_minutes, seconds);
}

} // namespace

gboolean
geo_degrees_to_iso6709(gdouble degrees, GeoIsoFormat format, GString **result,
                       gboolean is_longitude, GError **error)
{
  *result = nullptr;
  /* Decided on the value, not on the rounded digits; negative zero and NaN get none. */
  const gchar *sign = degrees < 0 ? "-" : "";

  if (format == GEO_ISO_UNKNOWN) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INTERNAL, "unknown iso type");
    return FALSE;
  }
  /* NaN passes this test, as it compares false both ways. */
  const GeoFormatKind &kind = GEO_FORMAT_KINDS[is_longitude ? 1 : 0];
  if (degrees < -kind.bound || degrees > kind.bound) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INTERNAL, kind.range_message);
    return FALSE;
  }
  if (format < GEO_ISO_DD || format > GEO_ISO_DMS) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INTERNAL, "unrecognized iso type");
    return FALSE;
  }

  GString *text = g_string_new(nullptr);
  /* NaN has no whole degrees to truncate to (the conversion to an integer would be undefined),
   * and padding would fill it with blanks: it is written plain. */
  if (std::isnan(degrees))
    g_string_assign(text, "nan");
  else
    geo_write_fields(text, kind.formats[format], format, sign, std::fabs(degrees));
  *result = text;
  return TRUE;
}

gboolean
geo_format_latitude(gdouble degrees, GeoIsoFormat format, GString **result, GError **error)
{
  return geo_degrees_to_iso6709(degrees, format, result, FALSE, error);
}

gboolean
geo_format_longitude(gdouble degrees, GeoIsoFormat format, GString **result, GError **error)
{
  return geo_degrees_to_iso6709(degrees, format, result, TRUE, error);
}
