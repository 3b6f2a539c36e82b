// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

enum GeoRepresentation
{
  GEO_REPRESENTATION_XML,
  GEO_REPRESENTATION_JSON,
  GEO_REPRESENTATION_EVENT_STREAM,
};

/* The representation a request's Accept header (NULL when it has none) asks for. */
GeoRepresentation geo_request_representation(const gchar *accept);
