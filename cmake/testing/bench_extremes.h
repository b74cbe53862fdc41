// The least and the greatest value of each counter over a benchmark's repetitions, reported
// beside the library's mean, median and spread: on a shared machine the spread of paired
// runs says more than their mean. Use: BENCHMARK(BM_X)->Repetitions(5)->Apply(quillet::bench::extremes).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace quillet::bench {

inline void extremes(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace quillet::bench
