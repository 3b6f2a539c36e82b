// SPDX-License-Identifier: MIT
#pragma once

// The three measurements of a benchmark run and the report of their figures.

#include "requests.h"
#include "services.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace geo_bench {

// Per variant (in the order given): the wall times and peak memory of its timed runs.
struct Timing
{
  std::vector<double> wall_ms;
  std::vector<long> maxrss_kib;
};

// Runs every variant `rounds` times, each round in a new random order, so that the machine's
// drift meets all alike; checks every run's exit status and output. A few rounds first warm
// the caches and are not counted.
std::vector<Timing> time_interleaved(const std::vector<Variant> &variants, int rounds);

// Per variant: the instructions of its whole run as callgrind counts them (every thread, and
// for a variant that starts programs, theirs too), the median of `runs` runs. The profiles are
// kept in `profile_dir` for callgrind_annotate.
std::vector<double> count_instructions(const std::vector<Variant> &variants, int runs,
                                       const std::string &profile_dir);

struct Load
{
  Kind kind;
  std::string program;
  int connections = 0;
  long requests = 0;
  double seconds = 0;
  long socket_errors = 0; // connect, read, write and timeout errors
  long not_ok = 0;        // responses whose status is not 200
  long wrong_body = 0;    // 200 responses whose body is not the success document
  double p50_ms = 0;
  double p99_ms = 0;
};

// get.cgi and the shell alternative through lighttpd on 127.0.0.1, with wrk at each of the
// given numbers of connections, `seconds` each; then the resident get.cgi and the resident
// floor over FastCGI, `procs` processes each, at `resident_connections`.
std::vector<Load> measure_throughput(const Setup &setup, const std::string &work_dir,
                                     const std::vector<int> &connections, int resident_connections,
                                     int procs, int seconds);

// The CGIs lighttpd serves, in `docroot`: get.cgi with set.cgi as its hard link, and the shell
// scripts.
void fill_docroot(const std::filesystem::path &docroot);
// One wrk run of `connections` connections for `seconds` against `script` of the lighttpd on
// `port`, each answer checked against the body in `body_file`.
Load load_once(int port, Kind kind, const std::string &program, const std::string &script,
               const std::string &body_file, int connections, int seconds);

// Reads at `connections` connections through lighttpd, without streams and with `streams`
// streams of the record open, in turn, `pairs` times each, for get.cgi as CGI and resident.
struct StreamLoad
{
  std::string program;
  std::vector<Load> without;
  std::vector<Load> with;
};
std::vector<StreamLoad> measure_stream_load(const Setup &setup, const std::string &work_dir,
                                            int streams, int connections, int procs, int pairs,
                                            int seconds);
void print_stream_load(const std::vector<StreamLoad> &loads, int streams, int connections);

double median(std::vector<double> values);
// The 95 % bootstrap interval of median(numerator) / median(denominator): how far the noise
// of the runs leaves a ratio uncertain.
std::pair<double, double> ratio_interval(const std::vector<double> &numerator,
                                         const std::vector<double> &denominator);

void print_request_table(const std::vector<Variant> &variants, const std::vector<Timing> &timing,
                         const std::vector<double> &instructions, int rounds, int callgrind_runs);
void print_load_table(const std::vector<Load> &loads, int seconds);
// The resident rows of `loads` against the resident floor's and the CGI program's.
void print_resident_load_ratios(const std::vector<Load> &loads, int connections, int procs);

} // namespace geo_bench
