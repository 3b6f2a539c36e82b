// SPDX-License-Identifier: MIT
#include "measure.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace geo_bench {

namespace {

// The instructions recorded in one callgrind profile: its "totals:" line.
double
profile_total(const std::filesystem::path &path)
{
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("totals:", 0) == 0)
      return std::stod(line.substr(7));
  throw std::runtime_error("no totals in " + path.string());
}

std::string
file_name(const Variant &variant)
{
  std::string name = kind_name(variant.kind) + "-" + variant.program;
  for (char &c : name)
    if (c == ' ' || c == '.')
      c = '-';
  return name;
}

// One run under callgrind; the instructions of every process it made (one profile each).
double
count_once(const Variant &variant, const std::filesystem::path &dir)
{
  std::filesystem::create_directories(dir);
  // The program's own argv[0] is lost: valgrind passes the path instead, which no variant
  // minds (get.cgi's is a path already).
  std::vector<std::string> argv = {"valgrind",
                                   "--tool=callgrind",
                                   "-q",
                                   "--callgrind-out-file=" + (dir / "callgrind.out.%p").string(),
                                   variant.whole_job ? "--trace-children=yes"
                                                     : "--trace-children=no",
                                   variant.command.path};
  argv.insert(argv.end(), variant.command.argv.begin() + 1, variant.command.argv.end());
  Command command{"valgrind", argv, variant.command.env};
  prepare_run(variant);
  Run result = run(command);
  check_run(variant, result);

  double total = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    total += profile_total(entry.path());
  return total;
}

} // namespace

std::vector<double>
count_instructions(const std::vector<Variant> &variants, int runs, const std::string &profile_dir)
{
  std::filesystem::remove_all(profile_dir);
  std::vector<double> counts;
  for (const Variant &variant : variants) {
    std::vector<double> totals;
    for (int i = 0; i < runs; i++)
      totals.push_back(count_once(variant, std::filesystem::path(profile_dir) / file_name(variant) /
                                               std::to_string(i + 1)));
    counts.push_back(median(totals));
  }
  return counts;
}

} // namespace geo_bench
