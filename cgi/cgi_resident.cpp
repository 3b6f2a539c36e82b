// SPDX-License-Identifier: MIT
#include "cgi_front.h"
#include "cgi_layer.h"
#include "cgi_shared.h"
#include "fcgi_arrivals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* The first connection systemd passes (sd_listen_fds(3)). */
constexpr int GEO_LISTEN_FDS_START = 3;

/* What lives as long as the process beside its connections (fcgi_arrivals.h): the listening
 * socket, the bound of a request's arrival, and whether a signal has asked the process to
 * stop. */
int geo_cgi_listening = -1;
gint64 geo_cgi_request_time = 0;
volatile sig_atomic_t geo_cgi_stopping = 0;
sigset_t geo_cgi_stop_set;

/* The request being served, from geo_cgi_accept() to geo_cgi_finish(), which frees it with
 * all it read and built; its connection goes on to the next request or is closed then. */
GeoFcgiRequest *geo_cgi_current = nullptr;

void
geo_cgi_on_stop(int)
{
  geo_cgi_stopping = 1;
}

gboolean
geo_cgi_is_listening(int fd)
{
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

/* The socket systemd passed, if it passed this process one (LISTEN_PID, LISTEN_FDS). */
gboolean
geo_cgi_passed_socket(void)
{
  const gchar *pid = g_getenv("LISTEN_PID");
  const gchar *fds = g_getenv("LISTEN_FDS");
  gchar *end = nullptr;
  if (pid == nullptr || fds == nullptr)
    return FALSE;
  const guint64 listen_pid = g_ascii_strtoull(pid, &end, 10);
  if (*end != '\0' || listen_pid != static_cast<guint64>(getpid()) || strcmp(fds, "1") != 0)
    return FALSE;
  return geo_cgi_is_listening(GEO_LISTEN_FDS_START);
}

} // namespace

gboolean
geo_cgi_is_resident(void)
{
  if (geo_cgi_passed_socket()) {
    geo_cgi_listening = GEO_LISTEN_FDS_START;
    /* They were for this process alone (sd_listen_fds(3)). */
    g_unsetenv("LISTEN_PID");
    g_unsetenv("LISTEN_FDS");
    g_unsetenv("LISTEN_FDNAMES");
    return TRUE;
  }
  if (geo_cgi_is_listening(STDIN_FILENO)) {
    geo_cgi_listening = STDIN_FILENO;
    return TRUE;
  }
  return FALSE;
}

