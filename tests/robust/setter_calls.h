// SPDX-License-Identifier: MIT
#pragma once

// The stand-in's log lines of the setters other than the position's (calls.h has that one).

#include "calls.h"

#include <string>

namespace geo_test {

inline std::string
heading_call(double heading)
{
  return call_line("SetGeoLocationHeading", g_variant_new("(d)", heading));
}

inline std::string
text_call(const char *text)
{
  return call_line("SetGeoLocationText", g_variant_new("(s)", text));
}

inline std::string
valid_pos_call(bool flag)
{
  return call_line("SetGeoLocationValidPos", g_variant_new("(b)", flag));
}

inline std::string
valid_heading_call(bool flag)
{
  return call_line("SetGeoLocationValidHeading", g_variant_new("(b)", flag));
}

// What the XML documents write for a message: the five special characters as entities, a
// carriage return as a character reference.
inline std::string
xml_escaped(const std::string &text)
{
  std::string out;
  for (char c : text) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '\r':
      out += "&#13;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace geo_test
