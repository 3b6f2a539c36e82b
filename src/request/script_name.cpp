// SPDX-License-Identifier: MIT
#include "request/script_name.h"

#include <cstring>

// Compares only the first three bytes after the last slash, case included: "/cgi-bin/get.cgi"
// passes as "get.cgi", while "/get/" leaves an empty name and is refused.
gboolean
geo_script_names_program(const gchar *script_name, GError **error)
{
  const gchar *slash = script_name != nullptr ? strrchr(script_name, '/') : nullptr;
  const gchar *name = slash != nullptr ? slash + 1 : script_name;
  if (name != nullptr && (strncmp(name, "get", 3) == 0 || strncmp(name, "set", 3) == 0))
    return TRUE;
  g_set_error_literal(error, GEO_ERROR, GEO_ERROR_INVALID_PARAMETER,
                      "request for an unknown program refused");
  return FALSE;
}
