// SPDX-License-Identifier: MIT
#include "request/stream_end.h"

#include "request/stream_slot.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* 128 random bits: not to be guessed by another page. */
constexpr gsize kIdLength = 32;

/* Only this user's stream processes can open the FIFO, each for a moment: one that holds its
 * lock longer (stopped, say) is waited for no more than this, and the name is then left. */
constexpr gint64 kLockWait = G_USEC_PER_SEC;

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

/* Opens the FIFO without waiting (O_WRONLY: -1 with ENXIO when no stream reads it), or -1
 * with EPERM when it is no FIFO of ours. */
int
geo_stream_end_open(const gchar *path, int mode)
{
  const int fd = open(path, mode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !geo_stream_end_is_ours(fd)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

/* Wakes the stream reading the FIFO open as `fd`: being opened is what it waits for; the byte
 * only makes the FIFO readable. */
gboolean
geo_stream_end_wake(int fd)
{
  const char end = '\n';
  return write(fd, &end, 1) == 1;
}

/* Whether `path` is still the FIFO open as `fd`. */
gboolean
geo_stream_end_names(const gchar *path, int fd)
{
  struct stat named = {}, own = {};
  return lstat(path, &named) == 0 && fstat(fd, &own) == 0 && named.st_dev == own.st_dev &&
         named.st_ino == own.st_ino;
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
      return geo_stream_end_open(path, O_RDONLY);
    if (errno != EEXIST)
      return -1;
    /* Left by a stream that did not end as it should, or a stream's of the same id, which is
     * this one's page asking again: that one is given up, and this one takes the name. */
    const int held = geo_stream_end_open(path, O_WRONLY);
    if (held < 0) {
      /* No stream reads it (a name left behind), or it is no FIFO of ours: it goes. */
      if (errno != ENOENT && unlink(path) != 0 && errno != ENOENT)
        return -1;
      continue;
    }
    /* Under the lock of the stream it ends, which that stream takes to remove its name: the
     * name is this stream's before the other looks at it. */
    int fd = -1;
    if (geo_stream_flock(held, kLockWait) && geo_stream_end_names(path, held)) {
      if (geo_stream_end_wake(held) && unlink(path) == 0 && mkfifo(path, 0600) == 0)
        fd = geo_stream_end_open(path, O_RDONLY);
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
  if (geo_stream_flock(fd, kLockWait) && geo_stream_end_names(path, fd))
    unlink(path);
  close(fd);
}

gboolean
geo_stream_end(const gchar *dir, const gchar *id)
{
  g_autofree gchar *path = geo_stream_end_path(dir, id);
  const int fd = geo_stream_end_open(path, O_WRONLY);
  if (fd < 0)
    return FALSE;
  const gboolean woken = geo_stream_end_wake(fd);
  close(fd);
  return woken;
}
