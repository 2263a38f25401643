// The fused stages of the convolution block against the stage-by-stage path: max pooling of
// the ReLU against the ReLU pass then the window-by-window pooling, and the pooling gradient
// through the ReLU against the window-by-window gradient then the ReLU gradient pass. Widths
// around the eight-window vectors, odd edges, ceil mode, other tiling and overlapping
// windows; special values and subnormals; worker counts 1, 3 and unset.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
namespace ops = deruzo::x_cnn::ops;
using i64 = std::int64_t;
using test_support::Flavour;
using test_support::for_each_worker_count;
using test_support::same;

struct PoolCase {
  i64 N, C, H, W, K, S, P = 0, D = 1;
  int ceil = 0, asc = 0;
};

std::vector<std::int32_t> record(const PoolCase& p) {
  return ops::pool_params({p.N, p.C, p.H, p.W, p.K, p.K, p.S, p.S, p.P, p.P, p.D, p.D, 0, 0, 0, p.asc, p.ceil, 0});
}

void PrintTo(const PoolCase& p, std::ostream* os) {
  *os << p.N << "x" << p.C << "x" << p.H << "x" << p.W << " k" << p.K << " s" << p.S << " p" << p.P << " d" << p.D
      << (p.ceil ? " ceil" : "") << (p.asc ? " asc" : "");
}

// Ties and repeated values inside windows, so the first-maximum rule is exercised.
std::vector<float> inputs(std::size_t n, Flavour f, std::mt19937& g) {
  std::vector<float> v = test_support::make_values(n, f, g);
  for (std::size_t i = 3; i < n; i += 7) v[i] = v[i - 1];
  return v;
}

void expect_same(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(same(got[i], want[i])) << what << " at " << i << ": got " << got[i] << " want " << want[i];
}

class XCnnBlockPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(XCnnBlockPool, FusedStagesEqualTheStageByStagePath) {
  const PoolCase p = GetParam();
  const std::vector<std::int32_t> rec = record(p);
  const i64 Z = p.N * p.C * p.H * p.W, Y = p.N * p.C * rec[12] * rec[13];
  for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
    std::mt19937 g(static_cast<unsigned>(p.H * 31 + p.W + p.K));
    const std::vector<float> pre = inputs(static_cast<std::size_t>(Z), f, g);
    const std::vector<float> gy = inputs(static_cast<std::size_t>(Y), f, g);
    // The old path: the ReLU stored, then pooled window by window.
    std::vector<float> relu(pre.size()), y_plain(Y), y_relu(Y);
    std::vector<std::int32_t> i_plain(Y), i_relu(Y);
    std::vector<float> src = pre;
    for (i64 i = 0; i < Z; ++i) ops::relu_fwd_at(i, src.data(), nullptr, relu.data(), nullptr, nullptr, nullptr);
    oh::maxpool_fwd_host(pre.data(), y_plain.data(), i_plain.data(), rec, true);
    oh::maxpool_fwd_host(relu.data(), y_relu.data(), i_relu.data(), rec, true);
    std::vector<float> d_plain(Z), d_relu(Z);
    oh::maxpool_bwd_host(gy.data(), i_relu.data(), d_plain.data(), rec, true);
    for (i64 i = 0; i < Z; ++i)
      ops::relu_bwd_at(i, src.data(), d_plain.data(), d_relu.data(), nullptr, nullptr, nullptr);
    oh::maxpool_bwd_host(gy.data(), i_plain.data(), d_plain.data(), rec, true);
    const std::string what = test_support::flavour_name(f);
    for_each_worker_count([&](const std::string& workers) {
      const std::string at = what + ", workers " + workers;
      std::vector<float> y(Y, 5.0f), d(Z, 5.0f);
      std::vector<std::int32_t> idx(Y, 7);
      oh::maxpool_fwd_host(pre.data(), y.data(), idx.data(), rec);
      expect_same(y, y_plain, at + ": pooled values");
      ASSERT_EQ(idx, i_plain) << at;
      oh::maxpool_bwd_host(gy.data(), i_plain.data(), d.data(), rec);
      expect_same(d, d_plain, at + ": pooling gradient");
      oh::relu_maxpool_fwd_host(pre.data(), y.data(), idx.data(), rec);
      expect_same(y, y_relu, at + ": pooled ReLU");
      ASSERT_EQ(idx, i_relu) << at;
      oh::maxpool_relu_bwd_host(gy.data(), i_relu.data(), pre.data(), d.data(), rec);
      expect_same(d, d_relu, at + ": gradient through the ReLU");
    });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, XCnnBlockPool,
    ::testing::Values(
        // 2 × 2: rows of fewer than eight windows, exactly eight, eight and a tail, odd widths
        // and heights (a cell past the last window), ceil mode (a window cut by the edge).
        PoolCase{2, 3, 4, 6, 2, 2}, PoolCase{1, 2, 4, 16, 2, 2}, PoolCase{1, 2, 6, 17, 2, 2},
        PoolCase{2, 2, 7, 34, 2, 2}, PoolCase{1, 3, 28, 28, 2, 2}, PoolCase{3, 2, 14, 14, 2, 2},
        PoolCase{1, 2, 5, 33, 2, 2, 0, 1, 1}, PoolCase{1, 1, 9, 48, 2, 2, 0, 1, 1, 1},
        // Other windows: 3 × 3 tiling, with and without ceil mode; overlapping and padded ones,
        // which keep the window-by-window path.
        PoolCase{2, 2, 9, 20, 3, 3}, PoolCase{1, 2, 10, 19, 3, 3, 0, 1, 1}, PoolCase{2, 2, 9, 18, 3, 2, 0, 1, 0, 1},
        PoolCase{1, 2, 8, 17, 2, 2, 1}, PoolCase{1, 2, 9, 18, 2, 2, 0, 2}));

}  // namespace
