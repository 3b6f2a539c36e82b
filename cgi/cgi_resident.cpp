// SPDX-License-Identifier: MIT
#include "cgi_front.h"
#include "cgi_layer.h"
#include "fcgi_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* A request's parameters, all together, may take this much: room for a query string as long
 * as a CGI run can be given (128 KiB, the kernel's limit of one variable) beside the rest. */
constexpr gsize GEO_FCGI_PARAMS_MAX = 256 * 1024;
/* The body is kept up to this much unread: the CGI parameter library reads no more of one
 * (cgi_params.h). The rest is read and dropped. */
constexpr guint GEO_FCGI_BODY_KEEP = 65536;
/* Kept connections waiting for their next request; a new one beyond them closes the one that
 * has waited longest. */
constexpr guint GEO_FCGI_IDLE_MAX = 16;
/* The first connection systemd passes (sd_listen_fds(3)). */
constexpr int GEO_LISTEN_FDS_START = 3;

/* What lives as long as the process: the listening socket, the bound of a request's
 * arrival, the kept connections between their requests, and whether a signal has asked
 * the process to stop. */
int geo_cgi_listening = -1;
gint64 geo_cgi_request_time = 0;
GPtrArray *geo_cgi_idle = nullptr;
volatile sig_atomic_t geo_cgi_stopping = 0;
sigset_t geo_cgi_stop_set;

/* The request being served, from geo_cgi_accept() to geo_cgi_finish(), which frees it with
 * all it read and built; its connection goes on to the next request or is closed then. */
struct GeoFcgiRequest
{
  GeoFcgiConnection *connection;
  guint16 id;
  gboolean keep;   /* FCGI_KEEP_CONN: the connection carries the server's next request */
  gint64 deadline; /* for its records, parameters and body to come */
  GString *params; /* the PARAMS stream while it comes */
  GString *pairs;  /* and decoded, once it has ended */
  gboolean params_ended;
  GByteArray *body; /* STDIN content come and not yet read */
  gboolean body_ended;
  /* The body did not come whole by the deadline, in whole records: the request is answered
   * without it, and the connection closed after the answer. */
  gboolean body_late;
  GString *out; /* the answer */
  GString *err; /* lines for the server's error log */
  /* Handed over to a process of its own (geo_cgi_hand_off), which answers it. */
  gboolean handed;
};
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

void
geo_fcgi_request_free(GeoFcgiRequest *request)
{
  g_string_free(request->params, TRUE);
  g_string_free(request->pairs, TRUE);
  g_byte_array_unref(request->body);
  g_string_free(request->out, TRUE);
  g_string_free(request->err, TRUE);
  geo_fcgi_connection_free(request->connection);
  g_free(request);
}

} // namespace

G_DEFINE_AUTOPTR_CLEANUP_FUNC(GeoFcgiRequest, geo_fcgi_request_free)

