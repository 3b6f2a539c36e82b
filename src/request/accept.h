// SPDX-License-Identifier: MIT
#pragma once

#include <glib.h>

/* The forms an answer can take: the XML documents, their JSON equivalents, or a stream of
 * events (of the read endpoint alone). */
enum GeoRepresentation
{
  GEO_REPRESENTATION_XML,
  GEO_REPRESENTATION_JSON,
  GEO_REPRESENTATION_EVENT_STREAM,
};

// The representation the request's Accept header prefers; NULL, "*/*", a browser's navigation
// header, malformed or oversized headers: XML.
GeoRepresentation geo_request_representation(const gchar *accept);
