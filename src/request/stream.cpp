// SPDX-License-Identifier: MIT
#include "cgi_front.h"
#include "conf/settings.h"
#include "request/geo_request.h"
#include "request/stream_end.h"
#include "request/stream_slot.h"
#include "response/response.h"
#include "service/geo_dbus.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

/* A write sends its parameters in several calls, each announced: the record is read once no
 * change has come for this long, so that calls in quick succession make one event. Kept short,
 * as it delays every event; a write whose store save takes longer shows as two. */
constexpr guint kSettleMilliseconds = 20;

/* What one stream holds while it runs: made and freed in geo_stream_serve(). */
struct GeoStream
{
  GMainLoop *loop;
  GString *last; /* the document of the last event sent */
  guint64 next_id;
  gboolean gone;         /* a write failed: the client is gone */
  GSource *settle;       /* the read after announced changes, while it waits */
  GMainContext *context; /* the stream's own */
};

gboolean
geo_stream_send(GeoStream *stream, const GString *text)
{
  geo_cgi_write(text->str, text->len);
  if (geo_cgi_push())
    return TRUE;
  stream->gone = TRUE;
  g_main_loop_quit(stream->loop);
  return FALSE;
}

/* Reads the record again and sends it as an event when it differs from the last one sent;
 * a record that cannot be read goes out as the read endpoint's error document. */
void
geo_stream_refresh(GeoStream *stream)
{
  /* The bus closed the stream's connection (dbus-daemon restarted): no change can come
   * through it any more. The stream ends, and the browser connects again after its retry. */
  if (!geo_dbus_watching()) {
    g_main_loop_quit(stream->loop);
    return;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GString) document = nullptr;
  if (geo_dbus_reload(&error))
    geo_read_document(&document, &error);
  else
    document = geo_response_error_document(GEO_ERROR_INTERNAL, &error);
  if (stream->last != nullptr && g_string_equal(stream->last, document))
    return;

  g_autoptr(GString) event = g_string_new(nullptr);
  /* The browser waits this long before it connects again after the stream ends. */
  if (stream->last == nullptr)
    g_string_append(event, "retry: 5000\n");
  geo_response_event_append(event, stream->next_id++, {document->str, document->len});
  if (stream->last != nullptr)
    g_string_free(stream->last, TRUE);
  stream->last = g_steal_pointer(&document);
  geo_stream_send(stream, event);
}

gboolean
geo_stream_on_settled(gpointer user_data)
{
  GeoStream *stream = static_cast<GeoStream *>(user_data);
  g_source_unref(g_steal_pointer(&stream->settle));
  geo_stream_refresh(stream);
  return G_SOURCE_REMOVE;
}

/* Reads the record again once changes have settled. */
void
geo_stream_settle(GeoStream *stream)
{
  /* Each change of a burst moves the read later. */
  if (stream->settle != nullptr) {
    g_source_set_ready_time(stream->settle, g_get_monotonic_time() + kSettleMilliseconds * 1000);
    return;
  }
  stream->settle = g_timeout_source_new(kSettleMilliseconds);
  g_source_set_callback(stream->settle, geo_stream_on_settled, stream, nullptr);
  g_source_attach(stream->settle, stream->context);
}

void
geo_stream_on_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *, gpointer user_data)
{
  geo_stream_settle(static_cast<GeoStream *>(user_data));
}

/* The service left (its error goes out) or came back (its record goes out again). */
void
geo_stream_on_owner(GDBusConnection *, const gchar *, const gchar *, gpointer user_data)
{
  geo_stream_settle(static_cast<GeoStream *>(user_data));
}

void
geo_stream_on_owner_gone(GDBusConnection *, const gchar *, gpointer user_data)
{
  geo_stream_settle(static_cast<GeoStream *>(user_data));
}

gboolean
geo_stream_on_poll(gpointer user_data)
{
  geo_stream_refresh(static_cast<GeoStream *>(user_data));
  return G_SOURCE_CONTINUE;
}

gboolean
geo_stream_on_keep_alive(gpointer user_data)
{
  GeoStream *stream = static_cast<GeoStream *>(user_data);
  /* A comment line, then the blank line that ends an event: nothing for the client to
   * dispatch, and nothing left open for the next event to join. */
  g_autoptr(GString) comment = g_string_new(":\n\n");
  geo_stream_send(stream, comment);
  return G_SOURCE_CONTINUE;
}

