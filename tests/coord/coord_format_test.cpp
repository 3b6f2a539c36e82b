// SPDX-License-Identifier: MIT
#include "coord/coord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

enum Coordinate
{
  LAT,
  LNG,
};

// Passes its arguments through unchanged, so one table can drive both formatters and their
// failures.
gboolean
format(Coordinate coordinate, gdouble degrees, GeoIsoFormat notation, GString **result,
       GError **error)
{
  return coordinate == LNG ? geo_format_longitude(degrees, notation, result, error)
                           : geo_format_latitude(degrees, notation, result, error);
}

// Seventeen significant digits are enough to identify a double, so a failure shows exactly the
// value that caused it, even for neighbours such as 90 and the next double above it.
std::string
describe(Coordinate coordinate, gdouble degrees, GeoIsoFormat notation)
{
  g_autofree gchar *text = g_strdup_printf(
      "%s %.17g in notation %d", coordinate == LNG ? "longitude" : "latitude", degrees, notation);
  return text;
}

// Each row sets one of text and message and leaves the other null; check() chooses its branch by
// text alone.
struct Case
{
  Coordinate coordinate;
  double degrees;
  GeoIsoFormat notation;
  const char *text;    // nullptr: the call fails
  const char *message; // the failure's message, with code 3
};

// Formats the case, checking the result against its text or its failure.
void
check(const Case &c)
{
  SCOPED_TRACE(describe(c.coordinate, c.degrees, c.notation));
  // A result left over from before must be replaced, NULL on failure.
  g_autoptr(GString) leftover = g_string_new("leftover");
  // This pointer only borrows the string. It stays owned by leftover, which frees it at the end of
  // the scope whatever the call stores here.
  GString *result = leftover;
  g_autoptr(GError) error = nullptr;
  const gboolean ok = format(c.coordinate, c.degrees, c.notation, &result, &error);
  // Owns the result only if the call replaced it; otherwise the same string would be freed twice.
  // An unreplaced result leaves this null, which then fails the success branch below.
  g_autoptr(GString) owned = result != leftover ? result : nullptr;
  if (c.text != nullptr) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(owned->str, c.text);
  } else {
    // Three things are required of a failure: FALSE, a NULL result in place of the leftover, and
    // an error that is set.
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, nullptr);
    // Has to stop the check, because the lines below read through the error.
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(g_quark_to_string(error->domain), "geolocation-cgi");
    EXPECT_EQ(error->domain, GEO_ERROR);
    EXPECT_EQ(error->code, GEO_ERROR_INTERNAL);
    EXPECT_STREQ(error->message, c.message);
  }
}

