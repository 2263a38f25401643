// Convolution with columns read in place from the image, against the layer's element rules
// written out plainly: the column matrix element by element, each product by the GEMM
// oracle at the standard leaf, the bias and stored-NaN rule, the col2im gather in its
// order. Shapes around the engine's blocks, groups, leaves and the ring of output rows;
// special values; worker counts 1, 3 and unset; both vector widths.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gemm/host/gemm_oracle.hpp"
#include "test_support.hpp"
#include "x_cnn/host/gemm_host.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;
using test_support::fl;
using test_support::for_each_vector_width;
using test_support::for_each_worker_count;
using test_support::same;

struct Shape {
  i64 N, Ci, H, W, Co, KH, KW, SH = 1, SW = 1, PH = 0, PW = 0, DH = 1, DW = 1;
  int bias = 1, asc = 0;
};

std::vector<std::int32_t> record(const Shape& s) {
  std::vector<std::int64_t> v = {s.N,  s.Ci, s.H,  s.W,  s.Co, s.KH, s.KW, s.SH, s.SW,
                                 s.PH, s.PW, s.DH, s.DW, 0,    0,    s.bias, s.asc};
  return deruzo::x_cnn::ops::conv_params(v);
}

// Normal values with sparse NaN, infinities, signed zeros and subnormals of both signs.
std::vector<float> values(i64 n, std::mt19937& g, bool specials) {
  std::normal_distribution<float> nd;
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) {
    x = nd(g);
    if (!specials) continue;
    switch (g() % 97) {
      case 0: x = NAN; break;
      case 1: x = INFINITY; break;
      case 2: x = -0.0f; break;
      case 3: x = std::bit_cast<float>(0x00000007u); break;
      case 4: x = std::bit_cast<float>(0x80400000u); break;
      case 5: x = 1e-30f; break;
      default: break;
    }
  }
  return v;
}

struct Reference {
  std::vector<float> y, dx, dw, db;
};

// The layer by its definitions: cols element by element, Y = cols·wᵀ, y = flush(b + Y) with
// the stored-NaN rule, drows = flush(dout) by position, dw = drowsᵀ·cols, db = drowsᵀ·1,
// dcols = drows·w, dx by the gather (kernel slots, then kernel columns, in their order).
Reference reference(const Shape& s, const std::vector<std::int32_t>& r, const std::vector<float>& x,
                    const std::vector<float>& w, const std::vector<float>& b, const std::vector<float>& dout) {
  const i64 OH = r[13], OW = r[14], M = s.N * OH * OW, K = s.Ci * s.KH * s.KW;
  std::vector<float> cols(static_cast<std::size_t>(M * K));
  for (i64 n = 0; n < s.N; ++n)
    for (i64 oh = 0; oh < OH; ++oh)
      for (i64 ow = 0; ow < OW; ++ow)
        for (i64 ci = 0; ci < s.Ci; ++ci)
          for (i64 kh = 0; kh < s.KH; ++kh)
            for (i64 kw = 0; kw < s.KW; ++kw) {
              const i64 ih = oh * s.SH + kh * s.DH - s.PH, iw = ow * s.SW + kw * s.DW - s.PW;
              const float v = ih >= 0 && ih < s.H && iw >= 0 && iw < s.W ? fl(x[((n * s.Ci + ci) * s.H + ih) * s.W + iw])
                                                                        : 0.0f;
              cols[((n * OH + oh) * OW + ow) * K + (ci * s.KH + kh) * s.KW + kw] = v;
            }
  const auto leaf = [](i64 k) { return gh::standard_leaf_length(k); };
  Reference out;
  const std::vector<float> Y = gh::gemm_oracle_at_leaf(cols, w, 1, M, s.Co, K, leaf(K));
  out.y.resize(static_cast<std::size_t>(s.N * s.Co * OH * OW));
  std::vector<float> drows(static_cast<std::size_t>(M * s.Co));
  for (i64 n = 0; n < s.N; ++n)
    for (i64 co = 0; co < s.Co; ++co)
      for (i64 q = 0; q < OH * OW; ++q) {
        float v = fl(Y[(n * OH * OW + q) * s.Co + co]);
        if (s.bias) v = fl(fl(b[co]) + v);
        out.y[(n * s.Co + co) * OH * OW + q] = v != v ? std::bit_cast<float>(0x7FC00000u) : v;
        drows[(n * OH * OW + q) * s.Co + co] = fl(dout[(n * s.Co + co) * OH * OW + q]);
      }
  out.dw = gh::gemm_oracle_at_leaf(drows, cols, 2, s.Co, K, M, leaf(M));
  out.db = gh::gemm_oracle_at_leaf(drows, std::vector<float>(static_cast<std::size_t>(M), 1.0f), 2, s.Co, 1, M,
                                   leaf(M));
  const std::vector<float> dcols = gh::gemm_oracle_at_leaf(drows, w, 0, M, K, s.Co, leaf(s.Co));
  out.dx.assign(x.size(), 0.0f);
  for (i64 n = 0; n < s.N; ++n)
    for (i64 ci = 0; ci < s.Ci; ++ci)
      for (i64 ih = 0; ih < s.H; ++ih)
        for (i64 iw = 0; iw < s.W; ++iw) {
          float sum = 0.0f;
          for (i64 k = 0; k < s.KH; ++k) {
            const i64 kr = s.asc ? s.KH - 1 - k : k, e = ih + s.PH - kr * s.DH;
            if (e < 0 || e % s.SH != 0 || e / s.SH >= OH) continue;
            for (i64 kw = 0; kw < s.KW; ++kw) {
              const i64 f = iw + s.PW - kw * s.DW;
              if (f < 0 || f % s.SW != 0 || f / s.SW >= OW) continue;
              const i64 m = (n * OH + e / s.SH) * OW + f / s.SW;
              sum = fl(sum + fl(dcols[m * K + (ci * s.KH + kr) * s.KW + kw]));
            }
          }
          out.dx[((n * s.Ci + ci) * s.H + ih) * s.W + iw] = sum;
        }
  return out;
}

