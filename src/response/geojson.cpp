// SPDX-License-Identifier: MIT
#include "response/json_writer.h"
#include "response/response.h"

#include <cmath>
#include <initializer_list>
#include <string_view>

namespace {

/* The JSON answers' block with GeoJSON's own type. */
constexpr std::string_view kGeoJsonHeaderBlock = "Cache-Control: no-cache, no-store, max-age=0\n"
                                                 "Pragma: no-cache\n"
                                                 "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                                 "Content-Type: application/geo+json\n"
                                                 "Vary: Accept\n"
                                                 "\n";

// Writes the GeoJSON answer to a read as a single Feature, with the position as its geometry and
// the rest of the record as properties. The body is one list of pieces sent in order; pieces that
// only a located Feature needs become empty strings otherwise, so both forms share the list.
void
geo_write_geojson_response(std::initializer_list<std::string_view> pieces)
{
  geo_write_json_pieces(kGeoJsonHeaderBlock, pieces);
}

} // namespace

// The record's strings go between the quotes as they stand, so they must already be escaped for
// JSON. With a NaN latitude the body starts {"type":"Feature","geometry":null,"properties": even
// if the longitude is finite.
void
geo_response_geojson_read_success(const GeoJsonRecord *record)
{
  /* A position without a number has no place on a map: GeoJSON's "unlocated" Feature. */
  const gboolean located = std::isfinite(record->latitude) && std::isfinite(record->longitude);
  // One buffer for each number, as the whole list is built before any of it is written.
  GeoNumberText latitude, longitude, heading;
  /* GeoJSON's positions are longitude first. */
  geo_write_geojson_response({
      "{\"type\":\"Feature\",\"geometry\":",
      located ? "{\"type\":\"Point\",\"coordinates\":[" : "null",
      located ? geo_json_number(record->longitude, "%.9f", &longitude) : "",
      located ? "," : "",
      located ? geo_json_number(record->latitude, "%.9f", &latitude) : "",
      located ? "]}" : "",
      ",\"properties\":{\"heading\":",
      geo_json_number(record->heading, "%.6f", &heading),
      ",\"text\":\"",
      record->text,
      "\",\"validPosition\":",
      geo_json_bool(record->valid_pos),
      ",\"validHeading\":",
      geo_json_bool(record->valid_heading),
      ",\"notation\":\"",
      geo_json_notation(record->notation),
      "\",\"latText\":\"",
      record->latitude_text,
      "\",\"lngText\":\"",
      record->longitude_text,
      "\"}}\n",
  });
}
