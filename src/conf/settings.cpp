// SPDX-License-Identifier: MIT
#include "conf/settings.h"

#include <array>

#ifndef GEO_SETTINGS_PATH
#error "GEO_SETTINGS_PATH names the settings file; the build sets it"
#endif
#ifndef GEO_STREAM_SLOT_DIR
#error "GEO_STREAM_SLOT_DIR names the directory of the stream slots; the build sets it"
#endif

namespace {

// Fills a GeoSettings from one group of a key file. Each setting's default is stored first and
// replaced only by a value that passes its test, so every field ends up set whatever the file
// holds. Rejected values add lines to one shared string, which the load hands to its caller.
constexpr const gchar *kGroup = "get.cgi";

/* The whole-number settings: key, least and greatest value, default, field. */
struct GeoNumberSetting
{
  const gchar *key;
  guint least;
  guint greatest;
  guint fallback;
  // A pointer to member, so one routine can fill whichever guint field the row names.
  guint GeoSettings::*field;
};

// Both bounds are inclusive. The array's count must match its rows: a larger one would leave a
// zeroed row with a null key.
constexpr std::array<GeoNumberSetting, 5> kNumbers = {{
    {"stream_lifetime", 1, 86400, 600, &GeoSettings::stream_lifetime},
    {"max_streams", 0, 1024, 8, &GeoSettings::max_streams},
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
  // An absent key or group is no mistake, so it brings no complaint.
  if (text == nullptr)
    return;
  guint64 value = 0;
  // Stripped first, as the conversion refuses surrounding blanks. For poll_interval, "0" is below
  // 1: the field stays 5 and a line is added.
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
  g_autofree gchar *text = g_key_file_get_value(file, kGroup, "audit", nullptr);
  // g_strstrip edits in place, so the comparison with "syslog" below also sees the stripped text.
  if (text == nullptr || g_strcmp0(g_strstrip(text), "stderr") == 0)
    return;
  if (g_strcmp0(text, "syslog") == 0)
    settings->audit = GEO_AUDIT_SYSLOG;
  else
    geo_settings_complain(complaints, "audit", "neither stderr nor syslog");
}

} // namespace

gchar *
geo_settings_load(GeoSettings *settings)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GString) complaints = g_string_new(nullptr);
  /* A missing file is the usual case: the defaults, silently. */
  if (!g_key_file_load_from_file(file, GEO_SETTINGS_PATH, G_KEY_FILE_NONE, &error) &&
      !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
    g_string_append_printf(complaints, "get.cgi: %s: %s; the defaults are used\n",
                           GEO_SETTINGS_PATH, error->message);
  for (const GeoNumberSetting &number : kNumbers)
    geo_settings_number(file, number, settings, complaints);
  geo_settings_audit(file, settings, complaints);
  // Stealing keeps the autoptr from freeing the string; FALSE hands its characters to the caller.
  return complaints->len > 0 ? g_string_free(g_steal_pointer(&complaints), FALSE) : nullptr;
}

const gchar *
geo_settings_slot_dir(void)
{
  return GEO_STREAM_SLOT_DIR;
}
