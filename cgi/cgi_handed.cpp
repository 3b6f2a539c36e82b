// SPDX-License-Identifier: MIT
/* A FastCGI request handed over by a resident process (geo_cgi_hand_off) to a process of its
 * own: started as the program with the request's id as its argument, the connection as
 * descriptor 3 and the descriptor its parent held as 4. The parameters were read by the
 * parent; this process only answers, writing the protocol's records itself (libfcgi cannot
 * take up a request another process accepted). */
#include "cgi_front.h"
#include "cgi_request.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int geo_cgi_handed_fd = -1;

namespace {

constexpr const char *kHandedOption = "--serve-handed-request";
constexpr int kConnectionFd = 3;
constexpr int kHeldFd = 4;

/* The record types of the protocol that an answer uses or an abort brings. */
constexpr guchar kAbortRequest = 2;
constexpr guchar kEndRequest = 3;
constexpr guchar kStdout = 6;
constexpr guchar kStderr = 7;

guint16 geo_cgi_handed_id = 0;
GString *geo_cgi_handed_out = nullptr;

gboolean
geo_cgi_write_all(const guchar *data, gsize length)
{
  while (length > 0) {
    ssize_t done = write(geo_cgi_handed_fd, data, length);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return FALSE;
    data += done;
    length -= static_cast<gsize>(done);
  }
  return TRUE;
}

gboolean
geo_cgi_write_record(guchar type, const guchar *content, gsize length)
{
  const guchar header[8] = {1,
                            type,
                            static_cast<guchar>(geo_cgi_handed_id >> 8),
                            static_cast<guchar>(geo_cgi_handed_id & 0xff),
                            static_cast<guchar>(length >> 8),
                            static_cast<guchar>(length & 0xff),
                            0,
                            0};
  return geo_cgi_write_all(header, sizeof header) && geo_cgi_write_all(content, length);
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
  if (geo_cgi_handed_out == nullptr)
    return TRUE;
  const guchar *data = reinterpret_cast<const guchar *>(geo_cgi_handed_out->str);
  gsize left = geo_cgi_handed_out->len;
  gboolean sent = TRUE;
  while (sent && left > 0) {
    const gsize piece = MIN(left, 65535u);
    sent = geo_cgi_write_record(kStdout, data, piece);
    data += piece;
    left -= piece;
  }
  g_string_truncate(geo_cgi_handed_out, 0);
  return sent;
}

void
geo_cgi_handed_log(const char *line)
{
  const gsize length = MIN(strlen(line), 65535u);
  geo_cgi_write_record(kStderr, reinterpret_cast<const guchar *>(line), length);
}

/* The server sends nothing more on a request's connection but an abort: anything else to
 * read, or its end, is the client gone too. */
gboolean
geo_cgi_handed_gone(void)
{
  guchar header[8];
  ssize_t got = recv(geo_cgi_handed_fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR))
    return FALSE;
  if (got < static_cast<ssize_t>(sizeof header))
    return TRUE;
  if (header[1] == kAbortRequest)
    return TRUE;
  /* A record of the request's input, late: taken and dropped. */
  const gsize length = (header[4] << 8 | header[5]) + header[6] + sizeof header;
  g_autofree guchar *record = g_new(guchar, length);
  return recv(geo_cgi_handed_fd, record, length, MSG_WAITALL) != static_cast<ssize_t>(length);
}

gboolean
geo_cgi_take_handed(int argc, char **argv, int *held_fd)
{
  if (argc != 3 || strcmp(argv[1], kHandedOption) != 0)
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
  *held_fd = kHeldFd;
  return TRUE;
}

void
geo_cgi_finish_handed(gint status)
{
  geo_cgi_handed_send();
  /* The end of the output, then the end of the request with its status. */
  const guchar end[8] = {static_cast<guchar>(status >> 24),
                         static_cast<guchar>(status >> 16),
                         static_cast<guchar>(status >> 8),
                         static_cast<guchar>(status),
                         0,
                         0,
                         0,
                         0};
  if (geo_cgi_write_record(kStdout, nullptr, 0))
    geo_cgi_write_record(kEndRequest, end, sizeof end);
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
