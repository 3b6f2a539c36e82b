// SPDX-License-Identifier: MIT
#include "cgi_front.h"
#include "cgi_params.h"
#include "request/accept.h"
#include "request/audit.h"
#include "request/cross_site.h"
#include "request/geo_request.h"
#include "request/script_name.h"
#include "response/response.h"
#include "service/geo_dbus.h"

#include <cstring>

namespace {

/* Only the last path component counts: servers pass either the bare name or the script's
 * full path, and a path must not turn the read endpoint into a write endpoint. */
gboolean
geo_is_read_name(const gchar *arg0)
{
  if (arg0 == nullptr)
    return FALSE;
  const gchar *slash = strrchr(arg0, '/');
  const gchar *name = slash != nullptr ? slash + 1 : arg0;
  return strncmp(name, "get", 3) == 0;
}

/* One request, whichever front it came through; `name` chooses the mode. A name a server
 * passes as SCRIPT_NAME (`from_server`) must be one of the programs'. */
gint
geo_serve(const gchar *name, gboolean from_server)
{
  /* The device's library gives no sign of a body that did not arrive whole. */
  const gboolean body_incomplete = CGI_save_env() != 0 && GEO_CGI_SIGNALS_INCOMPLETE_BODY;
  const gboolean reads = geo_is_read_name(name);
  const gchar *accept = geo_cgi_variable("HTTP_ACCEPT");
  const GeoRequest request = {
      .lat = CGI_get_value("lat"),
      .lng = CGI_get_value("lng"),
      .text = CGI_get_value("text"),
      .heading = CGI_get_value("heading"),
      .valid_pos = CGI_get_value("valid_pos"),
      .valid_heading = CGI_get_value("valid_heading"),
      .body_incomplete = body_incomplete,
      .representation = reads ? geo_request_read_representation(CGI_get_value("f"), accept)
                              : geo_request_representation(accept),
  };

  GError *error = nullptr;
  gint code;
  const char *end_stream = reads ? CGI_get_value("end_stream") : nullptr;
  /* A refused write is refused whether or not the bus and the service are there. */
  if (from_server && !geo_script_names_program(name, &error)) {
    geo_response_error(request.representation, GEO_ERROR_INVALID_PARAMETER, &error);
    code = GEO_ERROR_INVALID_PARAMETER;
  } else if (!reads && !geo_request_may_write(&request, &error)) {
    geo_response_error(request.representation, GEO_ERROR_INVALID_PARAMETER, &error);
    code = GEO_ERROR_INVALID_PARAMETER;
  } else if (end_stream != nullptr) {
    code = geo_handle_stream_end(end_stream);
  } else if (reads && request.representation == GEO_REPRESENTATION_EVENT_STREAM) {
    /* It connects to the bus itself, in the process that serves it. */
    code = geo_handle_stream(-1, FALSE, CGI_get_value("stream"));
  } else if (!geo_dbus_init(&error)) {
    geo_response_error(request.representation, GEO_ERROR_INTERNAL, &error);
    code = GEO_ERROR_INTERNAL;
  } else if (reads) {
    code = geo_handle_read(&request, &error);
  } else {
    code = geo_handle_write(&request, &error);
  }
  /* Every write leaves its line, refused ones included; a read leaves none. */
  if (!reads)
    geo_audit_write(&request, code);

  geo_dbus_cleanup();
  CGI_cleanup();
  return code;
}

/* A stream that a resident process handed over to this one (geo_cgi_hand_off). */
int
geo_serve_handed(int held_slot, const gchar *stream_id)
{
  const gint code = geo_handle_stream(held_slot, TRUE, stream_id);
  geo_dbus_cleanup();
  geo_cgi_finish_handed(code);
  return code;
}

#if GEO_FASTCGI
/* FastCGI requests until a signal to stop: each answered as one CGI run would be, its code the
 * request's application status; the script's name stands for argument zero. */
int
geo_serve_resident(void)
{
  g_autoptr(GError) error = nullptr;
  if (!geo_cgi_resident_init(geo_cgi_body_deadline_time(), &error)) {
    g_printerr("get.cgi: %s\n", error->message);
    return 1;
  }
  geo_dbus_keep();
  while (geo_cgi_accept(&error))
    geo_cgi_finish(geo_serve(geo_cgi_variable("SCRIPT_NAME"), TRUE));
  geo_dbus_release();
  if (error != nullptr) {
    g_printerr("get.cgi: %s\n", error->message);
    return 1;
  }
  return 0;
}
#endif

} // namespace

int
main(int argc, char **argv)
{
  if (geo_handle_version(argc, argv))
    return 0;
  int held_slot = -1;
  const gchar *stream_id = nullptr;
  if (geo_cgi_take_handed(argc, argv, &held_slot, &stream_id))
    return geo_serve_handed(held_slot, stream_id);
#if GEO_FASTCGI
  if (geo_cgi_is_resident())
    return geo_serve_resident();
#endif
  return geo_serve(argv[0], FALSE);
}
