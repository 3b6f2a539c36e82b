// SPDX-License-Identifier: MIT
#include "measure.h"

#include <cstdio>
#include <stdexcept>

namespace geo_bench {

namespace {

// The targets the figures are held against: a request within 1.05 of its floor, a write that
// saves the store within 1.10 of the floor with the store's file work, a read at most 0.90 of
// the old proxy's instructions, the shell's write at least 3 times a write's cost.
constexpr double kMaxOverFloor = 1.05;
// Held only against floor+store, whose own file work is in the denominator.
constexpr double kMaxSavingOverFloor = 1.10;
// Judged on the instructions column alone; the wall time of that row is printed unmarked.
constexpr double kMaxOverOldProxy = 0.90;
// A lower bound, unlike the three ratios above: a smaller value is the miss.
constexpr double kMinOverShell = 3.0;
// Compared with a difference of medians in KiB, not with a ratio.
constexpr long kMaxRssOverFloorKib = 512;
// The resident mode through lighttpd: near its floor, and far above a process per request.
constexpr double kMinResidentOverFloor = 0.95;

// The index also addresses the timing and instruction vectors, which run parallel to the variants.
// The names are matched exactly, so renaming a program in make_variants() makes the report throw
// here.
size_t
find(const std::vector<Variant> &variants, Kind kind, const std::string &program)
{
  for (size_t i = 0; i < variants.size(); i++)
    if (variants[i].kind == kind && variants[i].program == program)
      return i;
  throw std::runtime_error("no variant " + program);
}

std::string
request_program(Kind kind)
{
  return kind == Kind::read ? "get.cgi" : "set.cgi";
}

// The samples are copied into doubles because median() is given a vector of them.
double
median_rss(const Timing &timing)
{
  return median(std::vector<double>(timing.maxrss_kib.begin(), timing.maxrss_kib.end()));
}

// A ratio, marked when it misses its target.
std::string
ratio(double value, bool met)
{
  char text[32];
  snprintf(text, sizeof text, "%.3f%s", value, met ? "" : " MISS");
  return text;
}

// Rounds to a whole number and separates the thousands. The value must not be negative, as adding
// 0.5 before the cut rounds correctly only from zero upwards.
std::string
grouped(double value)
{
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  std::string text;
  for (size_t i = 0; i < digits.size(); i++) {
    // Counts the digits still to come: for 1234567 a comma goes in with 6 and with 3 left, giving
    // 1,234,567. The test for i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0)
      text += ',';
    text += digits[i];
  }
  return text;
}

} // namespace

// The three vectors are parallel: entry i of timing and of instructions belongs to variant i. An
// empty instructions vector means that none were counted; the column then shows "-" and the texts
// below leave them out.
void
print_request_table(const std::vector<Variant> &variants, const std::vector<Timing> &timing,
                    const std::vector<double> &instructions, int rounds, int callgrind_runs)
{
  printf("Per request: wall time, median of %d interleaved runs; instructions, callgrind, whole\n"
         "process with all its threads (the shell: with every program it starts), median of %d\n"
         "runs, in user space only (exec, page faults, sockets and fsync show in the wall time\n"
         "alone); peak RSS, wait4's ru_maxrss, median (the shell: its largest process).\n\n",
         rounds, callgrind_runs);
  printf("%-7s %-21s %10s %15s %14s\n", "request", "program", "wall ms", "instructions",
         "peak RSS KiB");
  for (size_t i = 0; i < variants.size(); i++)
    printf("%-7s %-21s %10.3f %15s %14s\n", kind_name(variants[i].kind).c_str(),
           variants[i].program.c_str(), median(timing[i].wall_ms),
           instructions.empty() ? "-" : grouped(instructions[i]).c_str(),
           grouped(median_rss(timing[i])).c_str());

  printf("\nRatios against their targets: request/floor <= %.2f (a write that saves the store:\n"
         "<= %.2f of floor+store), get.cgi/old proxy <= %.2f in instructions, shell/set.cgi\n"
         ">= %.0f; shell/get.cgi and new notation/floor have none (docs/benchmark.md)\n\n",
         kMaxOverFloor, kMaxSavingOverFloor, kMaxOverOldProxy, kMinOverShell);
  printf("%-7s %-24s %-11s %-13s %s\n", "request", "ratio", "wall", "95% interval", "instructions");
  // One line of the ratio table. The numerator and denominator are looked up as program names
  // within the row's kind, while name is only the label printed.
  struct Row
  {
    Kind kind;
    const char *numerator;
    const char *denominator;
    const char *name;
    double target;     // at most, or with shell at least; 0: none
    bool shell;        // held against the shell's target, at least
    bool instructions; // the target holds for the instructions alone
  };
  // Adding a row needs both programs to exist for that kind, or find() throws with the table half
  // printed.
  const Row rows[] = {
      {Kind::read, "get.cgi", "floor", "get.cgi/floor", kMaxOverFloor, false, false},
      {Kind::read, "get.cgi", "floor, old proxy", "get.cgi/old proxy", kMaxOverOldProxy, false,
       true},
      {Kind::read, "floor", "floor, old proxy", "floor/old proxy", 0, false, false},
      // No target: the shell's one gdbus call alone costs the floor (below).
      {Kind::read, "shell", "get.cgi", "shell/get.cgi", 0, true, false},
      {Kind::write, "set.cgi", "floor", "set.cgi/floor", kMaxOverFloor, false, false},
      {Kind::write, "set.cgi", "floor, old proxy", "set.cgi/old proxy", 0, false, false},
      // No target: the save's fsync is kept on purpose; the target is floor+store's.
      {Kind::write, "set.cgi, new notation", "floor", "new notation/floor", 0, false, false},
      {Kind::write, "set.cgi, new notation", "floor+store", "new notation/floor+store",
       kMaxSavingOverFloor, false, false},
      {Kind::write, "shell", "set.cgi", "shell/set.cgi", kMinOverShell, true, false}};
  for (const Row &row : rows) {
    size_t numerator = find(variants, row.kind, row.numerator);
    size_t denominator = find(variants, row.kind, row.denominator);
    // A ratio of the two medians, not a median of ratios taken run by run.
    double wall = median(timing[numerator].wall_ms) / median(timing[denominator].wall_ms);
    auto [low, high] = ratio_interval(timing[numerator].wall_ms, timing[denominator].wall_ms);
    char range[32];
    snprintf(range, sizeof range, "%.3f-%.3f", low, high);
    // With target 1.05, a value of 1.06 misses; with the shell's target 3, a value of 2.9 misses
    // and 3.5 is fine. A target of 0 would fail nearly every "at most" test, so it is taken out
    // first.
    auto met = [&](double value) {
      if (row.target == 0)
        return true;
      return row.shell ? value >= row.target : value <= row.target;
    };
    std::string instr = "-";
    if (!instructions.empty()) {
      // The same target is applied to the instructions as to the wall time, so one row can show a
      // miss in either column or in both.
      double value = instructions[numerator] / instructions[denominator];
      instr = ratio(value, met(value));
    }
    // When the target holds for the instructions alone, the wall ratio is passed as met, whatever
    // it is, and so gets no mark.
    printf("%-7s %-24s %-11s %-13s %s\n", kind_name(row.kind).c_str(), row.name,
           ratio(wall, row.instructions || met(wall)).c_str(), range, instr.c_str());
  }

  // What bounds shell/request: the shell's one bus call alone costs about the floor.
  size_t floor = find(variants, Kind::read, "floor");
  // The divisor of both bounds printed next. If the gdbus call takes 4 ms, the shell 12 ms and the
  // floor 4 ms, they read 1.000 and 3.000.
  double floor_wall = median(timing[floor].wall_ms);
  printf("\nThe shell's read makes one gdbus call, which alone takes %.3f x the floor's wall\n"
         "time: a program that does the floor's work is at most shell/floor = %.3f x faster.\n",
         median(timing[find(variants, Kind::read, "gdbus call")].wall_ms) / floor_wall,
         median(timing[find(variants, Kind::read, "shell")].wall_ms) / floor_wall);
  printf("floor+store: the floor with the file work of a save (load, then save through a\n"
         "temporary file, fsync and rename).\n");
  size_t keeps = find(variants, Kind::write, "set.cgi");
  size_t changes = find(variants, Kind::write, "set.cgi, new notation");
  // Both variants send the same query, but only the second finds a store it has to rewrite, so the
  // difference of their medians is taken as the cost of the save. Medians of 2.0 and 1.2 ms give
  // 0.8 ms, which is 40 % of the saving write.
  double save_ms = median(timing[changes].wall_ms) - median(timing[keeps].wall_ms);
  std::string save_instructions;
  if (!instructions.empty())
    save_instructions =
        " and " + grouped(instructions[changes] - instructions[keeps]) + " instructions";
  printf("set.cgi, new notation: a write whose notation differs from the stored one (its own\n"
         "store, put back before every run, untimed), so that every run saves the store: the\n"
         "worst case. The save costs %.3f ms%s (new notation - set.cgi),\n"
         "%.1f %% of such a write.\n",
         save_ms, save_instructions.c_str(), 100 * save_ms / median(timing[changes].wall_ms));

  printf("\nPeak RSS over the floor (target <= %ld KiB):", kMaxRssOverFloorKib);
  for (Kind kind : {Kind::read, Kind::write}) {
    // The cast cuts the fraction towards zero, so a difference of 512.5 KiB counts as 512 and
    // still meets the target. A program smaller than the floor shows a negative figure and passes.
    long over = static_cast<long>(median_rss(timing[find(variants, kind, request_program(kind))]) -
                                  median_rss(timing[find(variants, kind, "floor")]));
    printf(" %s %+ld KiB%s", kind_name(kind).c_str(), over,
           over <= kMaxRssOverFloorKib ? "" : " MISS");
  }
  printf("\n");
}

// The seconds argument goes only into the heading; the rates are computed from each load's own
// seconds.
void
print_load_table(const std::vector<Load> &loads, int seconds)
{
  printf("\nThrough lighttpd on 127.0.0.1, wrk for %d s per line; failed = socket errors,\n"
         "non-200 responses and bodies other than the success document. The resident lines:\n"
         "of 3 runs each, taken in turn with the other's of the same request, the one of median\n"
         "rate, with the failures of all 3.\n\n",
         seconds);
  printf("%-7s %-16s %11s %11s %9s %9s %9s %7s %8s\n", "request", "program", "connections",
         "requests/s", "vs shell", "median ms", "p99 ms", "failed", "requests");
  for (const Load &load : loads) {
    double rate = load.requests / load.seconds;
    std::string versus = "";
    // The shell's line must have the same kind and connection count to be comparable. The column
    // stays empty for the shell itself and where no such line exists; 500 requests/s against the
    // shell's 50 shows 10.00.
    for (const Load &other : loads)
      if (other.kind == load.kind && other.connections == load.connections &&
          other.program == "shell" && load.program != "shell") {
        char text[16];
        snprintf(text, sizeof text, "%.2f", rate / (other.requests / other.seconds));
        versus = text;
      }
    printf("%-7s %-16s %11d %11.1f %9s %9.2f %9.2f %7ld %8ld\n", kind_name(load.kind).c_str(),
           load.program.c_str(), load.connections, rate, versus.c_str(), load.p50_ms, load.p99_ms,
           load.socket_errors + load.not_ok + load.wrong_body, load.requests);
  }
}

// Needs six loads at this connection count: for each kind the CGI program, the same name with
// "resident " before it, and "resident floor". The names must match those in the loads exactly.
void
print_resident_load_ratios(const std::vector<Load> &loads, int connections, int procs)
{
  // A missing run throws instead of returning 0, which would turn the ratios into zeros or
  // infinities.
  auto rate = [&](Kind kind, const std::string &program) {
    for (const Load &load : loads)
      if (load.kind == kind && load.program == program && load.connections == connections)
        return load.requests / load.seconds;
    throw std::runtime_error("no load run of " + program);
  };
  printf(
      "\nResident through lighttpd (%d processes each, mod_fastcgi), %d connections: requests/s\n"
      "against the resident floor's, which makes the same bus calls in the same order (target:\n"
      "at least %.2f), and beside the CGI program's (no target).\n\n",
      procs, connections, kMinResidentOverFloor);
  printf("%-7s %-30s %s\n", "request", "ratio", "value");
  for (Kind kind : {Kind::read, Kind::write}) {
    const std::string program = request_program(kind);
    double resident = rate(kind, "resident " + program);
    // These are rates, so higher is better and the target is a minimum: 940 requests/s against
    // 1000 gives 0.940, a miss under 0.95.
    double over_floor = resident / rate(kind, "resident floor");
    double over_cgi = resident / rate(kind, program);
    printf("%-7s %-30s %s\n", kind_name(kind).c_str(), ("resident " + program + "/floor").c_str(),
           ratio(over_floor, over_floor >= kMinResidentOverFloor).c_str());
    // Printed without ratio(), as there is no target to mark it against.
    printf("%-7s %-30s %.3f\n", kind_name(kind).c_str(),
           ("resident " + program + "/CGI " + program).c_str(), over_cgi);
  }
}

} // namespace geo_bench
