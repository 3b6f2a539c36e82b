// SPDX-License-Identifier: MIT
#include "response/response.h"

#include "cgi_front.h"
#include "geo_string_view.h"

namespace {

/* No Pragma and Expires here: what reads a stream is an EventSource, not an old cache. The
 * last line tells nginx not to hold the events back. */
constexpr std::string_view kStreamHeaderBlock = "Cache-Control: no-cache, no-store, max-age=0\n"
                                                "Content-Type: text/event-stream\n"
                                                "X-Accel-Buffering: no\n"
                                                "\n";

constexpr std::string_view kBusyHeaderLines = "Status: 503 Service Unavailable\n"
                                              "Retry-After: 10\n";

/* One data line per line of the document: the client joins them with line feeds again. */
void
geo_event_data_append(GString *out, std::string_view document)
{
  while (!document.empty()) {
    const size_t end = document.find('\n');
    const std::string_view line = geo_view_head(document, end);
    g_string_append(out, "data: ");
    g_string_append_len(out, line.data(), static_cast<gssize>(line.size()));
    g_string_append_c(out, '\n');
    if (end == std::string_view::npos)
      break;
    document = geo_view_from(document, end + 1);
  }
  g_string_append_c(out, '\n');
}

} // namespace

void
geo_response_stream_start(void)
{
  geo_cgi_write(kStreamHeaderBlock.data(), kStreamHeaderBlock.size());
}

void
geo_response_event_append(GString *out, guint64 id, std::string_view document)
{
  g_string_append_printf(out, "id: %" G_GUINT64_FORMAT "\n", id);
  geo_event_data_append(out, document);
}

void
geo_response_stream_failure(GeoErrorCode code, GError **error)
{
  g_autoptr(GString) document = geo_response_error_document(code, error);
  /* The same retry as a stream's first event. The event's name is not "error", which an
   * EventSource also fires for a connection lost; it carries no id, as nothing came before. */
  g_autoptr(GString) event = g_string_new("retry: 5000\nevent: failure\n");
  geo_event_data_append(event, {document->str, document->len});
  geo_response_stream_start();
  geo_cgi_write(event->str, event->len);
  geo_cgi_flush();
}

void
geo_response_busy(GError **error)
{
  geo_cgi_write(kBusyHeaderLines.data(), kBusyHeaderLines.size());
  geo_response_error(GEO_REPRESENTATION_XML, GEO_ERROR_INTERNAL, error);
}
