// SPDX-License-Identifier: MIT
// The coordinate formatter over any double and any notation. It must never crash; it must
// refuse exactly as documented (unknown notation, then range, then unrecognised notation);
// on success for a finite value the text is ASCII of the documented length and layout, and
// the parser reads it back with the same notation, near the value.

#include "coord/coord.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void
require(bool condition, const char *what, double degrees, GeoIsoFormat format,
        gboolean is_longitude)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_coord_format: %s for %a (%.17g), notation %d, %s\n", what, degrees, degrees,
          format, is_longitude ? "longitude" : "latitude");
  abort();
}

// Half a unit of the last digit written, in degrees, per notation.
const double kWrittenPrecision[] = {0.5e-9, 0.5e-7 / 60, 0.5e-5 / 3600};

// Where the point stands (after the sign) per notation, for a latitude; a longitude has one
// degree digit more.
const size_t kPointIndex[] = {2, 4, 6};

const char *
expected_refusal(double degrees, GeoIsoFormat format, gboolean is_longitude)
{
  const double bound = is_longitude ? 180.0 : 90.0;
  if (format == GEO_ISO_UNKNOWN)
    return "unknown iso type";
  if (degrees < -bound || degrees > bound)
    return is_longitude ? "longitude out of range" : "latitude out of range";
  if (format < GEO_ISO_DD || format > GEO_ISO_DMS)
    return "unrecognized iso type";
  return nullptr;
}

void
check_text(const std::string &text, double degrees, GeoIsoFormat format, gboolean is_longitude)
{
  const size_t sign = degrees < 0 ? 1 : 0;
  require(text.size() == (is_longitude ? 13u : 12u) + sign, "length", degrees, format,
          is_longitude);
  require(sign == 0 || text[0] == '-', "sign", degrees, format, is_longitude);
  const size_t point = sign + kPointIndex[format] + (is_longitude ? 1 : 0);
  for (size_t i = sign; i < text.size(); i++)
    require(i == point ? text[i] == '.' : g_ascii_isdigit(text[i]), "layout", degrees, format,
            is_longitude);

  GeoIsoFormat parsed_format = GEO_ISO_UNKNOWN;
  double parsed = 0;
  GError *error = nullptr;
  const gboolean accepted = is_longitude
                                ? geo_parse_longitude(text.c_str(), &parsed_format, &parsed, &error)
                                : geo_parse_latitude(text.c_str(), &parsed_format, &parsed, &error);
  require(accepted && error == nullptr, "parser refused the text", degrees, format, is_longitude);
  require(parsed_format == format, "parser read another notation", degrees, format, is_longitude);
  require(std::fabs(parsed - degrees) <= kWrittenPrecision[format] + 1e-12, "value moved", degrees,
          format, is_longitude);
}

void
check(double degrees, GeoIsoFormat format, gboolean is_longitude)
{
  GString *result = reinterpret_cast<GString *>(&result); // must be replaced
  GError *error = nullptr;
  const gboolean ok = geo_degrees_to_iso6709(degrees, format, &result, is_longitude, &error);
  const char *refusal = expected_refusal(degrees, format, is_longitude);
  if (refusal != nullptr) {
    require(!ok && result == nullptr, "accepted what it must refuse", degrees, format,
            is_longitude);
    require(error != nullptr && error->domain == GEO_ERROR && error->code == GEO_ERROR_INTERNAL &&
                strcmp(error->message, refusal) == 0,
            "wrong refusal", degrees, format, is_longitude);
    g_error_free(error);
    return;
  }
  require(ok && result != nullptr && error == nullptr, "refused a valid request", degrees, format,
          is_longitude);
  const std::string text(result->str, result->len);
  g_string_free(result, TRUE);
  for (char c : text)
    require(c > 0 && c < 0x7f && g_ascii_isprint(c), "not printable ASCII", degrees, format,
            is_longitude);
  if (std::isfinite(degrees))
    check_text(text, degrees, format, is_longitude);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzedDataProvider input(data, size);
  const gboolean is_longitude = input.ConsumeBool();
  // Mostly the notations around the valid ones, sometimes any integer.
  const GeoIsoFormat format =
      input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-2, 4) : input.ConsumeIntegral<int>();
  // Mostly values near the range, where the fields are written; sometimes any bit pattern.
  const double degrees = input.ConsumeBool() ? input.ConsumeFloatingPointInRange(-200.0, 200.0)
                                             : input.ConsumeFloatingPoint<double>();
  check(degrees, format, is_longitude);
  // The same with a raw bit pattern: NaNs with payloads, subnormals, negative zero.
  double raw = 0;
  if (input.remaining_bytes() >= sizeof raw) {
    const std::string bytes = input.ConsumeBytesAsString(sizeof raw);
    memcpy(&raw, bytes.data(), sizeof raw);
    check(raw, format, is_longitude);
  }
  return 0;
}
