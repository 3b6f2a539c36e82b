// SPDX-License-Identifier: MIT
// geo-bench: what one request costs, exec to exit, beside the floor (only the bus work it
// must do) and a shell-script alternative; then the load lighttpd serves with each. Runs
// against a private dbus-daemon and the stand-in service, never the machine's system bus.

#include "held.h"
#include "measure.h"
#include "pipelined.h"
#include "resident.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

namespace {

// The defaults stand for whatever the command line leaves out. usage() repeats the numbers in its
// text, so a change here needs one there.
struct Options
{
  int rounds = 300;
  int callgrind_runs = 3;
  int seconds = 5;
  int resident_rounds = 2000;
  int pipelined_rounds = 500;
  long rss_requests = 100000;
  bool resident = true;
  bool callgrind = true;
  bool load = true;
  bool streams = true;
  bool help = false;
  // count_instructions removes this directory with all its content before it writes the new
  // profiles, so it must be one kept for them alone.
  std::string profile_dir = GEO_BENCH_PROFILE_DIR;
};

void
usage()
{
  fprintf(stderr,
          "usage: geo-bench [--rounds N] [--callgrind-runs N] [--seconds N] [--no-callgrind]\n"
          "                 [--no-load] [--no-streams] [--no-resident] [--resident-rounds N]\n"
          "                 [--pipelined-rounds N] [--rss-requests N] [--profile-dir DIR]\n"
          "  --no-callgrind      skip the instruction counts\n"
          "  --no-load           skip the runs through lighttpd\n"
          "  --no-streams        skip the reads beside open streams of the record\n"
          "  --no-resident       skip the resident (FastCGI) requests sent directly\n"
          "  --resident-rounds N requests of each resident variant timed (default 2000)\n"
          "  --pipelined-rounds N fresh reads timed each way beside pipelining connections\n"
          "                      (default 500)\n"
          "  --rss-requests N    requests between the resident RSS figures (default 100000)\n"
          "  --rounds N          timed runs of each request (default 300)\n"
          "  --callgrind-runs N  runs under callgrind of each (default 3)\n"
          "  --seconds N         length of each load run (default 5)\n"
          "  --profile-dir DIR   where the callgrind profiles are kept (default %s)\n",
          GEO_BENCH_PROFILE_DIR);
}

// Gives false for an unknown option, a missing value or a count out of range. A value that is no
// number makes std::stoi or std::stol throw instead, which main reports with exit status 1.
bool
parse_options(int argc, char **argv, Options *options)
{
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    // An option that takes a value matches only when another argument follows, so a final
    // "--rounds" falls through to the last branch and is refused.
    bool has_value = i + 1 < argc;
    if (option == "--help")
      options->help = true;
    else if (option == "--no-callgrind")
      options->callgrind = false;
    else if (option == "--no-load")
      options->load = false;
    else if (option == "--no-streams")
      options->streams = false;
    else if (option == "--no-resident")
      options->resident = false;
    else if (option == "--resident-rounds" && has_value)
      options->resident_rounds = std::stoi(argv[++i]);
    else if (option == "--pipelined-rounds" && has_value)
      options->pipelined_rounds = std::stoi(argv[++i]);
    else if (option == "--rss-requests" && has_value)
      options->rss_requests = std::stol(argv[++i]);
    else if (option == "--rounds" && has_value)
      options->rounds = std::stoi(argv[++i]);
    else if (option == "--callgrind-runs" && has_value)
      options->callgrind_runs = std::stoi(argv[++i]);
    else if (option == "--seconds" && has_value)
      options->seconds = std::stoi(argv[++i]);
    else if (option == "--profile-dir" && has_value)
      options->profile_dir = argv[++i];
    else
      return false;
  }
  // The figures are medians and rates, which need at least one run or second. Only the requests
  // between the RSS figures may be 0.
  return options->rounds > 0 && options->callgrind_runs > 0 && options->seconds > 0 &&
         options->resident_rounds > 0 && options->pipelined_rounds > 0 &&
         options->rss_requests >= 0;
}

