// SPDX-License-Identifier: MIT
// The record as a GeoJSON Feature on request: chosen by the Accept header among the other
// representations, the same content as the JSON read document, and the JSON documents for
// writes and errors. Every Feature is also checked against the JSON schema (response_schema.h).

#include "calls.h"
#include "harness.h"

namespace geo_test {
namespace {

constexpr const char *kGeoJson = "application/geo+json";

class GeoJson : public E2eFronts {
protected:
  CgiResult request(const std::string &arg0, const std::string &query,
                    const std::string &accept = kGeoJson)
  {
    CgiRequest request{.arg0 = arg0, .query = query};
    // request_variables() copies these entries into the CGI environment or the FastCGI parameters,
    // so one setting serves both fronts.
    request.env["HTTP_ACCEPT"] = accept;
    return run(request);
  }
};
GEO_E2E_BOTH_FRONTS(GeoJson);

// The stand-in's road record in decimal degrees, heading valid.
JsonRecord
road()
{
  // The fields are spliced into the expected JSON as they stand. The numeric longitude therefore
  // has no leading zero, which JSON forbids, while its text form keeps three degree digits.
  return {"45.508333333", "12.004166667", "45.508333333", "012.004166667", "DD",
          "90.000000",    "on the road",  "true",         "true"};
}

// The road record's read in each representation: XML (the default), JSON, the Feature.
struct RoadReads
{
  std::string xml, json, feature;
};

RoadReads
road_reads()
{
  return {
      read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true", "true"),
      json_read_response(road()), geojson_read_response(road())};
}

TEST_P(GeoJson, AcceptHeaderChoosesTheRepresentation)
{
  start_service(road_record(true));
  const auto [xml, json, feature] = road_reads();
  struct Case
  {
    std::string accept;
    const std::string &expected;
  };
  const Case cases[] = {
      {"application/geo+json", feature},
      {"application/geo+json, application/json;q=0.9, */*;q=0.1", feature},
      {"application/json, application/geo+json;q=0.9", json},
      {"application/geo+json, application/json", json},
      {"application/geo+json, */*", xml},
      {"application/geo+json;q=0", xml},
      {"*/*", xml},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("Accept: " + c.accept);
    CgiResult result = request("get.cgi", "", c.accept);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.status, 0);
  }
}

// A read's f parameter names its representation whatever the Accept header: map tools that
// open a URL send their own. Another value of f, or a write's, changes nothing.
TEST_P(GeoJson, FormatParameterChoosesARead)
{
  start_service(road_record(true));
  const auto [xml, json, feature] = road_reads();
  struct Case
  {
    std::string query, accept;
    const std::string &expected;
  };
  const Case cases[] = {
      // GDAL's header for a URL it opens.
      {"f=geojson", "text/plain, application/json", feature},
      {"f=geojson", "*/*", feature},
      {"f=geojson", "application/xml", feature},
      // No stream either: the Feature, and the run ends.
      {"f=geojson", "text/event-stream", feature},
      {"lat=10.0&f=geojson&text=x", "application/json", feature},
      {"f=json", "application/geo+json", json},
      {"f=json", "text/event-stream", json},
      {"f=xml", "application/geo+json", xml},
      {"f=xml", "application/json", xml},
      // As the Accept header has it.
      {"f=GeoJSON", "application/json", json},
      {"f=geojsonseq", "text/plain, application/json", json},
      {"f=", "application/geo+json", feature},
      {"f=html", "*/*", xml},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("get.cgi?" + c.query + ", Accept: " + c.accept);
    CgiResult result = request("get.cgi", c.query, c.accept);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.status, 0);
  }
  // A write answers by its Accept header alone.
  EXPECT_EQ(request("set.cgi", "heading=45&f=xml", "application/json").out,
            json_success_response());
  EXPECT_EQ(request("set.cgi", "heading=46&f=json").out, json_success_response());
  EXPECT_EQ(request("set.cgi", "heading=47&f=geojson", "application/xml").out, success_response());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 45.0)),
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 46.0)),
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 47.0))}));
  // A read that fails answers as the Accept header's JSON documents do.
  service_.reset();
  EXPECT_EQ(request("get.cgi", "f=geojson", "application/xml").out,
            json_error_response(3, "Internal error: The geolocation service "
                                   "com.kelm.GeoLocation1 is not on the bus"));
}

