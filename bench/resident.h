// SPDX-License-Identifier: MIT
#pragma once

// The resident mode's requests: get.cgi serving FastCGI and the resident floor, each one
// process on a socket of its own, sent requests directly, one at a time.

#include "fastcgi_client.h"
#include "requests.h"
#include "services.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace geo_bench {

struct ResidentVariant
{
  Kind kind;
  std::string program; // the table's name for it
  const Resident *server;
  std::map<std::string, std::string> params; // as lighttpd passes them
  std::string expected;                      // the whole STDOUT stream
  // A store it changes, put back before each of its requests (untimed).
  std::optional<StoreChange> store_change = std::nullopt;
};

// get.cgi's read and write on `program`, the floor's on `floor`, and the write on `saving`,
// which saves the store at `save_store_path` on every request.
std::vector<ResidentVariant> make_resident_variants(const Resident &program, const Resident &floor,
                                                    const Resident &saving,
                                                    const std::string &save_store_path);

// Per variant: the wall time of each of `rounds` requests, from the connect to END_REQUEST,
// each round in a new random order; every answer checked. A few rounds first warm up.
std::vector<std::vector<double>> time_resident(const std::vector<ResidentVariant> &variants,
                                               int rounds);

struct RssGrowth
{
  long warm_kib = 0;  // VmRSS after the timed requests
  long after_kib = 0; // VmRSS after `requests` more
  long requests = 0;
};

// `requests` more requests to get.cgi, its read and its write in turn, every answer checked.
RssGrowth measure_rss(const std::vector<ResidentVariant> &variants, long requests);

void print_resident_table(const std::vector<ResidentVariant> &variants,
                          const std::vector<std::vector<double>> &timing, int rounds,
                          const RssGrowth &rss);

// The wall ms of `read` on a fresh connection, from the connect to its answer, while
// `beside` ("held connections") are open; throws unless the right answer comes within `bound`.
double time_read_beside(const ResidentVariant &read, std::chrono::seconds bound,
                        const std::string &beside);

// The medians of reads with none of `what` ("held") connections and with `count` of them,
// and their ratio against `max_over_none` with its 95 % interval.
void print_none_and_beside(const char *what, int count, const std::vector<double> &none,
                           const std::vector<double> &beside, double max_over_none);

} // namespace geo_bench
