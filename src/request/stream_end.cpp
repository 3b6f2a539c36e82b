// SPDX-License-Identifier: MIT
#include "request/stream_end.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* 128 random bits: not to be guessed by another page. */
constexpr gsize kIdLength = 32;

gchar *
geo_stream_end_path(const gchar *dir, const gchar *id)
{
  return g_strdup_printf("%s/stream-%s", dir, id);
}

/* A FIFO of ours, not a file or a link put in its place. */
gboolean
geo_stream_end_is_ours(int fd)
{
  struct stat info = {};
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == geteuid();
}

/* Opens the FIFO for writing without waiting: -1 with ENXIO when no stream reads it. */
int
geo_stream_end_open_writer(const gchar *path)
{
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !geo_stream_end_is_ours(fd)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

} // namespace

gboolean
geo_stream_id_valid(const gchar *id)
{
  if (id == nullptr || strlen(id) != kIdLength)
    return FALSE;
  for (const gchar *c = id; *c != '\0'; c++)
    if (!g_ascii_isdigit(*c) && !(*c >= 'a' && *c <= 'f'))
      return FALSE;
  return TRUE;
}

int
geo_stream_end_watch(const gchar *dir, const gchar *id)
{
  g_autofree gchar *path = geo_stream_end_path(dir, id);
  if (mkfifo(path, 0600) != 0) {
    if (errno != EEXIST)
      return -1;
    /* Left by a stream that did not end as it should, or a stream's of the same id, which is
     * this one's page asking again: that one is given up, and this one takes the name. */
    geo_stream_end(dir, id);
    if (unlink(path) != 0 || mkfifo(path, 0600) != 0)
      return -1;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !geo_stream_end_is_ours(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

void
geo_stream_end_unwatch(const gchar *dir, const gchar *id, int fd)
{
  if (fd < 0)
    return;
  g_autofree gchar *path = geo_stream_end_path(dir, id);
  /* Only its own: a later stream of the same id may have taken the name. */
  struct stat named = {}, own = {};
  if (lstat(path, &named) == 0 && fstat(fd, &own) == 0 && named.st_dev == own.st_dev &&
      named.st_ino == own.st_ino)
    unlink(path);
  close(fd);
}

gboolean
geo_stream_end(const gchar *dir, const gchar *id)
{
  g_autofree gchar *path = geo_stream_end_path(dir, id);
  const int fd = geo_stream_end_open_writer(path);
  if (fd < 0)
    return FALSE;
  /* Being opened is what the stream waits for; the byte only makes it readable. */
  const char end = '\n';
  const ssize_t written = write(fd, &end, 1);
  close(fd);
  return written == 1;
}
