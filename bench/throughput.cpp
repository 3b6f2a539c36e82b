// SPDX-License-Identifier: MIT
#include "measure.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace geo_bench {

namespace {

// Odd, so that the middle of the sorted runs is a true median: 3 / 2 gives index 1. An even count
// would pick the upper of the two middle runs.
constexpr int kResidentRuns = 3;

namespace fs = std::filesystem;

} // namespace

// The CGIs lighttpd serves: get.cgi with set.cgi as its hard link, and the shell scripts.
void
fill_docroot(const fs::path &docroot)
{
  // The directory may exist already, but copy_file and create_hard_link throw if their target
  // does, so each measurement needs a docroot not filled before.
  fs::create_directories(docroot);
  fs::copy_file(fs::path(GEO_BENCH_CGI_DIR) / "get.cgi", docroot / "get.cgi");
  fs::create_hard_link(docroot / "get.cgi", docroot / "set.cgi");
  for (const char *script : {"get.sh", "set.sh"})
    fs::copy_file(fs::path(GEO_BENCH_SOURCE_DIR) / "shell" / script, docroot / script);
}

namespace {

// The value of ` name=` in wrk's summary line. The leading space keeps a name from matching the
// tail of a longer one; a missing field throws.
long
field(const std::string &line, const std::string &name)
{
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos)
    throw std::runtime_error("wrk reported no " + name + ": " + line);
  // The 2 skips the space and the equals sign: for "p50_us" the number starts 8 characters after
  // `at`. stol stops at the first character that is no digit.
  return std::stol(line.substr(at + name.size() + 2));
}

} // namespace

// Runs wrk once and turns the summary line of its Lua script into a Load. Socket errors and wrong
// answers do not throw; they are only counted in the result, for the caller to judge.
Load
load_once(int port, Kind kind, const std::string &program, const std::string &script,
          const std::string &body_file, int connections, int seconds)
{
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + script;
  if (kind == Kind::write)
    url += "?" + kWriteQuery;
  // wrk refuses to run with fewer connections than threads: 1 connection gets 1 thread, 64 get 4.
  int threads = std::min(connections, 4);
  // What follows "--" goes to the Lua script, here the file with the expected body.
  Command command{"wrk",
                  {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                   std::to_string(seconds) + "s", "--timeout", "30s", "-s",
                   std::string(GEO_BENCH_SOURCE_DIR) + "/wrk-check.lua", url, "--", body_file},
                  {"PATH=/usr/bin:/bin"}};
  Run result = run(command);
  std::istringstream lines(result.out);
  std::string line;
  // Skips wrk's own report. The loop also ends when the output runs out, so the prefix is tested
  // again below.
  while (std::getline(lines, line) && line.rfind("geo-wrk ", 0) != 0) {
  }
  if (result.status != 0 || line.rfind("geo-wrk ", 0) != 0)
    throw std::runtime_error("wrk failed (status " + std::to_string(result.status) + "):\n" +
                             result.out + result.err);

  Load load{kind, program, connections};
  load.requests = field(line, "requests");
  // Reported in whole microseconds, as field() reads integers: 10050000 becomes 10.05 s. The
  // latencies become milliseconds in the same way.
  load.seconds = static_cast<double>(field(line, "duration_us")) / 1e6;
  load.socket_errors = field(line, "socket_errors");
  load.not_ok = field(line, "not_ok");
  load.wrong_body = field(line, "wrong_body");
  load.p50_ms = static_cast<double>(field(line, "p50_us")) / 1e3;
  load.p99_ms = static_cast<double>(field(line, "p99_us")) / 1e3;
  return load;
}

