// SPDX-License-Identifier: MIT
#pragma once

#include <glib.h>

/* The forms an answer can take: the XML documents, their JSON equivalents, the record as a
 * GeoJSON Feature, or a stream of events (the last two of the read endpoint alone). In this
 * order a tie of qualities is settled: the earlier wins. */
enum GeoRepresentation
{
  GEO_REPRESENTATION_XML,
  GEO_REPRESENTATION_JSON,
  GEO_REPRESENTATION_GEOJSON,
  GEO_REPRESENTATION_EVENT_STREAM,
  GEO_REPRESENTATION_COUNT,
};

// The representation the request's Accept header prefers; NULL, "*/*", a browser's navigation
// header, malformed or oversized headers: XML.
GeoRepresentation geo_request_representation(const gchar *accept);

// The representation of a read: its query parameter f ("xml", "json" or "geojson") names one
// whatever the Accept header says, for clients that open a URL and cannot choose the header
// (map tools); any other value of f, or none, leaves the choice to the Accept header.
GeoRepresentation geo_request_read_representation(const gchar *format, const gchar *accept);
