// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"
#include "request/accept.h"

/* The request's six parameters as the CGI library returned them: NULL when absent. The
 * texts stay the library's until CGI_cleanup(). */
struct GeoRequest
{
  const gchar *lat;
  const gchar *lng;
  const gchar *text;
  const gchar *heading;
  const gchar *valid_pos;
  const gchar *valid_heading;
  /* A form body was announced and did not arrive whole: its parameters are absent. */
  gboolean body_incomplete;
  /* What the answer is written as, from the request's Accept header. */
  GeoRepresentation representation;
};

/* Each flow writes exactly one response and returns its code: 0 after a success
 * document, else the error document's code. The write flow starts only after
 * geo_request_may_write() (request/cross_site.h) has let it. */
gint geo_handle_read(const GeoRequest *request, GError **error);
gint geo_handle_write(const GeoRequest *request, GError **error);

/* A read that asked for a stream (text/event-stream): the record at once, then each change,
 * until the client goes or the stream's lifetime ends. `held_slot` is the stream slot the
 * process was given, or -1 to take one (request/stream_slot.h); `handed_request` says that a
 * resident process handed the request to this one (geo_cgi_take_handed); `stream_id` the id
 * its page gave it (the parameter `stream`), or NULL: with one, a request to end it ends it. */
gint geo_handle_stream(int held_slot, gboolean handed_request, const gchar *stream_id);
/* A read with the parameter `end_stream`: ends the stream of that id, if one runs
 * (request/stream_end.h), and answers with the general success document. */
gint geo_handle_stream_end(const gchar *stream_id);

/* The read flow's document of the snapshot that geo_dbus_init() or geo_dbus_reload() took:
 * the read document, or the error document; returns its code as geo_handle_read() does. */
gint geo_read_document(GString **document, GError **error);

/* Run by hand, outside a web server, as `get.cgi --version`: prints the version and returns
 * TRUE; otherwise does nothing and returns FALSE. */
gboolean geo_handle_version(int argc, char **argv);

/* TRUE for "true" or "false" in any letter case, storing the flag; else FALSE, *flag
 * untouched. */
gboolean geo_parse_bool(const gchar *text, gboolean *flag);
