// SPDX-License-Identifier: MIT
// Read requests: the record of the service in the stored notation.

#include "harness.h"

#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

namespace geo_test {
namespace {

const std::string kDefaultStore = "[ISO_FORMAT]\nformat=0\n";

// The answer for road_record(false): position valid, heading not. The coordinate texts are
// parameters because they alone depend on the stored notation.
std::string
record_read(const std::string &lat, const std::string &lng)
{
  return read_response(lat, lng, "90.000000", "on the road", "true", "false");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own, to be run on both
// fronts.
class Read : public E2eFronts {};
GEO_E2E_BOTH_FRONTS(Read);

TEST_P(Read, ServiceWithoutPropertiesGivesTheDefaultRecord)
{
  start_service("[properties]\n");
  CgiResult result = read();
  const std::string expected =
      read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false");
  EXPECT_EQ(result.out, expected);
  // Pins the body's length as a plain number. The comparison above would not notice a change made
  // alike in the program and in read_response(); this does.
  EXPECT_EQ(result.out.size() - kHeader.size(), 292u);
  EXPECT_EQ(result.status, 0);
  // The first read creates the store with notation 0.
  EXPECT_EQ(read_file(store_path()), kDefaultStore);
}

TEST_P(Read, StoreStatesChooseTheNotation)
{
  start_service(road_record(false));
  struct Case
  {
    const char *name;
    std::optional<std::string> store; // nullopt: no file
    std::string lat, lng;
    std::optional<std::string> store_after; // nullopt: unchanged
  };
  const std::string dd_lat = "45.508333333", dd_lng = "012.004166667";
  // A file that parses as a key file is left as it is, even when its format is 7, -1, absent or no
  // number; the answer then uses decimal degrees. A file that does not parse is replaced by the
  // default. The half-broken one shows that its good first lines do not count: format=2 is not
  // used.
  const Case cases[] = {
      {"no file", std::nullopt, dd_lat, dd_lng, kDefaultStore},
      {"decimal degrees", "[ISO_FORMAT]\nformat=0\n", dd_lat, dd_lng, std::nullopt},
      {"degrees and minutes", "[ISO_FORMAT]\nformat=1\n", "4530.5000000", "01200.2500000",
       std::nullopt},
      {"degrees, minutes, seconds", "[ISO_FORMAT]\nformat=2\n", "453030.00000", "0120015.00000",
       std::nullopt},
      {"format 7", "[ISO_FORMAT]\nformat=7\n", dd_lat, dd_lng, std::nullopt},
      {"format -1", "[ISO_FORMAT]\nformat=-1\n", dd_lat, dd_lng, std::nullopt},
      {"group line only", "[ISO_FORMAT]\n", dd_lat, dd_lng, std::nullopt},
      {"value not a number", "[ISO_FORMAT]\nformat=one\n", dd_lat, dd_lng, std::nullopt},
      {"not a key file", "this is not a key file\n", dd_lat, dd_lng, kDefaultStore},
      {"half a key file", "[ISO_FORMAT]\nformat=2\n[broken\n", dd_lat, dd_lng, kDefaultStore},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that "no file" really starts without one. The result
    // is ignored because there may be nothing to remove.
    unlink(store_path().c_str());
    if (c.store)
      write_file(store_path(), *c.store);
    CgiResult result = read();
    EXPECT_EQ(result.out, record_read(c.lat, c.lng));
    EXPECT_EQ(result.status, 0);
    // Without a store_after the file must still hold what the case wrote. The case without a store
    // names its store_after, so the empty fallback is not reached.
    EXPECT_EQ(read_file(store_path()), c.store_after.value_or(c.store.value_or("")));
  }
}

TEST_P(Read, UnreadableStoreIsReplaced)
{
  start_service(road_record(false));
  write_file(store_path(), "[ISO_FORMAT]\nformat=1\n");
  ASSERT_EQ(chmod(store_path().c_str(), 0), 0);
  // Root reads any file: the request runs as an unprivileged user, as a web server's does
  // (any other user is one already).
  CgiRequest request = {.arg0 = "get.cgi"};
  if (geteuid() == 0)
    request.run_as = 65534;
  CgiResult result = run(request);
  // The store said format=1, so decimal degrees here show that its content was not used.
  EXPECT_EQ(result.out, record_read("45.508333333", "012.004166667"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(store_path()), kDefaultStore);
}

TEST_P(Read, MissingStoreDirectoryStillAnswers)
{
  start_service(road_record(false));
  // rmdir removes an empty directory and fails on any other, so this also confirms that no store
  // exists before the read.
  ASSERT_EQ(rmdir(store_dir().c_str()), 0);
  CgiResult result = read();
  EXPECT_EQ(result.out, record_read("45.508333333", "012.004166667"));
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(access(store_dir().c_str(), F_OK), 0) << "no directory is created";
}

TEST_P(Read, OutOfRangeRecordIsAnInternalError)
{
  struct Case
  {
    double latitude, longitude;
    std::string description;
  };
  // The last record breaks both limits and is reported for its longitude, which shows that the
  // longitude is checked first.
  const Case cases[] = {
      {95, 12, "Internal error: latitude out of range"},
      {45, 180.5, "Internal error: longitude out of range"},
      {-95, -181, "Internal error: longitude out of range"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    service_.reset();
    // std::to_string writes 95 as 95.000000, so the value keeps the decimal point that marks a
    // double in GVariant text.
    start_service("[properties]\nlatitude=" + std::to_string(c.latitude) +
                  "\nlongitude=" + std::to_string(c.longitude) + "\n");
    // The store's own failure (no directory) leaves no trace in the answer.
    rmdir(store_dir().c_str());
    CgiResult result = read();
    EXPECT_EQ(result.out, error_response(3, c.description));
    EXPECT_EQ(result.status, 3);
  }
}

TEST_P(Read, BoundsAreWritten)
{
  // Both limits belong to the valid range: exactly -90 and 180 are answered, not refused.
  start_service("[properties]\nlatitude=-90.0\nlongitude=180.0\n");
  CgiResult result = read();
  EXPECT_EQ(result.out,
            read_response("-90.000000000", "180.000000000", "0.000000", "", "false", "false"));
}

TEST_P(Read, HeadingIsWrittenWithSixDecimals)
{
  struct Case
  {
    std::string published, written;
  };
  char largest[400];
  snprintf(largest, sizeof largest, "%f", 1e308);
  // -1e-7 rounds to zero at six decimals but keeps its sign, hence -0.000000. 1e308 must come out
  // with all its digits, not cut short or in exponent form.
  const Case cases[] = {
      {"90.0", "90.000000"}, {"-1.5", "-1.500000"},  {"359.5", "359.500000"},
      {"1e308", largest},    {"-1e-7", "-0.000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.published);
    service_.reset();
    start_service("[properties]\nheading=" + c.published + "\n");
    EXPECT_EQ(read().out,
              read_response("00.000000000", "000.000000000", c.written, "", "false", "false"));
  }
}

TEST_P(Read, PropertiesOfWrongTypeOrNameArePassedOver)
{
  // valid_heading is the one entry with both the right name and the right type, so it alone
  // reaches the answer. Latitude fails by its capital letter, as names are case-sensitive; the
  // others have a wrong type or an unknown name. Each falls back to its default without spoiling
  // the rest.
  start_service("[properties]\n"
                "Latitude=45.5\n"
                "longitude=int32 12\n"
                "heading=uint32 90\n"
                "text=int32 5\n"
                "valid_pos='true'\n"
                "valid_heading=true\n"
                "extra='whatever'\n");
  CgiResult result = read();
  EXPECT_EQ(result.out,
            read_response("00.000000000", "000.000000000", "0.000000", "", "false", "true"));
}

TEST_P(Read, AbsentAndEmptyTextAlike)
{
  start_service("[properties]\ntext=''\n");
  std::string with_empty = read().out;
  service_.reset();
  start_service("[properties]\n");
  EXPECT_EQ(read().out, with_empty);
  // Equal answers could both lack the element; this makes sure that it is written, and empty.
  EXPECT_NE(with_empty.find("<Text></Text>"), std::string::npos);
}

TEST_P(Read, TextIsEscapedAndWrittenWhole)
{
  struct Case
  {
    std::string text, written;
  };
  std::string quotes(100, '"'), written_quotes;
  for (int i = 0; i < 100; i++)
    written_quotes += "&quot;";
  // The 100 quotes grow to 600 bytes, and the long text ends in a two-byte character, so a fixed
  // buffer or a cut inside a character would show. The literals with control characters are split
  // because a hex escape takes in all hex digits that follow: "\x01b" would be the single byte
  // 0x1b.
  const Case cases[] = {
      {"a<b", "a&lt;b"},
      {"Tom & Jerry's \"cafe\" >", "Tom &amp; Jerry&apos;s &quot;cafe&quot; &gt;"},
      {quotes, written_quotes},
      {std::string(300, 'x') + "\xc3\xa9", std::string(300, 'x') + "\xc3\xa9"},
      // What XML cannot carry, set by another client of the service, is replaced by U+FFFD.
      {"a\x01"
       "b\xef\xbf\xbf"
       "c\x1f<",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd&lt;"},
      // A carriage return as a reference: raw, XML parsers would hand clients a line feed.
      {"t\tn\nr\r \xef\xbf\xbd\xef\xbf\xbc", "t\tn\nr&#13; \xef\xbf\xbd\xef\xbf\xbc"},
      {"\r\n\r", "&#13;\n&#13;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written.substr(0, 40));
    service_.reset();
    // Printed as a GVariant literal, the text brings its own quotes and escapes, so that quotes
    // and line breaks survive on one line of the properties. The string returned belongs to the
    // caller and is freed once it has been copied into the argument.
    gchar *quoted = g_variant_print(g_variant_new_string(c.text.c_str()), FALSE);
    start_service(std::string("[properties]\ntext=") + quoted + "\n");
    g_free(quoted);
    CgiResult result = read();
    EXPECT_EQ(result.out, read_response("00.000000000", "000.000000000", "0.000000", c.written,
                                        "false", "false"));
    EXPECT_EQ(result.status, 0);
  }
}

TEST_P(Read, QueryParametersAreIgnored)
{
  start_service(road_record(false));
  std::string plain = read().out;
  // These are the names a write takes. The answer must stay the same, and the empty call list
  // below shows that no setter was reached.
  EXPECT_EQ(read("lat=10.0&lng=010.0&text=x&heading=5&valid_pos=false").out, plain);
  EXPECT_EQ(plain, record_read("45.508333333", "012.004166667"));
  EXPECT_TRUE(calls().empty());
}

TEST_P(Read, DecimalPointWhateverTheLocale)
{
  start_service(road_record(false));
  write_file(store_path(), "[ISO_FORMAT]\nformat=1\n");
  CgiRequest request{.arg0 = "get.cgi"};
  // German number formatting uses a decimal comma. A program that formatted with the locale of its
  // environment would write 4530,5000000.
  request.env = {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}};
  EXPECT_EQ(run(request).out, record_read("4530.5000000", "01200.2500000"));
}

} // namespace
} // namespace geo_test
