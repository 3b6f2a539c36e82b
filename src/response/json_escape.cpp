// SPDX-License-Identifier: MIT
#include "response/response.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

struct GeoJsonEscape
{
  gchar byte;
  std::string_view replacement;
};

constexpr std::array<GeoJsonEscape, 7> kJsonEscapes = {{
    {'"', "\\\""},
    {'\\', "\\\\"},
    {'\b', "\\b"},
    {'\f', "\\f"},
    {'\n', "\\n"},
    {'\r', "\\r"},
    {'\t', "\\t"},
}};

/* A JSON string's form of the character at p, in piece (at most 6 bytes); returns the input
 * bytes it stands for. U+2028 and U+2029 are escaped too: JSON carries them raw, but a script
 * that pastes the answer into JavaScript source would break on them. Bytes that are not UTF-8
 * become U+FFFD, one for each byte, so that the answer is always valid JSON. */
gsize
geo_json_piece(const gchar *p, std::array<gchar, 6> *piece, gsize *piece_length)
{
  const guchar byte = static_cast<guchar>(*p);
  for (const GeoJsonEscape &escape : kJsonEscapes) {
    if (escape.byte == *p) {
      std::copy(escape.replacement.begin(), escape.replacement.end(), piece->begin());
      *piece_length = escape.replacement.size();
      return 1;
    }
  }
  if (byte < 0x20) {
    constexpr std::string_view kHex = "0123456789abcdef";
    *piece = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    *piece_length = piece->size();
    return 1;
  }
  if (byte < 0x80) {
    (*piece)[0] = *p;
    *piece_length = 1;
    return 1;
  }
  const gunichar character = g_utf8_get_char_validated(p, -1);
  if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
    std::string_view replacement = "\xEF\xBF\xBD";
    std::copy(replacement.begin(), replacement.end(), piece->begin());
    *piece_length = replacement.size();
    return 1;
  }
  if (character == 0x2028 || character == 0x2029) {
    std::string_view replacement = character == 0x2028 ? "\\u2028" : "\\u2029";
    std::copy(replacement.begin(), replacement.end(), piece->begin());
    *piece_length = replacement.size();
    return 3;
  }
  const gsize length = static_cast<gsize>(g_utf8_skip[byte]);
  std::copy(p, p + length, piece->begin());
  *piece_length = length;
  return length;
}

} // namespace

void
geo_json_escape_append(GString *out, const gchar *text)
{
  std::array<gchar, 6> piece;
  gsize piece_length = 0;
  for (const gchar *p = text; *p != '\0';) {
    p += geo_json_piece(p, &piece, &piece_length);
    g_string_append_len(out, piece.data(), static_cast<gssize>(piece_length));
  }
}

gchar *
geo_json_escape(const gchar *text)
{
  /* Sized exactly, as the XML escape is. */
  std::array<gchar, 6> piece;
  gsize piece_length = 0, length = 0;
  for (const gchar *p = text; *p != '\0';) {
    p += geo_json_piece(p, &piece, &piece_length);
    if (length > G_MAXSIZE - 1 - piece_length)
      return nullptr;
    length += piece_length;
  }

  gchar *copy = static_cast<gchar *>(g_try_malloc(length + 1));
  if (copy == nullptr)
    return nullptr;
  gchar *end = copy;
  for (const gchar *p = text; *p != '\0';) {
    p += geo_json_piece(p, &piece, &piece_length);
    end = std::copy(piece.begin(), piece.begin() + piece_length, end);
  }
  *end = '\0';
  return copy;
}
