// SPDX-License-Identifier: MIT
#include "floor_bus.h"

#include <cstring>

namespace {

// Makes the D-Bus calls that a read or a write request needs, through one GDBusProxy that the
// caller creates first and passes to each step. A read fills the proxy's property cache and then
// takes the values from it; a write is a chain of blocking calls that stops at the first failure.
// Failures come back as FALSE with the GError set, so the caller needs no other state.
constexpr const gchar *kName = "com.kelm.GeoLocation1";
constexpr const gchar *kPath = "/com/kelm/GeoLocation1";

// The values of the benchmark's write request: lat=4530.5, lng=01200.25, heading=90,
// text=on the road, valid_pos=true, valid_heading=true.
constexpr gdouble kLatitude = 45.0 + 30.5 / 60.0;
// Degrees plus minutes over 60: 01200.25 is 12 degrees and 0.25 minutes, about 12.00417.
constexpr gdouble kLongitude = 12.0 + 0.25 / 60.0;

// Where the values read go, so that the compiler cannot drop the reading.
volatile gdouble floor_sink;

// Reads what get.cgi's snapshot reads.
void
floor_read_properties(GDBusProxy *proxy)
{
  g_auto(GStrv) names = g_dbus_proxy_get_cached_property_names(proxy);
  // GIO returns null for an empty cache, and floor_read still reports success then.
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
  // GIO splits a dotted method name at its last dot, so this call goes to the standard Properties
  // interface and not to the proxy's own.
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
  // The loop releases the previous value on each step and "&s" borrows the name from the reply, so
  // neither is freed here. Leaving the loop early would require releasing the value by hand.
  while (g_variant_iter_loop(&iter, "{&sv}", &name, &value))
    g_dbus_proxy_set_cached_property(proxy, name, value);
  return TRUE;
}

gboolean
floor_store(const gchar *path, GError **error)
{
  // No store counts as success, so the chain in floor_write goes on to its next call.
  if (path == nullptr)
    return TRUE;
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  if (!g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, error))
    return FALSE;
  g_key_file_set_integer(keyfile, "ISO_FORMAT", "format", 1);
  return g_key_file_save_to_file(keyfile, path, error);
}

} // namespace

GDBusProxy *
floor_proxy_new(GDBusConnection *connection, gboolean old_proxy, GError **error)
{
  const GDBusProxyFlags flags =
      old_proxy ? G_DBUS_PROXY_FLAGS_NONE
                : static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                               G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
  // kName serves twice, as the bus name and as the interface, which lets floor_call pass bare
  // method names.
  return g_dbus_proxy_new_sync(connection, flags, nullptr, kName, kPath, kName, nullptr, error);
}

gboolean
floor_read(GDBusProxy *proxy, gboolean cached, GError **error)
{
  if (!cached && !floor_load_properties(proxy, error))
    return FALSE;
  floor_read_properties(proxy);
  return TRUE;
}

gboolean
floor_write(GDBusProxy *proxy, const gchar *store, GError **error)
{
  // Longitude goes before latitude. The && chain fixes the order and builds each argument only
  // when its call is reached, so a failure leaves no unused variant behind.
  return floor_call(proxy, "SetGeoLocationPos", g_variant_new("(dd)", kLongitude, kLatitude),
                    error) &&
         floor_store(store, error) &&
         floor_call(proxy, "SetGeoLocationHeading", g_variant_new("(d)", 90.0), error) &&
         floor_call(proxy, "SetGeoLocationText", g_variant_new("(s)", "on the road"), error) &&
         floor_call(proxy, "SetGeoLocationValidPos", g_variant_new("(b)", TRUE), error) &&
         floor_call(proxy, "SetGeoLocationValidHeading", g_variant_new("(b)", TRUE), error);
}
