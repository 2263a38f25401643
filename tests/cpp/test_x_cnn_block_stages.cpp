// The fused stages of the convolution block against the stage-by-stage path: max pooling of
// the ReLU against the ReLU pass then the window-by-window pooling, and the pooling gradient
// through the ReLU against the window-by-window gradient then the ReLU gradient pass. Widths
// around the eight-window vectors, odd edges, ceil mode, other tiling and overlapping
// windows; special values and subnormals; worker counts 1, 3 and unset. Also the eight-lane
// Adam step against the element step, the block forward that pools each band as it is
// stored (or only held in a task's scratch), the weight gradients from a pooled gradient that
// is never stored, and the ReLU's gate read from the pooled output.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/footprint.hpp"
#include "core/placement.hpp"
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
        PoolCase{1, 2, 5, 33, 2, 2, 0, 1, 1}, PoolCase{1, 2, 6, 11, 2, 2, 0, 1, 1},
        PoolCase{1, 1, 9, 48, 2, 2, 0, 1, 1, 1},
        // Other windows: 3 × 3 tiling, with and without ceil mode; overlapping and padded ones,
        // which keep the window-by-window path.
        PoolCase{2, 2, 9, 20, 3, 3}, PoolCase{1, 2, 10, 19, 3, 3, 0, 1, 1}, PoolCase{2, 2, 9, 18, 3, 2, 0, 1, 0, 1},
        PoolCase{1, 2, 8, 17, 2, 2, 1}, PoolCase{1, 2, 9, 18, 2, 2, 0, 2}));


// ---- Adam eight elements at a time against adam_step one by one ---------------------------

struct AdamCase {
  const char* name;
  std::vector<float> hyper;  // step_size, 1 - beta1, beta2, 1 - beta2, eps, bc2 root, wd, decoupled, decay
};

void PrintTo(const AdamCase& c, std::ostream* os) { *os << c.name; }

class XCnnAdam : public ::testing::TestWithParam<AdamCase> {};

TEST_P(XCnnAdam, VectorStepEqualsTheElementStep) {
  const AdamCase c = GetParam();
  for (i64 n : {1, 7, 8, 9, 31, 1000}) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      std::mt19937 g(static_cast<unsigned>(n));
      const std::vector<float> p0 = test_support::make_values(n, f, g);
      const std::vector<float> gr = test_support::make_values(n, f, g);
      std::vector<float> s0 = test_support::make_values(2 * n, f, g);
      for (i64 i = n; i < 2 * n; ++i) s0[i] = s0[i] * s0[i];  // second moments, with some NaN and inf
      std::vector<float> p_want = p0, s_want = s0;
      for (i64 i = 0; i < n; ++i) ops::adam_step(i, p_want.data(), gr.data(), s_want.data(), c.hyper.data(), n);
      for_each_worker_count([&](const std::string& workers) {
        for (bool lanes_apart : {true, false}) {
          const std::string at = std::string(test_support::flavour_name(f)) + " n " + std::to_string(n) +
                                 ", workers " + workers + (lanes_apart ? ", eight at a time" : ", one at a time");
          std::vector<float> p = p0, s = s0;
          oh::adam_run(p.data(), gr.data(), s.data(), c.hyper.data(), n, lanes_apart);
          expect_same(p, p_want, at + ": parameters");
          expect_same(s, s_want, at + ": moments");
          // The gradient in the parameters' own buffer: exact lanes, which the record keeps apart.
          std::vector<float> q = gr, q_want = gr, t = s0, t_want = s0;
          for (i64 i = 0; i < n; ++i)
            ops::adam_step(i, q_want.data(), q_want.data(), t_want.data(), c.hyper.data(), n);
          const oh::AdamFootprint fp = oh::adam_footprint(n);
          deruzo::core::Composed call;
          call(q.data(), fp.param)(q.data(), fp.grad)(t.data(), fp.first)(t.data() + n, fp.second);
          ASSERT_FALSE(call.meets()) << at;
          oh::adam_run(q.data(), q.data(), t.data(), c.hyper.data(), n, lanes_apart);
          expect_same(q, q_want, at + ": gradient read in place");
          expect_same(t, t_want, at + ": moments, gradient read in place");
        }
      });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, XCnnAdam,
    ::testing::Values(AdamCase{"plain", {1e-3f, 0.1f, 0.999f, 1e-3f, 1e-8f, 0.0316f, 0.0f, 0.0f, 1.0f}},
                      AdamCase{"coupled decay", {1e-2f, 0.1f, 0.99f, 0.01f, 1e-6f, 0.5f, 0.05f, 0.0f, 1.0f}},
                      AdamCase{"decoupled decay", {1e-2f, 0.2f, 0.9f, 0.1f, 1e-30f, 1.0f, 0.05f, 1.0f, 0.9995f}},
                      AdamCase{"subnormal words", {1e-39f, 0.1f, 0.999f, 1e-3f, 1e-40f, 1e-39f, 0.0f, 0.0f, 1.0f}}));

