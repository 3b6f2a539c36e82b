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
 * before the client has sent the body cannot have it held by a client that stalls. */
#ifdef __cplusplus
extern "C" {
#endif

int CGI_save_env(void);
const char *CGI_get_value(const char *name);
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif
