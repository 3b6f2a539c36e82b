// SPDX-License-Identifier: MIT
// The coordinate parser on any text, as a latitude and as a longitude. Whatever it accepts
// must match the grammar, give the degrees of its fields, and survive a trip through the
// formatter: written back in the same notation, parsed again to the same notation and to
// degrees within half a unit of the last written digit. Whatever it refuses must be refused
// with a documented code and message, leaving the caller's places alone.

#include "coord/coord.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

void
require(bool condition, const char *what, const std::string &text)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_coord_parse: %s for \"%s\"\n", what, text.c_str());
  abort();
}

struct Kind
{
  gboolean is_longitude;
  std::array<size_t, 3> integer_digits; // per notation
  double bound;
  const char *range_message;
  size_t text_length; // of what the formatter writes, without a sign
};

const Kind kKinds[] = {
    {FALSE, {2, 4, 6}, 90.0, "latitude is out of range", 12},
    {TRUE, {3, 5, 7}, 180.0, "longitude is out of range", 13},
};

// Half a unit of the last digit the formatter writes, in degrees, per notation.
const double kWrittenPrecision[] = {0.5e-9, 0.5e-7 / 60, 0.5e-5 / 3600};

// The grammar: [sign] digits "." digits, the integer-digit count naming the notation.
std::optional<GeoIsoFormat>
reference_notation(const std::string &text, const Kind &kind)
{
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    i++;
  size_t integer_digits = 0;
  while (i < text.size() && g_ascii_isdigit(text[i])) {
    i++;
    integer_digits++;
  }
  if (i == text.size() || text[i] != '.')
    return std::nullopt;
  i++;
  size_t fraction_digits = 0;
  while (i < text.size() && g_ascii_isdigit(text[i])) {
    i++;
    fraction_digits++;
  }
  if (i != text.size() || fraction_digits == 0)
    return std::nullopt;
  for (GeoIsoFormat format = GEO_ISO_DD; format <= GEO_ISO_DMS; format++)
    if (kind.integer_digits[format] == integer_digits)
      return format;
  return std::nullopt;
}

// The degrees of a text that fits the grammar, combined as documented.
double
reference_degrees(const std::string &text, GeoIsoFormat format, const Kind &kind)
{
  const bool has_sign = text[0] == '+' || text[0] == '-';
  const double sign = text[0] == '-' ? -1.0 : 1.0;
  if (format == GEO_ISO_DD)
    return strtod(text.c_str(), nullptr);
  const size_t degree_width = (has_sign ? 1 : 0) + kind.integer_digits[GEO_ISO_DD];
  const double degrees = strtod(text.substr(0, degree_width).c_str(), nullptr);
  if (format == GEO_ISO_DM)
    return degrees + sign * (strtod(text.c_str() + degree_width, nullptr) / 60);
  const double minutes = strtod(text.substr(degree_width, 2).c_str(), nullptr);
  const double seconds = strtod(text.c_str() + degree_width + 2, nullptr);
  return degrees + sign * (minutes / 60) + sign * (seconds / 3600);
}

gboolean
parse(const Kind &kind, const char *text, GeoIsoFormat *format, double *degrees, GError **error)
{
  return kind.is_longitude ? geo_parse_longitude(text, format, degrees, error)
                           : geo_parse_latitude(text, format, degrees, error);
}

void
check_refusal(const std::string &text, const Kind &kind, GError *error)
{
  require(error != nullptr && error->domain == GEO_ERROR, "refused without a GEO_ERROR", text);
  const std::optional<GeoIsoFormat> notation = reference_notation(text, kind);
  if (!notation) {
    require(error->code == GEO_ERROR_INVALID_VALUE &&
                strcmp(error->message, "Coordinate format is not according to ISO_6709") == 0,
            "text outside the grammar not refused as a format error", text);
    return;
  }
  const double degrees = reference_degrees(text, *notation, kind);
  require(!(degrees >= -kind.bound && degrees <= kind.bound), "refused a valid coordinate", text);
  require(error->code == GEO_ERROR_INVALID_PARAMETER &&
              strcmp(error->message, kind.range_message) == 0,
          "out of range not refused as such", text);
}

void
check_round_trip(const std::string &text, const Kind &kind, GeoIsoFormat format, double degrees)
{
  GString *written = nullptr;
  GError *error = nullptr;
  require(geo_degrees_to_iso6709(degrees, format, &written, kind.is_longitude, &error) &&
              written != nullptr && error == nullptr,
          "formatter refused what the parser accepted", text);
  const std::string again(written->str, written->len);
  g_string_free(written, TRUE);
  require(again.size() == kind.text_length + (degrees < 0 ? 1 : 0), "written length", again);

  GeoIsoFormat format_again = GEO_ISO_UNKNOWN;
  double degrees_again = 0;
  require(parse(kind, again.c_str(), &format_again, &degrees_again, &error) && error == nullptr,
          "parser refused what the formatter wrote", again);
  require(format_again == format, "notation changed on the way back", again);
  require(std::fabs(degrees_again - degrees) <= kWrittenPrecision[format] + 1e-12,
          "degrees moved on the way back", again);
}

void
check(const std::string &text, const Kind &kind)
{
  // Sentinels: the places must be written on success only.
  GeoIsoFormat format = 77;
  double degrees = 1234.5;
  GError *error = nullptr;
  const gboolean accepted = parse(kind, text.c_str(), &format, &degrees, &error);

  // The core writes its places on every call, and refuses only what is outside the grammar.
  GeoIsoFormat core_format = 77;
  double core_degrees = 1234.5;
  GError *core_error = nullptr;
  const gboolean core_accepted = geo_iso6709_to_degrees(text.c_str(), &core_degrees, &core_format,
                                                        kind.is_longitude, &core_error);
  require(core_accepted == reference_notation(text, kind).has_value(), "core disagrees", text);
  if (!core_accepted)
    require(core_degrees == 0 && core_format == GEO_ISO_UNKNOWN, "core places on failure", text);
  g_clear_error(&core_error);

  if (!accepted) {
    require(format == 77 && degrees == 1234.5, "places written on failure", text);
    check_refusal(text, kind, error);
    g_error_free(error);
    return;
  }
  require(error == nullptr, "error set on success", text);
  const std::optional<GeoIsoFormat> notation = reference_notation(text, kind);
  require(notation.has_value() && *notation == format, "accepted outside the grammar", text);
  require(core_format == format && core_degrees == degrees, "core and entry point differ", text);
  const double expected = reference_degrees(text, format, kind);
  require(degrees == expected || (std::isnan(degrees) && std::isnan(expected)),
          "degrees differ from the fields", text);
  require(degrees >= -kind.bound && degrees <= kind.bound, "accepted out of range", text);
  check_round_trip(text, kind, format, degrees);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The parser takes a C string: it ends at the first NUL.
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  for (const Kind &kind : kKinds)
    check(text, kind);
  return 0;
}
