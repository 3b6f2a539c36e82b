// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: the FastCGI request being served. */

#include <fcgiapp.h>

/* A CGI run must not pay for libfcgi: loading it costs every run some 2 % more instructions,
 * most of them in the symbol lookups of GLib's own libraries, which would search libfcgi too.
 * So its functions are weak references, in no NEEDED entry: a resident process loads it into
 * the global scope (geo_cgi_resident_init) before any is called, and each call binds at its
 * first use (the program is linked with -z lazy). Only calls: an address taken would be bound
 * at start, to nothing. */
#pragma weak FCGX_Init
#pragma weak FCGX_InitRequest
#pragma weak FCGX_Accept_r
#pragma weak FCGX_Finish_r
#pragma weak FCGX_Free
#pragma weak FCGX_SetExitStatus
#pragma weak FCGX_ShutdownPending
#pragma weak FCGX_GetParam
#pragma weak FCGX_GetStr
#pragma weak FCGX_PutStr
#pragma weak FCGX_GetError
#pragma weak FCGX_HasSeenEOF
#pragma weak FCGX_FFlush

/* nullptr in a CGI run, and in a resident process between two requests. */
extern FCGX_Request *geo_cgi_request;

/* In a process a request was handed to (cgi_handed.cpp): the connection, else -1; the
 * answer is appended, then sent as the protocol's records. */
extern int geo_cgi_handed_fd;
void geo_cgi_handed_append(const char *data, gsize length);
gboolean geo_cgi_handed_send(void);
/* A line for the server's error log, as a record of the request's error stream. */
void geo_cgi_handed_log(const char *line);
/* Whether what the connection shows (it polled readable) means the client is gone. */
gboolean geo_cgi_handed_gone(void);
/* The argument that starts the program as such a process. */
const char *geo_cgi_handed_option(void);
