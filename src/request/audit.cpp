// SPDX-License-Identifier: MIT
#include "request/audit.h"

#include "cgi_front.h"
#include "conf/settings.h"

#include <syslog.h>

void
geo_audit_write(const GeoRequest *request, gint code)
{
  GeoSettings settings = {};
  g_autofree gchar *complaints = geo_settings_load(&settings);
  if (complaints != nullptr)
    geo_cgi_log(complaints);
  g_autofree gchar *line = geo_audit_line(request, code, geo_cgi_variable("REMOTE_ADDR"),
                                          geo_cgi_variable("REMOTE_USER"));
  if (settings.audit == GEO_AUDIT_SYSLOG) {
    /* Opened and closed per line: a resident process keeps nothing of a request's. */
    openlog("get.cgi", LOG_PID, LOG_USER);
    syslog(LOG_NOTICE, "%s", line);
    closelog();
    return;
  }
  g_autofree gchar *entry = g_strconcat("get.cgi: ", line, "\n", nullptr);
  geo_cgi_log(entry);
}
