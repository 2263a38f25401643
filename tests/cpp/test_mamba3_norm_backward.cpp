// The Mamba-3 norm backwards (B/C block norm, block input norm with the residual) against
// float64 central differences, their edge values, the input-projection gradient packing at
// every block boundary, and their bits for every worker count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "mamba/host/gen/mamba3_backward.hpp"
#include "mamba3_stage_test_support.hpp"
#include "mamba_test_support.hpp"

namespace mb = deruzo::mamba::host::gen::mamba3_backward;
namespace mc = deruzo::mamba::checks;
using deruzo::mamba::host::device_shim::DeviceBuffer;
using deruzo::mamba::host::device_shim::DeviceContext;
using mamba3_stage_test::bitsof;
using mamba3_stage_test::buf;
using mamba3_stage_test::expect_gradient;
using mamba3_stage_test::host;
using mamba3_stage_test::set_threads;
using mamba_test::same_bits;

namespace {

using I = std::int64_t;

mc::Mamba3Dims dims_of(I dm) { return {dm, 2 * dm, 2 * dm / 64}; }

// The B (or C) block norm backward of M projection rows: per-head gradients, rows, weight.
struct BcNorm {
  mc::Mamba3Dims dims;
  I M, col;
  std::vector<float> heads, proj, weight, d_cols, d_rows;

  BcNorm(I dm, I M_, bool c_block, unsigned seed) : dims(dims_of(dm)), M(M_) {
    std::mt19937 g(seed);
    col = 2 * dims.d_inner + (c_block ? 128 : 0);
    heads = mamba_test::rnd(g, M * dims.nheads * 128, -1.0f, 1.0f);
    proj = mamba_test::rnd(g, M * dims.in_proj_width(), -2.0f, 2.0f);
    weight = mamba_test::rnd(g, 128, 0.5f, 1.5f);
  }
  void run() {
    DeviceBuffer oc(M * 128), orow(M * 128);
    mb::mamba3_backward_bcnorm_into(DeviceContext{}, oc, orow, buf(heads), buf(proj), buf(weight), M, dims, col);
    d_cols = host(oc, M * 128);
    d_rows = host(orow, M * 128);
  }
  float x(I r, I j) const { return proj[r * dims.in_proj_width() + col + j]; }
};

// The block input norm backward of M rows of d_model values with the residual path.
struct BlockNorm {
  mc::Mamba3Dims dims;
  I M;
  std::vector<float> d_out, dy, x, sumsq, weight, dx, d_rows;

