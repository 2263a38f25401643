// PCA by covariance of 100,000 x 256 float32 rows to 16 components, all cores.
// Build (from the repository root, after building the package libraries in <build>):
//   g++ -std=c++20 -O2 -march=x86-64-v3 -ffp-contract=off -Isrc bench/pca_cov.cpp
//       -Wl,--start-group <build>/libderuzo_*.a -Wl,--end-group <build>/python/libderuzo_runtime*.so
//       -Wl,-rpath,<build>/python -o pca_cov
// (one command line), or configure with -DDERUZO_BENCH=ON and build its target.
// Prints the time of the whole fit and of its stages (column means, centred Gram product,
// eigen-solver with ordering), best of a few runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/host_tile_fold.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "runtime/runtime.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const std::int64_t cols = argc > 2 ? std::atoll(argv[2]) : 256;
  const std::int64_t k = argc > 3 ? std::atoll(argv[3]) : 16;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  namespace dh = deruzo::decomposition::host;

  // Correlated data with a decaying spectrum.
  std::mt19937 g(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> mix(cols * cols);
  for (auto& x : mix) x = nd(g) / std::sqrt(float(cols));
  std::vector<float> X(rows * cols), z(cols);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) z[c] = nd(g) * std::pow(0.97f, float(c));
    for (std::int64_t c = 0; c < cols; ++c) {
      float s = 1.0f + 0.01f * c;
      for (std::int64_t l = 0; l < cols; l += 8) s += z[l] * mix[l * cols + c];
      X[r * cols + c] = s;
    }
  }
  std::printf("pca_cov: %lld x %lld -> %lld components, %lld physical cores\n", (long long)rows, (long long)cols,
              (long long)k, (long long)deruzo::runtime::physical_core_count());

  double best = 1e30, best_mean = 1e30, best_gram = 1e30, best_eig = 1e30;
  for (int rep = 0; rep < repeats; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    dh::PcaFit fit = dh::host_pca_fit(X, rows, cols, k);
    best = std::min(best, seconds_since(t0));
    if (rep == 0)
      std::printf("  explained variance ratio of the first three: %.6f %.6f %.6f\n", fit.explained_variance_ratio[0],
                  fit.explained_variance_ratio[1], fit.explained_variance_ratio[2]);

    // The same stages one by one.
    t0 = std::chrono::steady_clock::now();
    std::vector<float> mean = deruzo::core::host_column_mean_tiled(X, rows, cols);
    best_mean = std::min(best_mean, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    std::vector<float> G = dh::host_centred_gram(X, mean, rows, cols);
    best_gram = std::min(best_gram, seconds_since(t0));
    const float inv = 1.0f / float(rows - 1);
    for (float& v : G) v = v * inv;
    t0 = std::chrono::steady_clock::now();
    dh::host_eig_and_truncate(std::move(G), cols, k, rows - 1);
    best_eig = std::min(best_eig, seconds_since(t0));
  }
  std::printf("  fit %.3f s (column means %.3f s, centred Gram %.3f s, eigen-solver %.3f s), best of %d\n", best,
              best_mean, best_gram, best_eig, repeats);
  return 0;
}
