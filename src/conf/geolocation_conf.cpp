// SPDX-License-Identifier: MIT
#include "conf/geolocation_conf.h"

#include "conf/bounded_file.h"

#ifndef GEO_CONF_PATH
#error "GEO_CONF_PATH names the store file; the build sets it"
#endif

namespace {

constexpr const gchar *kGroup = "ISO_FORMAT";
constexpr const gchar *kKey = "format";

/* A store the program writes is a few bytes; anything larger was not written by it, and
 * reading it whole could exhaust a small device's memory. */
constexpr gsize GEO_CONF_MAX_SIZE = 65536;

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
  g_autofree gchar *bytes =
      geo_file_read_bounded(GEO_CONF_PATH, GEO_CONF_MAX_SIZE, &length, nullptr);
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
