// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <string_view>

/* Parts of a string_view, clamped to it: string_view's own substr() would pull in the C++
 * runtime for its range error. The first `length` bytes, and what follows `start`. */
inline std::string_view
geo_view_head(std::string_view text, size_t length)
{
  return std::string_view(text.data(), std::min(length, text.size()));
}

inline std::string_view
geo_view_from(std::string_view text, size_t start)
{
  start = std::min(start, text.size());
  return std::string_view(text.data() + start, text.size() - start);
}
