// SPDX-License-Identifier: MIT
// The least a resident bridge can do: a bare FastCGI program (libfcgi) on the listening socket
// of its standard input that keeps one bus connection and one proxy for its whole life and,
// per request, reads the properties with one GetAll and writes one line; a request whose
// SCRIPT_NAME's last component does not begin with "get" also makes the five calls of a write
// with all six parameters, as the resident get.cgi does. No CGI parameters, no store, no
// document. Built with get.cgi's own flags.

#include "floor_bus.h"

#include <fcgiapp.h>

#include <cstring>

namespace {

// "get..." reads, any other name writes, as get.cgi decides.
gboolean
floor_is_read(const gchar *script_name)
{
  if (script_name == nullptr)
    return FALSE;
  const gchar *slash = strrchr(script_name, '/');
  const gchar *base = slash != nullptr ? slash + 1 : script_name;
  return g_str_has_prefix(base, "get");
}

// One request: its bus work, then its one line (or the error's), and its status.
void
floor_answer(GDBusProxy *proxy, FCGX_Request *request)
{
  g_autoptr(GError) error = nullptr;
  gboolean read = floor_is_read(FCGX_GetParam("SCRIPT_NAME", request->envp));
  gboolean done = floor_read(proxy, FALSE, &error) && (read || floor_write(proxy, nullptr, &error));
  FCGX_FPrintF(request->out, "Content-Type: text/plain\r\n\r\n%s\n",
               done ? (read ? "read" : "written") : error->message);
  FCGX_SetExitStatus(done ? 0 : 1, request->out);
}

} // namespace

int
main()
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  g_autoptr(GDBusProxy) proxy = nullptr;
  if (connection != nullptr)
    proxy = floor_proxy_new(connection, FALSE, &error);
  if (proxy == nullptr) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  if (FCGX_Init() != 0 || FCGX_IsCGI()) {
    g_printerr("resident floor: standard input is no listening socket\n");
    return 2;
  }
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0)
    floor_answer(proxy, &request);
  return 0;
}
