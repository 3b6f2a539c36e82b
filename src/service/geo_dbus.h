// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

#include <gio/gio.h>

#define GEO_DBUS_NAME "com.kelm.GeoLocation1"
#define GEO_DBUS_PATH "/com/kelm/GeoLocation1"
#define GEO_DBUS_INTERFACE "com.kelm.GeoLocation1"

/* Connects to the system bus, makes the service's proxy (not for a kept connection, whose
 * calls go to the service's name), reads the service's properties and takes the request's
 * snapshot of them. FALSE when any of these fails, a refused or
 * unanswered read of the properties included. Call first in each request. */
gboolean geo_dbus_init(GError **error);
/* Ends the request: frees its snapshot, then the proxy and the connection unless kept. */
void geo_dbus_cleanup(void);

/* For a process that serves many requests, before the first: the connection outlives each
 * request, the bus closing the connection does not end the process, and each call goes to
 * the service's name, which the bus hands to its current owner. */
void geo_dbus_keep(void);
/* For a request that outlives the service's owner (a stream), before geo_dbus_init: each call
 * goes to the service's name, so that a service that left and came back under a new unique
 * name is met again. */
void geo_dbus_follow(void);
/* Releases the proxy, then the connection, each only when it exists. */
void geo_dbus_release(void);

/* For a request that follows the record (a stream), after geo_dbus_init: takes a new snapshot
 * of the service's properties. */
gboolean geo_dbus_reload(GError **error);
/* Calls `changed` in the thread-default main context each time the service announces a
 * change of its properties, until geo_dbus_unwatch_changes(). */
guint geo_dbus_watch_changes(GDBusSignalCallback changed, gpointer user_data);
void geo_dbus_unwatch_changes(guint watch);
/* Whether the connection the changes are watched on is still open: once the bus has closed
 * it (dbus-daemon restarted), no change will come through it. */
gboolean geo_dbus_watching(void);
/* Calls `appeared` or `vanished` in the thread-default main context as the service's name
 * gains or loses its owner (and once at the start, as it is), until geo_dbus_unwatch_owner(). */
guint geo_dbus_watch_owner(GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                           gpointer user_data);
void geo_dbus_unwatch_owner(guint watch);

/* The snapshot taken by geo_dbus_init; these never fail. */
gboolean geo_get_position(gdouble *longitude, gdouble *latitude, GError **error);
gboolean geo_get_heading(gdouble *heading, GError **error);
/* Hands over the snapshot's own text (NULL when the service offered none): call it once,
 * and g_free the result. */
gboolean geo_get_text(gchar **text, GError **error);
gboolean geo_get_valid_pos(gboolean *valid_pos, GError **error);
gboolean geo_get_valid_heading(gboolean *valid_heading, GError **error);

/* One synchronous method call each; the snapshot is not changed. */
gboolean geo_set_position(gdouble latitude, gdouble longitude, GError **error);
gboolean geo_set_heading(gdouble heading, GError **error);
gboolean geo_set_text(const gchar *text, GError **error);
gboolean geo_set_valid_pos(gboolean valid_pos, GError **error);
gboolean geo_set_valid_heading(gboolean valid_heading, GError **error);
