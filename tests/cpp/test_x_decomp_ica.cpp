// FastICA: the fused step (one pass per column chunk and row block, products on the GEMM
// engine) gives the bits of the plain toolkit steps, for both schemes and the three
// contrasts, across chunk edges and row-block edges, at several worker counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "x_decomp/ica.hpp"

namespace {

namespace kit = deruzo::x_decomp::kit;
namespace ica = deruzo::x_decomp::ica;
using kit::Mat;
using test_support::bits;
using test_support::random_values;
using test_support::refusal_of;

struct Case {
  std::int64_t k, n;
  bool deflation;
  std::int64_t fun;
  double alpha, tol;
  std::int64_t max_iter;
  int special;  // 0 plain data; 1 two subnormal samples and a NaN
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.k << " x " << c.n << (c.deflation ? " deflation" : " parallel") << " fun " << c.fun << " special "
      << c.special;
}

struct Result {
  std::vector<std::uint32_t> w;
  std::int64_t iters = -1;
  std::string refusal;
};

Result run(const Case& c, ica::Path path) {
  std::vector<float> xv = random_values(c.k * c.n, static_cast<std::uint32_t>(c.k * 131 + c.n), -2.0f, 2.0f);
  if (c.special == 1 && c.n > 3) {
    xv[1] = 1e-40f;
    xv[static_cast<std::size_t>(c.n + 2)] = -3e-39f;
    xv[static_cast<std::size_t>(c.k * c.n - 1)] = std::numeric_limits<float>::quiet_NaN();
  }
  const Mat x = kit::mat_from(xv.data(), c.k, c.n);
  const std::vector<float> wv = random_values(c.k * c.k, static_cast<std::uint32_t>(c.k + 7));
  const Mat w = kit::mat_from(wv.data(), c.k, c.k);
  Result r;
  r.refusal = refusal_of([&] {
    auto [out, it] = c.deflation ? ica::ica_def(x, w, c.fun, c.alpha, c.max_iter, c.tol, path)
                                 : ica::ica_par(x, w, c.fun, c.alpha, c.max_iter, c.tol, path);
    for (std::int64_t i = 0; i < out.size(); ++i) r.w.push_back(bits(out.data[static_cast<std::size_t>(i)]));
    r.iters = it;
  });
  return r;
}

class IcaFused : public ::testing::TestWithParam<Case> {};

TEST_P(IcaFused, SameBitsAsThePlainSteps) {
  const Case c = GetParam();
  const Result plain = run(c, ica::Path::Plain);
  for (const char* w : {"1", "3", ""}) {
    if (w[0]) setenv("DERUZO_CPU_THREADS", w, 1);
    else unsetenv("DERUZO_CPU_THREADS");
    const Result fused = run(c, ica::Path::Fused);
    EXPECT_EQ(fused.refusal, plain.refusal) << "threads " << w;
    EXPECT_EQ(fused.iters, plain.iters) << "threads " << w;
    EXPECT_EQ(fused.w, plain.w) << "threads " << w;
  }
  unsetenv("DERUZO_CPU_THREADS");
}

// Column counts around the 4096-column chunk (one chunk, an edge, several), row counts
// around the 12-row block, one sample, no sample, and data with subnormals and a NaN.
INSTANTIATE_TEST_SUITE_P(
    Shapes, IcaFused,
    ::testing::Values(Case{4, 300, false, 0, 1.0, 0.0, 5, 0}, Case{13, 4096, false, 0, 1.7, 0.0, 4, 0},
                      Case{12, 4097, false, 1, 1.0, 0.0, 4, 0}, Case{25, 9000, false, 2, 1.0, 0.0, 3, 0},
                      Case{6, 8192, false, 0, 0.5, 1e-3, 40, 0}, Case{3, 1, false, 0, 1.0, 0.0, 3, 0},
                      Case{1, 5000, false, 1, 1.0, 0.0, 3, 0}, Case{4, 0, false, 0, 1.0, 0.0, 2, 0},
                      Case{5, 6000, false, 0, 1.0, 0.0, 3, 1}, Case{5, 4500, true, 0, 1.2, 1e-4, 6, 0},
                      Case{7, 4097, true, 2, 1.0, 0.0, 3, 0}, Case{3, 9000, true, 1, 1.0, 0.0, 3, 1},
                      Case{1, 100, true, 0, 1.0, 0.0, 3, 0}, Case{4, 200, false, 0, 1.0, 0.0, 0, 0}));

TEST(IcaFusedRefusals, RowsOfXOtherThanKRefuseAsThePlainProduct) {
  const std::vector<float> xv = random_values(3 * 50, 5), wv = random_values(4 * 4, 6);
  const Mat x = kit::mat_from(xv.data(), 3, 50), w = kit::mat_from(wv.data(), 4, 4);
  for (bool def : {false, true}) {
    for (ica::Path p : {ica::Path::Plain, ica::Path::Fused}) {
      EXPECT_EQ(refusal_of([&] {
                  if (def) ica::ica_def(x, w, 0, 1.0, 3, 0.0, p);
                  else ica::ica_par(x, w, 0, 1.0, 3, 0.0, p);
                }),
                "x_decomp: gemm inner dimensions differ");
    }
  }
}

}  // namespace
