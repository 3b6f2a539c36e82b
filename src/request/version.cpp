// SPDX-License-Identifier: MIT
#include "request/geo_request.h"

#include <cstdio>
#include <cstring>

gboolean
geo_handle_version(int argc, char **argv)
{
  /* Some servers pass a query without "=" as arguments: under a web server nothing on the
   * command line may change what a request does. */
  if (g_getenv("GATEWAY_INTERFACE") != nullptr)
    return FALSE;
  if (argc != 2 || strcmp(argv[1], "--version") != 0)
    return FALSE;
  fputs("get.cgi " GEO_VERSION "\n", stdout);
  return TRUE;
}
