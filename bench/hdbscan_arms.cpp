// hdbh_fit of blob rows with the dense arm (graph 1) and the sparse arm (graph 2) on the
// same data, all cores: time and peak resident memory of each arm (each arm runs in a
// child process so the peaks do not mix). Build with -DDERUZO_BENCH=ON, then
//   build/bench/hdbscan_arms [rows cols min_samples min_cluster_size]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "hdbscan/host/hdbscan_host_oracle.hpp"

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 30000;
  const std::int64_t cols = argc > 2 ? std::atoll(argv[2]) : 16;
  const std::int64_t min_samples = argc > 3 ? std::atoll(argv[3]) : 10;
  const std::int64_t min_cluster = argc > 4 ? std::atoll(argv[4]) : 100;
  std::mt19937 gen(1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> centre(-20.0f, 20.0f);
  std::vector<float> centres(10 * cols);
  for (auto& c : centres) c = centre(gen);
  std::vector<float> x(static_cast<std::size_t>(rows * cols));
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t j = 0; j < cols; ++j) x[i * cols + j] = centres[(i % 10) * cols + j] + normal(gen);
  for (int graph : {1, 2}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = deruzo::hdbscan::host::hdbh_fit(x, rows, cols, min_samples, min_cluster, 0, 1.0f, false, 0,
                                                     0.0f, 1, graph);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      std::printf("%s arm (graph %d), %lld x %lld: %.2f s, %lld clusters, %lld rounds, peak RSS %.0f MB\n",
                  graph == 1 ? "dense" : "sparse", graph, static_cast<long long>(rows),
                  static_cast<long long>(cols), s, static_cast<long long>(r.n_selected),
                  static_cast<long long>(r.rounds), ru.ru_maxrss / 1024.0);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
