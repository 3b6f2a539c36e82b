// SPDX-License-Identifier: MIT
#include "request/stream_end.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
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

/* Opens the FIFO made for this stream for reading, or -1. */
int
geo_stream_end_open_reader(const gchar *path)
{
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !geo_stream_end_is_ours(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Whether `path` is still the FIFO open as `fd`. */
gboolean
geo_stream_end_names(const gchar *path, int fd)
{
  struct stat named = {}, own = {};
  return lstat(path, &named) == 0 && fstat(fd, &own) == 0 && named.st_dev == own.st_dev &&
         named.st_ino == own.st_ino;
}

/* Locks the FIFO open as `fd`, against the other process that has it open, until `fd` is
 * closed. Only this user's stream processes can open it, each for a moment: one that holds it
 * longer (stopped, say) is waited for no more than a second, and the name is then left. */
gboolean
geo_stream_end_lock(int fd)
{
  const gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return FALSE;
    if (g_get_monotonic_time() >= deadline)
      return FALSE;
    g_usleep(G_USEC_PER_SEC / 1000);
  }
  return TRUE;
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
  /* A few tries: the name may change hands between two looks at it. */
  for (int tries = 0; tries < 3; tries++) {
    if (mkfifo(path, 0600) == 0)
      return geo_stream_end_open_reader(path);
    if (errno != EEXIST)
      return -1;
    /* Left by a stream that did not end as it should, or a stream's of the same id, which is
     * this one's page asking again: that one is given up, and this one takes the name. */
    const int held = geo_stream_end_open_writer(path);
    if (held < 0) {
      /* No stream reads it (a name left behind), or it is no FIFO of ours: it goes. */
      if (errno != ENOENT && unlink(path) != 0 && errno != ENOENT)
        return -1;
      continue;
    }
    /* Under the lock of the stream it ends, which that stream takes to remove its name: the
     * name is this stream's before the other looks at it. */
    int fd = -1;
    if (geo_stream_end_lock(held) && geo_stream_end_names(path, held)) {
      const char end = '\n';
      if (write(held, &end, 1) == 1 && unlink(path) == 0 && mkfifo(path, 0600) == 0)
        fd = geo_stream_end_open_reader(path);
      close(held);
      return fd;
    }
    close(held);
  }
  return -1;
}

void
geo_stream_end_unwatch(const gchar *dir, const gchar *id, int fd)
{
  if (fd < 0)
    return;
  g_autofree gchar *path = geo_stream_end_path(dir, id);
  /* Only its own: a later stream of the same id may have taken the name, under this lock. */
  if (geo_stream_end_lock(fd) && geo_stream_end_names(path, fd))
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
