// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: the connections of a resident process, which live as long as it
 * does: its listening socket, the kept connections waiting for their next request, and those
 * whose requests are arriving. One poll(2) waits on all of them, and each is read as its
 * records come, into a buffer of its own, so that no peer, silent or slow, holds up a request
 * that has come whole on another connection. */

#include "fcgi_request.h"

#include <glib.h>
#include <signal.h>

/* Connections open at once, kept ones and those whose requests are arriving (beside the one
 * being served); a new one beyond them drops the oldest whose request is not whole. */
constexpr guint GEO_FCGI_CONNECTIONS_MAX = 512;
/* What the requests arriving may hold together, of records in part, parameters and bodies:
 * beyond it, the one not whole that holds the most is dropped. A request from a web server
 * holds a few KiB; one may hold 320 KiB (fcgi_request.cpp). */
constexpr gsize GEO_FCGI_ARRIVING_BYTES_MAX = 16 * 1024 * 1024;
/* Kept connections waiting for their next request; a new one beyond them closes the one that
 * has waited longest. */
constexpr guint GEO_FCGI_IDLE_MAX = 16;

/* Sets up the connections of `listening`, each request given `request_time` (microseconds)
 * from its connection's accept (or from its first byte on a kept connection) to come whole. */
gboolean geo_fcgi_arrivals_init(int listening, gint64 request_time, GError **error);

/* The oldest request that has come whole, taken out of the connections: waits for one,
 * reading every connection as it sends, and drops each connection whose request is not whole
 * by its deadline. Stop signals, blocked otherwise, are let in only while it waits, with the
 * mask `waiting`. Once `*stopping` is set it accepts nothing and closes the connections whose
 * requests have not begun, and the requests begun are finished. NULL when the process is to
 * end: `error` set when accepting failed, else once it is stopping and no request is left. */
GeoFcgiRequest *geo_fcgi_arrivals_next(const sigset_t *waiting,
                                       const volatile sig_atomic_t *stopping, GError **error);

/* A connection whose request has been answered goes on to the server's next request, which
 * may have come already. */
void geo_fcgi_arrivals_keep(GeoFcgiConnection *connection);

/* Closes every connection but the listening socket. */
void geo_fcgi_arrivals_close(void);
