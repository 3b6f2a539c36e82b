// SPDX-License-Identifier: MIT
#include "request/accept.h"

#include "geo_string_view.h"

namespace {

/* One media range without its parameters, blanks around it dropped. */
std::string_view
geo_media_type(std::string_view range)
{
  range = geo_view_head(range, range.find(';'));
  const size_t first = range.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const size_t last = range.find_last_not_of(" \t");
  return geo_view_head(geo_view_from(range, first), last - first + 1);
}

/* Whether a media range's parameters refuse it: q=0 (0, 0.0, 0.00, 0.000). */
gboolean
geo_media_refused(std::string_view range)
{
  for (size_t at = range.find(';'); at != std::string_view::npos; at = range.find(';', at + 1)) {
    std::string_view parameter = geo_media_type(geo_view_from(range, at + 1));
    if (parameter.size() < 3 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=')
      continue;
    return geo_view_from(parameter, 2).find_first_not_of("0.") == std::string_view::npos;
  }
  return FALSE;
}

} // namespace

GeoRepresentation
geo_request_representation(const gchar *accept)
{
  if (accept == nullptr)
    return GEO_REPRESENTATION_XML;
  /* An EventSource asks for the stream alone; any header that names it, not refused, gets it. */
  std::string_view rest = accept;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view range = geo_view_head(rest, comma);
    std::string_view type = geo_media_type(range);
    if (type.size() == 17 && g_ascii_strncasecmp(type.data(), "text/event-stream", 17) == 0 &&
        !geo_media_refused(range))
      return GEO_REPRESENTATION_EVENT_STREAM;
    if (comma == std::string_view::npos)
      return GEO_REPRESENTATION_XML;
    rest = geo_view_from(rest, comma + 1);
  }
}