gboolean
geo_cgi_resident_init(gint64 request_time, GError **error)
{
  /* GLib makes its main context's wake-up at first use, and aborts when it cannot: made now,
   * it is one of the descriptors the bound of connections leaves aside. */
  g_main_context_default();
  if (!geo_fcgi_arrivals_init(geo_cgi_listening, request_time, error))
    return FALSE;
  geo_cgi_request_time = request_time;

  /* Blocked except while waiting for a request: the request in progress is never cut short,
   * and the threads GLib starts later inherit the mask, so a signal always reaches the
   * waiting thread. SIGUSR1 is the stop signal of some FastCGI process managers. */
  sigemptyset(&geo_cgi_stop_set);
  for (int stop : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
    sigaddset(&geo_cgi_stop_set, stop);
  pthread_sigmask(SIG_BLOCK, &geo_cgi_stop_set, nullptr);
  struct sigaction stop = {};
  stop.sa_handler = geo_cgi_on_stop;
  sigemptyset(&stop.sa_mask);
  for (int i = 1; i < NSIG; i++)
    if (sigismember(&geo_cgi_stop_set, i))
      sigaction(i, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return TRUE;
}

gboolean
geo_cgi_accept(GError **error)
{
  /* Signals to stop are let in only while waiting, where no request is in progress. */
  sigset_t waiting;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
  for (int i = 1; i < NSIG; i++)
    if (sigismember(&geo_cgi_stop_set, i))
      sigdelset(&waiting, i);
  geo_cgi_current = geo_fcgi_arrivals_next(&waiting, &geo_cgi_stopping, error);
  if (geo_cgi_current != nullptr)
    return TRUE;
  geo_fcgi_arrivals_close();
  return FALSE;
}

void
geo_cgi_finish(gint status)
{
  g_autoptr(GeoFcgiRequest) request = geo_cgi_current;
  geo_cgi_current = nullptr;
  /* The new process answers it: this one only closes its copy of the connection, which
   * does not end the connection. */
  if (request->handed)
    return;
  GeoFcgiConnection *connection = request->connection;
  g_autoptr(GString) records = g_string_sized_new(request->out->len + request->err->len + 48);
  if (request->err->len > 0)
    geo_fcgi_append_stream(records, GEO_FCGI_STDERR, request->id,
                           std::string_view(request->err->str, request->err->len));
  geo_fcgi_append_stream(records, GEO_FCGI_STDOUT, request->id,
                         std::string_view(request->out->str, request->out->len));
  geo_fcgi_append_end(records, request->id, static_cast<guint32>(status),
                      GEO_FCGI_REQUEST_COMPLETE);
  geo_fcgi_connection_send(connection, records, g_get_monotonic_time() + geo_cgi_request_time);
  /* A body that came late leaves records of it to come, which are no next request. */
  if (!connection->gone && request->keep && !request->body_late && !geo_cgi_stopping)
    geo_fcgi_arrivals_keep(g_steal_pointer(&request->connection));
}

gboolean
geo_cgi_resident_serving(void)
{
  return geo_cgi_current != nullptr;
}

const char *
geo_cgi_resident_variable(const char *name)
{
  return geo_cgi_find_pair(geo_cgi_current->pairs, name);
}

gssize
geo_cgi_resident_read(char *buffer, gsize length, gint64)
{
  /* The request is served once whole: its body has come, or all of it that will. */
  GeoFcgiRequest *request = geo_cgi_current;
  if (request->body->len == 0)
    return request->body_late ? -1 : 0;
  const guint taken = static_cast<guint>(MIN(length, request->body->len));
  memcpy(buffer, request->body->data, taken);
  g_byte_array_remove_range(request->body, 0, taken);
  return taken;
}

void
geo_cgi_resident_write(const char *data, gsize length)
{
  g_string_append_len(geo_cgi_current->out, data, static_cast<gssize>(length));
}

void
geo_cgi_resident_log(const char *line)
{
  g_string_append(geo_cgi_current->err, line);
}

namespace {

/* In the new process, between fork and exec: it begins as a new program expects, with no
 * signal blocked and none ignored. This process blocks its stop signals and ignores SIGPIPE,
 * and both would pass through exec: a stream would never see systemd's SIGTERM. Only
 * async-signal-safe calls here. */
void
geo_cgi_handed_child_setup(gpointer)
{
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int i = 1; i < NSIG; i++)
    sigaction(i, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

gboolean
geo_cgi_hand_off(int held_fd, const gchar *stream_id, gboolean *handed, GError **error)
{
  *handed = FALSE;
  if (geo_cgi_current == nullptr)
    return TRUE;
  /* Started again rather than forked alone: GLib's bus connection of this process has a
   * thread, which a forked child would not have. */
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", error);
  if (self == nullptr)
    return FALSE;
  g_autofree gchar *id = g_strdup_printf("%u", geo_cgi_current->id);
  const gchar *argv[] = {self, geo_cgi_handed_option(), id, stream_id, nullptr};
  /* Without the variable that marks a CGI run, should the server have left it to this process. */
  g_auto(GStrv) environment = g_environ_unsetenv(g_get_environ(), "GATEWAY_INTERFACE");
  /* What the request logged so far would go with this process's copy of it: sent first, so
   * that the new process's lines follow it. */
  GeoFcgiRequest *request = geo_cgi_current;
  if (request->err->len > 0 && !request->connection->gone) {
    g_autoptr(GString) records = g_string_new(nullptr);
    geo_fcgi_append_content(records, GEO_FCGI_STDERR, request->id,
                            std::string_view(request->err->str, request->err->len));
    g_string_truncate(request->err, 0);
    geo_fcgi_connection_send(request->connection, records,
                             g_get_monotonic_time() + geo_cgi_request_time);
  }
  const gint source_fds[] = {geo_cgi_current->connection->fd, held_fd};
  const gint target_fds[] = {3, 4};
  /* Without a descriptor held, descriptor 4 stays closed in the new process. */
  const gsize fd_count = held_fd >= 0 ? 2 : 1;
  /* Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through a child that exits at once:
   * this process has no child to wait for. Every other descriptor is closed in it, and its
   * standard input is /dev/null, not the listening socket. */
  if (!g_spawn_async_with_pipes_and_fds(
          nullptr, argv, environment, G_SPAWN_DEFAULT, geo_cgi_handed_child_setup, nullptr, -1, -1,
          -1, source_fds, target_fds, fd_count, nullptr, nullptr, nullptr, nullptr, error))
    return FALSE;
  geo_cgi_current->handed = TRUE;
  *handed = TRUE;
  return TRUE;
}
