// SPDX-License-Identifier: MIT
/* A FastCGI request handed over by a resident process (geo_cgi_hand_off) to a process of its
 * own: started as the program with the request's id as its argument (then the stream's id,
 * when its page gave one), the connection as descriptor 3 and the descriptor its parent held
 * as 4. The parameters were read by the parent; this process only answers, record by record
 * as the answer is pushed. */
#include "cgi_front.h"
#include "cgi_layer.h"
#include "cgi_shared.h"
#include "fcgi_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int geo_cgi_handed_fd = -1;

namespace {

constexpr const char *kHandedOption = "--serve-handed-request";
constexpr int kConnectionFd = 3;
constexpr int kHeldFd = 4;

guint16 geo_cgi_handed_id = 0;
GString *geo_cgi_handed_out = nullptr;
/* How long one write may wait for a peer that does not read; a write that did not end by
 * then leaves a record in part, after which nothing more can be framed on the connection. */
gint64 geo_cgi_handed_write_time = 5 * G_TIME_SPAN_SECOND;
gboolean geo_cgi_handed_broken = FALSE;

/* What has come of a late record being dropped: its header as it comes, then how much of it
 * is still to drop. Reads never wait: a record in part waits for more to come, and the
 * stream's lifetime bounds that. */
struct GeoHandedInput
{
  guint8 header[GEO_FCGI_HEADER_SIZE];
  gsize header_got;
  gsize to_drop;
};
GeoHandedInput geo_cgi_handed_input;

/* Waits for room for at most the write time: the stream's loop, and so its lifetime, waits
 * while a write does. */
gboolean
geo_cgi_handed_write_all(const GString *records)
{
  if (geo_cgi_handed_broken)
    return FALSE;
  const gint64 deadline = g_get_monotonic_time() + geo_cgi_handed_write_time;
  const char *data = records->str;
  gsize length = records->len;
  while (length > 0) {
    ssize_t done = send(geo_cgi_handed_fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        geo_cgi_wait_ready(geo_cgi_handed_fd, POLLOUT, deadline))
      continue;
    if (done <= 0) {
      geo_cgi_handed_broken = TRUE;
      return FALSE;
    }
    data += done;
    length -= static_cast<gsize>(done);
  }
  return TRUE;
}

} // namespace

void
geo_cgi_handed_append(const char *data, gsize length)
{
  if (geo_cgi_handed_out == nullptr)
    geo_cgi_handed_out = g_string_new(nullptr);
  g_string_append_len(geo_cgi_handed_out, data, static_cast<gssize>(length));
}

gboolean
geo_cgi_handed_send(void)
{
  if (geo_cgi_handed_out == nullptr || geo_cgi_handed_out->len == 0)
    return TRUE;
  g_autoptr(GString) records = g_string_sized_new(geo_cgi_handed_out->len + 16);
  geo_fcgi_append_content(records, GEO_FCGI_STDOUT, geo_cgi_handed_id,
                          std::string_view(geo_cgi_handed_out->str, geo_cgi_handed_out->len));
  g_string_truncate(geo_cgi_handed_out, 0);
  return geo_cgi_handed_write_all(records);
}

void
geo_cgi_handed_log(const char *line)
{
  g_autoptr(GString) records = g_string_new(nullptr);
  geo_fcgi_append_content(records, GEO_FCGI_STDERR, geo_cgi_handed_id, line);
  geo_cgi_handed_write_all(records);
}

/* The server sends nothing more on a request's connection but an abort: anything else to
 * read, or its end, is the client gone too. A record of the request's input that came late
 * is taken and dropped, as it comes. */
gboolean
geo_cgi_handed_gone(void)
{
  GeoHandedInput *input = &geo_cgi_handed_input;
  for (;;) {
    guint8 dropped[4096];
    const gboolean dropping = input->to_drop > 0;
    guint8 *into = dropping ? dropped : input->header + input->header_got;
    const gsize room =
        dropping ? MIN(input->to_drop, sizeof dropped) : sizeof input->header - input->header_got;
    const ssize_t got = recv(geo_cgi_handed_fd, into, room, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return FALSE;
    if (got <= 0)
      return TRUE;
    if (dropping) {
      input->to_drop -= static_cast<gsize>(got);
      continue;
    }
    input->header_got += static_cast<gsize>(got);
    if (input->header_got < sizeof input->header)
      continue;
    input->header_got = 0;
    GeoFcgiHeader header;
    if (!geo_fcgi_parse_header(input->header, &header) || header.type == GEO_FCGI_ABORT_REQUEST)
      return TRUE;
    input->to_drop = header.content_length + header.padding_length;
  }
}

void
geo_cgi_set_write_time(gint64 write_time)
{
  geo_cgi_handed_write_time = write_time;
}

gboolean
geo_cgi_take_handed(int argc, char **argv, int *held_fd, const gchar **stream_id)
{
  if ((argc != 3 && argc != 4) || strcmp(argv[1], kHandedOption) != 0)
    return FALSE;
  /* Some servers pass a query without "=" as arguments: a CGI run is never a handed request,
   * whatever its command line says. */
  if (g_getenv("GATEWAY_INTERFACE") != nullptr)
    return FALSE;
  guint64 id = 0;
  int type = 0;
  socklen_t size = sizeof type;
  /* Only a process started with a connection as descriptor 3 is one. */
  if (!g_ascii_string_to_unsigned(argv[2], 10, 1, G_MAXUINT16, &id, nullptr) ||
      getsockopt(kConnectionFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return FALSE;
  geo_cgi_handed_fd = kConnectionFd;
  geo_cgi_handed_id = static_cast<guint16>(id);
  /* A request handed over without a descriptor held has none as 4. */
  *held_fd = fcntl(kHeldFd, F_GETFD) >= 0 ? kHeldFd : -1;
  *stream_id = argc == 4 ? argv[3] : nullptr;
  return TRUE;
}

void
geo_cgi_finish_handed(gint status)
{
  geo_cgi_handed_send();
  g_autoptr(GString) records = g_string_new(nullptr);
  geo_fcgi_append_stream(records, GEO_FCGI_STDOUT, geo_cgi_handed_id, {});
  geo_fcgi_append_end(records, geo_cgi_handed_id, static_cast<guint32>(status),
                      GEO_FCGI_REQUEST_COMPLETE);
  geo_cgi_handed_write_all(records);
  close(geo_cgi_handed_fd);
  geo_cgi_handed_fd = -1;
  if (geo_cgi_handed_out != nullptr)
    g_string_free(geo_cgi_handed_out, TRUE);
  geo_cgi_handed_out = nullptr;
}

const char *
geo_cgi_handed_option(void)
{
  return kHandedOption;
}
