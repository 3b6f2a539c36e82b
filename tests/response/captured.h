// SPDX-License-Identifier: MIT
#pragma once

// What a response function writes, caught from standard output.

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

// Everything the call writes to standard output.
inline std::string
captured(const std::function<void()> &call)
{
  fflush(stdout);
  FILE *sink = tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  call();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  rewind(sink);
  for (int c; (c = fgetc(sink)) != EOF;)
    out.push_back(static_cast<char>(c));
  fclose(sink);
  return out;
}