// A gradient that overlaps the moments at an offset is read as element by element reads it.
TEST(XCnnAdam, ShiftedOverlapKeepsTheElementOrder) {
  const std::vector<float> hyper{1e-2f, 0.1f, 0.99f, 0.01f, 1e-6f, 0.5f, 0.0f, 0.0f, 1.0f};
  const i64 n = 40;
  std::mt19937 g(11);
  const std::vector<float> p0 = test_support::make_values(n, Flavour::Plain, g);
  const std::vector<float> s0 = test_support::make_values(2 * n + 3, Flavour::Plain, g);
  std::vector<float> p = p0, s = s0, p_want = p0, s_want = s0;
  for (i64 i = 0; i < n; ++i) ops::adam_step(i, p_want.data(), s_want.data() + 3, s_want.data(), hyper.data(), n);
  // The record tells the shifted gradient from a lane: the step runs element by element.
  const oh::AdamFootprint f = oh::adam_footprint(n);
  deruzo::core::Composed call;
  call(p.data(), f.param)(s.data() + 3, f.grad)(s.data(), f.first)(s.data() + n, f.second);
  const deruzo::core::PlacedScope scope(call.meets());
  ASSERT_TRUE(scope.shared());
  oh::adam_run(p.data(), s.data() + 3, s.data(), hyper.data(), n, !scope.shared());
  expect_same(p, p_want, "parameters");
  expect_same(s, s_want, "moments");
}

// The lanes take the hardware root while rounding to nearest and the portable root otherwise;
// the element step always takes the portable root. In every rounding mode, with and without
// flush-to-zero and denormals-are-zero, and split over tasks, the lanes give the element
// step's bits: second moments set directly (beta2 = 1 and 1 - beta2 = 0 keep v) over zero,
// subnormal, least-normal, large and special values and a sweep of the bit patterns. Under a
// directed mode the hardware root differs on many of the swept values.
TEST(XCnnAdam, RootMatchesThePortableRootInEveryMode) {
  const std::vector<float> v = test_support::root_sweep();
  const i64 n = static_cast<i64>(v.size());
  std::mt19937 g(5);
  const std::vector<float> p0 = test_support::make_values(n, Flavour::Plain, g);
  std::vector<float> s0 = test_support::make_values(n, Flavour::Plain, g);
  s0.insert(s0.end(), v.begin(), v.end());
  const std::vector<float> gr(static_cast<std::size_t>(n), 0.5f);
  const std::vector<float> hyper{1e-3f, 0.1f, 1.0f, 0.0f, 1e-8f, 0.0316f, 0.0f, 0.0f, 1.0f};
  const unsigned own = _mm_getcsr();
  for (const unsigned rc : {0x0000u, 0x2000u, 0x4000u, 0x6000u}) {
    for (const unsigned ftz : {0x0000u, 0x8040u}) {
      const unsigned mode = (own & ~0xE040u) | rc | ftz;
      for_each_worker_count([&](const std::string& workers) {
        const std::string at = "mxcsr " + std::to_string(mode) + ", workers " + workers;
        std::vector<float> p = p0, s = s0, p_want = p0, s_want = s0;
        _mm_setcsr(mode);
        for (i64 i = 0; i < n; ++i) ops::adam_step(i, p_want.data(), gr.data(), s_want.data(), hyper.data(), n);
        oh::adam_run(p.data(), gr.data(), s.data(), hyper.data(), n, true);
        _mm_setcsr(own);
        expect_same(p, p_want, at + ": parameters");
        expect_same(s, s_want, at + ": moments");
      });
    }
  }
}

// ---- The block's forward with the pooling done band by band against the stage-by-stage path -

struct BlockCase {
  i64 N, Ci, H, W, Co;
  int ceil = 0;
};

void PrintTo(const BlockCase& b, std::ostream* os) {
  *os << b.N << "x" << b.Ci << "x" << b.H << "x" << b.W << " -> " << b.Co << (b.ceil ? " ceil" : "");
}

// The 3 × 3 convolution (pad 1) and 2 × 2 pooling of a case, with the element counts of the
// convolution output (Z) and of the pooled output (Y).
struct BlockShape {
  explicit BlockShape(const BlockCase& k)
      : conv(ops::conv_params({k.N, k.Ci, k.H, k.W, k.Co, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1})),
        pool(ops::pool_params({k.N, k.Co, k.H, k.W, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0, k.ceil})),
        Z(k.N * k.Co * k.H * k.W),
        Y(k.N * k.Co * pool[12] * pool[13]) {}
  std::vector<std::int32_t> conv, pool;
  i64 Z, Y;
};

