// SPDX-License-Identifier: MIT
// The JSON documents and the JSON string escape: exact bytes, and always valid JSON.

#include "captured.h"
#include "response/response.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <string>

namespace {

const std::string kJsonHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                                "Pragma: no-cache\n"
                                "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                "Content-Type: application/json\n"
                                "Vary: Accept\n"
                                "\n";

// The body after the JSON header block, which must come first; a failure when the body is no
// valid JSON, judged by json-glib's parser (which also refuses text that is not UTF-8).
std::string
json_body(const std::string &out)
{
  EXPECT_EQ(out.substr(0, kJsonHeader.size()), kJsonHeader);
  std::string body = out.substr(std::min(out.size(), kJsonHeader.size()));
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr));
  EXPECT_TRUE(
      json_parser_load_from_data(parser, body.data(), static_cast<gssize>(body.size()), &error))
      << body << ": " << (error != nullptr ? error->message : "");
  return body;
}

// The string a JSON parser reads back from "escaped".
std::string
parsed_string(const std::string &escaped)
{
  const std::string document = "[\"" + escaped + "\"]";
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  if (!json_parser_load_from_data(parser, document.c_str(), -1, &error)) {
    ADD_FAILURE() << document << ": " << error->message;
    return "";
  }
  return json_array_get_string_element(json_node_get_array(json_parser_get_root(parser)), 0);
}

