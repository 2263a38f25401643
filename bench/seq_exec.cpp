// Sequence executor driver: the executor GEMM on square sizes (B plain and strided) and the
// cost of numbered launches (fill over `items` floats). One line per measurement.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sequence/exec.hpp"

using deruzo::sequence::exec::HostExec;
using deruzo::sequence::ops::Args;

namespace {
// steady_clock never runs backwards, so the difference of two calls is a valid elapsed time in
// seconds.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
Args zero_args() {
  // Clearing the whole struct first means each caller sets only the fields its operation needs and
  // the rest read as zero.
  Args a;
  std::memset(&a, 0, sizeof a);
  return a;
}
}  // namespace

int main(int argc, char** argv) {
  const long size = argc > 1 ? std::atol(argv[1]) : 8192;
  const long launches = argc > 2 ? std::atol(argv[2]) : 100000;
  const long items = argc > 3 ? std::atol(argv[3]) : 65536;
  HostExec ex;
  std::mt19937 g(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Widening before the multiply keeps the element count right where long has 32 bits: 8192 * 8192
  // is 67,108,864, but 65536 squared would not fit.
  const std::int64_t n2 = std::int64_t{size} * size;
  float* A = ex.alloc(n2);
  float* B = ex.alloc(n2);
  float* C = ex.alloc(n2);
  for (std::int64_t i = 0; i < n2; ++i) A[i] = u(g), B[i] = u(g);
  for (int strided = 0; strided < 2; ++strided) {
    Args a = zero_args();
    a.p0 = A, a.p1 = B, a.p2 = C;
    a.i0 = a.i1 = a.i2 = size;
    a.i3 = size, a.i4 = 1, a.i8 = size;
    // i5 and i6 swap values between the passes, (size, 1) then (1, size), so the same buffer B is
    // described with its two strides exchanged.
    a.i5 = strided ? 1 : size;
    a.i6 = strided ? size : 1;
    double best = 1e30;
    for (int rep = 0; rep < 2; ++rep) {
      const double t0 = now();
      ex._gemm(a);
      best = std::min(best, now() - t0);
    }
    // Starting the product with 2.0 makes it floating point throughout; size 8192 counts about
    // 1.1e12 operations.
    std::printf("gemm size=%ld strided=%d threads=%lld seconds=%.4f gflops=%.2f\n", size, strided,
                static_cast<long long>(ex.threads()), best, 2.0 * size * size * size / best / 1e9);
  }
  float* F = ex.alloc(items);
  Args a = zero_args();
  a.p0 = F, a.f0 = 1.5f;
  const double t0 = now();
  for (long i = 0; i < launches; ++i) ex.launch<12>(a, items);
  const double dt = now() - t0;
  std::printf("fill launches=%ld items=%ld seconds=%.4f us_per_launch=%.3f\n", launches, items, dt, dt / launches * 1e6);
  return 0;
}
