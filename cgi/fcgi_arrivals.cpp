// SPDX-License-Identifier: MIT
#include "fcgi_arrivals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

namespace {

/* Connections accepted at one wake-up: a flood of them must not keep the others unread. */
constexpr guint GEO_FCGI_ACCEPTS_AT_ONCE = 64;
/* How long accepting rests when the system has no descriptor or memory for a connection:
 * the connection waits in the socket's queue meanwhile, and poll would report it at once. */
constexpr gint64 GEO_FCGI_ACCEPT_REST = 100 * G_TIME_SPAN_MILLISECOND;

/* What lives as long as the process: the listening socket, the time a request has to come,
 * the kept connections waiting (the one waiting longest first) and the requests arriving or
 * whole (the oldest first); the bound of connections open at once, the descriptors open
 * beside them when the loop began, and until when accepting rests. */
int geo_fcgi_listening = -1;
gint64 geo_fcgi_request_time = 0;
GPtrArray *geo_fcgi_idle = nullptr;
GPtrArray *geo_fcgi_arriving = nullptr;
guint geo_fcgi_connections_max = GEO_FCGI_CONNECTIONS_MAX;
guint geo_fcgi_descriptors_kept = 0;
gint64 geo_fcgi_resting_until = 0;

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

guint
geo_fcgi_connections_open(void)
{
  return geo_fcgi_idle->len + geo_fcgi_arriving->len;
}

/* The process's descriptor limit now; G_MAXUINT when it has none. */
guint
geo_fcgi_descriptor_limit(void)
{
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return G_MAXUINT;
  return static_cast<guint>(MIN(limit.rlim_cur, G_MAXUINT));
}

/* The descriptors this process has open. Only those below 4096 are counted: beyond, the
 * limit leaves room for all the connections the bound allows anyway. */
guint
geo_fcgi_count_descriptors(void)
{
  const int last = static_cast<int>(MIN(geo_fcgi_descriptor_limit(), 4096u));
  guint count = 0;
  for (int fd = 0; fd < last; fd++)
    count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return count;
}

/* The bound of connections from the descriptor limit as it is now: what the process kept
 * open and the reserve (GEO_FCGI_DESCRIPTORS_RESERVED) first, at least one connection. */
void
geo_fcgi_size_bound(void)
{
  const guint limit = geo_fcgi_descriptor_limit();
  const guint taken = geo_fcgi_descriptors_kept + GEO_FCGI_DESCRIPTORS_RESERVED;
  geo_fcgi_connections_max = limit > taken ? MIN(limit - taken, GEO_FCGI_CONNECTIONS_MAX) : 1;
}

/* The order in which connections give their place (fcgi_arrivals.h), lowest first. */
enum GeoFcgiShed
{
  GEO_FCGI_SHED_SILENT,   /* its request has sent nothing */
  GEO_FCGI_SHED_KEPT,     /* kept, waiting for the server's next request */
  GEO_FCGI_SHED_UNREAD,   /* whole, and no room for the answer: its peer reads none */
  GEO_FCGI_SHED_SERVED,   /* whole, on a connection answered before */
  GEO_FCGI_SHED_ARRIVING, /* bytes of it have come, not all */
  GEO_FCGI_SHED_FRESH,    /* whole, the first request of its connection */
};

struct GeoFcgiShedRank
{
  GeoFcgiShed shed;
  gint64 at; /* within the same kind, the lower goes first */
};

gboolean
geo_fcgi_shed_before(const GeoFcgiShedRank &a, const GeoFcgiShedRank &b)
{
  return a.shed != b.shed ? a.shed < b.shed : a.at < b.at;
}

GeoFcgiShedRank
geo_fcgi_request_rank(const GeoFcgiRequest *request)
{
  const GeoFcgiConnection *connection = request->connection;
  if (!geo_fcgi_request_is_whole(request)) {
    /* A slow peer whose request is coming is honest more often than one that sends nothing:
     * a flood of silent connections must not push it out. */
    if (connection->heard == 0)
      return {GEO_FCGI_SHED_SILENT, request->deadline};
    return {GEO_FCGI_SHED_ARRIVING, connection->heard};
  }
  if (request->room == GEO_FCGI_ROOM_NO)
    return {GEO_FCGI_SHED_UNREAD, request->deadline};
  /* The one answered last has had its turn most lately. */
  if (connection->answered != 0)
    return {GEO_FCGI_SHED_SERVED, -connection->answered};
  return {GEO_FCGI_SHED_FRESH, request->deadline};
}

/* Drops one connection to make room, the first in the order of fcgi_arrivals.h; with
 * `holding_bytes`, only one that holds bytes. FALSE when there is none to drop. */
gboolean
geo_fcgi_shed(gboolean holding_bytes)
{
  GPtrArray *from = nullptr;
  guint at = 0;
  GeoFcgiShedRank first = {};
  for (guint i = 0; i < geo_fcgi_idle->len; i++) {
    const GeoFcgiConnection *kept = geo_fcgi_idle_at(i);
    const GeoFcgiShedRank rank = {GEO_FCGI_SHED_KEPT, kept->answered};
    if ((!holding_bytes || kept->in->len > 0) &&
        (from == nullptr || geo_fcgi_shed_before(rank, first))) {
      from = geo_fcgi_idle;
      at = i;
      first = rank;
    }
  }
  for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
    const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
    const GeoFcgiShedRank rank = geo_fcgi_request_rank(request);
    if ((!holding_bytes || geo_fcgi_request_bytes(request) > 0) &&
        (from == nullptr || geo_fcgi_shed_before(rank, first))) {
      from = geo_fcgi_arriving;
      at = i;
      first = rank;
    }
  }
  if (from == nullptr)
    return FALSE;
  g_ptr_array_remove_index(from, at);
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
geo_fcgi_bytes_held(void)
{
  gsize total = 0;
  for (guint i = 0; i < geo_fcgi_idle->len; i++)
    total += geo_fcgi_idle_at(i)->in->len;
  for (guint i = 0; i < geo_fcgi_arriving->len; i++)
    total += geo_fcgi_request_bytes(geo_fcgi_arriving_at(i));
  return total;
}

/* Drops connections holding bytes until all hold no more than the bound together. */
void
geo_fcgi_bound_bytes(void)
{
  while (geo_fcgi_bytes_held() > GEO_FCGI_ARRIVING_BYTES_MAX && geo_fcgi_shed(TRUE)) {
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

/* Accept found no descriptor (or memory) for a connection, or poll more descriptors than
 * the limit allows: the limit may have been lowered since the bound was set, or the system is
 * short of them. The bound follows the limit as it is now, connections beyond it are dropped,
 * at least `at_least` of them, and accepting rests a moment. FALSE when there was none to
 * drop. */
gboolean
geo_fcgi_short_of_descriptors(guint at_least)
{
  const guint open = geo_fcgi_connections_open();
  geo_fcgi_size_bound();
  while ((geo_fcgi_connections_open() >= geo_fcgi_connections_max ||
          geo_fcgi_connections_open() + at_least > open) &&
         geo_fcgi_shed(FALSE)) {
  }
  geo_fcgi_resting_until = g_get_monotonic_time() + GEO_FCGI_ACCEPT_REST;
  return geo_fcgi_connections_open() < open;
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
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        /* One dropped at least: the limit as getrlimit tells it may not be the one met. */
        geo_fcgi_short_of_descriptors(1);
        return TRUE;
      }
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                  "accepting a FastCGI connection failed: %s", g_strerror(errno));
      return FALSE;
    }
    accepted++;
    /* The new one is taken beyond the bound for a moment: the reserve has room for it. */
    if (geo_fcgi_connections_open() >= geo_fcgi_connections_max)
      geo_fcgi_shed(FALSE);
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

/* Whether a request is whole and its connection may have room for its answer: the loop
 * then only looks, without waiting, before it serves one. */
gboolean
geo_fcgi_servable(void)
{
  for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
    const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
    if (geo_fcgi_request_is_whole(request) && request->room != GEO_FCGI_ROOM_NO)
      return TRUE;
  }
  return FALSE;
}

