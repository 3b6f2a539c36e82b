// SPDX-License-Identifier: MIT
#include "resident.h"

#include "measure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace geo_bench {

namespace {

// Untimed rounds: time_resident numbers its rounds from -50, so with 200 rounds it runs -50 to 199
// and keeps samples from 0 on. The table adds this constant to tell how many rounds came before
// the first RSS reading.
constexpr int kWarmupRounds = 50;
// Targets: a request within 1.15 of the resident floor's; the process at most 8 MiB, grown
// by at most 256 KiB over the RSS run.
constexpr double kMaxOverFloor = 1.15;
// Both RSS readings are held to this, the warm one too; exactly 8192 KiB still passes.
constexpr long kMaxRssKib = 8 * 1024;
constexpr long kMaxRssGrowthKib = 256;
// Far beyond any answer: what does not come by then is a fault.
constexpr std::chrono::seconds kReplyBound{10};

// The write also goes as a GET, with its parameters in QUERY_STRING and a content length of 0. The
// slash put before the script gives SCRIPT_NAME a last component, from which the resident floor
// chooses: "/get" reads, "/set" writes.
std::map<std::string, std::string>
params(const std::string &script, const std::string &query)
{
  return {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
          {"REQUEST_METHOD", "GET"},        {"SCRIPT_NAME", "/" + script},
          {"QUERY_STRING", query},          {"CONTENT_LENGTH", "0"}};
}

// Makes one request on a connection of its own and throws on any departure from the expected
// answer, so that a wrong or missing answer ends the run instead of becoming a sample.
void
request_checked(const ResidentVariant &variant)
{
  const std::string &path = variant.server->socket_path();
  const int fd = geo_test::fcgi_connect(path);
  if (fd < 0)
    throw std::runtime_error("FastCGI: connect " + path + ": " + strerror(errno));
  // The deadline is taken here, after the connect, so the time spent connecting does not count
  // against the reply bound.
  const geo_test::FcgiAnswer reply =
      geo_test::fcgi_exchange(fd, geo_test::fcgi_request_head(variant.params), {},
                              std::chrono::steady_clock::now() + kReplyBound);
  // Closed before the answer is judged, so that the throw below leaves no descriptor open.
  close(fd);
  // Text for the error message only; it stands when no application status came, and tells a closed
  // connection from a wait that ran out.
  std::string status = reply.closed ? "none (the connection closed)" : "none in time";
  if (reply.app_status)
    status = std::to_string(*reply.app_status) + ", protocol status " +
             std::to_string(reply.protocol_status);
  // An empty optional compares unequal to 0, so a request that never got its status fails here as
  // well. What came on the error stream is shown but does not by itself fail the request.
  if (reply.app_status != 0u || reply.protocol_status != 0 || reply.out != variant.expected)
    throw std::runtime_error("resident " + kind_name(variant.kind) + " " + variant.program +
                             " answered with status " + status + ":\n" + reply.out +
                             "\ninstead of:\n" + variant.expected + "\nits messages:\n" +
                             reply.err);
}

// The index returned serves for the timing vectors too, which keep the order of the variants. The
// kind is part of the key because "floor" names both a read and a write.
size_t
find(const std::vector<ResidentVariant> &variants, Kind kind, const std::string &program)
{
  for (size_t i = 0; i < variants.size(); i++)
    if (variants[i].kind == kind && variants[i].program == program)
      return i;
  // Callers index with the result at once, so a name that matches nothing must not return.
  throw std::runtime_error("no resident variant " + program);
}

// Where a resident write's time goes, from the medians: the floor's read is the connection,
// FastCGI and the GetAll; its write adds the five setter calls; set.cgi adds its own work
// (decoding, the store's load, the document); a new notation adds the store's save.
void
print_write_breakdown(const std::vector<ResidentVariant> &variants,
                      const std::vector<std::vector<double>> &timing)
{
  const auto at = [&](Kind kind, const std::string &program) {
    return median(timing[find(variants, kind, program)]);
  };
  const double get_all = at(Kind::read, "floor");
  const double calls = at(Kind::write, "floor");
  const double write = at(Kind::write, "set.cgi");
  const double saving = at(Kind::write, "set.cgi, new notation");
  printf("\nWhere a resident write's time goes (medians above; percent of set.cgi's write, or of\n"
         "the new notation's for the save):\n\n");
  // The first three parts add up to set.cgi's write, so their shares make 100 %. With medians of
  // 0.5, 1.5, 2.0 and 3.0 ms they are 0.5, 1.0 and 0.5 ms (25, 50 and 25 %), and the save is 1.0
  // ms, 33.3 % of 3.0. As differences of medians, parts can come out negative on noisy runs.
  const struct
  {
    const char *part;
    double ms;
    double of;
  } parts[] = {
      {"connection, FastCGI and GetAll (floor's read)", get_all, write},
      {"the five setter calls (floor's write - read)", calls - get_all, write},
      {"get.cgi's own work (set.cgi - floor's write)", write - calls, write},
      {"the store's save (new notation - set.cgi)", saving - write, saving},
  };
  for (const auto &part : parts)
    printf("  %-46s %7.3f ms %5.1f %%\n", part.part, part.ms, 100 * part.ms / part.of);
}

} // namespace

