// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: what the fronts share. */

#include <glib.h>

/* Whether `fd` is ready for `events` (POLLIN, POLLOUT) before `deadline` (monotonic
 * microseconds); TRUE also on its end or an error, which the next read or write then meets.
 * poll(2) leaves the descriptor's flags alone: a server may share it with others. */
gboolean geo_cgi_wait_ready(int fd, short events, gint64 deadline);

#if GEO_FASTCGI
/* The FastCGI request being served (cgi_resident.cpp): TRUE between geo_cgi_accept() and
 * geo_cgi_finish(); the others serve it then, in place of the process's own. */
gboolean geo_cgi_resident_serving(void);
const char *geo_cgi_resident_variable(const char *name);
gssize geo_cgi_resident_read(char *buffer, gsize length, gint64 deadline);
void geo_cgi_resident_write(const char *data, gsize length);
#endif
