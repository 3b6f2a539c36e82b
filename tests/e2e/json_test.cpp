// SPDX-License-Identifier: MIT
// JSON answers on request: the Accept header chooses, and both endpoints answer the same
// content as their XML documents, with the same exit status. Every JSON answer is also checked
// against the JSON schema (response_schema.h).

#include "calls.h"
#include "harness.h"

#include <unistd.h>

namespace geo_test {
namespace {

const std::string kBrowserNavigation =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
    "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7";

// The stand-in's road record (heading valid) in the JSON read document, in decimal degrees.
JsonRecord
road_json()
{
  // The first two fields are JSON numbers, which may not begin with a zero, hence 12.004166667.
  // The next two are strings in the stored notation, which keeps three degree digits for a
  // longitude: 012.004166667.
  return {"45.508333333", "12.004166667", "45.508333333", "012.004166667", "DD",
          "90.000000",    "on the road",  "true",         "true"};
}

class Json : public E2eFronts {
protected:
  // Asks for JSON unless told otherwise. std::nullopt leaves HTTP_ACCEPT unset, while "" sets it
  // to an empty value; the two are different requests, and both are tested.
  CgiResult request(const std::string &arg0, const std::string &query,
                    const std::optional<std::string> &accept = "application/json")
  {
    CgiRequest request{.arg0 = arg0, .query = query};
    if (accept)
      request.env["HTTP_ACCEPT"] = *accept;
    return run(request);
  }
};
GEO_E2E_BOTH_FRONTS(Json);

TEST_P(Json, AcceptHeaderChoosesTheRepresentation)
{
  start_service(road_record(true));
  const std::string xml =
      read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true", "true");
  const std::string json = json_read_response(road_json());
  std::string long_header;
  // The piece is 18 bytes long, so the loop ends after 456 of them, at 8208 bytes.
  // application/json then stands beyond the first 8192 bytes of the header, and XML is expected
  // although JSON is named.
  while (long_header.size() < 8192)
    long_header += "text/plain;q=0.1, ";
  struct Case
  {
    std::optional<std::string> accept; // nullopt: no header
    // Refers to `xml` or `json` above, which outlive the table.
    const std::string &expected;
  };
  // JSON has to be preferred over XML, not merely accepted: at equal weight, as with both types at
  // the default of 1, XML wins, and wildcards give XML too. A weight must lie between 0 and 1 with
  // at most three decimals, so q=2, q=0.5000 and an empty q do not select JSON.
  const Case cases[] = {
      {std::nullopt, xml},
      {"", xml},
      {"*/*", xml},
      {kBrowserNavigation, xml},
      {"application/json", json},
      {"application/xml;q=0.5, application/json", json},
      {"application/json;q=0.5, application/xml", xml},
      {"application/json, application/xml", xml},
      {"application/json;q=2", xml},
      {"application/json;q=0.5000", xml},
      {"application/json;q=", xml},
      {long_header + "application/json", xml},
      // text/event-stream is the record's stream (stream_e2e_test.cpp), no document.
      {"application/json", json},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.accept ? "Accept: " + c.accept->substr(0, 80) : "no Accept");
    CgiResult result = request("get.cgi", "", c.accept);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.status, 0);
  }
}

TEST_P(Json, ReadInTheStoredNotation)
{
  start_service(road_record(false));
  struct Case
  {
    std::string store, lat_text, lng_text, notation;
  };
  // The same position in three notations: 45.508333333 degrees are 45 degrees and 0.508333333 * 60
  // = 30.5 minutes (4530.5), and half a minute is 30 seconds (453030). For the longitude,
  // 0.004166667 * 60 = 0.25 minutes, or 15 seconds. A format outside 0 to 2, here 7, reads as
  // decimal degrees.
  const Case cases[] = {
      {"[ISO_FORMAT]\nformat=0\n", "45.508333333", "012.004166667", "DD"},
      {"[ISO_FORMAT]\nformat=1\n", "4530.5000000", "01200.2500000", "DM"},
      {"[ISO_FORMAT]\nformat=2\n", "453030.00000", "0120015.00000", "DMS"},
      {"[ISO_FORMAT]\nformat=7\n", "45.508333333", "012.004166667", "DD"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notation);
    write_file(store_path(), c.store);
    // A fresh copy for each case. The numeric latitude and longitude are left alone: they stay
    // decimal degrees whatever notation the texts have.
    JsonRecord record = road_json();
    record.lat_text = c.lat_text;
    record.lng_text = c.lng_text;
    record.notation = c.notation;
    record.valid_heading = "false";
    EXPECT_EQ(request("get.cgi", "").out, json_read_response(record));
  }
}