TEST_P(GeoJson, FeatureOfTheRecord)
{
  struct Case
  {
    std::string properties; // the stand-in's
    std::string store;
    JsonRecord record;
  };
  // The store's format picks the notation of the texts: 0 is DD, 1 is DM, 2 is DMS. In DM
  // 45.508333 becomes 45 degrees and 0.508333 * 60 = 30.5 minutes, so 4530.5; in DMS -122.25
  // becomes 122 degrees 15 minutes 00 seconds, so -1221500. One "null" coordinate is enough for
  // geojson_read_response() to expect a null geometry.
  const Case cases[] = {
      {road_record(false),
       "[ISO_FORMAT]\nformat=1\n",
       {"45.508333333", "12.004166667", "4530.5000000", "01200.2500000", "DM", "90.000000",
        "on the road", "true", "false"}},
      {"[properties]\nlatitude=-45.5\nlongitude=-122.25\nheading=-1.5\n"
       "text='a\\u0001\"q\"\\u2028'\nvalid_heading=true\n",
       "[ISO_FORMAT]\nformat=2\n",
       {"-45.500000000", "-122.250000000", "-453000.00000", "-1221500.00000", "DMS", "-1.500000",
        "a\\u0001\\\"q\\\"\\u2028", "false", "true"}},
      // A coordinate that is no number: no geometry, its text as the other documents write it.
      {"[properties]\nlatitude=nan\nlongitude=12.5\nheading=inf\n",
       "[ISO_FORMAT]\nformat=0\n",
       {"null", "12.500000000", "nan", "012.500000000", "DD", "null", "", "false", "false"}},
      {"[properties]\nlatitude=45.5\nlongitude=nan\n",
       "[ISO_FORMAT]\nformat=1\n",
       {"45.500000000", "null", "4530.0000000", "nan", "DM", "0.000000", "", "false", "false"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.properties);
    service_.reset();
    start_service(c.properties);
    // The resident process is kept from case to case, since user and bus stay the same, so it must
    // pick up both the new service and the new format.
    write_file(store_path(), c.store);
    CgiResult result = request("get.cgi", "");
    EXPECT_EQ(result.out, geojson_read_response(c.record));
    EXPECT_EQ(result.status, 0);
  }
}

TEST_P(GeoJson, WritesAndErrorsAnswerAsJson)
{
  start_service("[properties]\nlatitude=91.0\n");
  struct Case
  {
    std::string arg0, query;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {"set.cgi", "heading=90", 0, json_success_response()},
      {"set.cgi", "", 1, json_error_response(1, "Invalid parameter")},
      {"set.cgi", "lat=45", 2,
       json_error_response(2, "Invalid value: Coordinate format is not according to ISO_6709")},
      // A record out of range is no Feature either.
      {"get.cgi", "", 3, json_error_response(3, "Internal error: latitude out of range")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg0 + "?" + c.query);
    CgiResult result = request(c.arg0, c.query);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.status, c.code);
  }
  // Only the valid write reaches the service: the empty query and the malformed latitude are
  // refused before any call.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 90.0))}));
}

TEST_P(GeoJson, ServiceNotRunningIsAnInternalError)
{
  // The bus itself is up, so the error comes from the missing service name and not from a failed
  // connection.
  CgiResult result = request("get.cgi", "");
  EXPECT_EQ(result.out, json_error_response(3, "Internal error: The geolocation service "
                                               "com.kelm.GeoLocation1 is not on the bus"));
  EXPECT_EQ(result.status, 3);
}

} // namespace
} // namespace geo_test
