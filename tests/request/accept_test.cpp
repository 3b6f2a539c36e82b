// SPDX-License-Identifier: MIT
// Which representation a request's Accept header asks for: quality values, the media range
// that names a type most closely, ties kept as XML, and whatever is malformed or oversized as XML.

#include "request/accept.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr GeoRepresentation kXml = GEO_REPRESENTATION_XML;
constexpr GeoRepresentation kJson = GEO_REPRESENTATION_JSON;
constexpr GeoRepresentation kGeoJson = GEO_REPRESENTATION_GEOJSON;
constexpr GeoRepresentation kEvents = GEO_REPRESENTATION_EVENT_STREAM;

struct Case
{
  std::string accept;
  GeoRepresentation expected;
};

void
check_cases(const std::vector<Case> &cases)
{
  for (const Case &c : cases) {
    SCOPED_TRACE("Accept: " + c.accept);
    EXPECT_EQ(geo_request_representation(c.accept.c_str()), c.expected);
  }
}

TEST(RequestRepresentation, NoHeaderIsXml)
{
  EXPECT_EQ(geo_request_representation(nullptr), kXml);
}

TEST(RequestRepresentation, WhatClientsSend)
{
  check_cases({
      {"", kXml},
      {"*/*", kXml},
      {"application/json", kJson},
      {"application/xml", kXml},
      {"text/xml", kXml},
      {"text/event-stream", kEvents},
      // Browsers' navigation headers (Chromium, Firefox) and their fetch() default.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       kXml},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", kXml},
      {"text/html", kXml},
      {"image/png", kXml},
      // A library's default that takes anything as well as JSON: a tie with XML, kept as XML.
      {"application/json, text/plain, */*", kXml},
      {"application/json;charset=utf-8", kJson},
      {"Application/JSON", kJson},
      {"application/json; q=1", kJson},
      {"application/json;q=1.000", kJson},
  });
}

TEST(RequestRepresentation, QualityValuesDecide)
{
  check_cases({
      {"application/xml;q=0.5, application/json", kJson},
      {"application/json;q=0.5, application/xml", kXml},
      {"application/json;q=0.9, application/xml;q=0.8", kJson},
      {"application/json;q=0.001", kJson},
      {"application/json;q=0", kXml},
      {"application/json;q=0.000", kXml},
      // Ties keep XML, whatever the order.
      {"application/json, application/xml", kXml},
      {"application/xml, application/json", kXml},
      {"application/json;q=0.5, application/xml;q=0.5", kXml},
      {"application/*", kXml},
      // A wildcard gives every type that no closer range names its quality.
      {"application/json, */*;q=0.1", kJson},
      {"*/*;q=0.1, application/json", kJson},
      {"application/json;q=0.5, */*", kXml},
      {"application/xml;q=0, */*", kXml},
      {"application/xml;q=0, application/*", kJson},
      {"text/xml;q=0.3, application/json;q=0.4", kJson},
      {"text/*, application/json;q=0.9", kXml},
      // The closest range counts, not the highest one.
      {"application/*;q=0.1, application/json;q=0.9", kJson},
      {"application/json;q=0.1, application/*;q=0.9", kXml},
      // Of ranges that are equally close, the higher quality.
      {"application/json;q=0.1, application/json;q=0.9, application/xml;q=0.5", kJson},
      // An event stream only when it is strictly preferred to both.
      {"text/event-stream, application/json", kJson},
      {"text/event-stream, application/json;q=0.9", kEvents},
      {"text/event-stream, application/xml", kXml},
      {"text/event-stream;q=0.5, application/json;q=0.4", kEvents},
      {"text/event-stream;q=0", kXml},
  });
}

TEST(RequestRepresentation, GeoJsonWhenPreferredToTheOthers)
{
  check_cases({
      {"application/geo+json", kGeoJson},
      {"Application/GEO+JSON;charset=utf-8", kGeoJson},
      {"application/geo+json, application/json;q=0.9", kGeoJson},
      {"application/geo+json;q=0.5, application/xml;q=0.4", kGeoJson},
      {"application/geo+json, */*;q=0.1", kGeoJson},
      // Ties keep XML, then JSON; an event stream must rank above it too.
      {"application/geo+json, application/xml", kXml},
      {"application/geo+json, */*", kXml},
      {"application/*", kXml},
      {"application/geo+json, application/json", kJson},
      {"application/json, application/geo+json", kJson},
      {"application/xml;q=0, application/*", kJson},
      {"application/geo+json, text/event-stream", kGeoJson},
      {"application/geo+json;q=0.9, text/event-stream", kEvents},
      {"application/geo+json;q=0", kXml},
      {"application/geo+json;q=0, application/json", kJson},
      // The subtype whole: a suffix alone names neither.
      {"application/geo", kXml},
      {"application/geo+json+x", kXml},
      {"application/*+json", kXml},
  });
}

