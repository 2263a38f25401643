// Cost of one parallel-for call with trivial tasks, by task count.
#include <chrono>
#include <cstdio>
#include <thread>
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
  // After an idle pause the workers sleep: 32 tasks of about 100 us each show the wake-up cost.
  auto busy = [](double us) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  double total = 0;
  const int reps = 50;
  for (int r = 0; r < reps; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    deruzo::core::host_parallelize([&](std::int64_t) { busy(100.0); }, 32);
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  std::printf("host_parallelize after 20 ms idle, 32 tasks of 100 us: %8.2f us per call (ideal ~100)\n", total / reps);
}