namespace {

/* Sends an END_REQUEST of no answer, `status` saying why. */
void
geo_fcgi_refuse(GeoFcgiConnection *connection, guint16 id, GeoFcgiProtocolStatus status,
                gint64 deadline)
{
  g_autoptr(GString) record = g_string_sized_new(16);
  geo_fcgi_append_end(record, id, 0, status);
  geo_fcgi_connection_send(connection, record, deadline);
}

/* One record for the request: FALSE when it cannot be one of it, and the connection is to be
 * dropped. Records of other requests are skipped; a request begun beside this one is
 * refused, and this one goes on as if alone. */
gboolean
geo_fcgi_request_add(GeoFcgiRequest *request, const GeoFcgiHeader *header, std::string_view content)
{
  /* Management records (GET_VALUES) ask for nothing a server needs from this program. */
  if (header->request_id == 0)
    return TRUE;
  if (header->request_id != request->id) {
    if (header->type == GEO_FCGI_BEGIN_REQUEST)
      geo_fcgi_refuse(request->connection, header->request_id, GEO_FCGI_CANT_MPX_CONN,
                      request->deadline);
    return TRUE;
  }
  if (header->type == GEO_FCGI_PARAMS && !request->params_ended) {
    if (!content.empty()) {
      g_string_append_len(request->params, content.data(), static_cast<gssize>(content.size()));
      return request->params->len <= GEO_FCGI_PARAMS_MAX;
    }
    request->params_ended = TRUE;
    return geo_fcgi_decode_params(std::string_view(request->params->str, request->params->len),
                                  request->pairs);
  }
  if (header->type == GEO_FCGI_STDIN && request->params_ended && !request->body_ended) {
    if (content.empty())
      request->body_ended = TRUE;
    const guint room = GEO_FCGI_BODY_KEEP - MIN(request->body->len, GEO_FCGI_BODY_KEEP);
    g_byte_array_append(request->body, reinterpret_cast<const guint8 *>(content.data()),
                        static_cast<guint>(MIN(content.size(), room)));
    return TRUE;
  }
  /* ABORT_REQUEST, a second BEGIN_REQUEST of this id, a stream out of its order. */
  return FALSE;
}

/* Takes the connection's next record into the request, waiting for it until `deadline`. */
gboolean
geo_fcgi_request_pump(GeoFcgiRequest *request, gint64 deadline)
{
  GeoFcgiHeader header;
  std::string_view content;
  if (!geo_fcgi_connection_next(request->connection, deadline, &header, &content))
    return FALSE;
  const gboolean added = geo_fcgi_request_add(request, &header, content);
  geo_fcgi_connection_take(request->connection);
  if (!added)
    request->connection->gone = TRUE;
  return added;
}

/* The request that begins with the connection's next record, read up to the end of its
 * parameters; NULL, the connection closed, when none does by the deadline. A role other than
 * the responder's is refused. */
GeoFcgiRequest *
geo_fcgi_request_begin(GeoFcgiConnection *taken)
{
  g_autoptr(GeoFcgiConnection) connection = taken;
  const gint64 deadline = g_get_monotonic_time() + geo_cgi_request_time;
  GeoFcgiHeader header;
  std::string_view content;
  for (;;) {
    if (!geo_fcgi_connection_next(connection, deadline, &header, &content))
      return nullptr;
    if (header.request_id != 0)
      break;
    geo_fcgi_connection_take(connection);
  }
  guint16 role = 0;
  gboolean keep = FALSE;
  if (header.type != GEO_FCGI_BEGIN_REQUEST || !geo_fcgi_parse_begin(content, &role, &keep))
    return nullptr;
  geo_fcgi_connection_take(connection);
  if (role != GEO_FCGI_RESPONDER) {
    /* Its records would follow: not worth reading, the connection ends here. */
    geo_fcgi_refuse(connection, header.request_id, GEO_FCGI_UNKNOWN_ROLE, deadline);
    return nullptr;
  }

  g_autoptr(GeoFcgiRequest) request = g_new0(GeoFcgiRequest, 1);
  request->connection = g_steal_pointer(&connection);
  request->id = header.request_id;
  request->keep = keep;
  request->deadline = deadline;
  request->params = g_string_new(nullptr);
  request->pairs = g_string_new(nullptr);
  request->body = g_byte_array_new();
  request->out = g_string_new(nullptr);
  request->err = g_string_new(nullptr);
  while (!request->params_ended)
    if (!geo_fcgi_request_pump(request, deadline))
      return nullptr;
  return g_steal_pointer(&request);
}

/* Keeps a connection for its next request. */
void
geo_cgi_keep(GeoFcgiConnection *connection)
{
  if (geo_cgi_idle->len == GEO_FCGI_IDLE_MAX)
    g_ptr_array_remove_index(geo_cgi_idle, 0);
  g_ptr_array_add(geo_cgi_idle, connection);
}

/* A connection with something to read, a kept one or a new one; NULL when the process is to
 * end (`error` set when accepting failed). Signals to stop are let in only here, where no
 * request is in progress: ppoll(2) opens the mask and waits in one step, so that one coming
 * just before the wait is not missed. */
GeoFcgiConnection *
geo_cgi_wait_for_connection(GError **error)
{
  sigset_t waiting;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
  for (int i = 1; i < NSIG; i++)
    if (sigismember(&geo_cgi_stop_set, i))
      sigdelset(&waiting, i);
  for (;;) {
    if (geo_cgi_stopping)
      return nullptr;
    /* A request the server sent ahead, before the answer to the one before it. */
    for (guint i = 0; i < geo_cgi_idle->len; i++) {
      auto *kept = static_cast<GeoFcgiConnection *>(g_ptr_array_index(geo_cgi_idle, i));
      if (kept->in->len > 0)
        return static_cast<GeoFcgiConnection *>(g_ptr_array_steal_index(geo_cgi_idle, i));
    }
    g_autofree struct pollfd *ready = g_new0(struct pollfd, geo_cgi_idle->len + 1);
    ready[0] = {geo_cgi_listening, POLLIN, 0};
    for (guint i = 0; i < geo_cgi_idle->len; i++)
      ready[i + 1] = {static_cast<GeoFcgiConnection *>(g_ptr_array_index(geo_cgi_idle, i))->fd,
                      POLLIN, 0};
    int got = ppoll(ready, geo_cgi_idle->len + 1, nullptr, &waiting);
    if (got < 0 && errno != EINTR) {
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                  "waiting for a FastCGI request failed: %s", g_strerror(errno));
      return nullptr;
    }
    for (guint i = geo_cgi_idle->len; got > 0 && i > 0; i--)
      if (ready[i].revents != 0)
        return static_cast<GeoFcgiConnection *>(g_ptr_array_steal_index(geo_cgi_idle, i - 1));
    if (got <= 0 || ready[0].revents == 0)
      continue;
    int fd = accept4(geo_cgi_listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
      return geo_fcgi_connection_new(fd);
    /* Taken by another process on the same socket, or gone before it was accepted. */
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
        errno == EPROTO)
      continue;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                "accepting a FastCGI connection failed: %s", g_strerror(errno));
    return nullptr;
  }
}

