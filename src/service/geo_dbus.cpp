// SPDX-License-Identifier: MIT
#include "service/geo_dbus.h"

#include <gio/gio.h>

#include <array>
#include <cstring>

namespace {

/* What outlives a request in a resident process (geo_dbus_keep): the connection, made anew
 * when the bus has closed it; such a process has no proxy. A CGI run makes the connection
 * and the proxy for its one request, or for a stream the connection alone
 * (geo_dbus_follow). They hold nothing a request read. */
struct GeoBus
{
  GDBusConnection *connection;
  GDBusProxy *proxy;
  gboolean kept;
  /* Calls go to the service's name, whoever owns it at the time, not through a proxy. */
  gboolean by_name;
  /* The connection a stream's change signals are subscribed on, held until they are
   * unsubscribed: a call may have replaced `connection` since (the bus restarted). */
  GDBusConnection *watched;
};

GeoBus bus;

/* What one request read of the service: set back to the defaults before each read. */
struct GeoSnapshot
{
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
      /* A name given twice: the last value counts, as for the others. */
      g_free(*static_cast<gchar **>(property.field));
      *static_cast<gchar **>(property.field) = g_variant_dup_string(value, nullptr);
      break;
    case 'b':
      *static_cast<gboolean *>(property.field) = g_variant_get_boolean(value);
      break;
    }
    return;
  }
}

void
geo_snapshot_clear(void)
{
  g_free(snapshot.text);
  snapshot = {};
}

/* A kept connection is the process's own, not GIO's shared one: that one stays GIO's while
 * anything holds it, so that after the bus has closed it, asking again can give the same
 * closed connection; and it would end the process when closed. */
GDBusConnection *
geo_dbus_connect_own(GError **error)
{
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr)
    return nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection != nullptr)
    g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

/* A resident process finds the connection closed once the bus went away (dbus-daemon
 * restarted): the request connects again. */
gboolean
geo_dbus_connect(GError **error)
{
  if (bus.connection != nullptr && g_dbus_connection_is_closed(bus.connection)) {
    g_clear_object(&bus.proxy);
    g_clear_object(&bus.connection);
    /* Its "closed" signal waits in the main context, which nothing else runs, holding it. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  if (bus.connection == nullptr) {
    bus.connection =
        bus.kept ? geo_dbus_connect_own(error) : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (bus.connection == nullptr)
      return FALSE;
  }
  /* Calls to the service's name need no proxy (geo_dbus_call). */
  if (bus.by_name || bus.proxy != nullptr)
    return TRUE;

  /* A request lives for milliseconds: it waits for no signal, and reads the properties
   * itself so that a failure to read them is seen. */
  bus.proxy = g_dbus_proxy_new_sync(
      bus.connection,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      nullptr, GEO_DBUS_NAME, GEO_DBUS_PATH, GEO_DBUS_INTERFACE, nullptr, error);
  return bus.proxy != nullptr;
}

void
geo_set_absent_error(GError **error)
{
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
              "The geolocation service %s is not on the bus", GEO_DBUS_NAME);
}

