// Cost of one parallel-for call with trivial tasks, by task count.
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/parallel.hpp"

int main() {
  for (std::int64_t n : {2, 4, 8, 16, 32, 64}) {
    std::vector<long> sink(static_cast<std::size_t>(n));
    const int reps = 2000;
    for (int warm = 0; warm < 100; ++warm) deruzo::core::host_parallelize([&](std::int64_t i) { sink[i]++; }, n);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) deruzo::core::host_parallelize([&](std::int64_t i) { sink[i]++; }, n);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
    std::printf("host_parallelize, %3lld trivial tasks: %8.2f us per call\n", static_cast<long long>(n), us);
  }
}