  BlockNorm(I dm, I M_, unsigned seed) : dims(dims_of(dm)), M(M_) {
    std::mt19937 g(seed);
    d_out = mamba_test::rnd(g, M * dm, -1.0f, 1.0f);
    dy = mamba_test::rnd(g, M * dm, -1.0f, 1.0f);
    x = mamba_test::rnd(g, M * dm, -2.0f, 2.0f);
    weight = mamba_test::rnd(g, dm, 0.5f, 1.5f);
    refresh_sumsq();
  }
  void refresh_sumsq() {
    const I dm = dims.d_model;
    sumsq.assign(M, 0.0f);
    for (I r = 0; r < M; ++r)
      for (I j = 0; j < dm; ++j) sumsq[r] += x[r * dm + j] * x[r * dm + j];
  }
  void run() {
    const I n = M * dims.d_model;
    DeviceBuffer odx(n), orow(n);
    mb::mamba3_backward_block_norm_into(DeviceContext{}, odx, orow, buf(d_out), buf(dy), buf(x), buf(sumsq),
                                        buf(weight), M, dims);
    dx = host(odx, n);
    d_rows = host(orow, n);
  }
};

std::vector<float> column_sums(const std::vector<float>& rows, I M, I width) {
  std::vector<double> s(width, 0.0);
  for (I r = 0; r < M; ++r)
    for (I j = 0; j < width; ++j) s[j] += rows[r * width + j];
  return std::vector<float>(s.begin(), s.end());
}

// ⟨gy, w·x / rms(x)⟩ over rows of `width` values, rms with eps 1e-5, in float64.
double rms_loss(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& gy, I M,
                I width) {
  double s = 0;
  for (I r = 0; r < M; ++r) {
    double ss = 0;
    for (I j = 0; j < width; ++j) ss += x[r * width + j] * x[r * width + j];
    const double rinv = 1.0 / std::sqrt(ss / double(width) + 1e-5);
    for (I j = 0; j < width; ++j) s += gy[r * width + j] * w[j] * x[r * width + j] * rinv;
  }
  return s;
}

TEST(Mamba3NormBackward, BcNormAgainstCentralDifferences) {
  struct Case { I dm, M; bool c_block; };
  for (const Case& c : {Case{32, 1, false}, Case{64, 7, true}, Case{128, 130, false}}) {
    BcNorm t(c.dm, c.M, c.c_block, static_cast<unsigned>(c.M));
    t.run();
    const I H = t.dims.nheads;
    std::vector<double> x(c.M * 128), w(t.weight.begin(), t.weight.end()), gy(c.M * 128, 0.0);
    for (I r = 0; r < c.M; ++r)
      for (I j = 0; j < 128; ++j) {
        x[r * 128 + j] = t.x(r, j);
        for (I h = 0; h < H; ++h) gy[r * 128 + j] += t.heads[(r * H + h) * 128 + j];
      }
    auto F = [&] { return rms_loss(x, w, gy, c.M, 128); };
    const std::string what = "M " + std::to_string(c.M);
    expect_gradient(x, t.d_cols, F, "d_cols " + what);
    expect_gradient(w, column_sums(t.d_rows, c.M, 128), F, "norm weight " + what);
  }
}

TEST(Mamba3NormBackward, BlockNormAgainstCentralDifferences) {
  for (I M : {1, 7, 130}) {
    BlockNorm t(96, M, static_cast<unsigned>(M) + 5);
    t.run();
    const I dm = 96;
    std::vector<double> x(t.x.begin(), t.x.end()), w(t.weight.begin(), t.weight.end()),
        g(t.d_out.begin(), t.d_out.end());
    auto F = [&] {
      double s = rms_loss(x, w, g, M, dm);
      for (I i = 0; i < M * dm; ++i) s += double(t.dy[i]) * x[i];
      return s;
    };
    const std::string what = "M " + std::to_string(M);
    expect_gradient(x, t.dx, F, "dx " + what);
    expect_gradient(w, column_sums(t.d_rows, M, dm), F, "norm weight " + what);
  }
}

TEST(Mamba3NormBackward, EdgeValues) {
  using deruzo::checks::numerics::portable_sqrtf;
  const float rinv = 1.0f / portable_sqrtf(std::bit_cast<float>(0x3727c5acu));
  // A zero B row: c = 0, so d_cols = rinv·(gy·w) and the weight terms are gy times zeros.
  BcNorm z(32, 2, false, 1);
  for (I j = 0; j < 128; ++j) z.proj[z.col + j] = 0.0f;
  z.run();
  for (I j = 0; j < 128; ++j) {
    ASSERT_EQ(bitsof(z.d_cols[j]), bitsof(rinv * (z.heads[j] * z.weight[j]))) << j;
    ASSERT_EQ(z.d_rows[j], 0.0f) << j;
  }
  // One head whose gradient is −0: the head sum from +0 gives +0, so a positive x gives +0.
  BcNorm n(32, 1, true, 2);
  for (float& v : n.heads) v = -0.0f;
  for (I j = 0; j < 128; ++j) n.proj[n.col + j] = 1.0f + 0.01f * float(j);
  n.run();
  for (I j = 0; j < 128; ++j) ASSERT_EQ(bitsof(n.d_rows[j]), 0u) << j;
  // A block-norm row with a stored sum of squares 0: the same rinv as the B/C case, plus dy.
  BlockNorm b(32, 2, 3);
  for (I j = 0; j < 32; ++j) b.x[j] = 0.0f;
  b.refresh_sumsq();
  b.run();
  for (I j = 0; j < 32; ++j) ASSERT_EQ(bitsof(b.dx[j]), bitsof(rinv * (b.d_out[j] * b.weight[j]) + b.dy[j])) << j;
  // A NaN in one B row stays in that row.
  BcNorm q(32, 2, false, 4);
  q.proj[q.col + 5] = std::numeric_limits<float>::quiet_NaN();
  q.run();
  EXPECT_TRUE(std::isnan(q.d_cols[0]));
  for (I j = 128; j < 256; ++j) ASSERT_FALSE(std::isnan(q.d_cols[j]));
}

// Every column of a packed row comes from its block's source at the block boundaries and
// inside; a subnormal source value arrives as the zero of its sign.
TEST(Mamba3NormBackward, PackingTakesEachBlockFromItsSource) {
  for (I dm : {32, 96}) {
    const mc::Mamba3Dims d = dims_of(dm);
    const I M = 3, di = d.d_inner, H = d.nheads, W = d.in_proj_width(), c0 = 2 * di + 256;
    struct Block { I start, width; std::vector<float> src; };
    std::vector<Block> blocks = {{0, di, {}},  {di, di, {}},     {2 * di, 128, {}},     {2 * di + 128, 128, {}},
                                 {c0, H, {}},  {c0 + H, H, {}},  {c0 + 2 * H, H, {}},   {c0 + 3 * H, 32, {}}};
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      blocks[k].src.resize(M * blocks[k].width);
      for (I i = 0; i < M * blocks[k].width; ++i) blocks[k].src[i] = float(1000 * (k + 1)) + float(i);
      blocks[k].src[1] = (k % 2 ? -1.0f : 1.0f) * std::bit_cast<float>(0x00000003u);
    }
    DeviceBuffer out(M * W);
    out.fill(-9.0f);
    mb::mamba3_backward_pack_in_proj_into(DeviceContext{}, out, buf(blocks[0].src), buf(blocks[1].src),
                                          buf(blocks[2].src), buf(blocks[3].src), buf(blocks[4].src),
                                          buf(blocks[5].src), buf(blocks[6].src), buf(blocks[7].src), M, d);
    ASSERT_EQ(blocks.back().start + 32, W);
    for (std::size_t k = 0; k < blocks.size(); ++k)
      for (I r = 0; r < M; ++r)
        for (I j = 0; j < blocks[k].width; ++j) {
          const I i = r * blocks[k].width + j;
          const float want = i == 1 ? (k % 2 ? -0.0f : 0.0f) : blocks[k].src[i];
          ASSERT_EQ(bitsof(out.data()[r * W + blocks[k].start + j]), bitsof(want))
              << "dm " << dm << " block " << k << " row " << r << " column " << j;
        }
  }
}

TEST(Mamba3NormBackward, BitsForEveryWorkerCount) {
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    BcNorm c(64, 300, true, 7);
    c.run();
    BlockNorm b(64, 300, 8);
    b.run();
    std::vector<float> all = c.d_cols;
    for (const auto* v : {&c.d_rows, &b.dx, &b.d_rows}) all.insert(all.end(), v->begin(), v->end());
    outs.push_back(all);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

}  // namespace
