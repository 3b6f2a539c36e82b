// SPDX-License-Identifier: MIT
#include "response/response.h"

#include "cgi_front.h"

#include <string_view>

namespace {

// Builds the XML answers to a request and hands write and error results to the JSON functions when
// JSON or GeoJSON is asked for. The document builders return a body without headers; the functions
// that send one build it, pass it to geo_write_response and free it when they return.
// geo_write_response puts the header block before the body, so it should run once for a request,
// with the finished document.
constexpr std::string_view kHeaderBlock = "Cache-Control: no-cache, no-store, max-age=0\n"
                                          "Pragma: no-cache\n"
                                          "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                          "Content-Type: application/xml\n"
                                          "\n";

// Macros rather than constants, so that they join the neighbouring string literals at compile
// time.
#define GEO_ROOT_LINE "<PositionResponse SchemaVersion=\"1.0\">\n"
#define GEO_ROOT_END "</PositionResponse>"

/* Room for any document with short values, so that most need a single allocation. */
constexpr gsize kBodyReserve = 512;

} // namespace

const gchar *
geo_error_code_text(GeoErrorCode code)
{
  switch (code) {
  case GEO_ERROR_INVALID_PARAMETER:
    return "Invalid parameter";
  case GEO_ERROR_INVALID_VALUE:
    return "Invalid value";
  case GEO_ERROR_INTERNAL:
    // Leaves the switch to share the last return with values outside the enumeration, so the
    // result is never null.
    break;
  }
  return "Internal error";
}

void
geo_write_response(std::string_view body)
{
  geo_cgi_write(kHeaderBlock.data(), kHeaderBlock.size());
  geo_cgi_write(body.data(), body.size());
  geo_cgi_flush();
}

// The six values go in exactly as given, with no escaping here, so each must already be fit to
// stand as XML content.
GString *
geo_response_read_document(const gchar *latitude, const gchar *longitude, const gchar *heading,
                           const gchar *text, const gchar *valid_pos, const gchar *valid_heading)
{
  GString *body = g_string_sized_new(kBodyReserve);
  g_string_append(body, GEO_ROOT_LINE "<Success>\n<GetSuccess>\n<Location>\n<Lat>");
  g_string_append(body, latitude);
  g_string_append(body, "</Lat>\n<Lng>");
  g_string_append(body, longitude);
  g_string_append(body, "</Lng>\n<Heading>");
  g_string_append(body, heading);
  g_string_append(body, "</Heading>\n</Location>\n<Text>");
  g_string_append(body, text);
  g_string_append(body, "</Text>\n<ValidPosition>");
  g_string_append(body, valid_pos);
  g_string_append(body, "</ValidPosition>\n<ValidHeading>");
  g_string_append(body, valid_heading);
  g_string_append(body, "</ValidHeading>\n</GetSuccess>\n</Success>\n" GEO_ROOT_END);
  return body;
}

void
geo_response_read_success(const gchar *latitude, const gchar *longitude, const gchar *heading,
                          const gchar *text, const gchar *valid_pos, const gchar *valid_heading)
{
  g_autoptr(GString) body =
      geo_response_read_document(latitude, longitude, heading, text, valid_pos, valid_heading);
  geo_write_response({body->str, body->len});
}

void
geo_response_general_success(GeoRepresentation representation)
{
  if (representation == GEO_REPRESENTATION_JSON || representation == GEO_REPRESENTATION_GEOJSON) {
    geo_response_json_general_success();
    return;
  }
  geo_write_response(GEO_ROOT_LINE "<Success>\n<GeneralSuccess/>\n</Success>\n" GEO_ROOT_END);
}

GString *
geo_response_error_document(GeoErrorCode code, GError **error)
{
  GString *body = g_string_sized_new(kBodyReserve);
  g_string_append_printf(body,
                         GEO_ROOT_LINE "<Error>\n<SetError>\n<ErrorCode>%d</ErrorCode>\n"
                                       "<ErrorDescription>%s",
                         static_cast<int>(code), geo_error_code_text(code));
  /* Messages come from GIO and from the service's error replies, which may hold anything a
   * D-Bus string can: treat them like the read document's text. */
  if (*error != nullptr && (*error)->message != nullptr && (*error)->message[0] != '\0') {
    // Misfits are replaced first and the escape works on the result. With GEO_ERROR_INVALID_VALUE
    // and the message "a<b" the description reads "Invalid value: a&lt;b"; with no message it is
    // just "Invalid value".
    g_autofree gchar *fitting = geo_xml_replace_misfits((*error)->message);
    g_string_append(body, ": ");
    geo_xml_escape_append(body, fitting);
  }
  // Comes after the message has been copied into body. The error pointer itself must not be null,
  // as *error is read above.
  g_clear_error(error);
  g_string_append(body, "</ErrorDescription>\n</SetError>\n</Error>\n" GEO_ROOT_END);
  return body;
}

void
geo_response_error(GeoRepresentation representation, GeoErrorCode code, GError **error)
{
  if (representation == GEO_REPRESENTATION_JSON || representation == GEO_REPRESENTATION_GEOJSON) {
    geo_response_json_error(code, error);
    return;
  }
  g_autoptr(GString) body = geo_response_error_document(code, error);
  geo_write_response({body->str, body->len});
}
