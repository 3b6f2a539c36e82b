// SPDX-License-Identifier: MIT
#pragma once

// The bus work of a request and nothing else, shared by the CGI floor (floor.cpp, a process
// per request) and the resident one (resident_floor.cpp, a process for many requests).

#include <gio/gio.h>

// The service's proxy on the system bus, with `old_proxy` made as get.cgi once made it (no
// flags: GIO loads the properties itself and subscribes to the signals), otherwise without
// signals or property loading.
GDBusProxy *floor_proxy_new(GDBusConnection *connection, gboolean old_proxy, GError **error);

// One GetAll into the proxy's cache (unless `cached`: an old proxy loaded them itself), then
// the six cached values read as get.cgi reads them.
gboolean floor_read(GDBusProxy *proxy, gboolean cached, GError **error);

// The five calls of a write request with all six parameters. With a `store`, the file work
// of the notation store's save between the first call and the second, as set.cgi does when
// the notation changes.
gboolean floor_write(GDBusProxy *proxy, const gchar *store, GError **error);
