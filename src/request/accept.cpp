// SPDX-License-Identifier: MIT
#include "request/accept.h"

#include <array>
#include <string_view>

namespace {

/* Real clients send a few hundred bytes at most; anything longer is no preference of theirs. */
constexpr gsize kAcceptMaxBytes = 1024;

/* The media types the program answers with, and the representation each stands for. text/xml
 * counts as XML: a client asking for it wants the XML documents. */
struct GeoOffer
{
  std::string_view type, subtype;
  GeoRepresentation representation;
};
constexpr std::array<GeoOffer, 5> kOffers = {{
    {"application", "xml", GEO_REPRESENTATION_XML},
    {"text", "xml", GEO_REPRESENTATION_XML},
    {"application", "json", GEO_REPRESENTATION_JSON},
    {"application", "geo+json", GEO_REPRESENTATION_GEOJSON},
    {"text", "event-stream", GEO_REPRESENTATION_EVENT_STREAM},
}};

// For one offer, how closely the header's closest media range names it (-1: none does yet;
// 0 "*/*", 1 "type/*", 2 "type/subtype"), and that range's quality in thousandths. Of ranges
// that name it equally closely, the higher quality counts.
struct GeoOfferMatch
{
  gint closeness = -1;
  gint quality = 0;
};

/* One media range of the header, its parameters other than q ignored. */
struct GeoMediaRange
{
  std::string_view type, subtype;
  gint quality = 1000;
};

gboolean
geo_names_equal(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

gboolean
geo_is_tchar(gchar c)
{
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return g_ascii_isalnum(c) || (c != '\0' && kTokenSymbols.find(c) != std::string_view::npos);
}

void
geo_skip_ows(std::string_view *rest)
{
  while (!rest->empty() && (rest->front() == ' ' || rest->front() == '\t'))
    rest->remove_prefix(1);
}

gboolean
geo_take_token(std::string_view *rest, std::string_view *token)
{
  gsize length = 0;
  while (length < rest->size() && geo_is_tchar((*rest)[length]))
    length++;
  if (length == 0)
    return FALSE;
  *token = rest->substr(0, length);
  rest->remove_prefix(length);
  return TRUE;
}

/* Control characters other than tab have no place in a header, quoted or not. */
gboolean
geo_is_control(gchar c)
{
  const guchar byte = static_cast<guchar>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

/* A quoted parameter value, its opening quote at the front of rest. */
gboolean
geo_take_quoted_string(std::string_view *rest)
{
  for (gsize i = 1; i < rest->size(); i++) {
    const gchar c = (*rest)[i];
    if (geo_is_control(c))
      return FALSE;
    if (c == '"') {
      rest->remove_prefix(i + 1);
      return TRUE;
    }
    /* A backslash quotes the next character, which must be one a quoted text may hold. */
    if (c == '\\' && (++i == rest->size() || geo_is_control((*rest)[i])))
      return FALSE;
  }
  return FALSE;
}

/* "0" to "1" with at most three decimals, as thousandths. */
gboolean
geo_parse_qvalue(std::string_view text, gint *quality)
{
  if (text.empty() || (text[0] != '0' && text[0] != '1'))
    return FALSE;
  gint thousandths = (text[0] - '0') * 1000;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5)
      return FALSE;
    gint scale = 100;
    for (gchar digit : text.substr(2)) {
      if (!g_ascii_isdigit(digit))
        return FALSE;
      thousandths += (digit - '0') * scale;
      scale /= 10;
    }
  }
  if (thousandths > 1000)
    return FALSE;
  *quality = thousandths;
  return TRUE;
}

/* The parameters after a media range, up to the next element or the end. */
gboolean
geo_parse_parameters(std::string_view *rest, gint *quality)
{
  gboolean seen_quality = FALSE;
  for (;;) {
    geo_skip_ows(rest);
    if (rest->empty() || rest->front() == ',')
      return TRUE;
    if (rest->front() != ';')
      return FALSE;
    rest->remove_prefix(1);
    geo_skip_ows(rest);
    if (rest->empty() || rest->front() == ',' || rest->front() == ';')
      continue; /* an empty parameter is allowed */
    std::string_view name, value;
    if (!geo_take_token(rest, &name) || rest->empty() || rest->front() != '=')
      return FALSE;
    rest->remove_prefix(1);
    const gboolean is_quality = geo_names_equal(name, "q");
    if (!rest->empty() && rest->front() == '"') {
      /* A quality is never quoted. */
      if (is_quality || !geo_take_quoted_string(rest))
        return FALSE;
      continue;
    }
    if (!geo_take_token(rest, &value))
      return FALSE;
    if (is_quality && (seen_quality || !geo_parse_qvalue(value, quality)))
      return FALSE;
    seen_quality = seen_quality || is_quality;
  }
}

gboolean
geo_parse_media_range(std::string_view *rest, GeoMediaRange *range)
{
  if (!geo_take_token(rest, &range->type) || rest->empty() || rest->front() != '/')
    return FALSE;
  rest->remove_prefix(1);
  if (!geo_take_token(rest, &range->subtype))
    return FALSE;
  if (range->type == "*" && range->subtype != "*")
    return FALSE;
  return geo_parse_parameters(rest, &range->quality);
}

gint
geo_range_closeness(const GeoMediaRange &range, const GeoOffer &offer)
{
  if (range.type == "*")
    return 0;
  if (!geo_names_equal(range.type, offer.type))
    return -1;
  if (range.subtype == "*")
    return 1;
  return geo_names_equal(range.subtype, offer.subtype) ? 2 : -1;
}

/* The values of a read's parameter f, in the manner of OGC API services. */
struct GeoFormatName
{
  std::string_view name;
  GeoRepresentation representation;
};
constexpr std::array<GeoFormatName, 3> kFormatNames = {{
    {"xml", GEO_REPRESENTATION_XML},
    {"json", GEO_REPRESENTATION_JSON},
    {"geojson", GEO_REPRESENTATION_GEOJSON},
}};

void
geo_match_range(const GeoMediaRange &range, std::array<GeoOfferMatch, kOffers.size()> *matches)
{
  for (gsize i = 0; i < kOffers.size(); i++) {
    GeoOfferMatch &match = (*matches)[i];
    const gint closeness = geo_range_closeness(range, kOffers[i]);
    if (closeness > match.closeness)
      match = {closeness, range.quality};
    else if (closeness == match.closeness && range.quality > match.quality)
      match.quality = range.quality;
  }
}

} // namespace

