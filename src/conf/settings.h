// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* Where a write's audit line goes. */
enum GeoAuditTarget
{
  GEO_AUDIT_STDERR,
  GEO_AUDIT_SYSLOG,
};

/* The program's settings file (GEO_SETTINGS_PATH, a GLib key file, group [get.cgi]). Only
 * what needs them reads them: a plain read never does. */
struct GeoSettings
{
  /* Seconds a stream stays open before it ends (the browser then connects again). */
  guint stream_lifetime;
  /* Streams open at once, across every process. */
  guint max_streams;
  /* Seconds between two reads of the record by a stream, for a service that does not
   * announce its changes. */
  guint poll_interval;
  /* Seconds between two comment lines of a stream: what keeps proxies from closing it, and
   * what finds out a client gone behind a server that notices only when it writes. */
  guint keepalive_interval;
  /* Seconds a stream's write may wait for a peer that does not read before the stream ends. */
  guint write_timeout;
  GeoAuditTarget audit;
};

/* The settings: a missing file gives the defaults; a value that cannot be used gives its
 * default. Never fails; returns NULL, or a line for the error log (with its line end) per
 * value that could not be used, for the caller to log and free. */
gchar *geo_settings_load(GeoSettings *settings);

/* The directory of the stream slots' lock files. */
const gchar *geo_settings_slot_dir(void);
