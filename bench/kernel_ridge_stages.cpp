// Kernel ridge regression (rbf, d = 64, alpha = 1, one target) by stage: the fit's kernel
// matrix, its Cholesky factor, the two triangular solves, the predict's kernel matrix (as
// a whole matrix), each the best of three runs; then the whole fit and predict as the
// entries run them (the predict takes its kernel rows and their product by blocks, so its
// product is the whole less the kernel). All cores unless DERUZO_CPU_THREADS says otherwise.
// Usage: kernel_ridge_stages [--avx2] [n] (default 4000; predict 1.25 n rows).
// bench/kernels_fit.py puts scikit-learn KernelRidge beside the whole.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "avx2_flag.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "core/isa.hpp"
#include "kernel_methods/host/km_host_oracle.hpp"

namespace {

double best_of(const std::function<void()>& f) {
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  namespace km = deruzo::kernel_methods::host;
  namespace ch = deruzo::cholesky::host;
  const int first = take_avx2_flag(argc, argv);
  const long n = argc > first ? std::atol(argv[first]) : 4000, d = 64, q = n + n / 4;
  const double gamma = 1.0 / 64;
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  std::vector<float> x(static_cast<std::size_t>(n * d)), xq(static_cast<std::size_t>(q * d)), y(n);
  for (float& v : x) v = g(rng);
  for (float& v : xq) v = g(rng);
  for (long i = 0; i < n; ++i) y[i] = std::sin(x[i * d] + x[i * d + 1]);
  std::printf("path %s, n=%ld d=%ld predict %ld\n", deruzo::core::wide_kernels() ? "avx512" : "avx2", n, d, q);

  std::vector<float> K;
  const double t_kernel = best_of([&] { K = km::kmh_kernel_matrix(2, 0, gamma, 0.0, x, x, n, n, d); });
  for (long i = 0; i < n; ++i) K[i * n + i] += 1.0f;
  ch::CholHostFactor f;
  const double t_factor = best_of([&] { f = ch::chol_host_factor_lower(K, n, 0.0f); });
  std::vector<float> dual;
  const double t_solve = best_of([&] { dual = ch::chol_host_solve(f, y, 1); });
  // The fit's own solve reuses the factor's storage; its copies are made outside the timing.
  std::vector<ch::CholHostFactor> copies(3, f);
  std::size_t next_copy = 0;
  const double t_solve_owned = best_of([&] { ch::chol_host_solve(std::move(copies[next_copy++]), y, 1); });
  copies.clear();
  std::vector<float> kq;
  const double t_pkernel = best_of([&] { kq = km::kmh_kernel_matrix(2, 0, gamma, 0.0, xq, x, q, n, d); });
  kq.clear();
  kq.shrink_to_fit();
  K.clear();
  K.shrink_to_fit();
  f = ch::CholHostFactor();
  const double t_fit = best_of([&] { dual = km::kmh_kernel_ridge_fit(x, y, n, d, 1, 2, 0, gamma, 0.0, 1.0f, {}); });
  const double t_predict = best_of([&] { km::kmh_kernel_ridge_predict(x, dual, n, d, 1, 2, 0, gamma, 0.0, xq, q); });
  std::printf("fit kernel matrix      %8.4f s\n", t_kernel);
  std::printf("fit Cholesky factor    %8.4f s  (%.0f GFLOP/s)\n", t_factor, n * double(n) * n / 3 / t_factor / 1e9);
  std::printf("fit solves             %8.4f s  (keeping the factor: %.4f s)\n", t_solve_owned, t_solve);
  std::printf("fit whole              %8.4f s\n", t_fit);
  std::printf("predict kernel matrix  %8.4f s  (held whole)\n", t_pkernel);
  std::printf("predict whole          %8.4f s\n", t_predict);
  return 0;
}