// Rounding does not carry into the next field: 44.99999999999 has 59.9999999994 minutes, which
// seven decimals write as 60.0000000, hence "4460.0000000" and not "4500.0000000". A tiny negative
// value keeps its minus before all-zero digits, while -0.0 gets none. The last rows fix the order
// of the checks: the unknown notation is reported before the range, an unrecognized one after it.
const Case kEdges[] = {
    {LAT, 45.5, GEO_ISO_DD, "45.500000000", nullptr},
    {LAT, 45.5, GEO_ISO_DM, "4530.0000000", nullptr},
    {LAT, 45.5, GEO_ISO_DMS, "453000.00000", nullptr},
    {LAT, -45.5, GEO_ISO_DD, "-45.500000000", nullptr},
    {LAT, -45.5, GEO_ISO_DM, "-4530.0000000", nullptr},
    {LAT, -45.5, GEO_ISO_DMS, "-453000.00000", nullptr},
    {LAT, 5.25, GEO_ISO_DD, "05.250000000", nullptr},
    {LAT, 5.25, GEO_ISO_DM, "0515.0000000", nullptr},
    {LAT, 5.25, GEO_ISO_DMS, "051500.00000", nullptr},
    {LAT, 45.50833333333333, GEO_ISO_DM, "4530.5000000", nullptr},
    {LAT, 45.50833333333333, GEO_ISO_DMS, "453030.00000", nullptr},
    {LAT, 45.504305555555554, GEO_ISO_DMS, "453015.50000", nullptr},
    {LAT, 90, GEO_ISO_DD, "90.000000000", nullptr},
    {LAT, 90, GEO_ISO_DM, "9000.0000000", nullptr},
    {LAT, 90, GEO_ISO_DMS, "900000.00000", nullptr},
    {LAT, -90, GEO_ISO_DD, "-90.000000000", nullptr},
    {LAT, 90.0000001, GEO_ISO_DD, nullptr, "latitude out of range"},
    {LAT, -0.0, GEO_ISO_DD, "00.000000000", nullptr},
    {LAT, -0.000000000001, GEO_ISO_DD, "-00.000000000", nullptr},
    {LAT, -0.000000000001, GEO_ISO_DM, "-0000.0000000", nullptr},
    {LAT, 44.99999999999, GEO_ISO_DM, "4460.0000000", nullptr},
    {LAT, 44.99999999999, GEO_ISO_DMS, "445960.00000", nullptr},
    {LNG, 12.5, GEO_ISO_DD, "012.500000000", nullptr},
    {LNG, 12.5, GEO_ISO_DM, "01230.0000000", nullptr},
    {LNG, 12.5, GEO_ISO_DMS, "0123000.00000", nullptr},
    {LNG, 7, GEO_ISO_DD, "007.000000000", nullptr},
    {LNG, 7, GEO_ISO_DM, "00700.0000000", nullptr},
    {LNG, 7, GEO_ISO_DMS, "0070000.00000", nullptr},
    {LNG, 12.004166666666666, GEO_ISO_DM, "01200.2500000", nullptr},
    {LNG, -12.504305555555556, GEO_ISO_DMS, "-0123015.50000", nullptr},
    {LNG, 180, GEO_ISO_DM, "18000.0000000", nullptr},
    {LNG, -180, GEO_ISO_DMS, "-1800000.00000", nullptr},
    {LNG, 180.0000001, GEO_ISO_DD, nullptr, "longitude out of range"},
    {LAT, 100, GEO_ISO_UNKNOWN, nullptr, "unknown iso type"},
    {LAT, 100, 3, nullptr, "latitude out of range"},
    {LAT, 45, 3, nullptr, "unrecognized iso type"},
    {LNG, 1, -2, nullptr, "unrecognized iso type"},
};

TEST(CoordFormat, EdgeCases)
{
  for (const Case &c : kEdges)
    check(c);
}

// The bounds of the range test and the order of the checks, beyond the edge table.
TEST(CoordFormat, RangeAndNotationChecks)
{
  // Infinities are refused by the range test like any other value beyond the bound.
  const double inf = std::numeric_limits<double>::infinity();
  // The bound is exact, without tolerance: 90 is accepted and the very next double is not. A
  // longitude of 200 gives different messages for the unknown notation and for 7, which shows the
  // range test running between the two notation checks.
  const Case cases[] = {
      {LAT, -90.0000001, GEO_ISO_DD, nullptr, "latitude out of range"},
      {LAT, std::nextafter(90.0, 100.0), GEO_ISO_DMS, nullptr, "latitude out of range"},
      {LAT, inf, GEO_ISO_DD, nullptr, "latitude out of range"},
      {LNG, -180.0000001, GEO_ISO_DM, nullptr, "longitude out of range"},
      {LNG, -inf, GEO_ISO_DD, nullptr, "longitude out of range"},
      // A latitude's bound is not a longitude's.
      {LNG, 100, GEO_ISO_DD, "100.000000000", nullptr},
      {LNG, -180, GEO_ISO_DD, "-180.000000000", nullptr},
      {LAT, -90, GEO_ISO_DMS, "-900000.00000", nullptr},
      {LNG, 200, GEO_ISO_UNKNOWN, nullptr, "unknown iso type"},
      {LNG, 200, 7, nullptr, "longitude out of range"},
      {LAT, 0, G_MAXINT, nullptr, "unrecognized iso type"},
      {LAT, 0, G_MININT, nullptr, "unrecognized iso type"},
  };
  for (const Case &c : cases)
    check(c);
}

// NaN passes the range test and has no sign; it is written as "nan" in every notation.
TEST(CoordFormat, NotANumber)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With NaN the notation checks still apply. Notation 3, which gives a range error for a latitude
  // of 100, gives "unrecognized iso type" here because NaN is not out of range.
  const Case cases[] = {
      {LAT, nan, GEO_ISO_DD, "nan", nullptr},
      {LAT, nan, GEO_ISO_DM, "nan", nullptr},
      {LAT, nan, GEO_ISO_DMS, "nan", nullptr},
      {LNG, nan, GEO_ISO_DD, "nan", nullptr},
      {LNG, nan, GEO_ISO_DM, "nan", nullptr},
      {LNG, -nan, GEO_ISO_DMS, "nan", nullptr},
      {LAT, nan, GEO_ISO_UNKNOWN, nullptr, "unknown iso type"},
      {LNG, nan, 3, nullptr, "unrecognized iso type"},
  };
  for (const Case &c : cases)
    check(c);
}

