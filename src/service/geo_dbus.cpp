// SPDX-License-Identifier: MIT
#include "service/geo_dbus.h"

#include <gio/gio.h>

#include <array>

namespace {

struct GeoSnapshot
{
  GDBusConnection *connection;
  GDBusProxy *proxy;
  gdouble longitude;
  gdouble latitude;
  gdouble heading;
  gchar *text;
  gboolean valid_pos;
  gboolean valid_heading;
};

GeoSnapshot snapshot;

/* The properties taken into the snapshot: exact name, exact type, and the field. */
struct GeoProperty
{
  const gchar *name;
  const gchar *type;
  void *field;
};

const std::array<GeoProperty, 6> kProperties = {{
    {"longitude", "d", &snapshot.longitude},
    {"latitude", "d", &snapshot.latitude},
    {"heading", "d", &snapshot.heading},
    {"text", "s", &snapshot.text},
    {"valid_pos", "b", &snapshot.valid_pos},
    {"valid_heading", "b", &snapshot.valid_heading},
}};

void
geo_snapshot_take(const gchar *name, GVariant *value)
{
  for (const GeoProperty &property : kProperties) {
    if (g_strcmp0(name, property.name) != 0)
      continue;
    /* A value of another type is passed over, as an unknown name is. */
    if (!g_variant_type_equal(g_variant_get_type(value), G_VARIANT_TYPE(property.type)))
      return;
    switch (property.type[0]) {
    case 'd':
      *static_cast<gdouble *>(property.field) = g_variant_get_double(value);
      break;
    case 's':
      *static_cast<gchar **>(property.field) = g_variant_dup_string(value, nullptr);
      break;
    case 'b':
      *static_cast<gboolean *>(property.field) = g_variant_get_boolean(value);
      break;
    }
    return;
  }
}

gboolean
geo_dbus_call(const gchar *method, GVariant *parameters, GError **error)
{
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(snapshot.proxy, method, parameters,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  return reply != nullptr;
}

/* Reads the service's properties into the proxy's cache ourselves: a proxy that loads them
 * itself drops the error of that call, and a refused read would pass for an empty record. */
gboolean
geo_dbus_load_properties(GError **error)
{
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
      snapshot.proxy, "org.freedesktop.DBus.Properties.GetAll",
      g_variant_new("(s)", GEO_DBUS_INTERFACE), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return FALSE;
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sv})"))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method \u201cGetAll\u201d returned type \u201c%s\u201d, but expected "
                "\u201c(a{sv})\u201d",
                g_variant_get_type_string(reply));
    return FALSE;
  }
  g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const gchar *name = nullptr;
  GVariant *value = nullptr;
  while (g_variant_iter_loop(&iter, "{&sv}", &name, &value))
    g_dbus_proxy_set_cached_property(snapshot.proxy, name, value);
  return TRUE;
}

} // namespace

gboolean
geo_dbus_init(GError **error)
{
  snapshot.connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (snapshot.connection == nullptr)
    return FALSE;

  /* A request lives for milliseconds: it waits for no signal, and reads the properties
   * itself so that a failure to read them is seen. */
  snapshot.proxy = g_dbus_proxy_new_sync(
      snapshot.connection,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      nullptr, GEO_DBUS_NAME, GEO_DBUS_PATH, GEO_DBUS_INTERFACE, nullptr, error);
  if (snapshot.proxy == nullptr)
    return FALSE;

  /* GIO makes the proxy even when nobody owns the name; without this a request would
   * answer with an empty record instead of a failure. */
  g_autofree gchar *owner = g_dbus_proxy_get_name_owner(snapshot.proxy);
  if (owner == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
                "The geolocation service %s is not on the bus", GEO_DBUS_NAME);
    return FALSE;
  }

  if (!geo_dbus_load_properties(error))
    return FALSE;

  g_auto(GStrv) names = g_dbus_proxy_get_cached_property_names(snapshot.proxy);
  if (names == nullptr)
    return TRUE;
  for (gchar **name = names; *name != nullptr; name++) {
    g_autoptr(GVariant) value = g_dbus_proxy_get_cached_property(snapshot.proxy, *name);
    if (value != nullptr)
      geo_snapshot_take(*name, value);
  }
  return TRUE;
}

void
geo_dbus_cleanup(void)
{
  g_clear_object(&snapshot.proxy);
  g_clear_object(&snapshot.connection);
}

gboolean
geo_get_position(gdouble *longitude, gdouble *latitude, GError **)
{
  *longitude = snapshot.longitude;
  *latitude = snapshot.latitude;
  return TRUE;
}

gboolean
geo_get_heading(gdouble *heading, GError **)
{
  *heading = snapshot.heading;
  return TRUE;
}

gboolean
geo_get_text(gchar **text, GError **)
{
  *text = g_steal_pointer(&snapshot.text);
  return TRUE;
}

gboolean
geo_get_valid_pos(gboolean *valid_pos, GError **)
{
  *valid_pos = snapshot.valid_pos;
  return TRUE;
}

gboolean
geo_get_valid_heading(gboolean *valid_heading, GError **)
{
  *valid_heading = snapshot.valid_heading;
  return TRUE;
}

gboolean
geo_set_position(gdouble latitude, gdouble longitude, GError **error)
{
  /* The service takes the longitude first. */
  return geo_dbus_call("SetGeoLocationPos", g_variant_new("(dd)", longitude, latitude), error);
}

gboolean
geo_set_heading(gdouble heading, GError **error)
{
  return geo_dbus_call("SetGeoLocationHeading", g_variant_new("(d)", heading), error);
}

gboolean
geo_set_text(const gchar *text, GError **error)
{
  /* A D-Bus string must be UTF-8; refuse before building one from invalid data. */
  if (!g_utf8_validate(text, -1, nullptr)) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INTERNAL, "text is not valid UTF-8");
    return FALSE;
  }
  return geo_dbus_call("SetGeoLocationText", g_variant_new("(s)", text), error);
}

gboolean
geo_set_valid_pos(gboolean valid_pos, GError **error)
{
  return geo_dbus_call("SetGeoLocationValidPos", g_variant_new("(b)", valid_pos), error);
}

gboolean
geo_set_valid_heading(gboolean valid_heading, GError **error)
{
  return geo_dbus_call("SetGeoLocationValidHeading", g_variant_new("(b)", valid_heading), error);
}
