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

#include "floor_bus.h"

#include <cstring>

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
  g_autoptr(GDBusProxy) proxy = floor_proxy_new(connection, old_proxy, &error);
  if (proxy == nullptr || !floor_read(proxy, old_proxy, &error) ||
      (write && !floor_write(proxy, store, &error))) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  return 0;
}
