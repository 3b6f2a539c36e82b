// SPDX-License-Identifier: MIT
#include "measure.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

namespace geo_bench {

namespace {

// Times the variants in shuffled rounds and supplies the statistics for comparing them. Warm-up
// rounds are run and checked like the others, but their figures are dropped. median and
// ratio_interval work on copies, so the recorded samples keep their order.
constexpr int kWarmupRounds = 5;

} // namespace

std::vector<Timing>
time_interleaved(const std::vector<Variant> &variants, int rounds)
{
  std::vector<Timing> timing(variants.size());
  std::vector<size_t> order(variants.size());
  std::iota(order.begin(), order.end(), 0);
  // A fixed seed: the same orders on every run of the benchmark.
  std::mt19937 random(6709);
  // Rounds -5 to -1 are the warm-up.
  for (int round = -kWarmupRounds; round < rounds; round++) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t index : order) {
      prepare_run(variants[index]);
      Run result = run(variants[index].command);
      check_run(variants[index], result);
      if (round < 0)
        continue;
      timing[index].wall_ms.push_back(result.wall_ms);
      timing[index].maxrss_kib.push_back(result.maxrss_kib);
    }
  }
  return timing;
}

double
median(std::vector<double> values)
{
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  // With four values middle is 2, so the values at 1 and 2 are averaged.
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::pair<double, double>
ratio_interval(const std::vector<double> &numerator, const std::vector<double> &denominator)
{
  constexpr int kResamples = 1000;
  std::mt19937 random(6709);
  auto resample = [&random](const std::vector<double> &values) {
    // Both samples must be non-empty: for size 0 the upper bound would wrap around.
    std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
    std::vector<double> copy(values.size());
    for (double &value : copy)
      value = values[pick(random)];
    return median(copy);
  };
  std::vector<double> ratios;
  for (int i = 0; i < kResamples; i++)
    ratios.push_back(resample(numerator) / resample(denominator));
  std::sort(ratios.begin(), ratios.end());
  // Of 1000 sorted ratios, those at 25 and 975 bound the middle 95 %.
  return {ratios[kResamples * 25 / 1000], ratios[kResamples * 975 / 1000]};
}

} // namespace geo_bench
