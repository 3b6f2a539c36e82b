// SPDX-License-Identifier: MIT
#include "conf/settings.h"

#include "conf/bounded_file.h"

#include <array>

#ifndef GEO_SETTINGS_PATH
#error "GEO_SETTINGS_PATH names the settings file; the build sets it"
#endif
#ifndef GEO_STREAM_SLOT_DIR
#error "GEO_STREAM_SLOT_DIR names the directory of the stream slots; the build sets it"
#endif

namespace {

constexpr const gchar *kGroup = "get.cgi";
/* A settings file is a few lines: anything larger was not written for this program, and
 * reading it whole could exhaust a small device's memory. */
constexpr gsize kMaxSize = 65536;
/* The one setting that is not a number (geo_settings_audit). */
constexpr const gchar *kAuditKey = "audit";

/* The whole-number settings: key, least and greatest value, default, field. */
struct GeoNumberSetting
{
  const gchar *key;
  guint least;
  guint greatest;
  guint fallback;
  guint GeoSettings::*field;
};

constexpr std::array<GeoNumberSetting, 6> kNumbers = {{
    {"stream_lifetime", 1, 86400, 600, &GeoSettings::stream_lifetime},
    {"max_streams", 0, 1024, 8, &GeoSettings::max_streams},
    {"max_streams_per_address", 1, 1024, 4, &GeoSettings::max_streams_per_address},
    {"poll_interval", 1, 86400, 5, &GeoSettings::poll_interval},
    {"keepalive_interval", 1, 3600, 2, &GeoSettings::keepalive_interval},
    {"write_timeout", 1, 3600, 5, &GeoSettings::write_timeout},
}};

void
geo_settings_complain(GString *complaints, const gchar *key, const gchar *reason)
{
  g_string_append_printf(complaints, "get.cgi: %s: %s: %s; the default is used\n",
                         GEO_SETTINGS_PATH, key, reason);
}

void
geo_settings_number(GKeyFile *file, const GeoNumberSetting &number, GeoSettings *settings,
                    GString *complaints)
{
  settings->*number.field = number.fallback;
  g_autofree gchar *text = g_key_file_get_value(file, kGroup, number.key, nullptr);
  if (text == nullptr)
    return;
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned(g_strstrip(text), 10, number.least, number.greatest, &value,
                                  nullptr)) {
    g_autofree gchar *reason =
        g_strdup_printf("not a whole number from %u to %u", number.least, number.greatest);
    geo_settings_complain(complaints, number.key, reason);
    return;
  }
  settings->*number.field = static_cast<guint>(value);
}

void
geo_settings_audit(GKeyFile *file, GeoSettings *settings, GString *complaints)
{
  settings->audit = GEO_AUDIT_STDERR;
  g_autofree gchar *text = g_key_file_get_value(file, kGroup, kAuditKey, nullptr);
  if (text == nullptr || g_strcmp0(g_strstrip(text), "stderr") == 0)
    return;
  if (g_strcmp0(text, "syslog") == 0)
    settings->audit = GEO_AUDIT_SYSLOG;
  else
    geo_settings_complain(complaints, kAuditKey, "neither stderr nor syslog");
}

gboolean
geo_settings_is_key(const gchar *key)
{
  for (const GeoNumberSetting &number : kNumbers)
    if (g_strcmp0(key, number.key) == 0)
      return TRUE;
  return g_strcmp0(key, kAuditKey) == 0;
}

/* A misspelt key or group would otherwise leave its default in force without a word. */
void
geo_settings_unknown(GKeyFile *file, GString *complaints)
{
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (gsize i = 0; groups[i] != nullptr; i++) {
    if (g_strcmp0(groups[i], kGroup) != 0) {
      g_string_append_printf(complaints,
                             "get.cgi: %s: [%s]: not a group of the settings; it is ignored\n",
                             GEO_SETTINGS_PATH, groups[i]);
      continue;
    }
    g_auto(GStrv) keys = g_key_file_get_keys(file, kGroup, nullptr, nullptr);
    for (gsize k = 0; keys != nullptr && keys[k] != nullptr; k++)
      if (!geo_settings_is_key(keys[k]))
        g_string_append_printf(complaints, "get.cgi: %s: %s: not a setting; it is ignored\n",
                               GEO_SETTINGS_PATH, keys[k]);
  }
}

/* The settings file as a key file: empty when it is missing (the usual case: silently) and
 * when it cannot be used, which is then named in `complaints`. It is read only when it is a
 * regular file of at most kMaxSize bytes: a FIFO there would hold every write and stream for
 * ever, a device could be read without end. */
GKeyFile *
geo_settings_file(GString *complaints)
{
  g_autoptr(GError) error = nullptr;
  gsize length = 0;
  g_autofree gchar *bytes = geo_file_read_bounded(GEO_SETTINGS_PATH, kMaxSize, &length, &error);
  if (bytes == nullptr) {
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      g_string_append_printf(complaints, "get.cgi: %s; the defaults are used\n", error->message);
    return g_key_file_new();
  }
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, bytes, length, G_KEY_FILE_NONE, &error)) {
    g_string_append_printf(complaints, "get.cgi: %s: %s; the defaults are used\n",
                           GEO_SETTINGS_PATH, error->message);
    /* A fresh one: nothing half-parsed counts. */
    return g_key_file_new();
  }
  geo_settings_unknown(file, complaints);
  return g_steal_pointer(&file);
}

} // namespace

gchar *
geo_settings_load(GeoSettings *settings)
{
  g_autoptr(GString) complaints = g_string_new(nullptr);
  g_autoptr(GKeyFile) file = geo_settings_file(complaints);
  for (const GeoNumberSetting &number : kNumbers)
    geo_settings_number(file, number, settings, complaints);
  geo_settings_audit(file, settings, complaints);
  return complaints->len > 0 ? g_string_free(g_steal_pointer(&complaints), FALSE) : nullptr;
}

const gchar *
geo_settings_slot_dir(void)
{
  return GEO_STREAM_SLOT_DIR;
}