// The variants keep pointers to the three servers, which must therefore outlive them. The program
// names are also the keys that the lookups in this file use, so a renamed one must be changed
// there too.
std::vector<ResidentVariant>
make_resident_variants(const Resident &program, const Resident &floor, const Resident &saving,
                       const std::string &save_store_path)
{
  // The write gives its coordinates in degrees and minutes (notation 1); this store holds
  // degrees (0), so that every request saves it.
  const StoreChange new_notation{save_store_path, "[ISO_FORMAT]\nformat=0\n",
                                 "[ISO_FORMAT]\nformat=1\n"};
  return {
      {Kind::read, "get.cgi", &program, params("get.cgi", ""), success_output(Kind::read)},
      {Kind::read, "floor", &floor, params("get", ""), "Content-Type: text/plain\r\n\r\nread\n"},
      {Kind::write, "set.cgi", &program, params("set.cgi", kWriteQuery),
       success_output(Kind::write)},
      {Kind::write, "floor", &floor, params("set", kWriteQuery),
       "Content-Type: text/plain\r\n\r\nwritten\n"},
      {Kind::write, "set.cgi, new notation", &saving, params("set.cgi", kWriteQuery),
       success_output(Kind::write), new_notation},
  };
}

// The result has one vector per variant, in the variants' order whatever order the requests were
// sent in.
std::vector<std::vector<double>>
time_resident(const std::vector<ResidentVariant> &variants, int rounds)
{
  std::vector<std::vector<double>> timing(variants.size());
  std::vector<size_t> order(variants.size());
  std::iota(order.begin(), order.end(), 0);
  // A fixed seed, so that repeated runs shuffle the variants in the same sequence.
  std::mt19937 random(6709);
  for (int round = -kWarmupRounds; round < rounds; round++) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t index : order) {
      // Done before the clock starts. Without it, only the first request would find the old
      // notation, and the later ones would have no change to save.
      if (variants[index].store_change)
        replace_file_durably(variants[index].store_change->path,
                             variants[index].store_change->before);
      auto start = std::chrono::steady_clock::now();
      request_checked(variants[index]);
      auto end = std::chrono::steady_clock::now();
      if (round >= 0)
        timing[index].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  return timing;
}

// Call it after time_resident on the same servers, since the first reading is meant to be of a
// warm process. The read and the write share one server in make_resident_variants, so one pid
// covers both.
RssGrowth
measure_rss(const std::vector<ResidentVariant> &variants, long requests)
{
  const ResidentVariant &read = variants[find(variants, Kind::read, "get.cgi")];
  const ResidentVariant &write = variants[find(variants, Kind::write, "set.cgi")];
  RssGrowth rss;
  rss.requests = requests;
  rss.warm_kib = process_rss_kib(read.server->pid());
  // Even turns read and odd ones write: 5 requests are 3 reads and 2 writes.
  for (long i = 0; i < requests; i++)
    request_checked(i % 2 == 0 ? read : write);
  rss.after_kib = process_rss_kib(read.server->pid());
  return rss;
}

