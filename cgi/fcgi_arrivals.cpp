// SPDX-License-Identifier: MIT
#include "fcgi_arrivals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace {

/* Connections accepted at one wake-up: a flood of them must not keep the others unread. */
constexpr guint GEO_FCGI_ACCEPTS_AT_ONCE = 64;

/* What lives as long as the process: the listening socket, the time a request has to come,
 * the kept connections waiting (the one waiting longest first) and the requests arriving
 * (the oldest first). */
int geo_fcgi_listening = -1;
gint64 geo_fcgi_request_time = 0;
GPtrArray *geo_fcgi_idle = nullptr;
GPtrArray *geo_fcgi_arriving = nullptr;

GeoFcgiRequest *
geo_fcgi_arriving_at(guint i)
{
  return static_cast<GeoFcgiRequest *>(g_ptr_array_index(geo_fcgi_arriving, i));
}

GeoFcgiConnection *
geo_fcgi_idle_at(guint i)
{
  return static_cast<GeoFcgiConnection *>(g_ptr_array_index(geo_fcgi_idle, i));
}

/* Makes room for one connection more: drops the oldest whose request is not whole, else the
 * kept one that has waited longest. FALSE when there is none to drop. */
gboolean
geo_fcgi_make_room(void)
{
  for (guint i = 0; i < geo_fcgi_arriving->len; i++)
    if (!geo_fcgi_request_is_whole(geo_fcgi_arriving_at(i))) {
      g_ptr_array_remove_index(geo_fcgi_arriving, i);
      return TRUE;
    }
  if (geo_fcgi_idle->len == 0)
    return FALSE;
  g_ptr_array_remove_index(geo_fcgi_idle, 0);
  return TRUE;
}

/* Whether the connection has room now for an answer: a peer that reads none of its answers
 * (requests sent ahead without end) must not hold the process in a send. A web server's
 * answers are a few KiB, and a socket polls writable with far more room than that. */
gboolean
geo_fcgi_has_room(const GeoFcgiConnection *connection)
{
  struct pollfd room = {connection->fd, POLLOUT, 0};
  return poll(&room, 1, 0) != 0;
}

gsize
geo_fcgi_bytes_held(const GeoFcgiRequest *request)
{
  return request->connection->in->len + request->params->len + request->body->len;
}

/* Drops the requests not whole that hold the most until those arriving hold no more than
 * the bound. */
void
geo_fcgi_bound_bytes(void)
{
  for (;;) {
    gsize total = 0;
    guint largest = G_MAXUINT;
    for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
      const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
      total += geo_fcgi_bytes_held(request);
      if (!geo_fcgi_request_is_whole(request) &&
          (largest == G_MAXUINT ||
           geo_fcgi_bytes_held(request) > geo_fcgi_bytes_held(geo_fcgi_arriving_at(largest))))
        largest = i;
    }
    if (total <= GEO_FCGI_ARRIVING_BYTES_MAX || largest == G_MAXUINT)
      return;
    g_ptr_array_remove_index(geo_fcgi_arriving, largest);
  }
}

/* A request begins to arrive on `connection`, with what the connection has of it already. */
void
geo_fcgi_arrive(GeoFcgiConnection *connection)
{
  g_autoptr(GeoFcgiRequest) request =
      geo_fcgi_request_new(connection, g_get_monotonic_time() + geo_fcgi_request_time);
  if (geo_fcgi_request_gather(request))
    g_ptr_array_add(geo_fcgi_arriving, g_steal_pointer(&request));
}

/* Accepts the connections waiting on the listening socket; FALSE, `error` set, when
 * accepting failed for good. */