void expect_same(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(same(got[i], want[i])) << what << " at " << i << ": got " << got[i] << " want " << want[i];
}

std::string name(const Shape& s) {
  return std::to_string(s.N) + "x" + std::to_string(s.Ci) + "x" + std::to_string(s.H) + "x" + std::to_string(s.W) +
         " -> " + std::to_string(s.Co) + " k" + std::to_string(s.KH) + "x" + std::to_string(s.KW) + " s" +
         std::to_string(s.SH) + "," + std::to_string(s.SW) + " p" + std::to_string(s.PH) + "," +
         std::to_string(s.PW) + " d" + std::to_string(s.DH) + "," + std::to_string(s.DW) +
         (s.asc ? " asc" : "") + (s.bias ? "" : " no bias");
}

void PrintTo(const Shape& s, std::ostream* os) { *os << name(s); }

class XCnnConvImplicit : public ::testing::TestWithParam<Shape> {};

TEST_P(XCnnConvImplicit, EveryEntryEqualsTheElementRules) {
  const Shape s = GetParam();
  const std::vector<std::int32_t> r = record(s);
  const i64 OH = r[13], OW = r[14], M = s.N * OH * OW, K = s.Ci * s.KH * s.KW;
  for (bool specials : {false, true}) {
    std::mt19937 g(static_cast<unsigned>(s.N * 131 + s.Ci * 17 + s.H + s.Co + specials));
    const std::vector<float> x = values(s.N * s.Ci * s.H * s.W, g, specials);
    const std::vector<float> w = values(s.Co * K, g, specials);
    const std::vector<float> b = values(s.Co, g, specials);
    const std::vector<float> dout = values(s.N * s.Co * OH * OW, g, specials);
    const Reference want = reference(s, r, x, w, b, dout);
    const std::string what = name(s) + (specials ? " specials" : " plain");
    for_each_vector_width([&](const char* form) {
      for_each_worker_count([&](const std::string& workers) {
        const std::string at = what + " " + form + " workers " + workers;
        // Apart, the implicit path; shared (an output over an input), the column path.
        std::vector<float> y(want.y.size(), 5.0f), dx(x.size(), 5.0f), dw(w.size(), 5.0f), db(b.size(), 5.0f);
        for (bool shared : {false, true}) {
          const std::string path = at + (shared ? " shared" : " apart");
          std::fill(y.begin(), y.end(), 5.0f);
          oh::conv2d_forward_into(x.data(), w.data(), b.data(), y.data(), r, shared);
          expect_same(y, want.y, path + " y");
          oh::conv2d_backward_into(x.data(), w.data(), dout.data(), dx.data(), dw.data(), db.data(), r, true, shared);
          expect_same(dx, want.dx, path + " dx");
          expect_same(dw, want.dw, path + " dw");
          expect_same(db, want.db, path + " db");
        }
        // Kept columns: the same values from the caller's column matrix.
        std::vector<float> cols(static_cast<std::size_t>(M * K), 5.0f);
        oh::im2col_host(x.data(), cols.data(), r);
        std::vector<float> dx2(dx.size(), 5.0f), dw2(dw.size(), 5.0f), db2(db.size(), 5.0f);
        oh::conv2d_backward_cols(cols.data(), w.data(), dout.data(), dx2.data(), dw2.data(), db2.data(), r, false);
        expect_same(dx2, std::vector<float>(dx.size(), 5.0f), at + " dx untouched");
        expect_same(dw2, want.dw, at + " dw from kept columns");
        expect_same(db2, want.db, at + " db from kept columns");
        // The column path stage by stage: columns, product rows, planes; gradient rows, the
        // column gradient's product, the gather.
        std::vector<float> cols3(cols.size(), 5.0f), y3(y.size(), 5.0f);
        oh::conv2d_forward_cols(x.data(), w.data(), b.data(), y3.data(), r, cols3.data());
        expect_same(cols3, cols, at + " columns of the column path");
        expect_same(y3, want.y, at + " y of the column path");
        std::vector<float> drows(static_cast<std::size_t>(M * s.Co), 5.0f), dcols(cols.size(), 5.0f);
        oh::dout_rows_host(dout.data(), drows.data(), r);
        deruzo::x_cnn::host::gemm_host::gemm_host_into(drows.data(), w.data(), dcols.data(), 0, M, K, s.Co);
        std::vector<float> dx3(dx.size(), 5.0f);
        oh::col2im_host(dcols.data(), dx3.data(), r);
        expect_same(dx3, want.dx, at + " dx of the column path");
      });
    });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, XCnnConvImplicit,
    ::testing::Values(
        // Output rows of 6 and 12 around the engine's blocks, channels around its groups.
        Shape{1, 1, 3, 4, 1, 1, 1},
        Shape{2, 3, 7, 6, 4, 3, 3, 1, 1, 1, 1},
        Shape{2, 5, 9, 8, 17, 3, 3, 1, 1, 1, 1},
        Shape{3, 4, 5, 13, 33, 2, 3, 1, 1, 0, 1, 1, 1, 0, 0},
        // Columns past one leaf (K = 135, 144) and output positions over many leaves, where
        // the weight gradient's chains run in parts of their own.
        Shape{2, 15, 12, 11, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
        Shape{4, 16, 20, 20, 16, 3, 3, 1, 1, 1, 1},
        Shape{1, 2, 70, 70, 3, 2, 2, 1, 1, 0, 0},
        Shape{1, 1, 250, 250, 4, 3, 3, 1, 1, 1, 1},
        // Input gradient products that run rows ahead, in bands of a few input rows each
        // (enough work for many tasks on one sample).
        Shape{1, 32, 28, 28, 64, 3, 3, 1, 1, 1, 1},
        // Weight gradients in several output blocks (channels past 128, columns past 2048).
        Shape{2, 2, 5, 5, 130, 3, 3, 1, 1, 1, 1},
        Shape{1, 228, 3, 3, 128, 3, 3, 1, 1, 1, 1},
        // Strides, dilation, large padding, reversed rows, kernels taller than the input.
        Shape{2, 2, 9, 8, 3, 3, 2, 2, 3, 1, 2},
        Shape{1, 2, 9, 9, 2, 3, 3, 1, 1, 2, 1, 2, 3},
        Shape{1, 3, 11, 7, 5, 3, 2, 1, 2, 4, 1, 4, 1, 1, 1},
        Shape{2, 2, 7, 7, 2, 2, 2, 3, 3},
        Shape{1, 2, 3, 9, 4, 5, 1, 1, 1, 2, 0},
        Shape{2, 3, 8, 1, 5, 3, 1, 2, 1, 1, 0, 1, 1, 0, 1}));

// Products that land in the subnormal range, so that each chain's running sum is subnormal
// after some steps and the rule's flush of it changes the next step: the forward must give
// the per-step flushed sums however it computes them, in every rounding mode, with and
// without flush-to-zero and denormals-are-zero. Some channels also mix in normal products,
// where an unflushed subnormal would change the last bits.
TEST(XCnnConvImplicit, SubnormalRunningSumsAreFlushedAtEveryStep) {
  for (const Shape& s : {Shape{2, 1, 6, 10, 9, 3, 3, 1, 1, 1, 1}, Shape{1, 2, 5, 9, 11, 2, 2, 1, 1, 0, 1}}) {
    const std::vector<std::int32_t> r = record(s);
    const i64 OH = r[13], OW = r[14], K = s.Ci * s.KH * s.KW;
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(1.0f, 2.0f);
    std::vector<float> x(static_cast<std::size_t>(s.N * s.Ci * s.H * s.W)), w(static_cast<std::size_t>(s.Co * K));
    for (float& v : x) v = 1e-20f * u(g);
    for (i64 co = 0; co < s.Co; ++co)
      for (i64 k = 0; k < K; ++k)
        w[co * K + k] = (co % 3 == 2 && k % 4 == 3 ? 1e-18f : 1e-19f) * u(g) * (k % 2 == 0 ? 1.0f : -1.0f);
    const std::vector<float> b(static_cast<std::size_t>(s.Co), 0.0f);
    const std::vector<float> dout(static_cast<std::size_t>(s.N * s.Co * OH * OW), 0.0f);
    const unsigned own = _mm_getcsr();
    for (const unsigned rc : {0x0000u, 0x2000u, 0x4000u, 0x6000u}) {
      for (const unsigned ftz : {0x0000u, 0x8040u}) {
        const unsigned mode = (own & ~0xE040u) | rc | ftz;
        _mm_setcsr(mode);
        const Reference want = reference(s, r, x, w, b, dout);
        _mm_setcsr(own);
        for_each_vector_width([&](const char* form) {
          for_each_worker_count([&](const std::string& workers) {
            std::vector<float> y(want.y.size(), 5.0f);
            _mm_setcsr(mode);
            oh::conv2d_forward_into(x.data(), w.data(), b.data(), y.data(), r, false);
            _mm_setcsr(own);
            expect_same(y, want.y, name(s) + " mxcsr " + std::to_string(mode) + " " + form + " workers " + workers);
          });
        });
      }
    }
  }
}

TEST(XCnnConvImplicit, BlocksKeepTheBitsWithAndWithoutKeptBuffers) {
  const Shape s{2, 6, 10, 10, 9, 3, 3, 1, 1, 1, 1};
  const std::vector<std::int32_t> conv = record(s);
  const std::vector<std::int32_t> pool = deruzo::x_cnn::ops::pool_params({2, 9, 10, 10, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0});
  std::mt19937 g(5);
  const std::vector<float> x = values(2 * 6 * 100, g, true), w = values(9 * 54, g, true), b = values(9, g, true);
  const std::vector<float> gout = values(2 * 9 * 25, g, true);
  const i64 Z = 2 * 9 * 100;
  std::vector<float> out(2 * 9 * 25), cols(200 * 54), zout(static_cast<std::size_t>(Z));
  std::vector<std::int32_t> idx(out.size());
  oh::conv_block_forward_into(x.data(), w.data(), b.data(), out.data(), idx.data(), conv, pool, true, true,
                              cols.data(), zout.data(), false);
  std::vector<float> dx(x.size()), dw(w.size()), db(b.size());
  oh::conv_block_backward_into(x.data(), w.data(), b.data(), gout.data(), idx.data(), dx.data(), dw.data(), db.data(),
                               conv, pool, true, true, true, cols.data(), zout.data());
  for_each_worker_count([&](const std::string& workers) {
    std::vector<float> out2(out.size(), 5.0f), dx2(dx.size(), 5.0f), dw2(dw.size(), 5.0f), db2(db.size(), 5.0f);
    std::vector<std::int32_t> idx2(idx.size(), 7);
    oh::conv_block_forward_into(x.data(), w.data(), b.data(), out2.data(), idx2.data(), conv, pool, true, false,
                                nullptr, nullptr, false);
    expect_same(out2, out, "block forward without kept buffers, workers " + workers);
    EXPECT_EQ(idx2, idx);
    oh::conv_block_backward_into(x.data(), w.data(), b.data(), gout.data(), idx.data(), dx2.data(), dw2.data(),
                                 db2.data(), conv, pool, true, true, false, nullptr, nullptr);
    expect_same(dx2, dx, "block backward recomputed, workers " + workers);
    expect_same(dw2, dw, "block dw recomputed, workers " + workers);
    expect_same(db2, db, "block db recomputed, workers " + workers);
  });
}

}  // namespace
