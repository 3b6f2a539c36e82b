// SPDX-License-Identifier: MIT
#include "conf/bounded_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void
geo_set_file_error(GError **error, const gchar *path, GFileError code, const gchar *reason)
{
  g_set_error(error, G_FILE_ERROR, code, "%s: %s", path, reason);
}

gchar *
geo_file_read_fd(int fd, const gchar *path, gsize max_size, gsize *out_length, GError **error)
{
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<guint64>(info.st_size) > max_size) {
    geo_set_file_error(error, path, G_FILE_ERROR_INVAL, "not a regular file within the size limit");
    return nullptr;
  }

  /* One byte more than fstat gave: a file that grows while it is read fills it, and is not
   * taken (the program itself only ever replaces its files whole). */
  const gsize capacity = info.st_size + 1;
  g_autofree gchar *bytes = g_new(gchar, capacity + 1);
  gsize done = 0;
  while (done < capacity) {
    ssize_t got = read(fd, bytes + done, capacity - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      int saved = errno;
      geo_set_file_error(error, path, g_file_error_from_errno(saved), g_strerror(saved));
      return nullptr;
    }
    if (got == 0)
      break;
    done += got;
  }
  if (done == capacity) {
    geo_set_file_error(error, path, G_FILE_ERROR_INVAL, "changed while it was read");
    return nullptr;
  }
  bytes[done] = '\0';
  *out_length = done;
  return g_steal_pointer(&bytes);
}

} // namespace

gchar *
geo_file_read_bounded(const gchar *path, gsize max_size, gsize *out_length, GError **error)
{
  /* Symbolic links are followed, so that the file may live on other storage; what they lead
   * to is judged on the descriptor, after the open. */
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    geo_set_file_error(error, path, g_file_error_from_errno(saved), g_strerror(saved));
    return nullptr;
  }
  gchar *bytes = geo_file_read_fd(fd, path, max_size, out_length, error);
  close(fd);
  return bytes;
}
