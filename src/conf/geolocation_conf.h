// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* The notation last stored: any integer the store holds; 0 with *error set when the file
 * loads but lacks a readable value; GEO_ISO_UNKNOWN with *error set when the store cannot
 * be opened. A missing or broken store is repaired with notation 0 on the way. */
GeoIsoFormat geo_get_iso_format(GError **error);

/* Stores the notation: the file is replaced whole, never written in place, and left as it
 * is when it already holds that notation. */
gboolean geo_set_iso_format(GeoIsoFormat format, GError **error);
