// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: one FastCGI connection of a resident process, from its accept to
 * its close, and the records that come and go on it. Nothing here waits for the peer to send:
 * the resident front reads each connection as its bytes come (fcgi_arrivals.h). */

#include "fcgi_protocol.h"

#include <glib.h>

#include <string_view>

struct GeoFcgiConnection
{
  int fd;
  /* What has been read and not taken yet: a record in part, or records of a request the
   * server sent ahead of its turn. */
  GByteArray *in;
  /* The connection can carry nothing more: it ended, failed, or sent what is no record. */
  gboolean gone;
  /* When bytes last came on it, and when its last answer was sent (monotonic microseconds;
   * 0: never): which connection is served next, and which goes first to make room
   * (fcgi_arrivals.cpp). */
  gint64 heard;
  gint64 answered;
};

/* Takes `fd`, an accepted connection. */
GeoFcgiConnection *geo_fcgi_connection_new(int fd);
/* Closes it; NULL is ignored. */
void geo_fcgi_connection_free(GeoFcgiConnection *connection);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(GeoFcgiConnection, geo_fcgi_connection_free)

/* Adds what has come on the connection to its buffer, without waiting: FALSE, the connection
 * gone, at its end or on an error. */
gboolean geo_fcgi_connection_receive(GeoFcgiConnection *connection);

/* The record at the front of the buffer, once it has come whole: its header and a view of its
 * content, valid until geo_fcgi_connection_take(). FALSE while it has not (or, the connection
 * then gone, when what came is no record). */
gboolean geo_fcgi_connection_record(GeoFcgiConnection *connection, GeoFcgiHeader *out_header,
                                    std::string_view *out_content);
/* Drops the record that geo_fcgi_connection_record() gave. */
void geo_fcgi_connection_take(GeoFcgiConnection *connection);

/* Sends `records` whole, waiting for room until `deadline`. FALSE, the connection gone, when
 * it cannot. */
gboolean geo_fcgi_connection_send(GeoFcgiConnection *connection, const GString *records,
                                  gint64 deadline);
