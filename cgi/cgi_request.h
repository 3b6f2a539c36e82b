// SPDX-License-Identifier: MIT
#pragma once

/* Inside the CGI layer only: the FastCGI request being served. */

#include <fcgiapp.h>

/* nullptr in a CGI run, and in a resident process between two requests. */
extern FCGX_Request *geo_cgi_request;