std::vector<Load>
measure_throughput(const Setup &setup, const std::string &work_dir,
                   const std::vector<int> &connections, int resident_connections, int procs,
                   int seconds)
{
  fs::path docroot = fs::path(work_dir) / "docroot";
  fill_docroot(docroot);
  // One server for all the loads below, stopped when the function returns or throws.
  Lighttpd server(docroot.string(), work_dir, setup.bus_address, setup.store_path,
                  std::string(GEO_BENCH_CGI_DIR) + "/get.cgi", procs);
  const std::string read_body = std::string(GEO_BENCH_SOURCE_DIR) + "/read-response.xml";
  const std::string write_body = std::string(GEO_BENCH_SOURCE_DIR) + "/write-response.xml";
  // The resident floor's one line.
  const std::string floor_read_body = work_dir + "/floor-read.txt";
  const std::string floor_write_body = work_dir + "/floor-write.txt";
  // With the newline, as the floor prints it after its word.
  write_file(floor_read_body, "read\n");
  write_file(floor_write_body, "written\n");

  // `script` is the path in the URL, `program` the name in the results. `resident` picks the loop
  // that measures a row: false runs it once per entry of `connections`, true several times at
  // `resident_connections`.
  struct Target
  {
    Kind kind;
    const char *program;
    const char *script;
    std::string body_file;
    bool resident;
  };
  const Target targets[] = {
      {Kind::read, "get.cgi", "get.cgi", read_body, false},
      {Kind::read, "shell", "get.sh", read_body, false},
      {Kind::read, "resident get.cgi", "resident/get.cgi", read_body, true},
      {Kind::read, "resident floor", "floor/get", floor_read_body, true},
      {Kind::write, "set.cgi", "set.cgi", write_body, false},
      {Kind::write, "shell", "set.sh", write_body, false},
      {Kind::write, "resident set.cgi", "resident/set.cgi", write_body, true},
      {Kind::write, "resident floor", "floor/set", floor_write_body, true},
  };
  std::vector<Load> loads;
  for (const Target &target : targets)
    if (!target.resident)
      for (int count : connections)
        loads.push_back(load_once(server.port(), target.kind, target.program, target.script,
                                  target.body_file, count, seconds));
  // The resident program and its floor, whose ratio has a target, in turn, a few runs each
  // (the order changing), so that a change of the machine's load in between moves both:
  // each one's run of median rate, with the failures of all its runs.
  for (Kind kind : {Kind::read, Kind::write}) {
    // Points into `targets`, which outlives it: for each kind, the resident program and then its
    // floor.
    std::vector<const Target *> pair;
    for (const Target &target : targets)
      if (target.resident && target.kind == kind)
        pair.push_back(&target);
    std::vector<std::vector<Load>> runs(pair.size());
    for (int round = 0; round < kResidentRuns; round++)
      for (size_t i = 0; i < pair.size(); i++) {
        // Even rounds go forwards and odd ones backwards: 0 1, then 1 0, then 0 1. `runs[at]`
        // still collects the runs of `pair[at]`, whatever the order.
        const size_t at = round % 2 == 0 ? i : pair.size() - 1 - i;
        const Target &target = *pair[at];
        runs[at].push_back(load_once(server.port(), target.kind, target.program, target.script,
                                     target.body_file, resident_connections, seconds));
      }
    for (std::vector<Load> &program_runs : runs) {
      // By requests per second actually measured, not by latency; the latencies reported are those
      // of the run chosen this way.
      std::sort(program_runs.begin(), program_runs.end(), [](const Load &a, const Load &b) {
        return a.requests / a.seconds < b.requests / b.seconds;
      });
      Load median = program_runs[program_runs.size() / 2];
      // Cleared first because the loop below meets the median run again and would count its
      // failures twice. With not_ok of 0, 2 and 1 in the three runs, the result says 3.
      median.socket_errors = median.not_ok = median.wrong_body = 0;
      for (const Load &run : program_runs) {
        median.socket_errors += run.socket_errors;
        median.not_ok += run.not_ok;
        median.wrong_body += run.wrong_body;
      }
      loads.push_back(median);
    }
  }
  // The others come first, in table order with one entry per connection count, then the resident
  // read pair and the write pair. With two counts that makes 8 and 4 entries.
  return loads;
}

} // namespace geo_bench
