// SPDX-License-Identifier: MIT
// The JSON escape on any bytes: the copying and the appending form agree, the result is valid
// UTF-8 with no raw control character, quote, U+2028 or U+2029 and no backslash that starts no
// escape, and reading it back gives the text again, each byte that is not UTF-8 as U+FFFD.

#include "response/response.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void
require(bool condition, const char *what)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_json_escape: %s\n", what);
  abort();
}

void
append_utf8(std::string *text, gunichar character)
{
  gchar buffer[6];
  text->append(buffer, static_cast<size_t>(g_unichar_to_utf8(character, buffer)));
}

std::string
unescape(std::string_view escaped)
{
  std::string text;
  for (size_t i = 0; i < escaped.size(); i++) {
    const char c = escaped[i];
    require(static_cast<unsigned char>(c) >= 0x20 && c != '"', "raw control character or quote");
    if (c != '\\') {
      text += c;
      continue;
    }
    require(i + 1 < escaped.size(), "backslash at the end");
    const char kind = escaped[++i];
    const std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
    if (simple.find(kind) != std::string_view::npos) {
      text += meaning[simple.find(kind)];
      continue;
    }
    require(kind == 'u' && i + 4 < escaped.size(), "backslash that starts no escape");
    const std::string hex(escaped.substr(i + 1, 4));
    require(hex.find_first_not_of("0123456789abcdef") == std::string::npos, "bad \\u escape");
    append_utf8(&text, static_cast<gunichar>(std::stoul(hex, nullptr, 16)));
    i += 4;
  }
  return text;
}

// The text as the escape must give it back: each byte that starts no valid character of UTF-8
// as U+FFFD.
std::string
made_valid(const std::string &text)
{
  std::string valid;
  for (const gchar *p = text.c_str(); *p != '\0';) {
    const gunichar character = g_utf8_get_char_validated(p, -1);
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
      valid += "\xEF\xBF\xBD";
      p++;
      continue;
    }
    const gchar *next = g_utf8_next_char(p);
    valid.append(p, static_cast<size_t>(next - p));
    p = next;
  }
  return valid;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The escape takes a C string: it ends at the first NUL.
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));

  gchar *copy = geo_json_escape(text.c_str());
  require(copy != nullptr, "no copy");
  const std::string escaped(copy);
  GString *appended = g_string_new("\\\"");
  geo_json_escape_append(appended, text.c_str());
  require(std::string_view(appended->str, appended->len) == "\\\"" + escaped,
          "copy and append differ");
  require(g_utf8_validate(escaped.data(), static_cast<gssize>(escaped.size()), nullptr),
          "not UTF-8");
  require(escaped.find("\xE2\x80\xA8") == std::string::npos &&
              escaped.find("\xE2\x80\xA9") == std::string::npos,
          "a raw line or paragraph separator");
  require(unescape(escaped) == made_valid(text), "the escapes do not read back to the text");
  g_string_free(appended, TRUE);
  g_free(copy);
  return 0;
}