// Runs the stages in a fixed order: single requests, the resident programs, the load, then the
// streams. Each table is printed as soon as its stage ends, so a later failure does not lose the
// earlier figures.
int
bench(const Options &options)
{
  using namespace geo_bench;
  // The order of these three matters: the bus works in the directory and the service on the bus,
  // and they are destroyed in reverse, the directory last.
  TempDir work("geo-bench");
  PrivateBus bus(work.path());
  Standin standin(bus, std::string(GEO_BENCH_SOURCE_DIR) + "/record.conf");

  // The store as the write request leaves it: reads find the notation it sets, and set.cgi
  // has nothing to save. Temporary files that a request ended mid-save (by lighttpd, at the
  // end of a load run) left behind go too. The other store is reset before each of its runs.
  for (const char *dir : {GEO_BENCH_STORE_DIR, GEO_BENCH_SAVE_STORE_DIR, GEO_BENCH_SLOT_DIR}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  // get.cgi uses no slots' directory that another user may write to, whatever the umask.
  std::filesystem::permissions(GEO_BENCH_SLOT_DIR, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  Setup setup{bus.address(), std::string(GEO_BENCH_STORE_DIR) + "/isoformat.conf",
              std::string(GEO_BENCH_SAVE_STORE_DIR) + "/isoformat.conf"};
  // This has to come after the loop above, which empties the store's directory.
  write_file(setup.store_path, "[ISO_FORMAT]\nformat=1\n");

  std::vector<Variant> variants = make_variants(setup);
  std::vector<Timing> timing = time_interleaved(variants, options.rounds);
  // Read after the timed runs: a peak only rises, so this is no less than what any of them
  // inherited.
  long inherited = own_peak_rss_kib();
  // Stays empty with --no-callgrind, and print_request_table is still called with it.
  std::vector<double> instructions;
  if (options.callgrind)
    instructions = count_instructions(variants, options.callgrind_runs, options.profile_dir);
  print_request_table(variants, timing, instructions, options.rounds, options.callgrind_runs);
  printf("(A program started by vfork cannot report less peak RSS than its starter's, here "
         "%ld KiB.)\n",
         inherited);
  if (options.callgrind)
    printf("Profiles for callgrind_annotate: %s\n", options.profile_dir.c_str());

  // The three resident servers live only in this block, so they are gone before lighttpd is put
  // under load. The variants point to them and must not outlive them.
  if (options.resident) {
    Resident program(std::string(GEO_BENCH_CGI_DIR) + "/get.cgi", work.path() + "/get.cgi.socket",
                     bus.address());
    Resident floor(GEO_BENCH_RESIDENT_FLOOR, work.path() + "/floor.socket", bus.address());
    Resident saving(std::string(GEO_BENCH_SAVE_CGI_DIR) + "/get.cgi",
                    work.path() + "/get.cgi-save.socket", bus.address());
    // The order of this list counts: the held and pipelined stages below take its front as the
    // read they time.
    std::vector<ResidentVariant> resident =
        make_resident_variants(program, floor, saving, setup.save_store_path);
    std::vector<std::vector<double>> resident_timing =
        time_resident(resident, options.resident_rounds);
    RssGrowth rss = measure_rss(resident, options.rss_requests);
    print_resident_table(resident, resident_timing, options.resident_rounds, rss);
    // The first variant is get.cgi's read.
    constexpr int kHeld = 300;
    print_held_table(time_beside_held(resident.front(), kHeld, options.resident_rounds));
    // In each block 1000 connections send 150 reads each, 150,000 in all. The default 500 rounds,
    // in blocks of 50, open them ten times.
    constexpr int kPipelining = 1000;
    constexpr int kAhead = 150;
    print_pipelined_table(
        time_beside_pipelined(resident.front(), kPipelining, kAhead, options.pipelined_rounds));
  }

  if (options.load) {
    constexpr int kResidentConnections = 8;
    constexpr int kResidentProcs = 4;
    // The CGI programs run at 1 and at 8 connections; the 8 equals kResidentConnections, so they
    // are also loaded as heavily as the resident ones.
    std::vector<Load> loads = measure_throughput(setup, work.path(), {1, 8}, kResidentConnections,
                                                 kResidentProcs, options.seconds);
    print_load_table(loads, options.seconds);
    print_resident_load_ratios(loads, kResidentConnections, kResidentProcs);
    // Checked after the tables are printed, so the figures can still be read when a run had
    // failures. One failed request is enough to end with status 1, without the streams stage.
    for (const Load &load : loads)
      if (load.socket_errors + load.not_ok + load.wrong_body > 0) {
        fprintf(stderr, "geo-bench: requests failed under load\n");
        return 1;
      }
  }

  if (options.streams) {
    constexpr int kStreams = 8;
    constexpr int kReaders = 64;
    constexpr int kStreamProcs = 4;
    constexpr int kPairs = 3;
    // Two programs, with and without streams, three times each make 12 wrk runs: about a minute at
    // the default 5 seconds.
    std::vector<StreamLoad> loads = measure_stream_load(setup, work.path(), kStreams, kReaders,
                                                        kStreamProcs, kPairs, options.seconds);
    print_stream_load(loads, kStreams, kReaders);
    // Both halves of each pair are checked, since a failure without streams spoils the comparison
    // as much as one beside them.
    for (const StreamLoad &load : loads)
      for (const std::vector<Load> *runs : {&load.without, &load.with})
        for (const Load &run : *runs)
          if (run.socket_errors + run.not_ok + run.wrong_body > 0) {
            fprintf(stderr, "geo-bench: reads failed beside the streams\n");
            return 1;
          }
  }
  return 0;
}

} // namespace

// The exit status is 0 after a full run or --help, 2 for a wrong command line, and 1 when a stage
// throws or requests failed under load.
int
main(int argc, char **argv)
{
  // Catching here makes sure the stack is unwound, so that the destructors in bench() run, such as
  // the one that removes the temporary directory. An exception nobody catches may end the process
  // without them.
  try {
    Options options;
    // `help` is tested again for the status because parsing can fail after --help was seen:
    // "--help --rounds 0" still gives 0.
    if (!parse_options(argc, argv, &options) || options.help) {
      usage();
      return options.help ? 0 : 2;
    }
    return bench(options);
  } catch (const std::exception &e) {
    fprintf(stderr, "geo-bench: %s\n", e.what());
    return 1;
  }
}
