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

/* Connections open at once, kept ones, those whose requests are arriving and those whose
 * requests wait for their turn or for room for their answer; fewer when the process's
 * descriptor limit leaves room for fewer (geo_fcgi_arrivals_init). A new one beyond them
 * drops one of the others: first one that has sent nothing, then a kept one waiting, then
 * one that reads none of its answers, then one served before, then one whose request is
 * arriving (heard from longest ago first); a new connection's first request whole, last. */
constexpr guint GEO_FCGI_CONNECTIONS_MAX = 512;
/* Descriptors the bound leaves free beside those open when the loop starts: the bus
 * connection and its worker's wake-up, a call's own wake-up, a request's files (settings,
 * store and its lock, the audit log) and a stream's hand-off (its slot, the spawn's pipes). */
constexpr guint GEO_FCGI_DESCRIPTORS_RESERVED = 24;
/* What the connections may hold together, of records in part or sent ahead, parameters and
 * bodies, whole requests waiting included: beyond it, connections holding bytes are dropped
 * in the same order. A request from a web server holds a few KiB; one may hold 320 KiB
 * (fcgi_request.cpp). */
constexpr gsize GEO_FCGI_ARRIVING_BYTES_MAX = 16 * 1024 * 1024;
/* Kept connections waiting for their next request; a new one beyond them closes the one that
 * has waited longest. */
constexpr guint GEO_FCGI_IDLE_MAX = 16;

/* Sets up the connections of `listening`, each request given `request_time` (microseconds)
 * from its connection's accept (or from its first byte on a kept connection) to come whole.
 * The bound of connections follows the descriptor limit (getrlimit) and the descriptors open
 * now: call it once the process holds what it keeps (GLib's main context made). */
gboolean geo_fcgi_arrivals_init(int listening, gint64 request_time, GError **error);

/* The next request to serve, taken out of the connections. Between two requests it accepts
 * what waits on the listening socket and reads every connection that sent, so that a new
 * connection waits for no other's backlog: of the requests whole whose connections have room
 * for an answer, the one whose connection was answered longest ago (never, first) goes next,
 * so each connection has at most one request served a turn. Drops each connection whose
 * request is not whole by its deadline. Stop signals, blocked otherwise, are let in only while
 * it waits, with the mask `waiting`. Once `*stopping` is set it accepts nothing and closes the
 * connections whose requests have not begun, and the requests begun are finished. NULL when
 * the process is to end: `error` set when accepting failed for good, else once it is stopping
 * and no request is left. It never ends for want of descriptors or memory: it drops a
 * connection, or accepts nothing for a moment. */
GeoFcgiRequest *geo_fcgi_arrivals_next(const sigset_t *waiting,
                                       const volatile sig_atomic_t *stopping, GError **error);

/* A connection whose request has been answered goes on to the server's next request, which
 * may have come already. */
void geo_fcgi_arrivals_keep(GeoFcgiConnection *connection);

/* Closes every connection but the listening socket. */
void geo_fcgi_arrivals_close(void);