// Degrees to cover both ranges: a fine grid, the bounds, values about whole minutes and
// seconds, and random values from a fixed seed.
std::vector<double>
round_trip_values(double bound)
{
  // Besides the bounds and both zeros, these include 5e-10, which is half of the last decimal
  // written in degrees, and values too small to show in any digit but still signed.
  std::vector<double> values = {bound, -bound, 0.0, -0.0, 1e-12, -1e-12, 5e-10, -5e-10};
  // The step of about 0.0089 degrees has no exact double, so the points drift off round decimals.
  // For a bound of 90 this gives some 20,000 values.
  for (double d = -bound; d <= bound; d += 0.0625 / 7)
    values.push_back(d);
  for (int deg = 0; deg < static_cast<int>(bound); deg += 7) {
    // Runs to 60 inclusive so that the next whole degree is also reached by way of the minutes.
    for (int min = 0; min <= 60; min++) {
      const double whole = deg + min / 60.0;
      // The small offsets put a value just beside a whole minute, where the split into fields and
      // the rounding can disagree: slightly below 7.5 degrees the minutes are 29 and the seconds
      // round to 60. The last offset is half a second.
      for (double offset : {0.0, 1e-13, -1e-13, 1e-9, -1e-9, 1e-7, -1e-7, 0.5 / 3600}) {
        values.push_back(whole + offset);
        values.push_back(-(whole + offset));
      }
    }
  }
  // The generator's sequence is set by the C++ standard, but the way the distribution maps it is
  // not, so another standard library may test other values.
  std::mt19937_64 random(6709);
  std::uniform_real_distribution<double> spread(-bound, bound);
  for (int i = 0; i < 20000; i++)
    values.push_back(spread(random));
  return values;
}

// Formatting then parsing gives the notation back and the degrees within the last written
// digit; the text has the fixed length of its coordinate.
TEST(CoordRoundTrip, FormatThenParse)
{
  // One length serves all three notations because each added field of two digits costs two
  // decimals: "45.500000000", "4530.0000000" and "453000.00000" are all 12 long. A longitude has
  // one more degree digit.
  struct Kind
  {
    Coordinate coordinate;
    double bound;
    size_t length;
  } const kinds[] = {{LAT, 90, 12}, {LNG, 180, 13}};
  // Half a unit of the last decimal, in degrees, and a little for the double arithmetic.
  const double tolerance[] = {0.5e-9, 0.5e-7 / 60, 0.5e-5 / 3600};
  // Matters because the tolerances are tight, about 5e-10, 8.3e-10 and 1.4e-9 degrees, and a value
  // rounded by exactly half a unit would otherwise fail on the last bits of the double.
  const double epsilon = 1e-12;

  for (const Kind &kind : kinds) {
    for (double degrees : round_trip_values(kind.bound)) {
      // The formatter refuses values beyond the bound, and the assertion on its result would end
      // the whole test.
      if (std::fabs(degrees) > kind.bound)
        continue;
      for (GeoIsoFormat notation : {GEO_ISO_DD, GEO_ISO_DM, GEO_ISO_DMS}) {
        SCOPED_TRACE(describe(kind.coordinate, degrees, notation));
        g_autoptr(GString) text = nullptr;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(format(kind.coordinate, degrees, notation, &text, &error));
        // The comparison is false for -0.0, which is written without a sign, and true for -1e-12,
        // whose minus makes the text one longer.
        ASSERT_EQ(text->len, kind.length + (degrees < 0 ? 1 : 0)) << text->str;

        GeoIsoFormat parsed_notation = GEO_ISO_UNKNOWN;
        gdouble parsed = 0;
        const gboolean ok = kind.coordinate == LNG
                                ? geo_parse_longitude(text->str, &parsed_notation, &parsed, &error)
                                : geo_parse_latitude(text->str, &parsed_notation, &parsed, &error);
        // The message is evaluated only when the assertion fails; on success the error is still
        // null.
        ASSERT_TRUE(ok) << text->str << ": " << error->message;
        EXPECT_EQ(parsed_notation, notation) << text->str;
        // The notation is used as an index, so the tolerances must stay in the order of the
        // constants' values.
        ASSERT_NEAR(parsed, degrees, tolerance[notation] + epsilon) << text->str;
      }
    }
  }
}

} // namespace
