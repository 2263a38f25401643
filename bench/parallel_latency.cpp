// Cost of one parallel-for call with trivial tasks, by task count; where the time of a
// launch goes (each task's start and the caller's return after the last task's end); then
// the phased scheduler's cost per phase (the barrier between phases) and per one-phase call.
// `--lines` times how one stamp reaches spinning threads without the pool: one polled line,
// a line per reader, or a wake-up tree. `--launches` stops after the launch timelines (plain
// and one-phase calls, back to back and between spans of serial work). `--cores [rounds]`
// runs one FMA loop pinned on every CPU the process may use, all at once, and names the
// CPUs that ran it well slower than the fastest: on a host that shows its hardware threads
// as cores, two busy CPUs on one physical core each run at about half speed, and every
// call that waits for all its tasks waits for them.
// Run under `taskset -c 0-(W-1)` for a pool of W - 1 workers and the caller.
#include <immintrin.h>
#include <x86intrin.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "runtime/runtime.hpp"

namespace {

// One task's start and end stamps, on a line of their own.
struct alignas(64) Stamps {
  std::uint64_t start = 0, end = 0;
};

double ticks_per_us() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t c0 = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t c1 = __rdtsc();
  return static_cast<double>(c1 - c0) /
         std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Busy for `us` microseconds of the time stamp counter.
void spin_ticks(double us, double tpu) {
  const std::uint64_t end = __rdtsc() + static_cast<std::uint64_t>(us * tpu);
  while (__rdtsc() < end) {
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Launches of n tasks back to back, each task spinning `work_us`, with `gap_us` of serial
// work between launches (a decode step's stages). Prints medians over the launches of: the
// first and the last task's start after the call began, the last task's end, and the call's
// return.
void anatomy(std::int64_t n, double work_us, double gap_us, double tpu, bool per_task = false) {
  std::vector<Stamps> st(static_cast<std::size_t>(n));
  const auto spin = [&](double us) { spin_ticks(us, tpu); };
  const int reps = 3000;
  std::vector<double> first, last, end, ret;
  std::vector<std::vector<double>> starts(static_cast<std::size_t>(n));
  for (int r = 0; r < reps; ++r) {
    spin(gap_us);
    const std::uint64_t t0 = __rdtsc();
    deruzo::core::host_parallelize(
        [&](std::int64_t i) {
          st[static_cast<std::size_t>(i)].start = __rdtsc();
          if (work_us > 0) spin(work_us);
          st[static_cast<std::size_t>(i)].end = __rdtsc();
        },
        n);
    const std::uint64_t t1 = __rdtsc();
    if (r < 200) continue;  // warm
    std::uint64_t f = ~0ull, l = 0, e = 0;
    for (std::size_t i = 0; i < st.size(); ++i) starts[i].push_back(static_cast<double>(st[i].start - t0) / tpu);
    for (const Stamps& s : st) {
      f = std::min(f, s.start);
      l = std::max(l, s.start);
      e = std::max(e, s.end);
    }
    first.push_back(static_cast<double>(f - t0) / tpu);
    last.push_back(static_cast<double>(l - t0) / tpu);
    end.push_back(static_cast<double>(e - t0) / tpu);
    ret.push_back(static_cast<double>(t1 - t0) / tpu);
  }
  std::printf("launch of %3lld tasks of %4.1f us, %4.1f us apart: first start %6.2f, last start %6.2f, "
              "last end %6.2f, return %6.2f us (medians)\n",
              static_cast<long long>(n), work_us, gap_us, median(first), median(last), median(end), median(ret));
  if (per_task) {
    std::printf("  each task's median start (us):");
    for (std::size_t i = 0; i < starts.size(); ++i) std::printf("%s%.2f", i % 8 == 0 ? "\n   " : " ", median(starts[i]));
    std::printf("\n");
  }
}

// As anatomy, for one phase of `tasks` owners of `parts` parts each (a decode step's
// stages): medians of the first part's start, the last part's end and the call's return.
void phased_anatomy(std::int64_t tasks, std::int64_t parts, double gap_us, double tpu) {
  std::vector<std::int64_t> owners(static_cast<std::size_t>(tasks) + 1);
  for (std::size_t t = 0; t < owners.size(); ++t) owners[t] = static_cast<std::int64_t>(t) * parts;
  std::vector<Stamps> st(static_cast<std::size_t>(tasks * parts));
  const auto spin = [&](double us) { spin_ticks(us, tpu); };
  std::vector<double> first, end, ret;
  for (int r = 0; r < 3000; ++r) {
    spin(gap_us);
    const std::uint64_t t0 = __rdtsc();
    deruzo::core::host_phases(owners, 1, [&](std::int64_t, std::int64_t p) {
      st[static_cast<std::size_t>(p)].start = __rdtsc();
      st[static_cast<std::size_t>(p)].end = __rdtsc();
    });
    const std::uint64_t t1 = __rdtsc();
    if (r < 200) continue;
    std::uint64_t f = ~0ull, e = 0;
    for (const Stamps& s : st) {
      f = std::min(f, s.start);
      e = std::max(e, s.end);
    }
    first.push_back(static_cast<double>(f - t0) / tpu);
    end.push_back(static_cast<double>(e - t0) / tpu);
    ret.push_back(static_cast<double>(t1 - t0) / tpu);
  }
  std::printf("one phase of %lld owners x %lld empty parts, %4.1f us apart: first start %6.2f, last end %6.2f, "
              "return %6.2f us (medians)\n",
              static_cast<long long>(tasks), static_cast<long long>(parts), gap_us, median(first), median(end), median(ret));
}

// How a launch's news reaches W spinning threads, without the pool: the submitter stamps a
// generation and each reader notes when it sees it. "one line": every reader polls the same
// line (as idle workers poll the epoch). "one line + record": they then read a second line
// the submitter wrote just before (a range's first line). "mailboxes": the submitter writes
// each reader's own line. "tree": the submitter writes readers 0 and 1, reader t passes it to
// 2t + 2 and 2t + 3. Prints each reader's median delay from the stamp, in microseconds.
struct alignas(64) Line {
  std::atomic<std::uint64_t> v{0};
};

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void line_probe(int readers, int mode, double tpu) {
  Line shared, record;
  std::vector<Line> box(static_cast<std::size_t>(readers)), ack(static_cast<std::size_t>(readers));
  std::vector<Stamps> seen(static_cast<std::size_t>(readers));
  std::atomic<std::uint64_t> t0{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int t = 0; t < readers; ++t) {
    th.emplace_back([&, t] {
      pin(t + 1);
      std::uint64_t last = 0;
      std::uint64_t sink = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::uint64_t g;
        if (mode <= 1) {
          while ((g = shared.v.load(std::memory_order_acquire)) == last && !stop.load(std::memory_order_relaxed)) _mm_pause();
          if (mode == 1) sink += record.v.load(std::memory_order_acquire);
        } else {
          while ((g = box[static_cast<std::size_t>(t)].v.load(std::memory_order_acquire)) == last &&
                 !stop.load(std::memory_order_relaxed))
            _mm_pause();
          if (mode == 3) {
            for (int c : {2 * t + 2, 2 * t + 3})
              if (c < readers) box[static_cast<std::size_t>(c)].v.store(g, std::memory_order_release);
          }
        }
        const std::uint64_t now = __rdtsc();
        last = g;
        seen[static_cast<std::size_t>(t)].start = now + (sink & 0);
        ack[static_cast<std::size_t>(t)].v.store(g, std::memory_order_release);
      }
    });
  }
  pin(0);
  std::vector<std::vector<double>> d(static_cast<std::size_t>(readers));
  const int reps = 3000;
  for (std::uint64_t g = 1; g <= static_cast<std::uint64_t>(reps); ++g) {
    const std::uint64_t until = __rdtsc() + static_cast<std::uint64_t>(5.0 * tpu);
    while (__rdtsc() < until) {
    }
    const std::uint64_t start = __rdtsc();
    if (mode <= 1) {
      record.v.store(g, std::memory_order_relaxed);
      shared.v.store(g, std::memory_order_release);
    } else if (mode == 2) {
      for (auto& b : box) b.v.store(g, std::memory_order_release);
    } else {
      for (int c = 0; c < 2 && c < readers; ++c) box[static_cast<std::size_t>(c)].v.store(g, std::memory_order_release);
    }
    for (auto& a : ack)
      while (a.v.load(std::memory_order_acquire) != g) _mm_pause();
    if (g > 200)
      for (int t = 0; t < readers; ++t)
        d[static_cast<std::size_t>(t)].push_back(static_cast<double>(static_cast<std::int64_t>(seen[static_cast<std::size_t>(t)].start - start)) / tpu);
  }
  stop.store(true);
  shared.v.store(~0ull);
  for (auto& b : box) b.v.store(~0ull);
  for (auto& x : th) x.join();
  static const char* names[] = {"one line", "one line + record", "mailboxes", "tree"};
  std::printf("%-18s %2d readers, median delay (us):", names[mode], readers);
  for (int t = 0; t < readers; ++t) std::printf("%s%.2f", t % 16 == 0 ? "\n   " : " ", median(d[static_cast<std::size_t>(t)]));
  std::printf("\n");
}

// `rounds` rounds, a second apart, of one FMA loop (eight independent chains, enough to
// keep a core's FMA units full) on every CPU of the process's mask at once, each thread
// pinned to its CPU; prints each round's fastest time and every CPU at least 15 % slower.
void core_probe(int rounds) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  const auto count = static_cast<int>(cpus.size());
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> ms(cpus.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&, i] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<std::size_t>(i)], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        ready.fetch_add(1);
        while (ready.load() < count) {
        }
        __m256 x[8];
        for (int j = 0; j < 8; ++j) x[j] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(j));
        const __m256 m = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
        const auto t0 = std::chrono::steady_clock::now();
        for (long it = 0; it < 12000000; ++it) {
#pragma GCC unroll 8
          for (int j = 0; j < 8; ++j) x[j] = _mm256_fmadd_ps(x[j], m, b);
        }
        ms[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The chains' values count as used, so the loop stays.
        for (int j = 0; j < 8; ++j) __asm__ volatile("" : : "x"(x[j]));
      });
    for (std::thread& t : threads) t.join();
    const double fastest = *std::min_element(ms.begin(), ms.end());
    std::printf("round %d: %d CPUs, fastest %.1f ms; 15 %% slower or more:", r, count, fastest);
    for (int i = 0; i < count; ++i)
      if (ms[static_cast<std::size_t>(i)] >= 1.15 * fastest)
        std::printf(" cpu %d %.2fx", cpus[static_cast<std::size_t>(i)], ms[static_cast<std::size_t>(i)] / fastest);
    std::printf("\n");
    std::fflush(stdout);
    if (r + 1 < rounds) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--cores") {
    core_probe(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    return 0;
  }
  const bool per_task = argc > 1 && std::string_view(argv[1]) == "--per-task";
  if (argc > 1 && std::string_view(argv[1]) == "--lines") {
    const double tpu = ticks_per_us();
    for (int readers : {4, 8, 16, 31})
      for (int mode = 0; mode < 4; ++mode) line_probe(readers, mode, tpu);
    return 0;
  }
  std::printf("pool: %lld physical cores (the caller and %lld workers)\n",
              static_cast<long long>(deruzo::runtime::physical_core_count()),
              static_cast<long long>(std::max<std::int64_t>(deruzo::runtime::physical_core_count() - 1, 1)));
  const double tpu = ticks_per_us();
  const std::int64_t full = deruzo::core::host_task_count(std::int64_t{1} << 20);
  for (const double gap : {0.0, 5.0, 20.0}) {
    anatomy(full, 0.0, gap, tpu, per_task);
    anatomy(32, 0.0, gap, tpu, per_task);
    anatomy(full, 2.0, gap, tpu, per_task);
    phased_anatomy(full, 1, gap, tpu);
    phased_anatomy(full, 4, gap, tpu);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--launches") return 0;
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

  // Ranges of 4 tasks for 3 ms keep 3 workers polling while the others fall asleep: the next
  // range of every worker's task finds most of its workers asleep and some awake.
  for (const double us : {0.0, 100.0}) {
    double sum = 0;
    const int rounds = 50;
    for (int r = 0; r < rounds; ++r) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
      while (std::chrono::steady_clock::now() < until) deruzo::core::host_parallelize([&](std::int64_t) {}, 4);
      const auto t0 = std::chrono::steady_clock::now();
      deruzo::core::host_parallelize([&](std::int64_t) { busy(us); }, 32);
      sum += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    std::printf("host_parallelize after 3 ms of 4-task ranges, 32 tasks of %3.0f us: %8.2f us per call\n", us,
                sum / rounds);
  }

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
