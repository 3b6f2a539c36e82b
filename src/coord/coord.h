// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* ISO 6709 text to degrees. Writes both places on every call (0 and GEO_ISO_UNKNOWN on
 * failure); no range test. */
gboolean geo_iso6709_to_degrees(const gchar *text, gdouble *degrees, GeoIsoFormat *format,
                                gboolean is_longitude, GError **error);

/* The core plus the range test; the places are written only on success. */
gboolean geo_parse_latitude(const gchar *text, GeoIsoFormat *format, gdouble *degrees,
                            GError **error);
gboolean geo_parse_longitude(const gchar *text, GeoIsoFormat *format, gdouble *degrees,
                             GError **error);

/* Degrees to ISO 6709 text in the given notation. *result is set to NULL first, and to a
 * new GString owned by the caller on success. */
gboolean geo_degrees_to_iso6709(gdouble degrees, GeoIsoFormat format, GString **result,
                                gboolean is_longitude, GError **error);
gboolean geo_format_latitude(gdouble degrees, GeoIsoFormat format, GString **result,
                             GError **error);
gboolean geo_format_longitude(gdouble degrees, GeoIsoFormat format, GString **result,
                              GError **error);
