// SPDX-License-Identifier: MIT
// The XML escape on any text: the copying and the appending form must agree, the result
// must hold no raw < > " ' or carriage return and no & that does not start one of the
// entities or the carriage return's reference, and reading them back must give the text again.

#include "response/response.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void
require(bool condition, const char *what)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_xml_escape: %s\n", what);
  abort();
}

const struct
{
  std::string_view entity;
  char byte;
} kEntities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''},
                 {"&lt;", '<'},   {"&gt;", '>'},  {"&#13;", '\r'}};

std::string
unescape(std::string_view escaped)
{
  std::string text;
  for (size_t i = 0; i < escaped.size(); i++) {
    const char c = escaped[i];
    require(c != '<' && c != '>' && c != '"' && c != '\'' && c != '\r', "raw special character");
    if (c != '&') {
      text += c;
      continue;
    }
    bool known = false;
    for (const auto &e : kEntities) {
      if (escaped.substr(i, e.entity.size()) == e.entity) {
        text += e.byte;
        i += e.entity.size() - 1;
        known = true;
        break;
      }
    }
    require(known, "& that starts no entity");
  }
  return text;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The escape takes a C string: it ends at the first NUL.
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));

  gchar *copy = geo_xml_escape(text.c_str());
  require(copy != nullptr, "no copy");
  // Appending keeps what is already there.
  GString *appended = g_string_new("<x>&");
  geo_xml_escape_append(appended, text.c_str());
  require(std::string_view(appended->str, appended->len) == std::string("<x>&") + copy,
          "copy and append differ");
  require(unescape(copy) == text, "entities do not read back to the text");
  g_string_free(appended, TRUE);
  g_free(copy);
  return 0;
}
