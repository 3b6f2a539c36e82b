// SPDX-License-Identifier: MIT
// The FastCGI record layer without a socket: headers, the records the program sends, and the
// decoding of a request's parameters, hostile lengths included.

#include "cgi_shared.h"
#include "fcgi_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the FastCGI record functions on byte strings built in memory, with no process or
// connection involved. Input records are written out by hand or put together by the small helpers
// here, so the expected bytes don't come from the code under test. The parsing tests read the
// fields back, and the sending tests compare the output buffer byte for byte. The parameter test
// goes one step further and looks names up in the decoded buffer with the CGI code's own search.
std::string
bytes(const GString *text)
{
  return std::string(text->str, text->len);
}

// A length as the protocol writes it: one byte below 128, else four with the top bit set.
std::string
length(size_t n)
{
  if (n < 128)
    return std::string(1, static_cast<char>(n));
  // High byte first: 300 becomes 80 00 01 2c. The top bit marks this form, so n has to stay below
  // 2^31.
  return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

std::string
pair(const std::string &name, const std::string &value)
{
  // Both lengths come before both texts: A=1 is 01 01 'A' '1'.
  return length(name.size()) + length(value.size()) + name + value;
}

TEST(FcgiProtocol, HeaderIsReadFieldByField)
{
  // The two bytes of each 16-bit field differ, so reading them in the wrong order would show.
  const guint8 record[8] = {1, 5, 0x12, 0x34, 0xff, 0xfe, 7, 0};
  GeoFcgiHeader header = {};
  ASSERT_TRUE(geo_fcgi_parse_header(record, &header));
  EXPECT_EQ(header.type, 5);
  EXPECT_EQ(header.request_id, 0x1234);
  EXPECT_EQ(header.content_length, 0xfffe);
  EXPECT_EQ(header.padding_length, 7);
  const guint8 other_version[8] = {2, 5, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(geo_fcgi_parse_header(other_version, &header));
}

TEST(FcgiProtocol, BeginGivesRoleAndKeptConnection)
{
  guint16 role = 0;
  // Starts as TRUE so that the FALSE expected below must have been written by the parser.
  gboolean keep = TRUE;
  // The explicit size is needed because the text holds NULs, at which a plain literal would end.
  ASSERT_TRUE(geo_fcgi_parse_begin(std::string("\0\1\0\0\0\0\0\0", 8), &role, &keep));
  EXPECT_EQ(role, GEO_FCGI_RESPONDER);
  EXPECT_FALSE(keep);
  ASSERT_TRUE(geo_fcgi_parse_begin(std::string("\1\2\1\0\0\0\0\0", 8), &role, &keep));
  EXPECT_EQ(role, 0x102);
  EXPECT_TRUE(keep);
  EXPECT_FALSE(geo_fcgi_parse_begin(std::string("\0\1\0", 3), &role, &keep));
}

TEST(FcgiProtocol, StreamGoesInRecordsThenItsEnd)
{
  g_autoptr(GString) out = g_string_new(nullptr);
  geo_fcgi_append_stream(out, GEO_FCGI_STDOUT, 0x0102, "abc");
  // 19 bytes: a header and its 3 bytes of content, then a header of length 0 that ends the stream.
  EXPECT_EQ(bytes(out), std::string("\1\6\1\2\0\3\0\0abc\1\6\1\2\0\0\0\0", 19));

  // Content over one record's limit is split; an empty stream is its end alone.
  g_string_truncate(out, 0);
  const std::string large(GEO_FCGI_MAX_CONTENT + 10, 'x');
  geo_fcgi_append_stream(out, GEO_FCGI_STDOUT, 1, large);
  // Three headers: a full record, one with the 10 bytes left over, and the empty end.
  ASSERT_EQ(out->len, 3 * GEO_FCGI_HEADER_SIZE + large.size());
  EXPECT_EQ(bytes(out).substr(0, 8), std::string("\1\6\0\1\xff\xff\0\0", 8));
  EXPECT_EQ(bytes(out).substr(8 + GEO_FCGI_MAX_CONTENT, 8), std::string("\1\6\0\1\0\x0a\0\0", 8));
  g_string_truncate(out, 0);
  geo_fcgi_append_stream(out, GEO_FCGI_STDOUT, 1, "");
  EXPECT_EQ(bytes(out), std::string("\1\6\0\1\0\0\0\0", 8));
}

TEST(FcgiProtocol, EndRequestCarriesBothStatuses)
{
  g_autoptr(GString) out = g_string_new(nullptr);
  geo_fcgi_append_end(out, 2, 0x01020304, GEO_FCGI_CANT_MPX_CONN);
  // An 8-byte header, then 8 bytes of content: the application status in four bytes, the protocol
  // status in one, and three zeros.
  EXPECT_EQ(bytes(out), std::string("\1\3\0\2\0\x08\0\0\1\2\3\4\1\0\0\0", 16));
}

TEST(FcgiProtocol, ParametersAreDecodedOrRefusedWhole)
{
  const std::string long_value(300, 'v');
  struct Case
  {
    const char *name;
    std::string stream;
    bool decoded;
    // Looked up after decoding: name, value (nullptr: absent).
    std::vector<std::pair<const char *, const char *>> lookups;
  };
  // In the case cut to 5 bytes, the value announces 4 bytes but only "12" is left.
  const Case cases[] = {
      {"none", "", true, {{"SCRIPT_NAME", nullptr}}},
      {"two, one-byte lengths",
       pair("SCRIPT_NAME", "get.cgi") + pair("QUERY_STRING", ""),
       true,
       {{"SCRIPT_NAME", "get.cgi"}, {"QUERY_STRING", ""}, {"SCRIPT", nullptr}}},
      {"a four-byte length", pair("X", long_value), true, {{"X", long_value.c_str()}}},
      {"a name given twice: the first counts", pair("A", "1") + pair("A", "2"), true, {{"A", "1"}}},
      {"a NUL in a value ends it, and begins no pair",
       pair("A", std::string("x\0B\0y", 5)) + pair("C", "3"),
       true,
       {{"A", "x"}, {"B", nullptr}, {"C", "3"}}},
      {"a NUL in a name makes it no variable's",
       pair(std::string("A\0B", 3), "1") + pair("B", "2"),
       true,
       {{"A", nullptr}, {"B", "2"}}},
      {"a value running past the end", pair("A", "1234").substr(0, 5), false, {}},
      {"a name length cut short", std::string("\x80\0", 2), false, {}},
      {"no value length", std::string("\1A", 2), false, {}},
      // 0x7fffffff + 0x7fffffff overflows 32 bits: compared with what is left, never added.
      {"lengths that overflow",
       std::string("\xff\xff\xff\xff\xff\xff\xff\xff"
                   "AB",
                   10),
       false,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The text already there shows whether a refused decode has touched the buffer.
    g_autoptr(GString) pairs = g_string_new("kept");
    const gboolean decoded = geo_fcgi_decode_params(c.stream, pairs);
    EXPECT_EQ(decoded, c.decoded);
    if (!c.decoded) {
      EXPECT_EQ(bytes(pairs), "kept") << "left as it was";
      continue;
    }
    // Drops the 4 bytes of "kept", so that the lookups see the decoded pairs alone.
    g_string_erase(pairs, 0, 4);
    for (const auto &[name, value] : c.lookups) {
      SCOPED_TRACE(name);
      const char *found = geo_cgi_find_pair(pairs, name);
      if (value == nullptr)
        EXPECT_EQ(found, nullptr);
      else
        EXPECT_STREQ(found, value);
    }
  }
}

} // namespace
