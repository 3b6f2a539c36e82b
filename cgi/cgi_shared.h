// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: small helpers that the fronts and the parameter library use
 * alike. They call nothing of the fronts, so that no front calls back into another through
 * them. */

#include <glib.h>

/* Whether `fd` is ready for `events` (POLLIN, POLLOUT) before `deadline` (monotonic
 * microseconds); TRUE also on its end or an error, which the next read or write then meets.
 * poll(2) leaves the descriptor's flags alone: a server may share it with others. */
gboolean geo_cgi_wait_ready(int fd, short events, gint64 deadline);

/* The value of the first pair named `name` in `pairs`, each pair a name, a NUL, its value and
 * a NUL, as our CGI parameter library and the resident front keep them; NULL when none. */
const char *geo_cgi_find_pair(const GString *pairs, const char *name);
