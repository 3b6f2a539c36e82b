// SPDX-License-Identifier: MIT
#pragma once

#include <glib.h>

/* Coordinate notation of ISO 6709 text; stored as a decimal integer. */
typedef gint GeoIsoFormat;
enum
{
  GEO_ISO_UNKNOWN = -1,
  GEO_ISO_DD = 0,  /* decimal degrees */
  GEO_ISO_DM = 1,  /* degrees and decimal minutes */
  GEO_ISO_DMS = 2, /* degrees, minutes and decimal seconds */
};

/* The program's own error codes: the error document's code and the exit status alike. */
typedef enum
{
  GEO_ERROR_INVALID_PARAMETER = 1,
  GEO_ERROR_INVALID_VALUE = 2,
  GEO_ERROR_INTERNAL = 3,
} GeoErrorCode;

#define GEO_ERROR (geo_error_quark())
GQuark geo_error_quark(void);