/* The rest of the request's body, read and dropped, so that the connection's next record is
 * the next request's; FALSE when it has not all come by the request's deadline (or by now,
 * when that has passed while the request was served). */
gboolean
geo_fcgi_request_drain(GeoFcgiRequest *request)
{
  const gint64 deadline = MAX(request->deadline, g_get_monotonic_time() + 1);
  while (!request->body_ended) {
    g_byte_array_set_size(request->body, 0);
    if (!geo_fcgi_request_pump(request, deadline))
      return FALSE;
  }
  return TRUE;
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
  /* Never blocking in accept(2) while a kept connection has a request waiting: when another
   * process on the socket takes a connection first, accept says so at once. Servers that
   * pass the socket (spawn-fcgi, lighttpd, systemd) do not accept on it themselves. */
  const int flags = fcntl(geo_cgi_listening, F_GETFL);
  if (flags < 0 || fcntl(geo_cgi_listening, F_SETFL, flags | O_NONBLOCK) != 0) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                "the listening socket cannot be used: %s", g_strerror(errno));
    return FALSE;
  }
  geo_cgi_request_time = request_time;
  geo_cgi_idle =
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(geo_fcgi_connection_free));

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
  for (;;) {
    GeoFcgiConnection *connection = geo_cgi_wait_for_connection(error);
    if (connection == nullptr) {
      g_ptr_array_set_size(geo_cgi_idle, 0);
      return FALSE;
    }
    geo_cgi_current = geo_fcgi_request_begin(connection);
    if (geo_cgi_current != nullptr)
      return TRUE;
  }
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
  if (!connection->gone) {
    g_autoptr(GString) records = g_string_sized_new(request->out->len + request->err->len + 48);
    if (request->err->len > 0)
      geo_fcgi_append_stream(records, GEO_FCGI_STDERR, request->id,
                             std::string_view(request->err->str, request->err->len));
    geo_fcgi_append_stream(records, GEO_FCGI_STDOUT, request->id,
                           std::string_view(request->out->str, request->out->len));
    geo_fcgi_append_end(records, request->id, static_cast<guint32>(status),
                        GEO_FCGI_REQUEST_COMPLETE);
    geo_fcgi_connection_send(connection, records, g_get_monotonic_time() + geo_cgi_request_time);
  }
  /* Read to its end even when the connection is not kept: closed with records unread, it
   * would be reset, and the server could lose the answer. */
  if (!request->body_late && geo_fcgi_request_drain(request) && request->keep && !geo_cgi_stopping)
    geo_cgi_keep(g_steal_pointer(&request->connection));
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
geo_cgi_resident_read(char *buffer, gsize length, gint64 deadline)
{
  GeoFcgiRequest *request = geo_cgi_current;
  while (request->body->len == 0) {
    if (request->body_ended)
      return 0;
    if (request->body_late || request->connection->gone)
      return -1;
    if (!geo_fcgi_request_pump(request, MIN(deadline, request->deadline))) {
      /* Late in whole records: answered. In the middle of one, the connection can no longer
       * be framed, and is dropped as one that is gone. */
      if (request->connection->in->len > 0)
        request->connection->gone = TRUE;
      request->body_late = TRUE;
      return -1;
    }
  }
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
geo_cgi_hand_off(int held_fd, gboolean *handed, GError **error)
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
  const gchar *argv[] = {self, geo_cgi_handed_option(), id, nullptr};
  /* Without the variable that marks a CGI run, should the server have left it to this process. */
  g_auto(GStrv) environment = g_environ_unsetenv(g_get_environ(), "GATEWAY_INTERFACE");
  const gint source_fds[] = {geo_cgi_current->connection->fd, held_fd};
  const gint target_fds[] = {3, 4};
  /* Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through a child that exits at once:
   * this process has no child to wait for. Every other descriptor is closed in it, and its
   * standard input is /dev/null, not the listening socket. */
  if (!g_spawn_async_with_pipes_and_fds(nullptr, argv, environment, G_SPAWN_DEFAULT,
                                        geo_cgi_handed_child_setup, nullptr, -1, -1, -1, source_fds,
                                        target_fds, G_N_ELEMENTS(source_fds), nullptr, nullptr,
                                        nullptr, nullptr, error))
    return FALSE;
  geo_cgi_current->handed = TRUE;
  *handed = TRUE;
  return TRUE;
}
