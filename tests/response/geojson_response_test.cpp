// SPDX-License-Identifier: MIT
// The record as a GeoJSON Feature: exact bytes, valid JSON, the position longitude first, and
// no geometry for a coordinate that is no number.

#include "captured.h"
#include "response/response.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <string>

namespace {

// Feeds records to the GeoJSON writer, catches what it prints and compares header block and body
// byte for byte, then has json-glib parse the body. A second test covers writes and errors, where
// asking for GeoJSON must print what asking for JSON prints. This block therefore belongs to reads
// alone: the error answers carry application/json instead.
const std::string kGeoJsonHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                                   "Pragma: no-cache\n"
                                   "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                   "Content-Type: application/geo+json\n"
                                   "Vary: Accept\n"
                                   "\n";

TEST(GeoJsonResponse, Feature)
{
  struct Case
  {
    // Filled by position: latitude, longitude, heading, the two coordinate texts, the notation,
    // the text, then the valid flags of position and heading. The body turns the first two round,
    // so 45.508 and 12.004 come out with 12.004 in front.
    GeoJsonRecord record;
    std::string body;
  };
  // Coordinates are printed with nine decimals and the heading with six, so 12.004166666666666 is
  // expected as 12.004166667 and 90.0 as 90.000000.
  const Case cases[] = {
      {{45.508333333333333, 12.004166666666666, 90.0, "4530.5000000", "01200.2500000", GEO_ISO_DM,
        "on the road", TRUE, FALSE},
       "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[12.004166667,"
       "45.508333333]},\"properties\":{\"heading\":90.000000,\"text\":\"on the road\","
       "\"validPosition\":true,\"validHeading\":false,\"notation\":\"DM\",\"latText\":"
       "\"4530.5000000\",\"lngText\":\"01200.2500000\"}}\n"},
      // South and west; the text as the caller escaped it.
      {{-45.5, -122.25, -1.5, "-453000.00000", "-1221500.00000", GEO_ISO_DMS, "a\\\"b\\n", FALSE,
        TRUE},
       "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[-122.250000000,"
       "-45.500000000]},\"properties\":{\"heading\":-1.500000,\"text\":\"a\\\"b\\n\","
       "\"validPosition\":false,\"validHeading\":true,\"notation\":\"DMS\",\"latText\":"
       "\"-453000.00000\",\"lngText\":\"-1221500.00000\"}}\n"},
      {{90.0, -180.0, 0, "90.000000000", "-180.000000000", GEO_ISO_DD, "", FALSE, FALSE},
       "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[-180.000000000,"
       "90.000000000]},\"properties\":{\"heading\":0.000000,\"text\":\"\",\"validPosition\":false,"
       "\"validHeading\":false,\"notation\":\"DD\",\"latText\":\"90.000000000\",\"lngText\":"
       "\"-180.000000000\"}}\n"},
      // Either coordinate no number: no geometry, the texts as written; a heading without a
      // number is null.
      {{NAN, 12.5, INFINITY, "nan", "012.500000000", GEO_ISO_DD, "", TRUE, TRUE},
       "{\"type\":\"Feature\",\"geometry\":null,\"properties\":{\"heading\":null,\"text\":\"\","
       "\"validPosition\":true,\"validHeading\":true,\"notation\":\"DD\",\"latText\":\"nan\","
       "\"lngText\":\"012.500000000\"}}\n"},
      {{45.5, -INFINITY, NAN, "45.500000000", "-inf", GEO_ISO_DD, "", FALSE, FALSE},
       "{\"type\":\"Feature\",\"geometry\":null,\"properties\":{\"heading\":null,\"text\":\"\","
       "\"validPosition\":false,\"validHeading\":false,\"notation\":\"DD\",\"latText\":"
       "\"45.500000000\",\"lngText\":\"-inf\"}}\n"},
      // A notation the store cannot hold is named as decimal degrees, as in the JSON document.
      {{0, 0, 0, "00.000000000", "000.000000000", GEO_ISO_UNKNOWN, "", FALSE, FALSE},
       "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[0.000000000,"
       "0.000000000]},\"properties\":{\"heading\":0.000000,\"text\":\"\",\"validPosition\":false,"
       "\"validHeading\":false,\"notation\":\"DD\",\"latText\":\"00.000000000\",\"lngText\":"
       "\"000.000000000\"}}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const std::string out = captured([&] { geo_response_geojson_read_success(&c.record); });
    // An ASSERT, because the substr below throws when the output is shorter than the header; a
    // wrong block ends the test first.
    ASSERT_EQ(out.substr(0, kGeoJsonHeader.size()), kGeoJsonHeader);
    const std::string body = out.substr(kGeoJsonHeader.size());
    EXPECT_EQ(body, c.body);
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) error = nullptr;
    // The length -1 makes the parser read up to the closing null byte. If this fails while the
    // comparison above holds, the expected text itself is not valid JSON.
    EXPECT_TRUE(json_parser_load_from_data(parser, body.c_str(), -1, &error))
        << (error != nullptr ? error->message : "");
  }
}

// The JSON answer serves as the expected value here, so a change to those documents needs no edit
// in this test.
TEST(GeoJsonResponse, WritesAndErrorsAreTheJsonDocuments)
{
  EXPECT_EQ(captured([] { geo_response_general_success(GEO_REPRESENTATION_GEOJSON); }),
            captured([] { geo_response_general_success(GEO_REPRESENTATION_JSON); }));
  for (GeoErrorCode code :
       {GEO_ERROR_INVALID_PARAMETER, GEO_ERROR_INVALID_VALUE, GEO_ERROR_INTERNAL}) {
    SCOPED_TRACE(code);
    // Two equal records are needed, because the first call clears the one it is given and would
    // leave the second no message to print. The quotes in the message must come out alike in both.
    GError *geojson_error = g_error_new_literal(G_IO_ERROR, 0, "bus \"gone\"");
    GError *json_error = g_error_new_literal(G_IO_ERROR, 0, "bus \"gone\"");
    const std::string geojson =
        captured([&] { geo_response_error(GEO_REPRESENTATION_GEOJSON, code, &geojson_error); });
    EXPECT_EQ(geojson_error, nullptr) << "the error record is cleared";
    EXPECT_EQ(geojson,
              captured([&] { geo_response_error(GEO_REPRESENTATION_JSON, code, &json_error); }));
    // The equality above would also hold if both answers changed together, so the media type is
    // pinned by itself.
    EXPECT_NE(geojson.find("Content-Type: application/json\n"), std::string::npos) << geojson;
  }
}

} // namespace
