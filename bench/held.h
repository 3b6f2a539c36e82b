// SPDX-License-Identifier: MIT
#pragma once

// Reads sent to the resident get.cgi beside clients that hold connections to its socket
// without sending their requests whole, against reads with none held.

#include "resident.h"

#include <vector>

namespace geo_bench {

struct HeldTiming
{
  int held = 0;               // connections held open during the timed reads beside them
  std::vector<double> none;   // wall ms of each read with none held
  std::vector<double> beside; // and with `held` held
};

// `rounds` reads each way, in blocks that alternate, each block's held connections opened
// anew (a fifth each silent, one byte, a record header alone, a body stalled in its record
// and trickling a byte every 100 ms), so that none reaches its deadline during a block.
HeldTiming time_beside_held(const ResidentVariant &read, int held, int rounds);

void print_held_table(const HeldTiming &timing);

} // namespace geo_bench
