// SPDX-License-Identifier: MIT
#pragma once

#include "request/geo_request.h"

/* The audit line of a write, without its line end: whether it was applied (code 0) or
 * refused, its answer's code, the client's address and user when the server gave them, and
 * each parameter given with its value. Every value is quoted, a quote and a backslash written
 * \" and \\, any other byte outside printable ASCII as \xNN, so that no value can end its
 * field or the line; a text is cut after 32 bytes and any other value after 64, marked by
 * "..." after the closing quote. */
gchar *geo_audit_line(const GeoRequest *request, gint code, const gchar *remote_addr,
                      const gchar *remote_user);

/* Logs the line of the write just answered where the settings say: the web server's error
 * log (the request's standard error) or syslog. */
void geo_audit_write(const GeoRequest *request, gint code);
