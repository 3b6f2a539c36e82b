// SPDX-License-Identifier: MIT
#pragma once

// Reads sent to the resident get.cgi on fresh connections beside clients that keep
// connections busy with reads sent ahead (pipelined), against reads with none busy.

#include "resident.h"

#include <vector>

namespace geo_bench {

struct PipelinedTiming
{
  int connections = 0;        // busy connections during the timed reads beside them
  int ahead = 0;              // reads each sends ahead at its start
  std::vector<double> none;   // wall ms of each fresh read with none busy
  std::vector<double> beside; // and beside `connections` busy ones
};

// `rounds` fresh reads each way, in blocks that alternate; each block's busy connections are
// opened anew, each sending `ahead` kept reads at once and reading its answers as they come.
PipelinedTiming time_beside_pipelined(const ResidentVariant &read, int connections, int ahead,
                                      int rounds);

void print_pipelined_table(const PipelinedTiming &timing);

} // namespace geo_bench
