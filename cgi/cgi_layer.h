// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: what the fronts call of each other (the helpers all of them use
 * are in cgi_shared.h). */

#include <glib.h>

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
