// SPDX-License-Identifier: MIT
// The least a request can cost: only the bus work that get.cgi must do, and nothing else (no
// CGI parameters, no store, no document). `floor read` connects to the system bus, makes the
// service's proxy without signals or property loading, reads the properties with one GetAll
// into the proxy's cache and reads the six cached values; `floor write` does the same, then
// makes the five calls of a write request with all six parameters. `--old-proxy` makes the
// proxy as get.cgi once did, with no flags: it loads the properties itself (dropping any error
// of that read) and subscribes to the service's signals.
// `floor write STORE` also does the file work of the notation store between the first call and
// the second, as set.cgi does when the notation changes: load the key file, then save it
// through a temporary file and a rename. Built with get.cgi's own flags, so that the two differ
// only in what get.cgi adds.

#include <gio/gio.h>

#include <cstring>

namespace {

constexpr const gchar *kName = "com.kelm.GeoLocation1";
constexpr const gchar *kPath = "/com/kelm/GeoLocation1";

// The values of the benchmark's write request: lat=4530.5, lng=01200.25, heading=90,
// text=on the road, valid_pos=true, valid_heading=true.
constexpr gdouble kLatitude = 45.0 + 30.5 / 60.0;
constexpr gdouble kLongitude = 12.0 + 0.25 / 60.0;

// Where the values read go, so that the compiler cannot drop the reading.
volatile gdouble floor_sink;

// Reads what get.cgi's snapshot reads.
void
floor_read_properties(GDBusProxy *proxy)
{
  g_auto(GStrv) names = g_dbus_proxy_get_cached_property_names(proxy);
  if (names == nullptr)
    return;
  for (gchar **name = names; *name != nullptr; name++) {
    g_autoptr(GVariant) value = g_dbus_proxy_get_cached_property(proxy, *name);
    if (value == nullptr)
      continue;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
      floor_sink = floor_sink + g_variant_get_double(value);
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      floor_sink = floor_sink + g_variant_get_boolean(value);
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      g_autofree gchar *text = g_variant_dup_string(value, nullptr);
      floor_sink = floor_sink + strlen(text);
    }
  }
}

gboolean
floor_call(GDBusProxy *proxy, const gchar *method, GVariant *parameters, GError **error)
{
  g_autoptr(GVariant) reply =
      g_dbus_proxy_call_sync(proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  return reply != nullptr;
}

gboolean
floor_load_properties(GDBusProxy *proxy, GError **error)
{
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
      proxy, "org.freedesktop.DBus.Properties.GetAll", g_variant_new("(s)", kName),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return FALSE;
  g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const gchar *name = nullptr;
  GVariant *value = nullptr;
  while (g_variant_iter_loop(&iter, "{&sv}", &name, &value))
    g_dbus_proxy_set_cached_property(proxy, name, value);
  return TRUE;
}

gboolean
floor_store(const gchar *path, GError **error)
{
  if (path == nullptr)
    return TRUE;
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  if (!g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, error))
    return FALSE;
  g_key_file_set_integer(keyfile, "ISO_FORMAT", "format", 1);
  return g_key_file_save_to_file(keyfile, path, error);
}

gboolean
floor_write(GDBusProxy *proxy, const gchar *store, GError **error)
{
  return floor_call(proxy, "SetGeoLocationPos", g_variant_new("(dd)", kLongitude, kLatitude),
                    error) &&
         floor_store(store, error) &&
         floor_call(proxy, "SetGeoLocationHeading", g_variant_new("(d)", 90.0), error) &&
         floor_call(proxy, "SetGeoLocationText", g_variant_new("(s)", "on the road"), error) &&
         floor_call(proxy, "SetGeoLocationValidPos", g_variant_new("(b)", TRUE), error) &&
         floor_call(proxy, "SetGeoLocationValidHeading", g_variant_new("(b)", TRUE), error);
}

} // namespace

int
main(int argc, char **argv)
{
  gboolean old_proxy = argc > 1 && strcmp(argv[1], "--old-proxy") == 0;
  int first = old_proxy ? 2 : 1;
  gboolean write = argc > first && strcmp(argv[first], "write") == 0;
  gboolean read = argc == first + 1 && strcmp(argv[first], "read") == 0;
  if (!read && !(write && argc <= first + 2)) {
    g_printerr("usage: %s [--old-proxy] read | write [STORE]\n", argv[0]);
    return 2;
  }
  const gchar *store = argc == first + 2 ? argv[first + 1] : nullptr;

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  const GDBusProxyFlags flags =
      old_proxy ? G_DBUS_PROXY_FLAGS_NONE
                : static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                               G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
  g_autoptr(GDBusProxy) proxy =
      g_dbus_proxy_new_sync(connection, flags, nullptr, kName, kPath, kName, nullptr, &error);
  if (proxy == nullptr || (!old_proxy && !floor_load_properties(proxy, &error))) {
    g_printerr("%s\n", error->message);
    return 1;
  }

  floor_read_properties(proxy);
  if (write && !floor_write(proxy, store, &error)) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  return 0;
}
