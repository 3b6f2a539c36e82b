// SPDX-License-Identifier: MIT
#include "geo_types.h"

// Gives GEO_ERROR its domain; the same string yields the same quark.
GQuark
geo_error_quark(void)
{
  return g_quark_from_static_string("geolocation-cgi");
}
