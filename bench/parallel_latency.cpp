// Cost of one parallel-for call with trivial tasks, by task count; then the phased
// scheduler's cost per phase (the barrier between phases) and per one-phase call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "core/phases.hpp"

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

  for (std::int64_t tasks : {8, 32}) {
    // A cache line per part: the figure is the barrier's, not the parts' sharing of lines.
    std::vector<long> parts(static_cast<std::size_t>(tasks) * 8);
    const std::int64_t phases = 4000;
    const auto body = [&](std::int64_t, std::int64_t p) { parts[static_cast<std::size_t>(p) * 8]++; };
    deruzo::core::host_phases(tasks, tasks, 200, body);
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      deruzo::core::host_phases(tasks, tasks, phases, body);
      best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / phases);
    }
    std::printf("host_phases, %3lld tasks of one trivial part: %8.3f us per phase (best of 5 calls of %lld)\n",
                static_cast<long long>(tasks), best, static_cast<long long>(phases));
  }
  {
    std::vector<std::int64_t> owners(33);
    for (std::size_t t = 0; t < owners.size(); ++t) owners[t] = static_cast<std::int64_t>(t) * 4;
    std::vector<long> parts(128 * 8);
    const auto body = [&](std::int64_t, std::int64_t p) { parts[static_cast<std::size_t>(p) * 8]++; };
    for (int warm = 0; warm < 100; ++warm) deruzo::core::host_phases(owners, 1, body);
    const int calls = 4000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < calls; ++r) deruzo::core::host_phases(owners, 1, body);
    std::printf("host_phases, one phase of 32 owners x 4 trivial parts: %8.3f us per call\n",
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / calls);
  }
}
