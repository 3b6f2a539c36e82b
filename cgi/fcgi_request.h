// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: a FastCGI request of a resident process, gathered from its
 * connection's records as they come, until it is whole and can be served; then what serving
 * it builds, until its answer is sent. */

#include "fcgi_connection.h"

#include <glib.h>

/* Whether a whole request's connection has room for its answer, as last seen. */
enum GeoFcgiRoom
{
  GEO_FCGI_ROOM_UNKNOWN,
  GEO_FCGI_ROOM_YES,
  GEO_FCGI_ROOM_NO,
};

struct GeoFcgiRequest
{
  GeoFcgiConnection *connection;
  /* Until when its records, parameters and body may take to come (monotonic microseconds). */
  gint64 deadline;
  gboolean begun; /* its BEGIN_REQUEST has come */
  guint16 id;
  gboolean keep;   /* FCGI_KEEP_CONN: the connection carries the server's next request */
  GString *params; /* the PARAMS stream while it comes (emptied once decoded) */
  GString *pairs;  /* and decoded, once it has ended */
  gboolean params_ended;
  GByteArray *body; /* STDIN content come and not yet read */
  gboolean body_ended;
  /* The body did not come whole by the deadline, in whole records: the request is answered
   * without the rest, and the connection closed after the answer. */
  gboolean body_late;
  GString *out; /* the answer */
  GString *err; /* lines for the server's error log */
  /* Handed over to a process of its own (geo_cgi_hand_off), which answers it. */
  gboolean handed;
  /* Once whole: kept by the resident front's loop (fcgi_arrivals.cpp). */
  GeoFcgiRoom room;
};

/* The request to come on `connection`, which it takes, by `deadline`. */
GeoFcgiRequest *geo_fcgi_request_new(GeoFcgiConnection *connection, gint64 deadline);
/* Frees it with all it read and built, and closes its connection unless it was taken. */
void geo_fcgi_request_free(GeoFcgiRequest *request);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(GeoFcgiRequest, geo_fcgi_request_free)

/* Takes the whole records the connection has into the request, up to the one that makes it
 * whole: what follows is the server's next request. FALSE when the request is to be dropped:
 * the connection is gone, broke the protocol, or asked for a role other than the responder's
 * (then refused). */
gboolean geo_fcgi_request_gather(GeoFcgiRequest *request);

/* Its parameters and its body have come, or it is to be served without the rest of its body. */
gboolean geo_fcgi_request_is_whole(const GeoFcgiRequest *request);

/* At its deadline, a request not whole: TRUE when it is to be served without the rest of its
 * body (its parameters came, and its body stopped between two records); FALSE when it is to
 * be dropped. */
gboolean geo_fcgi_request_expire(GeoFcgiRequest *request);

/* The bytes it holds of what came on its connection: records in part or sent ahead, its
 * parameters and its body. */
gsize geo_fcgi_request_bytes(const GeoFcgiRequest *request);
