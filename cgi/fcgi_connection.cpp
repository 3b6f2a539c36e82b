// SPDX-License-Identifier: MIT
#include "fcgi_connection.h"
#include "cgi_shared.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Reads at most this much at a time: a whole request of a usual size in one read. */
constexpr gsize GEO_FCGI_READ_SIZE = 16384;

// A record's full length on the wire. The sum is at most 8 + 65535 + 255 = 65798 bytes, so it
// cannot overflow a gsize.
gsize
geo_fcgi_record_size(const GeoFcgiHeader *header)
{
  return GEO_FCGI_HEADER_SIZE + header->content_length + header->padding_length;
}

} // namespace

GeoFcgiConnection *
geo_fcgi_connection_new(int fd)
{
  // Zeroed memory gives the starting state: not gone, and `heard` and `answered` at 0, which
  // stands for never.
  GeoFcgiConnection *connection = g_new0(GeoFcgiConnection, 1);
  connection->fd = fd;
  connection->in = g_byte_array_new();
  return connection;
}

void
geo_fcgi_connection_free(GeoFcgiConnection *connection)
{
  if (connection == nullptr)
    return;
  close(connection->fd);
  g_byte_array_unref(connection->in);
  g_free(connection);
}

gboolean
geo_fcgi_connection_receive(GeoFcgiConnection *connection)
{
  /* Read on the stack and appended: hundreds of connections that sent a byte each hold a
   * byte each, not a read's worth. */
  guint8 bytes[GEO_FCGI_READ_SIZE];
  for (;;) {
    // One successful read ends the call, so a peer that keeps sending gets at most 16384 bytes
    // taken per call; the rest stays in the socket.
    ssize_t got = recv(connection->fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got > 0) {
      g_byte_array_append(connection->in, bytes, static_cast<guint>(got));
      connection->heard = g_get_monotonic_time();
      return TRUE;
    }
    if (got < 0 && errno == EINTR)
      continue;
    // Nothing to read yet is no failure: the connection stays usable and `heard` keeps its old
    // time.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return TRUE;
    // Reached when the peer has closed its side (0 bytes) or on any other error. Records still
    // buffered are no longer given out.
    connection->gone = TRUE;
    return FALSE;
  }
}

gboolean
geo_fcgi_connection_record(GeoFcgiConnection *connection, GeoFcgiHeader *out_header,
                           std::string_view *out_content)
{
  GeoFcgiHeader header;
  if (connection->gone || connection->in->len < GEO_FCGI_HEADER_SIZE)
    return FALSE;
  if (!geo_fcgi_parse_header(connection->in->data, &header)) {
    connection->gone = TRUE;
    return FALSE;
  }
  // The padding must have come too: with 10 bytes of content and 6 of padding, nothing is given
  // before 24 bytes are buffered.
  if (connection->in->len < geo_fcgi_record_size(&header))
    return FALSE;
  *out_header = header;
  *out_content =
      std::string_view(reinterpret_cast<const char *>(connection->in->data) + GEO_FCGI_HEADER_SIZE,
                       header.content_length);
  return TRUE;
}

void
geo_fcgi_connection_take(GeoFcgiConnection *connection)
{
  GeoFcgiHeader header;
  if (connection->in->len < GEO_FCGI_HEADER_SIZE ||
      !geo_fcgi_parse_header(connection->in->data, &header))
    return;
  // The bytes left move to the front, which ends the view given out. The header is parsed afresh,
  // so a second call would drop the next record.
  g_byte_array_remove_range(
      connection->in, 0,
      static_cast<guint>(MIN(connection->in->len, geo_fcgi_record_size(&header))));
}

gboolean
geo_fcgi_connection_send(GeoFcgiConnection *connection, const GString *records, gint64 deadline)
{
  gsize sent = 0;
  while (!connection->gone && sent < records->len) {
    /* MSG_NOSIGNAL: a server gone is this connection's end, not the process's. */
    ssize_t done =
        send(connection->fd, records->str + sent, records->len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done > 0) {
      sent += static_cast<gsize>(done);
      continue;
    }
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        geo_cgi_wait_ready(connection->fd, POLLOUT, deadline))
      continue;
    // Part of a record may already have been sent, so nothing more can be framed after it.
    connection->gone = TRUE;
  }
  return !connection->gone;
}