TEST_P(Json, RecordsXmlCannotShowAreCarriedWhole)
{
  struct Case
  {
    const char *properties; // the stand-in's, besides the position
    std::string text, heading, lat, lng, lat_text, lng_text;
  };
  const Case cases[] = {
      // Control characters (XML shows U+FFFD), quotes, a backslash, U+2028 and U+2029.
      {"text='a\\u0001b\\u001f\"q\" \\\\ \\u2028\\u2029\\r\\n'\nheading=-1.5\n",
       "a\\u0001b\\u001f\\\"q\\\" \\\\ \\u2028\\u2029\\r\\n", "-1.500000", "0.000000000",
       "0.000000000", "00.000000000", "000.000000000"},
      // Not-a-number and infinity have no JSON number: null, the texts as XML writes them.
      {"heading=inf\nlatitude=nan\nlongitude=nan\n", "", "null", "null", "null", "nan", "nan"},
      {"heading=1e308\nlatitude=-90.0\nlongitude=180.0\n", "",
       [] {
         // 1e308 takes 309 digits before the point, then the point and six decimals: 316
         // characters, which fit the buffer with the terminator.
         char largest[400];
         snprintf(largest, sizeof largest, "%f", 1e308);
         return std::string(largest);
       }(),
       "-90.000000000", "180.000000000", "-90.000000000", "180.000000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.properties);
    service_.reset();
    start_service(std::string("[properties]\n") + c.properties);
    EXPECT_EQ(request("get.cgi", "").out,
              json_read_response({c.lat, c.lng, c.lat_text, c.lng_text, "DD", c.heading, c.text,
                                  "false", "false"}));
  }
}

TEST_P(Json, WriteIsCarriedOutAsWithXml)
{
  start_service();
  CgiResult result = request("set.cgi", "lat=4530.5&lng=01200.25&heading=90");
  EXPECT_EQ(result.out, json_success_response());
  EXPECT_EQ(result.status, 0);
  // The position is set before the heading, and its call takes the longitude first. The service
  // gets decimal degrees: 4530.5 becomes 45 + 30.5 / 60 = 45.508333.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         position_call(12.004166666666666, 45.50833333333333),
                         call_line("SetGeoLocationHeading", g_variant_new("(d)", 90.0))}));
  // A write also stores the notation its coordinates came in, here degrees and minutes, for later
  // reads to use.
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=1\n");
  // The next request without the header answers XML again, through the same process too.
  EXPECT_EQ(request("set.cgi", "heading=91", std::nullopt).out, success_response());
}

TEST_P(Json, ErrorsHaveTheCodesAndDescriptionsOfXml)
{
  start_service("[properties]\ntext=''\n[errors]\nSetGeoLocationText="
                "com.kelm.GeoLocation1.Error.Refused:no \"such\"\\ttext\n");
  struct Case
  {
    std::string query;
    std::map<std::string, std::string> env;
    int code;
    std::string description;        // as the XML document writes it
    std::string json_description{}; // as the JSON one does, when not the same
  };
  // Each code is also the exit status. 45.5 with 01200.25 mixes decimal degrees with degrees and
  // minutes, so the pair is refused although each value is readable alone. %FF decodes to a byte
  // that cannot occur in UTF-8.
  const Case cases[] = {
      {"", {}, 1, "Invalid parameter"},
      {"lat=45", {}, 2, "Invalid value: Coordinate format is not according to ISO_6709"},
      {"lat=45.5&lng=01200.25", {}, 2, "Invalid value: lng and lat format missmatch"},
      {"lat=91.0", {}, 1, "Invalid parameter: latitude is out of range"},
      {"text=a%01b", {}, 2, "Invalid value: text holds a control character"},
      {"text=%FF", {}, 3, "Internal error: text is not valid UTF-8"},
      {"heading=1",
       {{"HTTP_SEC_FETCH_SITE", "cross-site"}},
       1,
       "Invalid parameter: cross-site request refused"},
      {"text=x",
       {},
       3,
       "Internal error: GDBus.Error:com.kelm.GeoLocation1.Error.Refused: no &quot;such&quot;\ttext",
       "Internal error: GDBus.Error:com.kelm.GeoLocation1.Error.Refused: no \\\"such\\\"\\ttext"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    CgiRequest xml{.arg0 = "set.cgi", .query = c.query, .env = c.env};
    // Copied from the XML request, environment included, so that the two differ in nothing but the
    // Accept header.
    CgiRequest json = xml;
    json.env["HTTP_ACCEPT"] = "application/json";
    const CgiResult xml_result = run(xml);
    const CgiResult json_result = run(json);
    EXPECT_EQ(xml_result.out, error_response(c.code, c.description));
    EXPECT_EQ(json_result.out,
              json_error_response(c.code,
                                  c.json_description.empty() ? c.description : c.json_description));
    EXPECT_EQ(json_result.status, c.code);
    EXPECT_EQ(xml_result.status, c.code);
  }
}

TEST_P(Json, ServiceNotRunningIsAnInternalError)
{
  // No stand-in on the bus: both endpoints answer code 3 in JSON.
  for (const char *arg0 : {"get.cgi", "set.cgi"}) {
    SCOPED_TRACE(arg0);
    // One query serves both programs: get.cgi ignores it, and for set.cgi it is a complete write,
    // so the missing service is what fails.
    CgiResult result = request(arg0, "heading=1");
    EXPECT_EQ(result.out, json_error_response(3, "Internal error: The geolocation service "
                                                 "com.kelm.GeoLocation1 is not on the bus"));
    EXPECT_EQ(result.status, 3);
  }
}

} // namespace
} // namespace geo_test