TEST(RequestRepresentation, ListSyntax)
{
  check_cases({
      // Empty elements and optional white space (blanks and tabs) are allowed.
      {" , ,application/json , ", kJson},
      {"application/json\t;\tq=0.9", kJson},
      {"application/json;;q=0.9;", kJson},
      // Other parameters are ignored, quoted or not, before or after the quality.
      {"application/json;charset=\"utf-8\";q=0.9", kJson},
      {"application/json;q=0.9;level=1", kJson},
      {"application/json;x=\"a\\\"b,c\"", kJson},
      {"application/json;Q=0.9", kJson},
  });
}

TEST(RequestRepresentation, MalformedHeadersAreXml)
{
  check_cases({
      {"application/json;q=2", kXml},
      {"application/json;q=1.5", kXml},
      {"application/json;q=1.001", kXml},
      {"application/json;q=0.1234", kXml},
      {"application/json;q=.5", kXml},
      {"application/json;q=-0.5", kXml},
      {"application/json;q=0,5", kXml},
      {"application/json;q=abc", kXml},
      {"application/json;q=", kXml},
      {"application/json;q=\"0.9\"", kXml},
      {"application/json;q=0.9;q=0.8", kXml},
      {"application/json;q = 0.9", kXml},
      {"application/json;q", kXml},
      {"application/json;=1", kXml},
      {"application/json;x=\"unterminated", kXml},
      {"application/json;x=\"a\\", kXml},
      {"application/json;x=\"a\\\n\"", kXml},
      {"application/json;x=\"a\x01\"", kXml},
      {"application/json x", kXml},
      {"application/json/x", kXml},
      {"application/", kXml},
      {"application", kXml},
      {"/json", kXml},
      {"*/json", kXml},
      {"application/json\r\n", kXml},
      {"application/json\xC3\xA9", kXml},
      {"application/json;q=0.9 application/xml", kXml},
  });
}

TEST(RequestRepresentation, OversizedHeadersAreXml)
{
  // A long header that would be JSON were it short enough: 8 KiB and just over the limit.
  const std::string padding = "text/plain;q=0.1, ";
  std::string long_header;
  while (long_header.size() < 8192 - 32)
    long_header += padding;
  check_cases({
      {long_header + "application/json", kXml},
      {std::string(1024 - 16, ' ') + "application/json", kJson},
      {std::string(1024 - 15, ' ') + "application/json", kXml},
  });
}

// A read's f parameter names the representation whatever the header; any other value, or
// none, leaves the header to choose.
TEST(ReadRepresentation, FormatParameterOverridesTheHeader)
{
  struct FormatCase
  {
    const char *format; // nullptr: no f parameter
    const char *accept; // nullptr: no header
    GeoRepresentation expected;
  };
  const FormatCase cases[] = {
      // What GDAL sends for a URL it opens, and QGIS through it.
      {"geojson", "text/plain, application/json", kGeoJson},
      {"geojson", nullptr, kGeoJson},
      {"geojson", "application/xml", kGeoJson},
      {"geojson", "text/event-stream", kGeoJson},
      {"geojson", "application/json;q=bad", kGeoJson},
      {"json", "application/geo+json", kJson},
      {"json", "text/event-stream", kJson},
      {"json", nullptr, kJson},
      {"xml", "application/json", kXml},
      {"xml", "text/event-stream", kXml},
      // Not one of the three, exactly: the header's choice.
      {nullptr, "text/plain, application/json", kJson},
      {nullptr, "application/geo+json", kGeoJson},
      {nullptr, "text/event-stream", kEvents},
      {"", "application/json", kJson},
      {"GeoJSON", "application/json", kJson},
      {"geojson ", "application/json", kJson},
      {"geo", "text/event-stream", kEvents},
      {"geojsonseq", nullptr, kXml},
      {"html", "application/geo+json", kGeoJson},
      {"event-stream", "application/json", kJson},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(std::string("f=") + (c.format ? c.format : "(none)") +
                 ", Accept: " + (c.accept ? c.accept : "(none)"));
    EXPECT_EQ(geo_request_read_representation(c.format, c.accept), c.expected);
  }
}

} // namespace
