// SPDX-License-Identifier: MIT
// The decoding of a FastCGI request's parameters on any bytes: it either refuses them whole
// or gives pairs that the lookup walks to their end, and every name it finds is one that a
// lookup gives back.

#include "cgi_shared.h"
#include "fcgi_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void
require(bool condition, const char *what)
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_fcgi_params: %s\n", what);
  abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exactly sized copy, so that the sanitizer sees any read past the stream.
  const std::string stream(reinterpret_cast<const char *>(data), size);
  g_autoptr(GString) pairs = g_string_new(nullptr);
  if (!geo_fcgi_decode_params(stream, pairs)) {
    require(pairs->len == 0, "a refused stream left pairs behind");
    return 0;
  }
  require(pairs->len <= 2 * size, "more pairs than the stream holds");
  const char *entry = pairs->str;
  const char *end = pairs->str + pairs->len;
  while (entry < end) {
    const char *value = entry + strlen(entry) + 1;
    require(value < end, "a name without its value");
    const char *found = geo_cgi_find_pair(pairs, entry);
    require(found != nullptr, "a name its lookup does not find");
    entry = value + strlen(value) + 1;
  }
  require(entry == end, "pairs that do not end where the text does");
  return 0;
}