gboolean
geo_stream_on_end(gpointer user_data)
{
  g_main_loop_quit(static_cast<GeoStream *>(user_data)->loop);
  return G_SOURCE_CONTINUE;
}

/* Its page said it gave the stream up (request/stream_end.h). */
gboolean
geo_stream_on_ended(gint, GIOCondition, gpointer user_data)
{
  g_main_loop_quit(static_cast<GeoStream *>(user_data)->loop);
  return G_SOURCE_CONTINUE;
}

gboolean
geo_stream_on_hangup(gint, GIOCondition, gpointer user_data)
{
  if (geo_cgi_client_gone())
    g_main_loop_quit(static_cast<GeoStream *>(user_data)->loop);
  return G_SOURCE_CONTINUE;
}

void
geo_stream_attach(GMainContext *context, GSource *source, GSourceFunc callback, gpointer data)
{
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

/* The stream itself, in the process that serves it, holding its slot; `stream_id` the id its
 * page gave it (well-formed), or NULL. */
gint
geo_stream_serve(const GeoSettings *settings, const gchar *stream_id)
{
  /* SIGTERM ends a stream (systemd's stop, a server whose client went), even in a process
   * started with it blocked; let in before the bus's thread starts, which inherits the mask. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  /* It outlasts the service's owner: a restarted service is followed by its name. */
  geo_dbus_follow();
  g_autoptr(GError) error = nullptr;
  /* Still an event stream, which ends at once: an EventSource gives up for good on any other
   * answer, and connects again after this one, to find the service back. */
  if (!geo_dbus_init(&error)) {
    geo_response_stream_failure(GEO_ERROR_INTERNAL, &error);
    return GEO_ERROR_INTERNAL;
  }

  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
  GeoStream stream = {loop, nullptr, 1, FALSE, nullptr, context};

  geo_cgi_set_write_time(settings->write_timeout * G_TIME_SPAN_SECOND);
  /* A server that holds the stream back never shows the client gone: its page says so. Named
   * before anything is sent, so that a page that has seen any of the stream can end it. */
  const int ended_fd =
      stream_id != nullptr ? geo_stream_end_watch(geo_settings_slot_dir(), stream_id) : -1;
  geo_response_stream_start();
  /* Subscribed in this context, so that the changes come to this loop; before the first read,
   * so that no change falls between the two. */
  const guint watch = geo_dbus_watch_changes(geo_stream_on_changed, &stream);
  const guint owner = geo_dbus_watch_owner(geo_stream_on_owner, geo_stream_on_owner_gone, &stream);
  geo_stream_refresh(&stream);
  GIOCondition hangup = G_IO_HUP;
  const int hangup_fd = geo_cgi_hangup_watch(&hangup);
  geo_stream_attach(context, g_timeout_source_new_seconds(settings->poll_interval),
                    geo_stream_on_poll, &stream);
  /* Proxies close a connection that stays silent for long, and some servers find a client
   * gone only when they write to it. */
  geo_stream_attach(context, g_timeout_source_new(settings->keepalive_interval * 1000),
                    geo_stream_on_keep_alive, &stream);
  geo_stream_attach(context, g_timeout_source_new_seconds(settings->stream_lifetime),
                    geo_stream_on_end, &stream);
  /* A server ends a CGI program whose client went with SIGTERM. */
  geo_stream_attach(context, g_unix_signal_source_new(SIGTERM), geo_stream_on_end, &stream);
  geo_stream_attach(context, g_unix_fd_source_new(hangup_fd, hangup),
                    G_SOURCE_FUNC(geo_stream_on_hangup), &stream);
  if (ended_fd >= 0)
    geo_stream_attach(
        context,
        g_unix_fd_source_new(ended_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
        G_SOURCE_FUNC(geo_stream_on_ended), &stream);
  if (!stream.gone && geo_dbus_watching())
    g_main_loop_run(loop);

  /* The sources go with the context, unrun: the hangup source would be ready for ever. */
  geo_dbus_unwatch_changes(watch);
  geo_dbus_unwatch_owner(owner);
  if (stream.settle != nullptr) {
    g_source_destroy(stream.settle);
    g_source_unref(stream.settle);
  }
  g_main_context_pop_thread_default(context);
  geo_stream_end_unwatch(geo_settings_slot_dir(), stream_id, ended_fd);
  if (stream.last != nullptr)
    g_string_free(stream.last, TRUE);
  return 0;
}

/* A slot taken for the request, -1 with *error set when none can be, or -1 and *handed set
 * when the request went to a process of its own to take one. A resident process serves others
 * and never waits on the slots' lock: it tries it once and, when it is held, hands the request
 * over without a slot; the new process (like a CGI run) may wait. */
int
geo_stream_take_slot(const GeoSettings *settings, const gchar *stream_id, gboolean *handed,
                     GError **error)
{
  g_autoptr(GString) log = g_string_new(nullptr);
  g_autoptr(GError) busy = nullptr;
  int slot = geo_stream_slot_take(geo_settings_slot_dir(), settings->max_streams,
                                  settings->max_streams_per_address,
                                  geo_cgi_variable("REMOTE_ADDR"), 0, log, &busy);
  if (slot < 0 && g_error_matches(busy, G_FILE_ERROR, G_FILE_ERROR_AGAIN)) {
    if (!geo_cgi_hand_off(-1, stream_id, handed, error) || *handed)
      return -1;
    g_clear_error(&busy);
    slot = geo_stream_slot_take(geo_settings_slot_dir(), settings->max_streams,
                                settings->max_streams_per_address, geo_cgi_variable("REMOTE_ADDR"),
                                GEO_STREAM_SLOT_LOCK_WAIT, log, &busy);
  }
  if (log->len > 0)
    geo_cgi_log(log->str);
  if (busy != nullptr)
    g_propagate_error(error, g_steal_pointer(&busy));
  return slot;
}

} // namespace

gint
geo_handle_stream_end(const gchar *stream_id)
{
  /* The answer is the same whether a stream had the id or not. */
  if (!geo_stream_id_valid(stream_id)) {
    g_autoptr(GError) error = nullptr;
    g_set_error_literal(&error, GEO_ERROR, GEO_ERROR_INVALID_VALUE, "end_stream");
    geo_response_error(GEO_REPRESENTATION_XML, GEO_ERROR_INVALID_VALUE, &error);
    return GEO_ERROR_INVALID_VALUE;
  }
  geo_stream_end(geo_settings_slot_dir(), stream_id);
  geo_response_general_success(GEO_REPRESENTATION_XML);
  return 0;
}

gint
geo_handle_stream(int held_slot, gboolean handed_request, const gchar *stream_id)
{
  /* A client gone shows as a failed write, not as the end of the process. */
  signal(SIGPIPE, SIG_IGN);
  GeoSettings settings = {};
  g_autofree gchar *complaints = geo_settings_load(&settings);
  /* A handed process was handed the request by one that has said it already. */
  if (complaints != nullptr && !handed_request)
    geo_cgi_log(complaints);
  g_autoptr(GError) error = nullptr;
  /* Passed on only in its one form: it names a file. */
  const gchar *id = geo_stream_id_valid(stream_id) ? stream_id : nullptr;
  int slot = held_slot;
  if (slot < 0) {
    gboolean handed_now = FALSE;
    slot = geo_stream_take_slot(&settings, id, &handed_now, &error);
    if (handed_now)
      return 0;
    if (slot < 0 && error != nullptr) {
      geo_response_error(GEO_REPRESENTATION_XML, GEO_ERROR_INTERNAL, &error);
      return GEO_ERROR_INTERNAL;
    }
    if (slot < 0) {
      g_set_error_literal(&error, GEO_ERROR, GEO_ERROR_INTERNAL, "too many streams open");
      geo_response_busy(&error);
      return GEO_ERROR_INTERNAL;
    }
  }

  gboolean handed = FALSE;
  gint code = 0;
  if (!geo_cgi_hand_off(slot, id, &handed, &error)) {
    geo_response_error(GEO_REPRESENTATION_XML, GEO_ERROR_INTERNAL, &error);
    code = GEO_ERROR_INTERNAL;
  } else if (!handed) {
    code = geo_stream_serve(&settings, id);
  }
  close(slot);
  return code;
}
