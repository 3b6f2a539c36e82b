// SPDX-License-Identifier: MIT
// geo-stage-cgi CGI DIR: stages the test variant CGI in DIR (made if missing) for the scripts
// and tests that are no part of the C++ harness; see stage.h. As root, it also checks that
// the web servers' users reach the stage. Any failure is one line on standard error, status 1.

#include "stage.h"

#include <cstdio>
#include <sys/stat.h>

int
main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: geo-stage-cgi CGI DIR\n");
    return 2;
  }
  const std::string dir = argv[2];
  mkdir(dir.c_str(), 0700);
  std::string error = geo_test::stage_cgi(argv[1], dir);
  if (error.empty())
    error = geo_test::stage_reachable(dir);
  if (!error.empty()) {
    fprintf(stderr, "geo-stage-cgi: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
