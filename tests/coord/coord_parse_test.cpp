// SPDX-License-Identifier: MIT
#include "coord/coord.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

namespace {

const char *const kFormatMessage = "Coordinate format is not according to ISO_6709";

enum Coordinate
{
  LAT,
  LNG,
};

// The notation's place comes before the degrees' here, as in the two public parsers; the core
// function takes them the other way round.
gboolean
parse(Coordinate coordinate, const char *text, GeoIsoFormat *format, gdouble *degrees,
      GError **error)
{
  return coordinate == LNG ? geo_parse_longitude(text, format, degrees, error)
                           : geo_parse_latitude(text, format, degrees, error);
}

// The error record as the error document reads it: domain by name, code and message.
void
expect_error(const GError *error, int code, const char *message)
{
  // A failed assertion leaves only this helper, not the test that called it, but it does keep the
  // lines below from reading a null error.
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(g_quark_to_string(error->domain), "geolocation-cgi");
  EXPECT_EQ(error->domain, GEO_ERROR);
  EXPECT_EQ(error->code, code);
  EXPECT_STREQ(error->message, message);
}

// The fields let the test compute the exact double for itself, while the listed degrees are an
// independent figure to hold that computation against.
struct Accepted
{
  Coordinate coordinate;
  const char *text;
  double listed; // the degrees as the table of accepted texts gives them
  GeoIsoFormat format;
  // The fields as written in the text, unsigned except the degrees; min and sec are 0 where
  // the notation has no such field.
  double deg, min, sec;
};

// The number of digits before the point selects the notation: 2, 4 or 6 for a latitude and 3, 5 or
// 7 for a longitude. Minutes and seconds may exceed 59, so "4575.0" is 45 + 75/60 = 46.25. The
// range applies to the sum: "-895960.0" is exactly -90 and is accepted.
const Accepted kAccepted[] = {
    {LAT, "45.5", 45.5, GEO_ISO_DD, 45.5, 0, 0},
    {LAT, "+45.5", 45.5, GEO_ISO_DD, 45.5, 0, 0},
    {LAT, "-45.5", -45.5, GEO_ISO_DD, -45.5, 0, 0},
    {LAT, "-00.5", -0.5, GEO_ISO_DD, -0.5, 0, 0},
    {LAT, "90.0", 90, GEO_ISO_DD, 90, 0, 0},
    {LAT, "-90.0", -90, GEO_ISO_DD, -90, 0, 0},
    {LAT, "4530.5", 45.50833333333333, GEO_ISO_DM, 45, 30.5, 0},
    {LAT, "+4530.5", 45.50833333333333, GEO_ISO_DM, 45, 30.5, 0},
    {LAT, "-4530.5", -45.50833333333333, GEO_ISO_DM, -45, 30.5, 0},
    {LAT, "4530.05", 45.50083333333333, GEO_ISO_DM, 45, 30.05, 0},
    {LAT, "4575.0", 46.25, GEO_ISO_DM, 45, 75, 0},
    {LAT, "9000.0", 90, GEO_ISO_DM, 90, 0, 0},
    {LAT, "-8930.0", -89.5, GEO_ISO_DM, -89, 30, 0},
    {LAT, "4460.0000000", 45, GEO_ISO_DM, 44, 60, 0},
    {LAT, "453015.5", 45.504305555555554, GEO_ISO_DMS, 45, 30, 15.5},
    {LAT, "-453015.5", -45.504305555555554, GEO_ISO_DMS, -45, 30, 15.5},
    {LAT, "453099.0", 45.5275, GEO_ISO_DMS, 45, 30, 99},
    {LAT, "000000.0", 0, GEO_ISO_DMS, 0, 0, 0},
    {LAT, "445960.00000", 45, GEO_ISO_DMS, 44, 59, 60},
    {LAT, "-895960.0", -90, GEO_ISO_DMS, -89, 59, 60},
    // The sum in two steps differs here from the exact value and from a one-step sum.
    {LAT, "450728.6", 45.124611111111111, GEO_ISO_DMS, 45, 7, 28.6},
    {LAT, "-455923.4", -45.989833333333333, GEO_ISO_DMS, -45, 59, 23.4},
    {LNG, "012.5", 12.5, GEO_ISO_DD, 12.5, 0, 0},
    {LNG, "-012.5", -12.5, GEO_ISO_DD, -12.5, 0, 0},
    {LNG, "180.0", 180, GEO_ISO_DD, 180, 0, 0},
    {LNG, "-180.0", -180, GEO_ISO_DD, -180, 0, 0},
    {LNG, "01230.5", 12.508333333333333, GEO_ISO_DM, 12, 30.5, 0},
    {LNG, "+01230.5", 12.508333333333333, GEO_ISO_DM, 12, 30.5, 0},
    {LNG, "-01230.5", -12.508333333333333, GEO_ISO_DM, -12, 30.5, 0},
    {LNG, "01200.25", 12.004166666666666, GEO_ISO_DM, 12, 0.25, 0},
    {LNG, "17960.0", 180, GEO_ISO_DM, 179, 60, 0},
    // Dividing by 60 differs here from multiplying by its rounded reciprocal.
    {LNG, "01237.8", 12.63, GEO_ISO_DM, 12, 37.8, 0},
    {LNG, "-01238.5", -12.641666666666667, GEO_ISO_DM, -12, 38.5, 0},
    {LNG, "0123015.5", 12.504305555555556, GEO_ISO_DMS, 12, 30, 15.5},
    {LNG, "+0123015.5", 12.504305555555556, GEO_ISO_DMS, 12, 30, 15.5},
    {LNG, "-0123015.5", -12.504305555555556, GEO_ISO_DMS, -12, 30, 15.5},
    {LNG, "1234567.5", 123.76875, GEO_ISO_DMS, 123, 45, 67.5},
    {LNG, "1795960.0", 180, GEO_ISO_DMS, 179, 59, 60},
};

TEST(CoordParse, AcceptsValidTexts)
{
  for (const Accepted &c : kAccepted) {
    SCOPED_TRACE(std::string(c.coordinate == LNG ? "longitude " : "latitude ") + c.text);
    // The combination in its defined order, each step rounded once.
    const double s = c.text[0] == '-' ? -1.0 : 1.0;
    // The sign goes on every field, since deg already carries it: "-453015.5" is -45 - 30/60 =
    // -45.5, then -15.5/3600, about -45.504306. Adding the minutes unsigned would give -44.5
    // instead.
    double expected = c.deg + s * (c.min / 60);
    expected = expected + s * (c.sec / 3600);

    // 42 is no notation in the table, so a place the parser left unwritten fails the comparison
    // below.
    GeoIsoFormat format = 42;
    gdouble degrees = 42;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(parse(c.coordinate, c.text, &format, &degrees, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(format, c.format);
    // Compared bit for bit on purpose: a different order of additions, or a multiplication by
    // 1/60, can change the last digit and must show up here.
    EXPECT_EQ(degrees, expected);
    // Guards the expected value itself, which a wrong field in the table would spoil; the
    // tolerance covers the rounding of the listed figure.
    EXPECT_NEAR(degrees, c.listed, 1e-12);
    // Equality cannot tell 0.0 from -0.0, so the sign is tested apart: "000000.0" must come out
    // positive.
    EXPECT_EQ(std::signbit(degrees), c.text[0] == '-');

    // The core gives the same, with its places in the other order.
    GeoIsoFormat core_format = 42;
    gdouble core_degrees = 42;
    // The same error variable can be passed again because the assertions above ensure that the
    // first call succeeded and left it null.
    ASSERT_TRUE(
        geo_iso6709_to_degrees(c.text, &core_degrees, &core_format, c.coordinate == LNG, &error));
    EXPECT_EQ(core_format, c.format);
    EXPECT_EQ(core_degrees, expected);
  }
}

// Code 1 is a text that fits the grammar but lies outside the range; code 2 is a text outside the
// grammar, or none at all.
struct Rejected
{
  Coordinate coordinate;
  const char *text; // nullptr: the parameter is absent
  int code;
  const char *message;
};

// Range is judged after the fields are summed: "8960.1" has 89 degrees but makes 89 + 60.1/60,
// just over 90. The digit count is judged per coordinate, so "4530.5" is a good latitude but fails
// as a longitude, which needs 3, 5 or 7 digits before the point. Signs, spaces, exponents and line
// ends anywhere else in the text are refused, not skipped.
const Rejected kRejected[] = {
    // Out of range, at both ends and in every notation.
    {LAT, "90.0000001", 1, "latitude is out of range"},
    {LAT, "-90.0000001", 1, "latitude is out of range"},
    {LAT, "9000.1", 1, "latitude is out of range"},
    {LAT, "-9000.1", 1, "latitude is out of range"},
    {LAT, "8960.1", 1, "latitude is out of range"},
    {LAT, "900000.1", 1, "latitude is out of range"},
    {LAT, "-895960.1", 1, "latitude is out of range"},
    {LAT, "99.0", 1, "latitude is out of range"},
    {LNG, "180.5", 1, "longitude is out of range"},
    {LNG, "-180.5", 1, "longitude is out of range"},
    {LNG, "180.0000000001", 1, "longitude is out of range"},
    {LNG, "18000.1", 1, "longitude is out of range"},
    {LNG, "-17960.1", 1, "longitude is out of range"},
    {LNG, "1800000.1", 1, "longitude is out of range"},
    {LNG, "999.0", 1, "longitude is out of range"},
    // Not the grammar.
    {LAT, "45", 2, kFormatMessage},
    {LAT, "45.", 2, kFormatMessage},
    {LAT, "-45.", 2, kFormatMessage},
    {LAT, ".5", 2, kFormatMessage},
    {LAT, "+.5", 2, kFormatMessage},
    {LAT, "4.5", 2, kFormatMessage},
    {LAT, "045.5", 2, kFormatMessage},
    {LNG, "45.5", 2, kFormatMessage},
    {LNG, "4530.5", 2, kFormatMessage},
    {LAT, "01230.5", 2, kFormatMessage},
    {LAT, "0453015.5", 2, kFormatMessage},
    {LNG, "453015.5", 2, kFormatMessage},
    {LNG, "01234567.5", 2, kFormatMessage},
    {LAT, "4530", 2, kFormatMessage},
    {LAT, "45,5", 2, kFormatMessage},
    {LAT, "45.5.5", 2, kFormatMessage},
    {LAT, "45..5", 2, kFormatMessage},
    {LAT, " 45.5", 2, kFormatMessage},
    {LAT, "45.5 ", 2, kFormatMessage},
    {LAT, "45.5/", 2, kFormatMessage},
    {LAT, "12.5e3", 2, kFormatMessage},
    {LAT, "12.5E3", 2, kFormatMessage},
    {LAT, "++45.5", 2, kFormatMessage},
    {LAT, "+-45.5", 2, kFormatMessage},
    {LAT, "45.5-", 2, kFormatMessage},
    {LAT, "4-5.5", 2, kFormatMessage},
    {LAT, "4x.5", 2, kFormatMessage},
    {LAT, "0x1.8", 2, kFormatMessage},
    {LAT, "nan", 2, kFormatMessage},
    {LNG, "inf", 2, kFormatMessage},
    {LAT, "45.5\n", 2, kFormatMessage},
    {LAT, "\xd9\xa4\xd9\xa5.5", 2, kFormatMessage}, // Arabic-Indic digits are not digits here
    {LAT, "+", 2, kFormatMessage},
    {LAT, "-", 2, kFormatMessage},
    {LNG, "+", 2, kFormatMessage},
    {LNG, "-", 2, kFormatMessage},
    {LAT, "", 2, kFormatMessage},
    {LNG, "", 2, kFormatMessage},
    {LAT, nullptr, 2, kFormatMessage},
    {LNG, nullptr, 2, kFormatMessage},
};

TEST(CoordParse, RejectsInvalidTexts)
{
  for (const Rejected &c : kRejected) {
    // An absent text is named separately because a std::string must not be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.coordinate == LNG ? "longitude " : "latitude ") +
                 (c.text != nullptr ? "\"" + std::string(c.text) + "\"" : "absent"));
    // Places of the caller are not written on failure.
    GeoIsoFormat format = 42;
    // Has an exact double, so the equality below proves that the place was not touched.
    gdouble degrees = -7.25;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(parse(c.coordinate, c.text, &format, &degrees, &error));
    expect_error(error, c.code, c.message);
    EXPECT_EQ(format, 42);
    EXPECT_EQ(degrees, -7.25);
  }
}

// The core behaves unlike the two public parsers here: it writes its places even on failure and
// accepts values beyond the range. Code that calls it directly must test the range itself and must
// not expect an earlier value to survive.
TEST(CoordParse, CoreWritesItsPlacesOnEveryCall)
{
  // "9960.0" shows the missing range test on a sum: 99 + 60/60 = 100, which the latitude parser
  // would refuse.
  struct Case
  {
    Coordinate coordinate;
    const char *text;
    gboolean ok;
    double degrees;
    GeoIsoFormat format;
  } const cases[] = {
      // The core has no range test.
      {LAT, "99.5", TRUE, 99.5, GEO_ISO_DD},
      {LNG, "999.5", TRUE, 999.5, GEO_ISO_DD},
      {LAT, "9960.0", TRUE, 100, GEO_ISO_DM},
      // A failure leaves 0 and the unknown notation behind.
      {LAT, "45.", FALSE, 0, GEO_ISO_UNKNOWN},
      {LNG, "45.5", FALSE, 0, GEO_ISO_UNKNOWN},
      {LAT, "", FALSE, 0, GEO_ISO_UNKNOWN},
      {LAT, nullptr, FALSE, 0, GEO_ISO_UNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "absent");
    // Both places start with values that no row expects, so every row proves a write, the failing
    // ones included.
    gdouble degrees = -7.25;
    GeoIsoFormat format = 42;
    g_autoptr(GError) error = nullptr;
    // Compares with TRUE and FALSE themselves, so a nonzero result other than 1 would fail too.
    EXPECT_EQ(geo_iso6709_to_degrees(c.text, &degrees, &format, c.coordinate == LNG, &error), c.ok);
    EXPECT_EQ(degrees, c.degrees);
    EXPECT_EQ(format, c.format);
    if (c.ok)
      EXPECT_EQ(error, nullptr);
    else
      expect_error(error, 2, kFormatMessage);
  }
}

// Texts far longer than any caller passes are still judged by the grammar, without overflow.
TEST(CoordParse, LongTexts)
{
  // With "45." in front this makes a text of 10,000 characters whose value is 45.333..., or 136/3.
  // The digits past a double's precision must neither disturb the value nor cause a refusal.
  const std::string many_threes(9997, '3');
  // The refused rows fail for different reasons: far too many digits before the point, a stray
  // last character after thousands of good ones, a second point at the very end, and no point at
  // all.
  struct Case
  {
    std::string text;
    Coordinate coordinate;
    gboolean ok;
    double degrees;
    GeoIsoFormat format;
  } const cases[] = {
      {"45." + many_threes, LAT, TRUE, 136.0 / 3, GEO_ISO_DD},
      {"-045." + many_threes, LNG, TRUE, -136.0 / 3, GEO_ISO_DD},
      {"4520." + many_threes, LAT, TRUE, 45 + (20 + 1.0 / 3) / 60, GEO_ISO_DM},
      {"-453020." + many_threes, LAT, TRUE, (-45 - 30.0 / 60) - (20 + 1.0 / 3) / 3600, GEO_ISO_DMS},
      {std::string(9998, '4') + ".5", LAT, FALSE, 0, GEO_ISO_UNKNOWN},
      {std::string(9998, '4') + ".5", LNG, FALSE, 0, GEO_ISO_UNKNOWN},
      {"45." + many_threes + "x", LAT, FALSE, 0, GEO_ISO_UNKNOWN},
      {"45." + many_threes + ".", LAT, FALSE, 0, GEO_ISO_UNKNOWN},
      {std::string(10000, '9'), LAT, FALSE, 0, GEO_ISO_UNKNOWN},
  };
  for (const Case &c : cases) {
    // Shows only the start and the size, so that a failure does not print ten thousand digits.
    SCOPED_TRACE(c.text.substr(0, 12) + "... of " + std::to_string(c.text.size()));
    GeoIsoFormat format = 42;
    gdouble degrees = -7.25;
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(parse(c.coordinate, c.text.c_str(), &format, &degrees, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(error, nullptr);
      // Not an exact comparison as in the table of accepted texts: the expected values are summed
      // in their own way here. The tolerance is still only some 14 steps of a double near 45.
      EXPECT_NEAR(degrees, c.degrees, 1e-13);
      EXPECT_EQ(format, c.format);
    } else {
      expect_error(error, 2, kFormatMessage);
      // The rule that a failure leaves the caller's places alone holds for long texts as well.
      EXPECT_EQ(degrees, -7.25);
      EXPECT_EQ(format, 42);
    }
  }
}

// "." is the decimal point whatever the locale the process runs in.
TEST(CoordParse, IgnoresTheLocale)
{
  // Called with a null locale, setlocale only reports the current one. The string it returns may
  // be overwritten by the next call, so it is copied before the locale is changed.
  const char *const saved = setlocale(LC_NUMERIC, nullptr);
  const std::string restore = saved != nullptr ? saved : "C";
  // Systems spell the encoding differently, so each locale is tried under both names and the first
  // one installed is used. A failed attempt leaves the locale as it was.
  const char *const comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  bool switched = false;
  for (const char *name : comma_locales)
    if (!switched && setlocale(LC_NUMERIC, name) != nullptr)
      switched = true;
  // Skipping returns from the test here; no locale has been set by then, so there is nothing to
  // restore.
  if (!switched)
    GTEST_SKIP() << "no locale with a decimal comma installed";

  GeoIsoFormat format = GEO_ISO_UNKNOWN;
  gdouble degrees = 0;
  g_autoptr(GError) error = nullptr;
  // The result is kept and not asserted at once: a failed assertion would return before the next
  // line and leave the comma locale to the tests that follow in this process.
  const gboolean ok = geo_parse_latitude("4530.5", &format, &degrees, &error);
  setlocale(LC_NUMERIC, restore.c_str());
  ASSERT_TRUE(ok);
  // A conversion that followed the locale would stop at the point and lose the half minute;
  // 30.5/60 must be there in full.
  EXPECT_EQ(degrees, 45 + 30.5 / 60);
  EXPECT_EQ(format, GEO_ISO_DM);
}

} // namespace
