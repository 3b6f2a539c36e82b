// SPDX-License-Identifier: MIT
#include "conf/geolocation_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef GEO_CONF_PATH
#error "GEO_CONF_PATH names the store file; the build sets it"
#endif

namespace {

constexpr const gchar *kGroup = "ISO_FORMAT";
constexpr const gchar *kKey = "format";

/* A store the program writes is a few bytes; anything larger was not written by it, and
 * reading it whole could exhaust a small device's memory. */
constexpr gsize GEO_CONF_MAX_SIZE = 65536;

void
geo_set_conf_error(GError **error, GFileError code, const gchar *reason)
{
  g_set_error(error, G_FILE_ERROR, code, "%s: %s", GEO_CONF_PATH, reason);
}

/* The bytes of the open store `fd`, or NULL with *error set: only a regular file of at most
 * GEO_CONF_MAX_SIZE bytes is read, so a device (a symbolic link may lead to one) is never
 * read from and a huge file never held. */
gchar *
geo_read_conf_fd(int fd, gsize *out_length, GError **error)
{
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<guint64>(info.st_size) > GEO_CONF_MAX_SIZE) {
    geo_set_conf_error(error, G_FILE_ERROR_INVAL, "not a regular file within the size limit");
    return nullptr;
  }

  /* One byte more than fstat gave: a file that grows while it is read fills it, and is not
   * taken (the program itself only ever replaces the store whole). */
  const gsize capacity = info.st_size + 1;
  g_autofree gchar *bytes = g_new(gchar, capacity);
  gsize done = 0;
  while (done < capacity) {
    ssize_t got = read(fd, bytes + done, capacity - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      int saved = errno;
      geo_set_conf_error(error, g_file_error_from_errno(saved), g_strerror(saved));
      return nullptr;
    }
    if (got == 0)
      break;
    done += got;
  }
  if (done == capacity) {
    geo_set_conf_error(error, G_FILE_ERROR_INVAL, "changed while it was read");
    return nullptr;
  }
  *out_length = done;
  return g_steal_pointer(&bytes);
}

/* The store's bytes, or NULL with *error set. O_NONBLOCK: the open of a FIFO would wait for
 * a writer. Symbolic links are followed, so that the store may live on other storage; what
 * they lead to is judged on the descriptor, after the open. */
gchar *
geo_read_conf(gsize *out_length, GError **error)
{
  int fd = open(GEO_CONF_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    geo_set_conf_error(error, g_file_error_from_errno(saved), g_strerror(saved));
    return nullptr;
  }
  gchar *bytes = geo_read_conf_fd(fd, out_length, error);
  close(fd);
  return bytes;
}

gboolean
geo_write_to_file(GKeyFile *keyfile, gint value, GError **error)
{
  g_assert(keyfile != NULL);
  g_key_file_set_integer(keyfile, kGroup, kKey, value);
  /* GLib writes a temporary file beside the store and renames it over the store, so a
   * concurrent reader sees the old file or the new one, never a part. */
  return g_key_file_save_to_file(keyfile, GEO_CONF_PATH, error);
}

GKeyFile *
geo_open_conf(GError **error)
{
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  gsize length = 0;
  g_autofree gchar *bytes = geo_read_conf(&length, nullptr);
  if (bytes != nullptr &&
      g_key_file_load_from_data(keyfile, bytes, length, G_KEY_FILE_NONE, nullptr))
    return g_steal_pointer(&keyfile);

  /* Missing, unreadable, not a regular file, too large or not a key file: the load's error
   * is never reported; the store is repaired with notation 0 by the save's rename, which
   * replaces whatever the path held unless it is a directory. A fresh object, so nothing
   * half-parsed is written back. */
  g_autoptr(GKeyFile) repaired = g_key_file_new();
  if (!geo_write_to_file(repaired, GEO_ISO_DD, error))
    return nullptr;
  return g_steal_pointer(&repaired);
}

} // namespace

GeoIsoFormat
geo_get_iso_format(GError **error)
{
  g_autoptr(GKeyFile) keyfile = geo_open_conf(error);
  if (keyfile == nullptr)
    return GEO_ISO_UNKNOWN;
  return g_key_file_get_integer(keyfile, kGroup, kKey, error);
}

gboolean
geo_set_iso_format(GeoIsoFormat format, GError **error)
{
  g_autoptr(GKeyFile) keyfile = geo_open_conf(error);
  if (keyfile == nullptr)
    return FALSE;
  /* Clients keep to one notation: a store that already holds it is not written again,
   * which spares the device's flash a write and a request its slowest step. */
  g_autoptr(GError) unreadable = nullptr;
  if (g_key_file_get_integer(keyfile, kGroup, kKey, &unreadable) == format && unreadable == nullptr)
    return TRUE;
  return geo_write_to_file(keyfile, format, error);
}
