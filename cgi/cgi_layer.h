// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: what the fronts share. */

#include <glib.h>

/* Whether `fd` is ready for `events` (POLLIN, POLLOUT) before `deadline` (monotonic
 * microseconds); TRUE also on its end or an error, which the next read or write then meets.
 * poll(2) leaves the descriptor's flags alone: a server may share it with others. */
gboolean geo_cgi_wait_ready(int fd, short events, gint64 deadline);

/* The value of the first pair named `name` in `pairs`, each pair a name, a NUL, its value and
 * a NUL, as our CGI parameter library and the resident front keep them; NULL when none. */
const char *geo_cgi_find_pair(const GString *pairs, const char *name);

#if GEO_FASTCGI
/* The FastCGI request being served (cgi_resident.cpp): TRUE between geo_cgi_accept() and
 * geo_cgi_finish(); the others serve it then, in place of the process's own. */
gboolean geo_cgi_resident_serving(void);
const char *geo_cgi_resident_variable(const char *name);
gssize geo_cgi_resident_read(char *buffer, gsize length, gint64 deadline);
void geo_cgi_resident_write(const char *data, gsize length);
/* A line for the server's error log, sent with the answer as the request's error stream. */
void geo_cgi_resident_log(const char *line);

/* In a process a request was handed to (cgi_handed.cpp): the connection, else -1; the
 * answer is appended, then sent as records each time it is pushed. */
extern int geo_cgi_handed_fd;
void geo_cgi_handed_append(const char *data, gsize length);
gboolean geo_cgi_handed_send(void);
/* A line for the server's error log, as a record of the request's error stream. */
void geo_cgi_handed_log(const char *line);
/* Whether what the connection shows (it polled readable) means the client is gone. */
gboolean geo_cgi_handed_gone(void);
/* The argument that starts the program as such a process. */
const char *geo_cgi_handed_option(void);
#endif
