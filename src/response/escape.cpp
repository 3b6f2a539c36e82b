// SPDX-License-Identifier: MIT
#include "response/response.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

struct GeoEntity
{
  gchar byte;
  std::string_view replacement;
};

/* &apos; rather than GLib's &#39;: clients match the named entity. A raw carriage return
 * would reach every client as a line feed (XML's end-of-line rule); the reference keeps it. */
constexpr std::array<GeoEntity, 6> kEntities = {{
    {'"', "&quot;"},
    {'&', "&amp;"},
    {'\'', "&apos;"},
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'\r', "&#13;"},
}};

const GeoEntity *
geo_entity_for(gchar byte)
{
  for (const GeoEntity &entity : kEntities)
    if (entity.byte == byte)
      return &entity;
  return nullptr;
}

} // namespace

void
geo_xml_escape_append(GString *out, const gchar *text)
{
  for (const gchar *p = text; *p != '\0'; p++) {
    const GeoEntity *entity = geo_entity_for(*p);
    if (entity != nullptr)
      g_string_append_len(out, entity->replacement.data(), entity->replacement.size());
    else
      g_string_append_c(out, *p);
  }
}

gchar *
geo_xml_escape(const gchar *text)
{
  /* Size the copy exactly, so that no text can make it overflow or be cut. */
  gsize length = 0;
  for (const gchar *p = text; *p != '\0'; p++) {
    const GeoEntity *entity = geo_entity_for(*p);
    gsize piece = entity != nullptr ? entity->replacement.size() : 1;
    if (length > G_MAXSIZE - 1 - piece)
      return nullptr;
    length += piece;
  }

  gchar *copy = static_cast<gchar *>(g_try_malloc(length + 1));
  if (copy == nullptr)
    return nullptr;
  gchar *end = copy;
  for (const gchar *p = text; *p != '\0'; p++) {
    const GeoEntity *entity = geo_entity_for(*p);
    if (entity != nullptr)
      end = std::copy(entity->replacement.begin(), entity->replacement.end(), end);
    else
      *end++ = *p;
  }
  *end = '\0';
  return copy;
}

gsize
geo_xml_misfit_length(const gchar *p)
{
  if (static_cast<guchar>(*p) < 0x20 && *p != '\0' && *p != '\t' && *p != '\n' && *p != '\r')
    return 1;
  /* U+FFFE and U+FFFF are valid UTF-8, and a D-Bus string may hold them. */
  if (p[0] == '\xEF' && p[1] == '\xBF' && (p[2] == '\xBE' || p[2] == '\xBF'))
    return 3;
  return 0;
}

gchar *
geo_xml_replace_misfits(const gchar *text)
{
  GString *copy = g_string_sized_new(strlen(text));
  for (const gchar *p = text; *p != '\0';) {
    gsize misfit = geo_xml_misfit_length(p);
    if (misfit > 0) {
      g_string_append(copy, "\xEF\xBF\xBD");
      p += misfit;
    } else {
      g_string_append_c(copy, *p++);
    }
  }
  return g_string_free(copy, FALSE);
}
