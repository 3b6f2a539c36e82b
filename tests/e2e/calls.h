// SPDX-License-Identifier: MIT
#pragma once

// The stand-in's log line for a call: the method, a space, and its arguments as GVariant
// prints them (doubles with full precision).

#include <glib.h>

#include <string>

namespace geo_test {

inline std::string
call_line(const char *method, GVariant *arguments)
{
  GVariant *sunk = g_variant_ref_sink(arguments);
  gchar *printed = g_variant_print(sunk, FALSE);
  std::string line = std::string(method) + " " + printed;
  g_free(printed);
  g_variant_unref(sunk);
  return line;
}

inline std::string
position_call(double longitude, double latitude)
{
  return call_line("SetGeoLocationPos", g_variant_new("(dd)", longitude, latitude));
}

} // namespace geo_test
