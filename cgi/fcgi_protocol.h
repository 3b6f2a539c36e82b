// SPDX-License-Identifier: MIT
#pragma once

/* The FastCGI record layer, as far as a responder that serves one request at a time needs it:
 * record headers, the records it sends, and the name-value pairs of a request's parameters.
 * Pure: no socket, no clock; the resident front (cgi_resident.cpp) does the I/O. */

#include <glib.h>

#include <string_view>

enum GeoFcgiType : guint8
{
  GEO_FCGI_BEGIN_REQUEST = 1,
  GEO_FCGI_ABORT_REQUEST = 2,
  GEO_FCGI_END_REQUEST = 3,
  GEO_FCGI_PARAMS = 4,
  GEO_FCGI_STDIN = 5,
  GEO_FCGI_STDOUT = 6,
  GEO_FCGI_STDERR = 7,
};

enum GeoFcgiProtocolStatus : guint8
{
  GEO_FCGI_REQUEST_COMPLETE = 0,
  GEO_FCGI_CANT_MPX_CONN = 1,
  GEO_FCGI_UNKNOWN_ROLE = 3,
};

constexpr guint16 GEO_FCGI_RESPONDER = 1;
constexpr guint8 GEO_FCGI_KEEP_CONN = 1;
constexpr gsize GEO_FCGI_HEADER_SIZE = 8;
/* The records sent with stream content carry at most this much each. */
constexpr gsize GEO_FCGI_MAX_CONTENT = 65535;

struct GeoFcgiHeader
{
  guint8 type;
  guint16 request_id; /* 0: a management record, of no request */
  guint16 content_length;
  guint8 padding_length;
};

/* The header in the first GEO_FCGI_HEADER_SIZE bytes of `bytes`; FALSE when it is not of
 * protocol version 1 (then nothing that follows can be framed). */
gboolean geo_fcgi_parse_header(const guint8 *bytes, GeoFcgiHeader *out_header);

/* A BEGIN_REQUEST's content: its role and whether the connection is to be kept. FALSE when
 * the content is not the 8 bytes of one. */
gboolean geo_fcgi_parse_begin(std::string_view content, guint16 *out_role, gboolean *out_keep);

/* Records of `type` carrying `content`, without the empty record that ends the stream. */
void geo_fcgi_append_content(GString *out, GeoFcgiType type, guint16 request_id,
                             std::string_view content);
/* Appends the records of a stream's content (none for an empty one) and then the empty
 * record that ends the stream. */
void geo_fcgi_append_stream(GString *out, GeoFcgiType type, guint16 request_id,
                            std::string_view content);
/* Appends an END_REQUEST record. */
void geo_fcgi_append_end(GString *out, guint16 request_id, guint32 app_status,
                         GeoFcgiProtocolStatus protocol_status);

/* Decodes a whole PARAMS stream, name-value pair after pair, into `pairs`: each as its name,
 * a NUL, its value, a NUL, for geo_cgi_find_pair() (cgi_shared.h). FALSE, `pairs` as it was,
 * when a length runs past the stream's end. */
gboolean geo_fcgi_decode_params(std::string_view stream, GString *pairs);
