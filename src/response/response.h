// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"
#include "request/accept.h"

#include <string_view>

/* A new copy of text with the five XML special characters replaced by entities and a
 * carriage return by the reference &#13;; NULL only when the memory for it cannot be had. */
gchar *geo_xml_escape(const gchar *text);
/* The same escape, appended to out. */
void geo_xml_escape_append(GString *out, const gchar *text);

/* XML 1.0 cannot carry control characters other than tab, line feed and carriage return,
 * nor U+FFFE and U+FFFF, not even as references. The length in bytes of such a character
 * at p, or 0 when p starts with a character XML can carry. */
gsize geo_xml_misfit_length(const gchar *p);
/* A copy of text with each such character replaced by U+FFFD, so that a document holding
 * it stays well-formed. */
gchar *geo_xml_replace_misfits(const gchar *text);

/* The text as the content of a JSON string: `"` and `\` escaped, control characters, U+2028 and
 * U+2029 as escapes, each byte that is not UTF-8 as U+FFFD. A new copy, sized exactly; NULL
 * only when the memory for it cannot be had. */
gchar *geo_json_escape(const gchar *text);
/* The same escape, appended to out. */
void geo_json_escape_append(GString *out, const gchar *text);

/* The text of an error code, the description's start in every representation. */
const gchar *geo_error_code_text(GeoErrorCode code);

/* Writes the header block, then body, as the request's answer (cgi_front.h), and sends it. */
void geo_write_response(std::string_view body);

/* The documents alone, without the header block, for the caller to free. */
GString *geo_response_read_document(const gchar *latitude, const gchar *longitude,
                                    const gchar *heading, const gchar *text, const gchar *valid_pos,
                                    const gchar *valid_heading);
/* Describes *error as geo_response_error() does, and clears it. */
GString *geo_response_error_document(GeoErrorCode code, GError **error);

void geo_response_read_success(const gchar *latitude, const gchar *longitude, const gchar *heading,
                               const gchar *text, const gchar *valid_pos,
                               const gchar *valid_heading);

/* The read record as the JSON read document carries it: the numbers as the service holds
 * them, the coordinates' texts in the stored notation, the text already JSON-escaped. */
struct GeoJsonRecord
{
  gdouble latitude, longitude, heading;
  const gchar *latitude_text, *longitude_text;
  GeoIsoFormat notation;
  const gchar *text;
  gboolean valid_pos, valid_heading;
};
void geo_response_json_read_success(const GeoJsonRecord *record);
/* The same record as one GeoJSON Feature (RFC 7946): a Point [longitude, latitude], or no
 * geometry when a coordinate is no finite number; the rest as its properties. */
void geo_response_geojson_read_success(const GeoJsonRecord *record);

/* In the representation asked for: JSON (for GeoJSON too, which has no document of a write
 * or of an error), or else XML (an event stream answers no write and no error). */
void geo_response_general_success(GeoRepresentation representation);
/* Writes the error document for code, describing *error when it holds a message, and
 * clears *error. */
void geo_response_error(GeoRepresentation representation, GeoErrorCode code, GError **error);

/* The JSON documents, each with its own header block (json.cpp). */
void geo_response_json_general_success(void);
void geo_response_json_error(GeoErrorCode code, GError **error);

/* A stream of the record (text/event-stream): its header block, written, not yet sent. */
void geo_response_stream_start(void);
/* Appends one event: its id, then each line of document as a data line. */
void geo_response_event_append(GString *out, guint64 id, std::string_view document);
/* A stream that cannot start: the header block, then one event "failure" with the error
 * document for code (describing *error, cleared), sent; the stream ends there, and a browser
 * connects again after the retry. */
void geo_response_stream_failure(GeoErrorCode code, GError **error);
/* The answer when every stream slot is taken: 503 with Retry-After, and the XML error
 * document describing *error (cleared). */
void geo_response_busy(GError **error);