// The timing must come from these same variants, as rows and medians are matched by index.
void
print_resident_table(const std::vector<ResidentVariant> &variants,
                     const std::vector<std::vector<double>> &timing, int rounds,
                     const RssGrowth &rss)
{
  printf("\nResident (FastCGI), one process each on a unix socket, requests sent directly one at\n"
         "a time, each on a new connection as lighttpd and nginx send them: wall time from the\n"
         "connect to the end of the answer, median of %d interleaved requests; the floor:\n"
         "bench/resident_floor.cpp, one GetAll and one line per request (a write: the five\n"
         "calls too), its bus connection kept for the process's life.\n\n",
         rounds);
  printf("%-7s %-22s %10s\n", "request", "program", "wall ms");
  for (size_t i = 0; i < variants.size(); i++)
    printf("%-7s %-22s %10.3f\n", kind_name(variants[i].kind).c_str(), variants[i].program.c_str(),
           median(timing[i]));
  printf("\nRatio against its target: request/resident floor <= %.2f\n\n", kMaxOverFloor);
  printf("%-7s %-20s %-11s %s\n", "request", "ratio", "wall", "95% interval");
  for (Kind kind : {Kind::read, Kind::write}) {
    const std::string program = kind == Kind::read ? "get.cgi" : "set.cgi";
    const std::vector<double> &numerator = timing[find(variants, kind, program)];
    const std::vector<double> &denominator = timing[find(variants, kind, "floor")];
    double ratio = median(numerator) / median(denominator);
    auto [low, high] = ratio_interval(numerator, denominator);
    // The verdict rests on the ratio of the medians, not on the interval: 2.4 ms over 2.0 ms is
    // 1.200 and a MISS. The empty string is padded to the five characters of " MISS" to keep the
    // intervals aligned.
    printf("%-7s %-20s %.3f%-5s %.3f-%.3f\n", kind_name(kind).c_str(), (program + "/floor").c_str(),
           ratio, ratio <= kMaxOverFloor ? "" : " MISS", low, high);
  }
  print_write_breakdown(variants, timing);
  // Negative if the process shrank, which passes. From 4000 to 4300 KiB is +300, a MISS although
  // both readings are far below the maximum.
  long growth = rss.after_kib - rss.warm_kib;
  printf(
      "\nThe resident get.cgi's RSS (VmRSS; targets: at most %ld KiB, growing at most %ld KiB):\n"
      "%ld KiB after warm-up (%d rounds), %ld KiB after %ld requests more (reads and writes\n"
      "in turn): %+ld KiB%s\n",
      kMaxRssKib, kMaxRssGrowthKib, rss.warm_kib, rounds + kWarmupRounds, rss.after_kib,
      rss.requests, growth,
      rss.after_kib <= kMaxRssKib && rss.warm_kib <= kMaxRssKib && growth <= kMaxRssGrowthKib
          ? ""
          : " MISS");
}

// Here the deadline counts from before the connect, so a slow connect leaves less time for the
// answer.
double
time_read_beside(const ResidentVariant &read, std::chrono::seconds bound, const std::string &beside)
{
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const int fd = geo_test::fcgi_connect(read.server->socket_path());
  if (fd < 0)
    throw std::runtime_error("FastCGI: connect: " + std::string(strerror(errno)));
  const geo_test::FcgiAnswer answer =
      geo_test::fcgi_exchange(fd, geo_test::fcgi_request_head(read.params), {}, start + bound);
  close(fd);
  if (answer.app_status != 0u || answer.out != read.expected)
    throw std::runtime_error("resident read beside " + beside + ": no answer or a wrong one");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The count only labels the output; the samples must already have been taken with that many
// connections open.
void
print_none_and_beside(const char *what, int count, const std::vector<double> &none,
                      const std::vector<double> &beside, double max_over_none)
{
  const double none_ms = median(none);
  const double beside_ms = median(beside);
  printf("%-22s %10s\n", (std::string(what) + " connections").c_str(), "wall ms");
  printf("%-22d %10.3f\n", 0, none_ms);
  printf("%-22d %10.3f\n", count, beside_ms);
  // The samples with connections go first, as the numerator, to match the ratio printed beside the
  // interval.
  const auto [low, high] = ratio_interval(beside, none);
  printf("\nRatio against its target: %d %s/none <= %.2f: %.3f%s (95%% interval %.3f-%.3f)\n",
         count, what, max_over_none, beside_ms / none_ms,
         beside_ms / none_ms <= max_over_none ? "" : " MISS", low, high);
}

} // namespace geo_bench
