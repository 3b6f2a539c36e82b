// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: one FastCGI connection of a resident process, from its accept to
 * its close, and the records that come and go on it. */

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
};

/* Takes `fd`, an accepted connection. */
GeoFcgiConnection *geo_fcgi_connection_new(int fd);
/* Closes it; NULL is ignored. */
void geo_fcgi_connection_free(GeoFcgiConnection *connection);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(GeoFcgiConnection, geo_fcgi_connection_free)

/* The next record, once it has come whole, waiting for it until `deadline`: its header and a
 * view of its content, valid until geo_fcgi_connection_take(). FALSE at the deadline (the
 * record may have come in part) or when the connection is gone. */
gboolean geo_fcgi_connection_next(GeoFcgiConnection *connection, gint64 deadline,
                                  GeoFcgiHeader *out_header, std::string_view *out_content);
/* Drops the record that geo_fcgi_connection_next() gave. */
void geo_fcgi_connection_take(GeoFcgiConnection *connection);

/* Sends `records` whole, waiting for room until `deadline`. FALSE, the connection gone, when
 * it cannot. */
gboolean geo_fcgi_connection_send(GeoFcgiConnection *connection, const GString *records,
                                  gint64 deadline);