/* How long the wait may last: not at all when a request can be served, else until the first
 * deadline of the requests arriving or the end of accepting's rest; NULL (no bound) when
 * there is neither. */
const struct timespec *
geo_fcgi_timeout(gboolean stopping, struct timespec *out_timeout)
{
  gint64 first = G_MAXINT64;
  if (!stopping && geo_fcgi_resting_until != 0)
    first = geo_fcgi_resting_until;
  for (guint i = 0; i < geo_fcgi_arriving->len; i++)
    first = MIN(first, geo_fcgi_arriving_at(i)->deadline);
  if (geo_fcgi_servable())
    first = 0;
  if (first == G_MAXINT64)
    return nullptr;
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
    const struct pollfd *polled = &ready[arriving_from + i - 1];
    const short revents = polled->revents;
    /* One whole waits for its turn and room for its answer: the server's next request stays
     * unread. An end or an error polled counts as room, which the send then meets. */
    if (geo_fcgi_request_is_whole(request)) {
      if (polled->fd >= 0)
        request->room = revents != 0 ? GEO_FCGI_ROOM_YES : GEO_FCGI_ROOM_NO;
      continue;
    }
    if (revents == 0)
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
 * the process is stopping, and while accepting rests. FALSE, `error` set, when waiting or
 * accepting failed. */
gboolean
geo_fcgi_wait(const sigset_t *waiting, gboolean stopping, GError **error)
{
  const guint idle_from = 1;
  const guint arriving_from = idle_from + geo_fcgi_idle->len;
  const guint count = arriving_from + geo_fcgi_arriving->len;
  struct timespec timeout;
  const struct timespec *bound = geo_fcgi_timeout(stopping, &timeout);
  if (geo_fcgi_resting_until != 0 && g_get_monotonic_time() >= geo_fcgi_resting_until)
    geo_fcgi_resting_until = 0;
  g_autofree struct pollfd *ready = g_new0(struct pollfd, count);
  ready[0] = {stopping || geo_fcgi_resting_until != 0 ? -1 : geo_fcgi_listening, POLLIN, 0};
  for (guint i = 0; i < geo_fcgi_idle->len; i++)
    ready[idle_from + i] = {geo_fcgi_idle_at(i)->fd, POLLIN, 0};
  for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
    const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
    const gboolean whole = geo_fcgi_request_is_whole(request);
    /* Room seen stays until this process sends on the connection, and room not yet seen is
     * looked at when its turn comes: only a connection known to have none is polled for it,
     * so that a wait beside hundreds of requests waiting their turn costs little. */
    const int fd = whole && request->room != GEO_FCGI_ROOM_NO ? -1 : request->connection->fd;
    ready[arriving_from + i] = {fd, static_cast<short>(whole ? POLLOUT : POLLIN), 0};
  }
  /* ppoll(2) opens the mask and waits in one step: a signal coming just before the wait is
   * not missed. */
  const int got = ppoll(ready, count, bound, waiting);
  /* More descriptors than the limit allows, the limit lowered since the bound was set. */
  if (got < 0 && errno == EINVAL && geo_fcgi_short_of_descriptors(MAX(count / 4, 1u)))
    return TRUE;
  if (got < 0 && errno != EINTR) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                "waiting for a FastCGI request failed: %s", g_strerror(errno));
    return FALSE;
  }
  geo_fcgi_read_ready(ready, idle_from, arriving_from);
  geo_fcgi_expire();
  const gboolean accepted = got <= 0 || ready[0].revents == 0 || geo_fcgi_accept_waiting(error);
  geo_fcgi_bound_bytes();
  return accepted;
}