/* `method` as a proxy takes it: the service's own, or another interface's with its name. */
GVariant *
geo_dbus_call_name(const gchar *method, GVariant *parameters, GError **error)
{
  const gchar *dot = strrchr(method, '.');
  g_autofree gchar *interface_name =
      dot != nullptr ? g_strndup(method, dot - method) : g_strdup(GEO_DBUS_INTERFACE);
  return g_dbus_connection_call_sync(bus.connection, GEO_DBUS_NAME, GEO_DBUS_PATH, interface_name,
                                     dot != nullptr ? dot + 1 : method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

/* Calls by name go to the service's name, not to an owner found earlier:
 * the bus hands it to the name's owner of the moment, so a service that left or came back
 * under a new unique name is met by the next call with nothing to follow. As the proxy's
 * start does, the call lets the bus start a service it can activate; the bus's answer that
 * nobody has the name is the CGI run's. A connection the bus closed only now (dbus-daemon
 * restarted) is made again and the call sent once more; when none can be made, the call's
 * own answer stands, as for a call the bus left unanswered when it went. */
GVariant *
geo_dbus_call_by_name(const gchar *method, GVariant *parameters, GError **error)
{
  g_autoptr(GVariant) sunk = g_variant_ref_sink(parameters);
  g_autoptr(GError) local_error = nullptr;
  GVariant *reply = geo_dbus_call_name(method, sunk, &local_error);
  if (reply == nullptr && g_error_matches(local_error, G_IO_ERROR, G_IO_ERROR_CLOSED) &&
      geo_dbus_connect(nullptr)) {
    g_clear_error(&local_error);
    reply = geo_dbus_call_name(method, sunk, &local_error);
  }
  if (reply != nullptr)
    return reply;
  if (g_error_matches(local_error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
    geo_set_absent_error(error);
  else
    g_propagate_error(error, g_steal_pointer(&local_error));
  return nullptr;
}

/* The one place that decides where a request's calls go. */
GVariant *
geo_dbus_call(const gchar *method, GVariant *parameters, GError **error)
{
  if (bus.by_name)
    return geo_dbus_call_by_name(method, parameters, error);
  return g_dbus_proxy_call_sync(bus.proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                error);
}

gboolean
geo_dbus_set(const gchar *method, GVariant *parameters, GError **error)
{
  g_autoptr(GVariant) reply = geo_dbus_call(method, parameters, error);
  return reply != nullptr;
}

/* Reads the service's properties into the snapshot ourselves: a proxy that loads them itself
 * drops the error of that call, and a refused read would pass for an empty record. The
 * proxy's property cache is not used: nothing of it may outlive the request. */
gboolean
geo_dbus_load_properties(GError **error)
{
  g_autoptr(GVariant) reply = geo_dbus_call("org.freedesktop.DBus.Properties.GetAll",
                                            g_variant_new("(s)", GEO_DBUS_INTERFACE), error);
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
    geo_snapshot_take(name, value);
  return TRUE;
}

} // namespace

void
geo_dbus_keep(void)
{
  bus.kept = TRUE;
  bus.by_name = TRUE;
}

void
geo_dbus_follow(void)
{
  bus.by_name = TRUE;
}

gboolean
geo_dbus_init(GError **error)
{
  geo_snapshot_clear();
  if (!geo_dbus_connect(error))
    return FALSE;

  /* GIO makes the proxy even when nobody owns the name; without this a request would
   * answer with an empty record instead of a failure. Calls by name have the bus's own
   * answer instead (geo_dbus_call_by_name). */
  if (!bus.by_name) {
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(bus.proxy);
    if (owner == nullptr) {
      geo_set_absent_error(error);
      return FALSE;
    }
  }
  return geo_dbus_load_properties(error);
}

void
geo_dbus_cleanup(void)
{
  geo_snapshot_clear();
  if (bus.kept)
    return;
  geo_dbus_release();
}

void
geo_dbus_release(void)
{
  g_clear_object(&bus.proxy);
  g_clear_object(&bus.connection);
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
  return geo_dbus_set("SetGeoLocationPos", g_variant_new("(dd)", longitude, latitude), error);
}

gboolean
geo_set_heading(gdouble heading, GError **error)
{
  return geo_dbus_set("SetGeoLocationHeading", g_variant_new("(d)", heading), error);
}

gboolean
geo_set_text(const gchar *text, GError **error)
{
  /* A D-Bus string must be UTF-8; refuse before building one from invalid data. */
  if (!g_utf8_validate(text, -1, nullptr)) {
    g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INTERNAL, "text is not valid UTF-8");
    return FALSE;
  }
  return geo_dbus_set("SetGeoLocationText", g_variant_new("(s)", text), error);
}

gboolean
geo_set_valid_pos(gboolean valid_pos, GError **error)
{
  return geo_dbus_set("SetGeoLocationValidPos", g_variant_new("(b)", valid_pos), error);
}

gboolean
geo_set_valid_heading(gboolean valid_heading, GError **error)
{
  return geo_dbus_set("SetGeoLocationValidHeading", g_variant_new("(b)", valid_heading), error);
}

gboolean
geo_dbus_reload(GError **error)
{
  geo_snapshot_clear();
  return geo_dbus_load_properties(error);
}

guint
geo_dbus_watch_changes(GDBusSignalCallback changed, gpointer user_data)
{
  g_clear_object(&bus.watched);
  bus.watched = G_DBUS_CONNECTION(g_object_ref(bus.connection));
  /* Any change of the service's properties; which one does not matter, as the whole record
   * is read again. */
  return g_dbus_connection_signal_subscribe(
      bus.watched, GEO_DBUS_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      GEO_DBUS_PATH, GEO_DBUS_INTERFACE, G_DBUS_SIGNAL_FLAGS_NONE, changed, user_data, nullptr);
}

void
geo_dbus_unwatch_changes(guint watch)
{
  if (bus.watched == nullptr)
    return;
  g_dbus_connection_signal_unsubscribe(bus.watched, watch);
  g_clear_object(&bus.watched);
}

gboolean
geo_dbus_watching(void)
{
  return bus.watched != nullptr && !g_dbus_connection_is_closed(bus.watched);
}

guint
geo_dbus_watch_owner(GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                     gpointer user_data)
{
  return g_bus_watch_name_on_connection(bus.connection, GEO_DBUS_NAME,
                                        G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished,
                                        user_data, nullptr);
}

void
geo_dbus_unwatch_owner(guint watch)
{
  g_bus_unwatch_name(watch);
}
