// SPDX-License-Identifier: MIT
#include "fcgi_request.h"

namespace {

/* A request's parameters, all together, may take this much: room for a query string as long
 * as a CGI run can be given (128 KiB, the kernel's limit of one variable) beside the rest. */
constexpr gsize GEO_FCGI_PARAMS_MAX = 256 * 1024;
/* The body is kept up to this much unread: the CGI parameter library reads no more of one
 * (cgi_params.h). The rest is read and dropped. */
constexpr guint GEO_FCGI_BODY_KEEP = 65536;

/* Sends an END_REQUEST of no answer, `status` saying why. Only what the socket takes at once:
 * a peer that reads nothing back must not hold the process; its connection is dropped. */
void
geo_fcgi_refuse(GeoFcgiConnection *connection, guint16 id, GeoFcgiProtocolStatus status)
{
  g_autoptr(GString) record = g_string_sized_new(16);
  geo_fcgi_append_end(record, id, 0, status);
  geo_fcgi_connection_send(connection, record, g_get_monotonic_time());
}

/* The request's first record: FALSE when it is not a BEGIN_REQUEST of the responder role. */
gboolean
geo_fcgi_request_begin(GeoFcgiRequest *request, const GeoFcgiHeader *header,
                       std::string_view content)
{
  guint16 role = 0;
  gboolean keep = FALSE;
  if (header->type != GEO_FCGI_BEGIN_REQUEST || !geo_fcgi_parse_begin(content, &role, &keep))
    return FALSE;
  if (role != GEO_FCGI_RESPONDER) {
    /* Its records would follow: not worth reading, the connection ends here. */
    geo_fcgi_refuse(request->connection, header->request_id, GEO_FCGI_UNKNOWN_ROLE);
    return FALSE;
  }
  request->begun = TRUE;
  request->id = header->request_id;
  request->keep = keep;
  return TRUE;
}

/* One record for the request: FALSE when it cannot be one of it. Records of other requests
 * are skipped; a request begun beside this one is refused, and this one goes on as if alone. */
gboolean
geo_fcgi_request_add(GeoFcgiRequest *request, const GeoFcgiHeader *header, std::string_view content)
{
  /* Management records (GET_VALUES) ask for nothing a server needs from this program. */
  if (header->request_id == 0)
    return TRUE;
  if (!request->begun)
    return geo_fcgi_request_begin(request, header, content);
  if (header->request_id != request->id) {
    if (header->type == GEO_FCGI_BEGIN_REQUEST)
      geo_fcgi_refuse(request->connection, header->request_id, GEO_FCGI_CANT_MPX_CONN);
    return !request->connection->gone;
  }
  if (header->type == GEO_FCGI_PARAMS && !request->params_ended) {
    if (!content.empty()) {
      g_string_append_len(request->params, content.data(), static_cast<gssize>(content.size()));
      return request->params->len <= GEO_FCGI_PARAMS_MAX;
    }
    request->params_ended = TRUE;
    const gboolean decoded = geo_fcgi_decode_params(
        std::string_view(request->params->str, request->params->len), request->pairs);
    /* The pairs hold all of it now: a request waiting its turn holds its parameters once. */
    g_string_free(request->params, TRUE);
    request->params = g_string_new(nullptr);
    return decoded;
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

} // namespace

GeoFcgiRequest *
geo_fcgi_request_new(GeoFcgiConnection *connection, gint64 deadline)
{
  GeoFcgiRequest *request = g_new0(GeoFcgiRequest, 1);
  request->connection = connection;
  request->deadline = deadline;
  request->params = g_string_new(nullptr);
  request->pairs = g_string_new(nullptr);
  request->body = g_byte_array_new();
  request->out = g_string_new(nullptr);
  request->err = g_string_new(nullptr);
  return request;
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

gboolean
geo_fcgi_request_gather(GeoFcgiRequest *request)
{
  GeoFcgiHeader header;
  std::string_view content;
  while (!geo_fcgi_request_is_whole(request) &&
         geo_fcgi_connection_record(request->connection, &header, &content)) {
    const gboolean added = geo_fcgi_request_add(request, &header, content);
    geo_fcgi_connection_take(request->connection);
    if (!added)
      return FALSE;
  }
  return !request->connection->gone;
}

gboolean
geo_fcgi_request_is_whole(const GeoFcgiRequest *request)
{
  return request->body_ended || request->body_late;
}

gboolean
geo_fcgi_request_expire(GeoFcgiRequest *request)
{
  /* In the middle of a record the connection can no longer be framed. */
  if (!request->params_ended || request->connection->in->len > 0)
    return FALSE;
  request->body_late = TRUE;
  return TRUE;
}

gsize
geo_fcgi_request_bytes(const GeoFcgiRequest *request)
{
  return request->connection->in->len + request->params->len + request->pairs->len +
         request->body->len;
}