gboolean
geo_fcgi_accept_waiting(GError **error)
{
  for (guint accepted = 0; accepted < GEO_FCGI_ACCEPTS_AT_ONCE;) {
    int fd = accept4(geo_fcgi_listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      /* Taken by another process on the same socket, or gone before it was accepted. */
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return TRUE;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
        continue;
      /* Out of descriptors: the oldest incomplete connection gives its place. */
      if ((errno == EMFILE || errno == ENFILE) && geo_fcgi_make_room())
        continue;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                  "accepting a FastCGI connection failed: %s", g_strerror(errno));
      return FALSE;
    }
    accepted++;
    if (geo_fcgi_idle->len + geo_fcgi_arriving->len >= GEO_FCGI_CONNECTIONS_MAX)
      geo_fcgi_make_room();
    GeoFcgiConnection *connection = geo_fcgi_connection_new(fd);
    /* A server sends its request at once: most often it is there already. */
    if (!geo_fcgi_connection_receive(connection)) {
      geo_fcgi_connection_free(connection);
      continue;
    }
    geo_fcgi_arrive(connection);
  }
  return TRUE;
}

/* The time to the first deadline of the requests arriving; NULL (no bound) when none is. */
const struct timespec *
geo_fcgi_timeout(struct timespec *out_timeout)
{
  if (geo_fcgi_arriving->len == 0)
    return nullptr;
  gint64 first = G_MAXINT64;
  for (guint i = 0; i < geo_fcgi_arriving->len; i++)
    first = MIN(first, geo_fcgi_arriving_at(i)->deadline);
  /* At most 1000 s, in 32 bits: a 64-bit division would need libgcc_s on 32-bit ARM. */
  const gint64 left = first - g_get_monotonic_time();
  const gint32 slice = static_cast<gint32>(CLAMP(left, 0, 1000 * G_TIME_SPAN_SECOND));
  out_timeout->tv_sec = slice / G_USEC_PER_SEC;
  out_timeout->tv_nsec = (slice % G_USEC_PER_SEC) * 1000;
  return out_timeout;
}

/* Reads what came on each connection that polled ready, in `ready` as geo_fcgi_wait() laid
 * it out; from the end, so that dropping one moves none still to be read. */
void
geo_fcgi_read_ready(const struct pollfd *ready, guint idle_from, guint arriving_from)
{
  for (guint i = geo_fcgi_arriving->len; i > 0; i--) {
    GeoFcgiRequest *request = geo_fcgi_arriving_at(i - 1);
    /* One whole waits for room for its answer: the server's next request stays unread. */
    if (ready[arriving_from + i - 1].revents == 0 || geo_fcgi_request_is_whole(request))
      continue;
    if (!geo_fcgi_connection_receive(request->connection) || !geo_fcgi_request_gather(request))
      g_ptr_array_remove_index(geo_fcgi_arriving, i - 1);
  }
  for (guint i = geo_fcgi_idle->len; i > 0; i--) {
    GeoFcgiConnection *kept = geo_fcgi_idle_at(i - 1);
    if (ready[idle_from + i - 1].revents == 0)
      continue;
    if (!geo_fcgi_connection_receive(kept))
      g_ptr_array_remove_index(geo_fcgi_idle, i - 1);
    else if (kept->in->len > 0)
      geo_fcgi_arrive(
          static_cast<GeoFcgiConnection *>(g_ptr_array_steal_index(geo_fcgi_idle, i - 1)));
  }
}

/* Each request not whole by its deadline is served without the rest of its body or dropped;
 * one whole whose connection has had no room for its answer by then is dropped. */
void
geo_fcgi_expire(void)
{
  const gint64 now = g_get_monotonic_time();
  for (guint i = geo_fcgi_arriving->len; i > 0; i--) {
    GeoFcgiRequest *request = geo_fcgi_arriving_at(i - 1);
    if (now < request->deadline)
      continue;
    if (geo_fcgi_request_is_whole(request) ? !geo_fcgi_has_room(request->connection)
                                           : !geo_fcgi_request_expire(request))
      g_ptr_array_remove_index(geo_fcgi_arriving, i - 1);
  }
}

/* One wait on every connection, and what it brought. The listening socket is left out once
 * the process is stopping. FALSE, `error` set, when waiting or accepting failed. */