TEST(JsonEscape, Table)
{
  struct Case
  {
    std::string in;
    std::string out;
    std::string read_back; // what a JSON parser gives back
  };
  const Case cases[] = {
      {"", "", ""},
      {"on the road", "on the road", "on the road"},
      {"\"\\/", "\\\"\\\\/", "\"\\/"},
      {"<&'>", "<&'>", "<&'>"},
      {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff", "a\nb\rc\td\be\ff"},
      {"\x01\x1b\x1f", "\\u0001\\u001b\\u001f", "\x01\x1b\x1f"},
      // DEL and the C1 range are valid in JSON strings.
      {"a\x7f\xc2\x85", "a\x7f\xc2\x85", "a\x7f\xc2\x85"},
      // Line and paragraph separators, which JavaScript source cannot hold raw.
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029", "a\xe2\x80\xa8z\xe2\x80\xa9"},
      {"caf\xc3\xa9 \xf0\x9f\xa7\xad \xef\xbf\xbe", "caf\xc3\xa9 \xf0\x9f\xa7\xad \xef\xbf\xbe",
       "caf\xc3\xa9 \xf0\x9f\xa7\xad \xef\xbf\xbe"},
      // Bytes that are not UTF-8: U+FFFD for each, the text around them kept.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\\\"", "\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    g_autofree gchar *escaped = geo_json_escape(c.in.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::string(escaped), c.out);
    g_autoptr(GString) appended = g_string_new("x");
    geo_json_escape_append(appended, c.in.c_str());
    EXPECT_EQ(std::string(appended->str), "x" + c.out);
    EXPECT_EQ(parsed_string(c.out), c.read_back);
  }
}

TEST(JsonResponse, GeneralSuccess)
{
  std::string out = captured([] { geo_response_general_success(GEO_REPRESENTATION_JSON); });
  EXPECT_EQ(json_body(out), "{\"success\":{}}\n");
  // An event stream is no answer of a write: the XML document.
  out = captured([] { geo_response_general_success(GEO_REPRESENTATION_EVENT_STREAM); });
  EXPECT_EQ(out.rfind("Cache-Control: no-cache, no-store, max-age=0\nPragma: no-cache\n"
                      "Expires: Thu, 01 Dec 1994 16:00:00 GMT\nContent-Type: application/xml\n\n"
                      "<PositionResponse",
                      0),
            0u);
}

TEST(JsonResponse, ErrorDocuments)
{
  struct Case
  {
    GeoErrorCode code;
    const char *message; // nullptr: an empty record
    std::string body;
  };
  const Case cases[] = {
      {GEO_ERROR_INVALID_PARAMETER, nullptr,
       "{\"error\":{\"code\":1,\"description\":\"Invalid parameter\"}}\n"},
      {GEO_ERROR_INVALID_VALUE, "", "{\"error\":{\"code\":2,\"description\":\"Invalid value\"}}\n"},
      {GEO_ERROR_INTERNAL, "bus gone",
       "{\"error\":{\"code\":3,\"description\":\"Internal error: bus gone\"}}\n"},
      {GEO_ERROR_INVALID_VALUE, "lng and lat format missmatch",
       "{\"error\":{\"code\":2,\"description\":\"Invalid value: lng and lat format "
       "missmatch\"}}\n"},
      // What a service's error reply or a request's bytes may hold comes out as valid JSON.
      {GEO_ERROR_INTERNAL, "a \"<b>\"\x01\r\n\xe2\x80\xa8\xff",
       "{\"error\":{\"code\":3,\"description\":\"Internal error: a \\\"<b>\\\"\\u0001\\r\\n"
       "\\u2028\xef\xbf\xbd\"}}\n"},
      {GEO_ERROR_INTERNAL, "GDBus.Error:com.kelm.GeoLocation1.Error.Refused: text refused",
       "{\"error\":{\"code\":3,\"description\":\"Internal error: "
       "GDBus.Error:com.kelm.GeoLocation1.Error.Refused: text refused\"}}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    GError *error = c.message != nullptr ? g_error_new_literal(G_IO_ERROR, 0, c.message) : nullptr;
    std::string out =
        captured([&] { geo_response_error(GEO_REPRESENTATION_JSON, c.code, &error); });
    EXPECT_EQ(error, nullptr) << "the error record is cleared";
    EXPECT_EQ(json_body(out), c.body);
  }
  // A long message is written whole.
  const std::string message(5000, 'm');
  GError *error = g_error_new_literal(G_IO_ERROR, 0, message.c_str());
  std::string out =
      captured([&] { geo_response_error(GEO_REPRESENTATION_JSON, GEO_ERROR_INTERNAL, &error); });
  EXPECT_EQ(json_body(out),
            "{\"error\":{\"code\":3,\"description\":\"Internal error: " + message + "\"}}\n");
}

TEST(JsonResponse, ReadDocument)
{
  struct Case
  {
    GeoJsonRecord record;
    std::string body;
  };
  const Case cases[] = {
      {{45.508333333333333, 12.004166666666666, 90.0, "4530.5000000", "01200.2500000", GEO_ISO_DM,
        "on the road", TRUE, FALSE},
       "{\"success\":{\"location\":{\"lat\":45.508333333,\"lng\":12.004166667,\"latText\":"
       "\"4530.5000000\",\"lngText\":\"01200.2500000\",\"notation\":\"DM\",\"heading\":"
       "90.000000},\"text\":\"on the road\",\"validPosition\":true,\"validHeading\":false}}\n"},
      {{0, 0, 0, "00.000000000", "000.000000000", GEO_ISO_DD, "", FALSE, FALSE},
       "{\"success\":{\"location\":{\"lat\":0.000000000,\"lng\":0.000000000,\"latText\":"
       "\"00.000000000\",\"lngText\":\"000.000000000\",\"notation\":\"DD\",\"heading\":"
       "0.000000},\"text\":\"\",\"validPosition\":false,\"validHeading\":false}}\n"},
      {{-45.5, -122.25, -1.5, "-453000.00000", "-1221500.00000", GEO_ISO_DMS, "a\\nb", TRUE, TRUE},
       "{\"success\":{\"location\":{\"lat\":-45.500000000,\"lng\":-122.250000000,\"latText\":"
       "\"-453000.00000\",\"lngText\":\"-1221500.00000\",\"notation\":\"DMS\",\"heading\":"
       "-1.500000},\"text\":\"a\\nb\",\"validPosition\":true,\"validHeading\":true}}\n"},
      // JSON has no infinity and no not-a-number: null, the coordinate's text as written.
      {{NAN, NAN, INFINITY, "nan", "nan", GEO_ISO_DD, "", FALSE, FALSE},
       "{\"success\":{\"location\":{\"lat\":null,\"lng\":null,\"latText\":\"nan\",\"lngText\":"
       "\"nan\",\"notation\":\"DD\",\"heading\":null},\"text\":\"\",\"validPosition\":false,"
       "\"validHeading\":false}}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    std::string out = captured([&] { geo_response_json_read_success(&c.record); });
    EXPECT_EQ(json_body(out), c.body);
  }
  // The largest heading is written whole, as a JSON number.
  GeoJsonRecord largest = cases[1].record;
  largest.heading = 1e308;
  std::string body = json_body(captured([&] { geo_response_json_read_success(&largest); }));
  char expected[400];
  snprintf(expected, sizeof expected, "\"heading\":%f}", 1e308);
  EXPECT_NE(body.find(expected), std::string::npos) << body;
}

} // namespace