// Input, weights and bias of a case, drawn from g in that order.
struct BlockInputs {
  std::vector<float> x, w, b;
};
BlockInputs block_inputs(const BlockCase& k, Flavour f, std::mt19937& g) {
  BlockInputs in;
  in.x = inputs(static_cast<std::size_t>(k.N * k.Ci * k.H * k.W), f, g);
  in.w = inputs(static_cast<std::size_t>(k.Co * k.Ci * 9), f, g);
  in.b = inputs(static_cast<std::size_t>(k.Co), f, g);
  return in;
}

class XCnnBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(XCnnBlock, BandPoolingEqualsTheStageByStagePath) {
  const BlockCase k = GetParam();
  const BlockShape sh(k);
  const std::vector<std::int32_t>&conv = sh.conv, &pool = sh.pool;
  const i64 Z = sh.Z, Y = sh.Y;
  for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
    std::mt19937 g(static_cast<unsigned>(k.N * 7 + k.H + k.Co));
    const auto [x, w, b] = block_inputs(k, f, g);
    std::vector<float> z_want(Z), y_want(Y);
    std::vector<std::int32_t> i_want(Y);
    oh::conv2d_forward_into(x.data(), w.data(), b.data(), z_want.data(), conv, false);
    oh::relu_maxpool_fwd_host(z_want.data(), y_want.data(), i_want.data(), pool, true);
    test_support::for_each_vector_width([&](const char* form) {
      for_each_worker_count([&](const std::string& workers) {
        const std::string at = std::string(test_support::flavour_name(f)) + " " + form + ", workers " + workers;
        // Saved with the convolution output kept, saved without it, and not saved.
        for (const auto& [save, keep] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, false}}) {
          std::vector<float> y(Y, 5.0f), z(Z, 5.0f);
          std::vector<std::int32_t> idx(Y, 7);
          oh::conv_block_forward_into(x.data(), w.data(), b.data(), y.data(), idx.data(), conv, pool, true, save,
                                      nullptr, keep ? z.data() : nullptr, false);
          expect_same(y, y_want, at + (keep ? ": pooled, kept" : ": pooled"));
          ASSERT_EQ(idx, i_want) << at;
          if (keep) expect_same(z, z_want, at + ": kept convolution output");
        }
      });
    });
  }
}

// A backward's inputs: the block's forward of a case (its kept columns, convolution output z,
// pooled output y and recorded cells idx) and a pooled gradient gy, drawn from g. Zeros and
// subnormals are then set in z at recorded cells, where the ReLU's gate is decided by the
// flush (y and idx stay the forward's).
struct BackwardInputs {
  BlockInputs in;
  std::vector<float> gy, z, y, cols;
  std::vector<std::int32_t> idx;
};
BackwardInputs backward_inputs(const BlockCase& k, const BlockShape& sh, Flavour f, std::mt19937& g) {
  BackwardInputs r{block_inputs(k, f, g), inputs(static_cast<std::size_t>(sh.Y), f, g),
                   std::vector<float>(sh.Z), std::vector<float>(sh.Y),
                   std::vector<float>(static_cast<std::size_t>(k.N * k.H * k.W * k.Ci * 9)),
                   std::vector<std::int32_t>(sh.Y)};
  oh::conv_block_forward_into(r.in.x.data(), r.in.w.data(), r.in.b.data(), r.y.data(), r.idx.data(), sh.conv,
                              sh.pool, true, true, r.cols.data(), r.z.data(), false);
  const float edge[4] = {0.0f, -0.0f, 1e-40f, -1e-40f};
  const i64 pooled = sh.pool[12] * sh.pool[13];
  for (i64 o = 0; o < sh.Y; o += 3) r.z[o / pooled * k.H * k.W + r.idx[o]] = edge[o % 4];
  return r;
}

