// SPDX-License-Identifier: MIT
#include "cgi_front.h"
#include "cgi_layer.h"
#include "cgi_shared.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

const char *
geo_cgi_variable(const char *name)
{
#if GEO_FASTCGI
  if (geo_cgi_resident_serving())
    return geo_cgi_resident_variable(name);
#endif
  return g_getenv(name);
}

gssize
geo_cgi_read_input(char *buffer, gsize length, gint64 deadline)
{
#if GEO_FASTCGI
  if (geo_cgi_resident_serving())
    return geo_cgi_resident_read(buffer, length, deadline);
#endif
  for (;;) {
    if (!geo_cgi_wait_ready(STDIN_FILENO, POLLIN, deadline))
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
  if (geo_cgi_resident_serving()) {
    geo_cgi_resident_write(data, length);
    return;
  }
#endif
  fwrite(data, 1, length, stdout);
}

void
geo_cgi_flush(void)
{
#if GEO_FASTCGI
  /* The end of the request sends the answer with its status, in one write. */
  if (geo_cgi_resident_serving())
    return;
#endif
  fflush(stdout);
}

gboolean
geo_cgi_push(void)
{
#if GEO_FASTCGI
  if (geo_cgi_handed_fd >= 0)
    return geo_cgi_handed_send();
  /* A resident process hands every stream over (geo_cgi_hand_off): nothing to push here. */
  if (geo_cgi_resident_serving())
    return TRUE;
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

void
geo_cgi_log(const char *line)
{
#if GEO_FASTCGI
  if (geo_cgi_handed_fd >= 0) {
    geo_cgi_handed_log(line);
    return;
  }
  if (geo_cgi_resident_serving()) {
    geo_cgi_resident_log(line);
    return;
  }
#endif
  fputs(line, stderr);
}

#if !GEO_FASTCGI
void
geo_cgi_set_write_time(gint64)
{
}

gboolean
geo_cgi_hand_off(int, const gchar *, gboolean *handed, GError **)
{
  *handed = FALSE;
  return TRUE;
}

gboolean
geo_cgi_take_handed(int, char **, int *, const gchar **)
{
  return FALSE;
}

void
geo_cgi_finish_handed(gint)
{
}
#endif
