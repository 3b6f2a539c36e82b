// SPDX-License-Identifier: MIT
#include "request/cross_site.h"

#include "cgi_front.h"

#include <algorithm>

/* Off only for integrators whose write page is served from another site. */
#ifndef GEO_REFUSE_CROSS_SITE
#define GEO_REFUSE_CROSS_SITE 1
#endif

namespace {

constexpr guint GEO_NO_PORT = 0;

gboolean
geo_is_host_name_char(gchar c)
{
  return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

gboolean
geo_is_ipv6_literal_char(gchar c)
{
  return g_ascii_isxdigit(c) || c == ':' || c == '.';
}

gboolean
geo_all_of(std::string_view text, gboolean (*accepts)(gchar))
{
  for (gchar c : text)
    if (!accepts(c))
      return FALSE;
  return TRUE;
}

/* A decimal port of 1 to 65535, leading zeros allowed. */
gboolean
geo_parse_port(std::string_view text, guint *port)
{
  if (text.empty() || text.size() > 5)
    return FALSE;
  guint value = 0;
  for (gchar c : text) {
    if (!g_ascii_isdigit(c))
      return FALSE;
    value = value * 10 + static_cast<guint>(c - '0');
  }
  if (value == 0 || value > 65535)
    return FALSE;
  *port = value;
  return TRUE;
}

/* The first `length` bytes of `text` and the rest; string_view's own substr() would pull in
 * the C++ runtime for its range error. */
void
geo_split_at(std::string_view text, size_t length, std::string_view *head, std::string_view *tail)
{
  length = std::min(length, text.size());
  *head = std::string_view(text.data(), length);
  *tail = std::string_view(text.data() + length, text.size() - length);
}

/* "host[:port]", the host a name, an IPv4 address or an IPv6 literal in brackets; a port
 * not given is GEO_NO_PORT. FALSE for anything else: a path, user information, a list. */
gboolean
geo_split_authority(std::string_view text, std::string_view *host, guint *port)
{
  std::string_view name, rest;
  if (text.starts_with('[')) {
    geo_split_at(text, text.find(']') + 1, &name, &rest);
    if (name.size() < 3 || !name.ends_with(']') ||
        !geo_all_of(std::string_view(name.data() + 1, name.size() - 2), geo_is_ipv6_literal_char))
      return FALSE;
  } else {
    geo_split_at(text, text.find(':'), &name, &rest);
    if (name.empty() || !geo_all_of(name, geo_is_host_name_char))
      return FALSE;
  }
  guint value = GEO_NO_PORT;
  if (!rest.empty()) {
    rest.remove_prefix(1);
    if (text[name.size()] != ':' || !geo_parse_port(rest, &value))
      return FALSE;
  }
  *host = name;
  *port = value;
  return TRUE;
}

/* Only a page of the device's own web server can match, and it is served over HTTP. */
guint
geo_scheme_default_port(std::string_view scheme)
{
  if (scheme.size() == 4 && g_ascii_strncasecmp(scheme.data(), "http", 4) == 0)
    return 80;
  if (scheme.size() == 5 && g_ascii_strncasecmp(scheme.data(), "https", 5) == 0)
    return 443;
  return GEO_NO_PORT;
}

gboolean
geo_refuse(const gchar *why, GError **error)
{
  g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INVALID_PARAMETER, why);
  return FALSE;
}

gboolean
geo_is_word(const gchar *text, const gchar *word)
{
  return g_ascii_strcasecmp(text, word) == 0;
}

const gchar *
geo_header(const gchar *variable)
{
  /* Set empty counts as not set: busybox passes a header sent empty as an empty variable,
   * lighttpd not at all. */
  const gchar *value = geo_cgi_variable(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

gboolean
geo_origin_matches_host(std::string_view origin, std::string_view host)
{
  size_t separator = origin.find("://");
  if (separator == std::string_view::npos)
    return FALSE;
  std::string_view scheme, authority;
  geo_split_at(origin, separator, &scheme, &authority);
  authority.remove_prefix(3);
  guint default_port = geo_scheme_default_port(scheme);
  std::string_view origin_host, host_host;
  guint origin_port = GEO_NO_PORT, host_port = GEO_NO_PORT;
  if (default_port == GEO_NO_PORT || !geo_split_authority(authority, &origin_host, &origin_port) ||
      !geo_split_authority(host, &host_host, &host_port))
    return FALSE;
  /* Servers may drop the scheme's own port from Host (lighttpd does), browsers from Origin. */
  if (origin_port == GEO_NO_PORT)
    origin_port = default_port;
  if (host_port == GEO_NO_PORT)
    host_port = default_port;
  return origin_host.size() == host_host.size() &&
         g_ascii_strncasecmp(origin_host.data(), host_host.data(), origin_host.size()) == 0 &&
         origin_port == host_port;
}

gboolean
geo_method_may_write(const gchar *method, GError **error)
{
  /* Unset only when started by hand. Compared as given: methods are case-sensitive, and a
   * lower-case "post" would not even have its body read. */
  if (method == nullptr || g_strcmp0(method, "GET") == 0 || g_strcmp0(method, "HEAD") == 0 ||
      g_strcmp0(method, "POST") == 0)
    return TRUE;
  return geo_refuse("request method other than GET, HEAD or POST refused", error);
}

gboolean
geo_site_may_write(const gchar *fetch_site, const gchar *origin, const gchar *host, GError **error)
{
  if (!GEO_REFUSE_CROSS_SITE)
    return TRUE;

  /* A browser's own word on who made the request. Only the device's own pages and the
   * user's own action may write: a page of another port or host name of the same site is
   * another page, and a value not known here is no proof of either. */
  if (fetch_site != nullptr) {
    if (geo_is_word(fetch_site, "same-origin") || geo_is_word(fetch_site, "none"))
      return TRUE;
    if (geo_is_word(fetch_site, "cross-site"))
      return geo_refuse("cross-site request refused", error);
    if (geo_is_word(fetch_site, "same-site"))
      return geo_refuse("same-site request refused", error);
    return geo_refuse("request from an unknown site refused", error);
  }

  /* Older browsers send only Origin, on cross-origin requests and on form posts. No Origin
   * at all: not a browser's cross-site request (curl, scripts, a typed address). */
  if (origin != nullptr && (host == nullptr || !geo_origin_matches_host(origin, host)))
    return geo_refuse("cross-site request refused", error);
  return TRUE;
}

gboolean
geo_request_may_write(const GeoRequest *request, GError **error)
{
  if (!geo_method_may_write(geo_header("REQUEST_METHOD"), error) ||
      !geo_site_may_write(geo_header("HTTP_SEC_FETCH_SITE"), geo_header("HTTP_ORIGIN"),
                          geo_header("HTTP_HOST"), error))
    return FALSE;
  /* What did arrive of a cut-short body may be any prefix of it, and the query's
   * parameters alone are not what the client asked for either. */
  if (request->body_incomplete)
    return geo_refuse("request body incomplete", error);
  return TRUE;
}
