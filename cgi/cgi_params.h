// SPDX-License-Identifier: MIT
#pragma once

/* The CGI parameter library: captures the request once, then answers lookups by name.
 * Values belong to the library and stay valid until CGI_cleanup().
 *
 * A form body (POST, CONTENT_LENGTH bytes) must arrive whole within a deadline for the whole
 * body, GEO_CGI_BODY_DEADLINE seconds from the start of its read (a build setting, 10 s by
 * default). The request's input (see cgi_front.h) is waited on and read as data comes, however
 * slowly in pieces; a body that is late is treated like one that ends early: it is not used, its
 * parameters are absent, and the request goes on at once. A server that starts the program
 * before the client has sent the body cannot have it held by a client that stalls.
 *
 * CGI_save_env() returns 0, or nonzero when such a body did not arrive whole (it ended
 * early, its read failed, or it was late); the query string's parameters are captured
 * either way. A body that is no form (another method or content type) is read and dropped,
 * and neither it nor a body not read at all (over 65536 bytes, no usable CONTENT_LENGTH) is
 * such a case. A second call returns what the first did.
 *
 * The device's own library (GEO_USE_DEVICE_CGIPARSER) gives no such sign: its build sets
 * GEO_CGI_SIGNALS_INCOMPLETE_BODY to 0, and the program then ignores the result. */
#ifndef GEO_CGI_SIGNALS_INCOMPLETE_BODY
#define GEO_CGI_SIGNALS_INCOMPLETE_BODY 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

int CGI_save_env(void);
const char *CGI_get_value(const char *name);
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <glib.h>

/* Ours alone: the body deadline, in microseconds. A resident process bounds the arrival of
 * each whole request by it (cgi_front.h). */
gint64 geo_cgi_body_deadline_time(void);
#endif