/* The request to serve now, taken out of those arriving: of those whole whose connections
 * have room, the one whose connection was answered longest ago; NULL when there is none. */
GeoFcgiRequest *
geo_fcgi_take_turn(void)
{
  for (;;) {
    guint next = G_MAXUINT;
    for (guint i = 0; i < geo_fcgi_arriving->len; i++) {
      const GeoFcgiRequest *request = geo_fcgi_arriving_at(i);
      if (!geo_fcgi_request_is_whole(request) || request->room == GEO_FCGI_ROOM_NO)
        continue;
      if (next == G_MAXUINT ||
          request->connection->answered < geo_fcgi_arriving_at(next)->connection->answered)
        next = i;
    }
    if (next == G_MAXUINT)
      return nullptr;
    GeoFcgiRequest *request = geo_fcgi_arriving_at(next);
    /* Whole since the last wait: its room is seen now. */
    if (request->room == GEO_FCGI_ROOM_UNKNOWN)
      request->room = geo_fcgi_has_room(request->connection) ? GEO_FCGI_ROOM_YES : GEO_FCGI_ROOM_NO;
    if (request->room == GEO_FCGI_ROOM_YES)
      return static_cast<GeoFcgiRequest *>(g_ptr_array_steal_index(geo_fcgi_arriving, next));
  }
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
  geo_fcgi_descriptors_kept = geo_fcgi_count_descriptors();
  geo_fcgi_size_bound();
  return TRUE;
}

GeoFcgiRequest *
geo_fcgi_arrivals_next(const sigset_t *waiting, const volatile sig_atomic_t *stopping,
                       GError **error)
{
  for (;;) {
    if (*stopping)
      geo_fcgi_wind_down();
    if (*stopping && geo_fcgi_arriving->len == 0)
      return nullptr;
    /* Between two answers every connection is looked at, and new ones accepted. */
    if (!geo_fcgi_wait(waiting, *stopping, error))
      return nullptr;
    GeoFcgiRequest *request = geo_fcgi_take_turn();
    if (request != nullptr)
      return request;
  }
}

void
geo_fcgi_arrivals_keep(GeoFcgiConnection *connection)
{
  connection->answered = g_get_monotonic_time();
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
