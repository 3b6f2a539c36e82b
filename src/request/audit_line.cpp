// SPDX-License-Identifier: MIT
#include "request/audit.h"

#include "geo_string_view.h"

#include <array>
#include <string_view>

namespace {

// Builds the audit line from a table that pairs each field's name with a borrowed value and a
// limit; the table's order is the line's order. A loop quotes the values that are not null into
// one growing string. Limits count bytes before escaping, so a 32-byte text can fill 128
// characters.
constexpr gsize kTextShown = 32;
constexpr gsize kValueShown = 64;

struct GeoAuditField
{
  const gchar *name;
  const gchar *value;
  gsize shown;
};

void
geo_audit_append_quoted(GString *line, std::string_view value, gsize shown)
{
  g_string_append_c(line, '"');
  for (const char c : geo_view_head(value, shown)) {
    // Where char is signed, 0xC3 would print as \xffffffc3 without this cast, not as \xc3.
    const guchar byte = static_cast<guchar>(c);
    if (c == '"' || c == '\\')
      g_string_append_printf(line, "\\%c", c);
    else if (byte < 0x20 || byte > 0x7e)
      g_string_append_printf(line, "\\x%02x", byte);
    else
      g_string_append_c(line, c);
  }
  g_string_append_c(line, '"');
  if (value.size() > shown)
    g_string_append(line, "...");
}

const gchar *
geo_audit_set_or_null(const gchar *variable)
{
  /* A variable set empty is one not set, as for the request's headers. */
  return variable != nullptr && variable[0] != '\0' ? variable : nullptr;
}

} // namespace

gchar *
geo_audit_line(const GeoRequest *request, gint code, const gchar *remote_addr,
               const gchar *remote_user)
{
  const std::array<GeoAuditField, 8> fields = {{
      {"addr", geo_audit_set_or_null(remote_addr), kValueShown},
      {"user", geo_audit_set_or_null(remote_user), kValueShown},
      {"lat", request->lat, kValueShown},
      {"lng", request->lng, kValueShown},
      {"text", request->text, kTextShown},
      {"heading", request->heading, kValueShown},
      {"valid_pos", request->valid_pos, kValueShown},
      {"valid_heading", request->valid_heading, kValueShown},
  }};
  GString *line = g_string_new(nullptr);
  g_string_append_printf(line, "audit: write %s code=%d", code == 0 ? "applied" : "refused", code);
  for (const GeoAuditField &field : fields) {
    // A parameter given empty is not null and still appears, as text=""; an empty address or user
    // is already null here.
    if (field.value == nullptr)
      continue;
    g_string_append_printf(line, " %s=", field.name);
    geo_audit_append_quoted(line, field.value, field.shown);
  }
  // Frees only the GString wrapper; the caller owns the returned buffer and releases it with
  // g_free().
  return g_string_free(line, FALSE);
}
