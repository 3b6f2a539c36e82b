// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

#include <string_view>

/* TRUE when `origin`, a web origin as browsers send it ("http://device:8080"), names the
 * host and port of `host`, a Host header ("device:8080"). Anything else, "null" included,
 * does not match. */
gboolean geo_origin_matches_host(std::string_view origin, std::string_view host);

/* FALSE, with code 1 in the error, when the request's headers (its CGI variables) say
 * that another site's page made it. */
gboolean geo_request_is_same_site(GError **error);
