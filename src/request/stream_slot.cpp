// SPDX-License-Identifier: MIT
#include "request/stream_slot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int
geo_stream_slot_take(const gchar *dir, guint count, GError **error)
{
  for (guint i = 0; i < count; i++) {
    g_autofree gchar *path = g_strdup_printf("%s/slot-%u", dir, i);
    /* O_NOFOLLOW: the directory is the web user's, and a link there must not make us create
     * or lock a file elsewhere. */
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int saved = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path,
                  g_strerror(saved));
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return fd;
    close(fd);
  }
  return -1;
}
