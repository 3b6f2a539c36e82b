// SPDX-License-Identifier: MIT
#include "cgi_front.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#if GEO_FASTCGI
#include "cgi_request.h"

FCGX_Request *geo_cgi_request = nullptr;
#endif

namespace {

/* At most 1000 s a wait, in 32 bits: a 64-bit division would need libgcc_s on 32-bit ARM. */
gint32
geo_cgi_wait_slice(gint64 deadline)
{
  gint64 left = deadline - g_get_monotonic_time();
  return static_cast<gint32>(CLAMP(left, 0, 1000 * G_TIME_SPAN_SECOND));
}

/* Whether standard input has something for read(2) (data, its end or an error) before
 * `deadline`. poll(2) leaves the descriptor's flags alone: the server may share its file
 * description with others. */
gboolean
geo_cgi_wait_for_input(gint64 deadline)
{
  for (;;) {
    const gint32 slice = geo_cgi_wait_slice(deadline);
    if (slice <= 0)
      return FALSE;
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    /* Rounded up: a poll woken a little before the deadline must not become a spin on 0 ms. */
    int ready = poll(&input, 1, (slice + 999) / 1000);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready != 0)
      return ready > 0;
  }
}

#if GEO_FASTCGI
/* libfcgi reads the socket with blocking reads of its own, each waiting as long as the
 * socket's receive timeout: that timeout keeps the wait within the deadline. The stream's
 * buffer is taken first, so that a record already read is never waited for. */
gssize
geo_fcgi_read_input(FCGX_Stream *in, int socket, char *buffer, gsize length, gint64 deadline)
{
  const gsize buffered = static_cast<gsize>(in->stop - in->rdNext);
  if (buffered > 0)
    return FCGX_GetStr(buffer, static_cast<int>(MIN(length, buffered)), in);

  const gint32 slice = geo_cgi_wait_slice(deadline);
  if (slice <= 0)
    return -1;
  /* A zero timeout would wait for ever: less than a microsecond left is a microsecond. */
  struct timeval timeout = {slice / G_USEC_PER_SEC, MAX(slice % G_USEC_PER_SEC, 1)};
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return -1;
  /* One byte makes libfcgi fill its buffer once, with what has come; the rest is taken from
   * the buffer by the next calls. */
  int got = FCGX_GetStr(buffer, 1, in);
  if (got > 0)
    return got;
  return FCGX_GetError(in) == 0 && FCGX_HasSeenEOF(in) ? 0 : -1;
}
#endif

} // namespace

const char *
geo_cgi_variable(const char *name)
{
#if GEO_FASTCGI
  if (geo_cgi_request != nullptr)
    return FCGX_GetParam(name, geo_cgi_request->envp);
#endif
  return g_getenv(name);
}

gssize
geo_cgi_read_input(char *buffer, gsize length, gint64 deadline)
{
#if GEO_FASTCGI
  /* ipcFd is one of the fields libfcgi asks not to use: it is only read, for the timeout. */
  if (geo_cgi_request != nullptr)
    return geo_fcgi_read_input(geo_cgi_request->in, geo_cgi_request->ipcFd, buffer, length,
                               deadline);
#endif
  for (;;) {
    if (!geo_cgi_wait_for_input(deadline))
      return -1;
    ssize_t got = read(STDIN_FILENO, buffer, length);
    if (got < 0 && errno == EINTR)
      continue;
    return got;
  }
}

void
geo_cgi_write(const char *data, gsize length)
{
#if GEO_FASTCGI
  if (geo_cgi_handed_fd >= 0) {
    geo_cgi_handed_append(data, length);
    return;
  }
  /* A client gone shows as an error of the stream, which the end of the request handles. */
  if (geo_cgi_request != nullptr) {
    FCGX_PutStr(data, static_cast<int>(length), geo_cgi_request->out);
    return;
  }
#endif
  fwrite(data, 1, length, stdout);
}

void
geo_cgi_flush(void)
{
#if GEO_FASTCGI
  /* The end of the request sends the answer with its status, in as few writes as it can. */
  if (geo_cgi_request != nullptr)
    return;
#endif
  fflush(stdout);
}

void
geo_cgi_log(const char *line)
{
#if GEO_FASTCGI
  if (geo_cgi_handed_fd >= 0) {
    geo_cgi_handed_log(line);
    return;
  }
  if (geo_cgi_request != nullptr) {
    FCGX_PutStr(line, static_cast<int>(strlen(line)), geo_cgi_request->err);
    return;
  }
#endif
  fputs(line, stderr);
}

gboolean
geo_cgi_push(void)
{
#if GEO_FASTCGI
  if (geo_cgi_handed_fd >= 0)
    return geo_cgi_handed_send();
  if (geo_cgi_request != nullptr)
    return FCGX_FFlush(geo_cgi_request->out) == 0 && FCGX_GetError(geo_cgi_request->out) == 0;
#endif
  return fflush(stdout) == 0 && !ferror(stdout);
}

int
geo_cgi_hangup_watch(GIOCondition *condition)
{
#if GEO_FASTCGI
  /* The server sends nothing more on the connection but an abort, or closes it. */
  if (geo_cgi_handed_fd >= 0) {
    *condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    return geo_cgi_handed_fd;
  }
#endif
  /* The write end of a pipe polls as an error once its reader has closed it. */
  *condition = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR);
  return STDOUT_FILENO;
}

gboolean
geo_cgi_client_gone(void)
{
#if GEO_FASTCGI
  if (geo_cgi_handed_fd >= 0)
    return geo_cgi_handed_gone();
#endif
  return TRUE;
}

#if !GEO_FASTCGI
gboolean
geo_cgi_hand_off(int, gboolean *handed, GError **)
{
  *handed = FALSE;
  return TRUE;
}

gboolean
geo_cgi_take_handed(int, char **, int *)
{
  return FALSE;
}

void
geo_cgi_finish_handed(gint)
{
}
#endif