gboolean
geo_fcgi_wait(const sigset_t *waiting, gboolean stopping, GError **error)
{
  const guint idle_from = 1;
  const guint arriving_from = idle_from + geo_fcgi_idle->len;
  const guint count = arriving_from + geo_fcgi_arriving->len;
  g_autofree struct pollfd *ready = g_new0(struct pollfd, count);
  ready[0] = {stopping ? -1 : geo_fcgi_listening, POLLIN, 0};
  for (guint i = 0; i < geo_fcgi_idle->len; i++)
    ready[idle_from + i] = {geo_fcgi_idle_at(i)->fd, POLLIN, 0};
  for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
    const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
    ready[arriving_from + i] = {
        request->connection->fd,
        static_cast<short>(geo_fcgi_request_is_whole(request) ? POLLOUT : POLLIN), 0};
  }
  struct timespec timeout;
  /* ppoll(2) opens the mask and waits in one step: a signal coming just before the wait is
   * not missed. */
  const int got = ppoll(ready, count, geo_fcgi_timeout(&timeout), waiting);
  if (got < 0 && errno != EINTR) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                "waiting for a FastCGI request failed: %s", g_strerror(errno));
    return FALSE;
  }
  if (got > 0)
    geo_fcgi_read_ready(ready, idle_from, arriving_from);
  geo_fcgi_expire();
  const gboolean accepted = got <= 0 || ready[0].revents == 0 || geo_fcgi_accept_waiting(error);
  geo_fcgi_bound_bytes();
  return accepted;
}

/* Stopping: nothing new is taken, and what has not begun is not waited for. */
void
geo_fcgi_wind_down(void)
{
  g_ptr_array_set_size(geo_fcgi_idle, 0);
  for (guint i = geo_fcgi_arriving->len; i > 0; i--)
    if (!geo_fcgi_arriving_at(i - 1)->begun)
      g_ptr_array_remove_index(geo_fcgi_arriving, i - 1);
}

} // namespace

gboolean
geo_fcgi_arrivals_init(int listening, gint64 request_time, GError **error)
{
  /* Never blocking in accept(2): when another process on the socket takes a connection
   * first, accept says so at once. Servers that pass the socket (spawn-fcgi, lighttpd,
   * systemd) do not accept on it themselves. */
  const int flags = fcntl(listening, F_GETFL);
  if (flags < 0 || fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                "the listening socket cannot be used: %s", g_strerror(errno));
    return FALSE;
  }
  geo_fcgi_listening = listening;
  geo_fcgi_request_time = request_time;
  geo_fcgi_idle =
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(geo_fcgi_connection_free));
  geo_fcgi_arriving =
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(geo_fcgi_request_free));
  return TRUE;
}

GeoFcgiRequest *
geo_fcgi_arrivals_next(const sigset_t *waiting, const volatile sig_atomic_t *stopping,
                       GError **error)
{
  for (;;) {
    if (*stopping)
      geo_fcgi_wind_down();
    for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
      const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
      if (geo_fcgi_request_is_whole(request) && geo_fcgi_has_room(request->connection))
        return static_cast<GeoFcgiRequest *>(g_ptr_array_steal_index(geo_fcgi_arriving, i));
    }
    if (*stopping && geo_fcgi_arriving->len == 0)
      return nullptr;
    if (!geo_fcgi_wait(waiting, *stopping, error))
      return nullptr;
  }
}

void
geo_fcgi_arrivals_keep(GeoFcgiConnection *connection)
{
  /* A request the server sent ahead, before the answer to the one before it. */
  if (connection->in->len > 0) {
    geo_fcgi_arrive(connection);
    return;
  }
  if (geo_fcgi_idle->len == GEO_FCGI_IDLE_MAX)
    g_ptr_array_remove_index(geo_fcgi_idle, 0);
  g_ptr_array_add(geo_fcgi_idle, connection);
}

void
geo_fcgi_arrivals_close(void)
{
  g_ptr_array_set_size(geo_fcgi_idle, 0);
  g_ptr_array_set_size(geo_fcgi_arriving, 0);
}
