// SPDX-License-Identifier: MIT
#pragma once

// The pieces both JSON writers (json.cpp, geojson.cpp) build their documents from.

#include "geo_types.h"

#include <array>
#include <initializer_list>
#include <string_view>

/* "%f" of the largest double has 309 integer digits. */
using GeoNumberText = std::array<gchar, G_ASCII_DTOSTR_BUF_SIZE + 320>;

/* The value in format, with '.' as the decimal point, in buffer; "null" for infinity and
 * not-a-number, which JSON has no number for. */
std::string_view geo_json_number(gdouble value, const gchar *format, GeoNumberText *buffer);
std::string_view geo_json_bool(gboolean flag);
/* The notation's name as the documents write it: "DD", "DM" or "DMS" (DD for any other). */
std::string_view geo_json_notation(GeoIsoFormat notation);

/* Writes header_block and then the pieces in order, in one area of exactly their length (a
 * document is never cut), as the request's answer, and sends it. */
void geo_write_json_pieces(std::string_view header_block,
                           std::initializer_list<std::string_view> pieces);
