// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"
#include "request/geo_request.h"

#include <string_view>

/* TRUE when `origin`, a web origin as browsers send it ("http://device:8080"), names the
 * host and port of `host`, a Host header ("device:8080"). Anything else, "null" included,
 * does not match. */
gboolean geo_origin_matches_host(std::string_view origin, std::string_view host);

/* The parts of the decision on who may write, on the CGI variables' values (NULL when not
 * set). Each returns FALSE, with code 1 and the reason in the error, when it refuses. */

/* GET, HEAD and POST may write, as given (case-sensitive); so may a request without a
 * method, which no web server starts. */
gboolean geo_method_may_write(const gchar *method, GError **error);

/* Sec-Fetch-Site "same-origin" or "none" in any letter case; without it, no Origin or an
 * Origin naming the Host. Always TRUE in a build without the check (GEO_REFUSE_CROSS_SITE). */
gboolean geo_site_may_write(const gchar *fetch_site, const gchar *origin, const gchar *host,
                            GError **error);

/* Whether the write flow may start, before any bus work: the method, then the site from
 * the request's CGI variables (one set empty counts as not set), then a body that did not
 * arrive whole. */
gboolean geo_request_may_write(const GeoRequest *request, GError **error);
