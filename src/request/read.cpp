// SPDX-License-Identifier: MIT
#include "conf/geolocation_conf.h"
#include "coord/coord.h"
#include "request/geo_request.h"
#include "response/response.h"
#include "service/geo_dbus.h"

namespace {

GeoIsoFormat
geo_read_notation(void)
{
  /* A store that cannot be read is no failure of the read: decimal degrees, unreported. */
  g_autoptr(GError) store_error = nullptr;
  GeoIsoFormat format = geo_get_iso_format(&store_error);
  if (format != GEO_ISO_DM && format != GEO_ISO_DMS)
    return GEO_ISO_DD;
  return format;
}

const gchar *
geo_flag_word(gboolean flag)
{
  return flag ? "true" : "false";
}

/* With `document`, the XML error document goes there instead of out as the answer. */
gint
geo_read_fail(const GeoRequest *request, GString **document, GError **error)
{
  if (document != nullptr)
    *document = geo_response_error_document(GEO_ERROR_INTERNAL, error);
  else
    geo_response_error(request->representation, GEO_ERROR_INTERNAL, error);
  return GEO_ERROR_INTERNAL;
}

/* The record's text as given, escaped here: JSON carries every character. In JSON's read
 * document, or as a GeoJSON Feature. */
gint
geo_read_answer_json(const GeoRequest *request, const GeoJsonRecord *record, GError **error)
{
  g_autofree gchar *json_text = geo_json_escape(record->text);
  if (json_text == nullptr)
    return geo_read_fail(request, nullptr, error);
  GeoJsonRecord escaped = *record;
  escaped.text = json_text;
  if (request->representation == GEO_REPRESENTATION_GEOJSON)
    geo_response_geojson_read_success(&escaped);
  else
    geo_response_json_read_success(&escaped);
  return 0;
}

/* The read flow: the answer in the request's representation, or with `document` the XML
 * read document (or error document) into it, for a stream's event. */
gint
geo_read(const GeoRequest *request, GString **document, GError **error)
{
  GeoIsoFormat format = geo_read_notation();

  gdouble longitude = 0, latitude = 0, heading = 0;
  g_autofree gchar *text = nullptr;
  gboolean valid_pos = FALSE, valid_heading = FALSE;
  if (!geo_get_position(&longitude, &latitude, error) || !geo_get_heading(&heading, error) ||
      !geo_get_text(&text, error) || !geo_get_valid_pos(&valid_pos, error) ||
      !geo_get_valid_heading(&valid_heading, error))
    return geo_read_fail(request, document, error);

  /* The longitude first: with both out of range, its message is the one reported. */
  g_autoptr(GString) longitude_text = nullptr;
  g_autoptr(GString) latitude_text = nullptr;
  if (!geo_format_longitude(longitude, format, &longitude_text, error) ||
      !geo_format_latitude(latitude, format, &latitude_text, error))
    return geo_read_fail(request, document, error);

  if (document == nullptr && (request->representation == GEO_REPRESENTATION_JSON ||
                              request->representation == GEO_REPRESENTATION_GEOJSON)) {
    const GeoJsonRecord record = {
        .latitude = latitude,
        .longitude = longitude,
        .heading = heading,
        .latitude_text = latitude_text->str,
        .longitude_text = longitude_text->str,
        .notation = format,
        .text = text != nullptr ? text : "",
        .valid_pos = valid_pos,
        .valid_heading = valid_heading,
    };
    return geo_read_answer_json(request, &record, error);
  }

  /* "%f" of the largest double has 309 integer digits. */
  gchar heading_text[G_ASCII_DTOSTR_BUF_SIZE + 320];
  g_ascii_formatd(heading_text, sizeof heading_text, "%f", heading);

  /* The service may hold a text set by others that XML cannot carry. */
  g_autofree gchar *fitting_text = geo_xml_replace_misfits(text != nullptr ? text : "");
  g_autofree gchar *escaped_text = geo_xml_escape(fitting_text);
  if (escaped_text == nullptr)
    return geo_read_fail(request, document, error);

  if (document != nullptr) {
    *document = geo_response_read_document(latitude_text->str, longitude_text->str, heading_text,
                                           escaped_text, geo_flag_word(valid_pos),
                                           geo_flag_word(valid_heading));
    return 0;
  }
  geo_response_read_success(latitude_text->str, longitude_text->str, heading_text, escaped_text,
                            geo_flag_word(valid_pos), geo_flag_word(valid_heading));
  return 0;
}

} // namespace

gint
geo_handle_read(const GeoRequest *request, GError **error)
{
  return geo_read(request, nullptr, error);
}

gint
geo_read_document(GString **document, GError **error)
{
  GeoRequest request = {};
  request.representation = GEO_REPRESENTATION_XML;
  return geo_read(&request, document, error);
}