GeoRepresentation
geo_request_representation(const gchar *accept)
{
  if (accept == nullptr)
    return GEO_REPRESENTATION_XML;
  std::string_view rest(accept);
  if (rest.size() > kAcceptMaxBytes)
    return GEO_REPRESENTATION_XML;

  std::array<GeoOfferMatch, kOffers.size()> matches = {};
  for (;;) {
    geo_skip_ows(&rest);
    if (rest.empty())
      break;
    /* Empty elements of the list are allowed. */
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    GeoMediaRange range;
    if (!geo_parse_media_range(&rest, &range))
      return GEO_REPRESENTATION_XML;
    geo_match_range(range, &matches);
  }

  /* Each representation's quality: its best offer's. Ties keep the earlier one, XML first. */
  std::array<gint, GEO_REPRESENTATION_COUNT> quality = {};
  for (gsize i = 0; i < kOffers.size(); i++)
    quality[kOffers[i].representation] =
        MAX(quality[kOffers[i].representation], matches[i].closeness >= 0 ? matches[i].quality : 0);
  GeoRepresentation chosen = GEO_REPRESENTATION_XML;
  for (gint r = GEO_REPRESENTATION_XML; r < GEO_REPRESENTATION_COUNT; r++)
    if (quality[r] > quality[chosen])
      chosen = static_cast<GeoRepresentation>(r);
  return chosen;
}

GeoRepresentation
geo_request_read_representation(const gchar *format, const gchar *accept)
{
  if (format != nullptr)
    for (const GeoFormatName &named : kFormatNames)
      if (named.name == format)
        return named.representation;
  return geo_request_representation(accept);
}
