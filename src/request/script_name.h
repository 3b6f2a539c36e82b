// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* A resident process takes each request's mode from its SCRIPT_NAME, which a server may set
 * to anything, or leave out. Only a name of one of the programs is served: its last component
 * beginning with "get" (a read) or "set" (a write). Otherwise FALSE, with code 1 and the
 * reason in the error, before anything else is done. */
gboolean geo_script_names_program(const gchar *script_name, GError **error);