// Without an input gradient the pooled gradient through the ReLU is never stored: the weight
// and bias gradients against the stored gradient's.
TEST_P(XCnnBlock, WeightGradientsFromThePooledGradientEqualTheStoredOnes) {
  const BlockCase k = GetParam();
  const BlockShape sh(k);
  const std::vector<std::int32_t>&conv = sh.conv, &pool = sh.pool;
  const i64 Z = sh.Z;
  for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
    std::mt19937 g(static_cast<unsigned>(k.N * 5 + k.W + k.Co));
    const auto [in, gy, z, y, cols, idx] = backward_inputs(k, sh, f, g);
    const auto& [x, w, b] = in;
    // Recorded cells off their windows' maxima too, so the comparison with the cell matters.
    std::vector<std::int32_t> idx2 = idx;
    for (std::size_t i = 0; i < idx2.size(); i += 5) idx2[i] ^= 1;
    const std::vector<std::int32_t>* const recorded[] = {&idx, &idx2};
    for (const std::vector<std::int32_t>* ix : recorded) {
      std::vector<float> G(Z), dw_want(w.size()), db_want(b.size()), unused(x.size());
      oh::maxpool_relu_bwd_host(gy.data(), ix->data(), z.data(), G.data(), pool, true);
      oh::conv2d_backward_into(x.data(), w.data(), G.data(), unused.data(), dw_want.data(), db_want.data(), conv,
                               false, false);
      test_support::for_each_vector_width([&](const char* form) {
        for_each_worker_count([&](const std::string& workers) {
          const std::string at = std::string(test_support::flavour_name(f)) + " " + form + ", workers " + workers;
          for (bool kept : {true, false}) {
            std::vector<float> dw(w.size(), 5.0f), db(b.size(), 5.0f);
            oh::conv_block_backward_into(x.data(), w.data(), b.data(), gy.data(), ix->data(), nullptr, dw.data(),
                                         db.data(), conv, pool, true, false, true, kept ? cols.data() : nullptr,
                                         z.data());
            expect_same(dw, dw_want, at + ": weight gradient");
            expect_same(db, db_want, at + ": bias gradient");
          }
        });
      });
    }
  }
}

// The backward with the ReLU's gate read from the pooled output against the one that reads the
// pre-activation, with and without the input gradient. The convolution output with its zeros
// and subnormals at recorded cells is pooled with the ReLU again, so that the pooled output
// and the indices are its forward's own.
TEST_P(XCnnBlock, GateFromThePooledOutputEqualsTheGateFromThePreActivation) {
  const BlockCase k = GetParam();
  const BlockShape sh(k);
  const std::vector<std::int32_t>&conv = sh.conv, &pool = sh.pool;
  for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
    std::mt19937 g(static_cast<unsigned>(k.N * 3 + k.H + k.Ci));
    auto [in, gy, z, y, cols, idx] = backward_inputs(k, sh, f, g);
    const auto& [x, w, b] = in;
    oh::relu_maxpool_fwd_host(z.data(), y.data(), idx.data(), pool, true);
    for (bool need_dx : {false, true}) {
      std::vector<float> dx_want(x.size(), 5.0f), dw_want(w.size(), 5.0f), db_want(b.size(), 5.0f);
      oh::conv_block_backward_into(x.data(), w.data(), b.data(), gy.data(), idx.data(),
                                   need_dx ? dx_want.data() : nullptr, dw_want.data(), db_want.data(), conv, pool,
                                   true, need_dx, true, cols.data(), z.data());
      test_support::for_each_vector_width([&](const char* form) {
        for_each_worker_count([&](const std::string& workers) {
          const std::string at = std::string(test_support::flavour_name(f)) + " " + form + ", workers " + workers +
                                 (need_dx ? ", with dx" : "");
          for (bool kept : {true, false}) {
            std::vector<float> dx(x.size(), 5.0f), dw(w.size(), 5.0f), db(b.size(), 5.0f);
            oh::conv_block_backward_into(x.data(), w.data(), b.data(), gy.data(), idx.data(),
                                         need_dx ? dx.data() : nullptr, dw.data(), db.data(), conv, pool, true,
                                         need_dx, true, kept ? cols.data() : nullptr, nullptr, y.data());
            expect_same(dw, dw_want, at + ": weight gradient");
            expect_same(db, db_want, at + ": bias gradient");
            if (need_dx) expect_same(dx, dx_want, at + ": input gradient");
          }
        });
      });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, XCnnBlock,
    // One band per plane and many, odd heights and widths (a row or a column no window reads),
    // ceil mode (windows cut by the edge), planes longer than a band, one block whose weight
    // gradient splits its depth over tasks (panels of the pooled gradient from many starting
    // positions), and one whose input gradient cuts its sample into bands of rows.
    ::testing::Values(BlockCase{2, 1, 8, 8, 3}, BlockCase{3, 2, 7, 9, 5}, BlockCase{1, 1, 28, 28, 4},
                      BlockCase{4, 3, 14, 14, 9}, BlockCase{2, 2, 9, 11, 3, 1}, BlockCase{1, 1, 60, 62, 2},
                      BlockCase{1, 2, 45, 40, 3, 1}, BlockCase{8, 1, 64, 64, 8}, BlockCase{1, 8, 64, 64, 16}));

}  // namespace
