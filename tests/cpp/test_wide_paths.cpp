// The AVX-512 and AVX2 forms of the hot kernels give the same bits: every case runs once
// with the AVX2 forms forced and once with the forms this host picks, and compares.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cluster/host/host_gemm_cells.hpp"
#include "cluster/host/kmeans_assign.hpp"
#include "cluster/host/kmeans_init.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "core/classical_centered.hpp"
#include "core/host_gemm_simd.hpp"
#include "core/isa.hpp"
#include "core/knn_host_search.hpp"
#include "core/rbc_host.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "glm/host/gram_solve_host.hpp"
#include "x_linear/ff.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "ivf/host/ivf_host.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
namespace km = deruzo::cluster::host;
namespace core = deruzo::core;
using i64 = std::int64_t;
using test_support::bits;
using test_support::Flavour;
using test_support::for_each_worker_count;
using test_support::make_values;
using test_support::same;

namespace {

// Each kernel test draws inputs from a fixed-seed generator, hands a closure to both_paths, which
// runs it with the AVX2 forms forced and again with the forms the host picks, and compares the two
// results through same_values. Inputs are built outside the closure, so both runs read the same
// data, while output buffers are made inside it, so neither run sees the other's results.
// CenteredGramBlocks, CenteredGramCrossPass and FloatFloatGramCells also compare against a
// reference computed one cell at a time, so they check something even on a host without AVX-512.
// Most of the others skip there, since both runs would take the same code.
std::size_t sz(i64 v) { return static_cast<std::size_t>(v); }

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body and
// before the work; inside a helper or lambda it would leave just that function and the test would
// go on.
#define SKIP_WITHOUT_WIDE()                                                                      \
  if (!core::wide_kernels_supported())                                                           \
  GTEST_SKIP() << "no AVX-512 F/DQ/BW/VL with operating-system support on this host: only the " \
                  "AVX2 forms exist here"

// Runs fn with the AVX2 forms forced, then with the wide forms, under the given MXCSR.
template <class T>
void both_paths(unsigned csr, const std::function<T()>& fn, T& narrow, T& wide) {
  // MXCSR belongs to the thread, and this changes it on the calling thread. It is put back after
  // each run, so the comparisons and messages that follow do their arithmetic under the mode the
  // test started with, not under flush-to-zero or an unmasked exception.
  const unsigned saved = _mm_getcsr();
  {
    // The guard lasts until the closing brace, which is why the second call sits outside this
    // block: moved inside, it would run the AVX2 forms again and the comparison would prove
    // nothing.
    const test_support::VectorWidth kernel_width(true);
    _mm_setcsr(csr);
    narrow = fn();
    _mm_setcsr(saved);
  }
  _mm_setcsr(csr);
  // With narrow and wide bound to the same object, this assignment replaces the first result, so
  // the caller is left with the output of the picked forms.
  wide = fn();
  _mm_setcsr(saved);
}

// Sizes are compared first, so the loop can index both containers. The failure message gives the
// first differing index, which for a matrix result is row times row length plus column: index 95
// with n=90 is row 1, column 5.
template <class V>
::testing::AssertionResult same_values(const V& a, const V& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  for (std::size_t t = 0; t < a.size(); ++t) {
    bool eq;
    if constexpr (std::is_same_v<typename V::value_type, float>) {
      // Floats go through same because == would call a NaN different from itself and +0 equal to
      // -0. Integer elements such as labels and row numbers take the plain == branch.
      eq = same(a[t], b[t]);
    } else {
      eq = a[t] == b[t];
    }
    if (!eq) return ::testing::AssertionFailure() << "first difference at " << t;
  }
  return ::testing::AssertionSuccess();
}

// Each call advances the shared generator, so adding, removing or reordering a call changes the
// data of the cases after it in the same test.
std::vector<float> values(i64 count, Flavour f, std::mt19937& rng) { return make_values(sz(count), f, rng); }

// The x86 power-on value: all exceptions masked, rounding to nearest, no flushing. The modes below
// vary it by bits: 0x9fc2 adds 0x8000 (flush to zero), 0x40 (denormals are zero) and 0x02
// (denormal flag); 0x7f82 adds 0x6000 (toward zero) and the same flag; 0x1e80 clears 0x100, the
// denormal mask.
constexpr unsigned kDefaultCsr = 0x1f80;
// Flush-to-zero and denormals-are-zero with the denormal flag raised; rounding toward zero;
// the denormal exception unmasked (the tile then flushes every step).
constexpr unsigned kCallerModes[] = {kDefaultCsr, 0x9fc2u, 0x7f82u, 0x1e80u};

}  // namespace

TEST(WidePaths, DetectionIsStable) {
  const bool first = core::wide_kernels_supported();
  EXPECT_EQ(core::wide_kernels_supported(), first);
  {
    // Forcing the AVX2 forms changes wide_kernels, the current choice, and the last check shows
    // that the choice returns to what the host supports once the guard is gone. This test needs no
    // skip: without AVX-512 both answers are simply false.
    const test_support::VectorWidth kernel_width(true);
    EXPECT_FALSE(core::wide_kernels());
  }
  EXPECT_EQ(core::wide_kernels(), first);
}

TEST(WidePaths, GemmGridUnderCallerModes) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(77);
  const i64 ms[] = {1, 3, 4, 5, 7, 12, 13, 33, 100};
  const i64 ns[] = {1, 15, 16, 17, 33, 70};
  const i64 ks[] = {1, 127, 129, 300, 4100};
  // One counter rotates the settings instead of nesting more loops: 5 x 9 x 6 x 3 = 810 cases. It
  // steps between the choice of csr and that of real_k, so the fourth case (case_no 3, then 4)
  // runs under kCallerModes[3] with the inner dimension halved.
  int case_no = 0;
  for (i64 k : ks) {
    for (i64 m : ms) {
      for (i64 n : ns) {
        for (i64 op : {0, 1, 2}) {
          const Flavour f = static_cast<Flavour>(case_no % 3);
          const unsigned csr = kCallerModes[case_no % 4];
          ++case_no;
          // The operands hold k values per row even when real_k is shorter, so k stays the row
          // stride and real_k only limits the sum. For k = 1 the cut gives real_k = 0, the case of
          // an empty inner dimension.
          const auto A = values(m * k, f, rng), B = values(n * k, f, rng);
          // Every fourth case also cuts the inner dimension short, every fifth is strict.
          const i64 real_k = case_no % 4 == 0 ? k / 2 : k;
          const bool strict = case_no % 5 == 0;
          std::vector<float> narrow, wide;
          both_paths<std::vector<float>>(
              csr, [&] { return gh::gemm_host_rows_right_zero_padded(A, B, op, m, n, k, real_k, strict); },
              narrow, wide);
          ASSERT_TRUE(same_values(narrow, wide)) << "op=" << op << " m=" << m << " n=" << n << " k=" << k
                                                 << " real_k=" << real_k << " csr=0x" << std::hex << csr;
        }
      }
    }
  }
}

TEST(WidePaths, GemmWorkerCounts) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(78);
  struct Shape {
    i64 m, n, k;
  };
  for (const Shape s : {Shape{3, 2000, 700}, Shape{200, 300, 260}, Shape{97, 129, 1500}}) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const auto A = values(s.m * s.k, f, rng), B = values(s.n * s.k, f, rng);
      for (i64 op : {0, 1, 2}) {
        for_each_worker_count([&](const std::string& workers) {
          std::vector<float> narrow, wide;
          both_paths<std::vector<float>>(
              kDefaultCsr, [&] { return gh::gemm_host_rows(A, B, op, s.m, s.n, s.k, false); }, narrow, wide);
          // Inside the lambda a failed ASSERT_TRUE returns from the lambda alone, so it ends one
          // worker count's check and not the whole test.
          ASSERT_TRUE(same_values(narrow, wide))
              << "op=" << op << " m=" << s.m << " n=" << s.n << " k=" << s.k << " workers=" << workers;
        });
      }
    }
  }
}

TEST(WidePaths, GemmBuildingBlocks) {
  SKIP_WITHOUT_WIDE();
  // The public-layout tile over a sub-range of rows and panels, and the small-m kernel over
  // a column range, write the same values and leave the rest alone.
  std::mt19937 rng(79);
  const i64 m = 20, n = 90, k = 300;
  for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
    const auto A = values(m * k, f, rng), B = values(n * k, f, rng);
    // B is packed in panels of 32 rows, and the last one takes full room even when partly used: n
    // = 90 gives (90 + 31) / 32 = 3 panels, so 96 * k floats, with 26 real rows in the last panel.
    // Sizing by n * k would be too small.
    std::vector<float> Ap(sz(m * k)), Bp(sz((n + 31) / 32 * 32 * k));
    gh::ghr_pack_a(A.data(), Ap.data(), 0, m, k, k, 0, m);
    gh::ghr_pack_b(B.data(), Bp.data(), 1, n, k, k, 0, (n + 31) / 32);
    std::vector<float> narrow, wide;
    both_paths<std::vector<float>>(
        kDefaultCsr,
        [&] {
          // The fill value marks cells the call does not write. As the whole of C is compared, a
          // write outside the requested range by just one form shows up as a difference.
          std::vector<float> C(sz(m * n), -7.0f);
          // The ranges are half open: rows 2 to 18 and panels 1 and 2, which are columns 32 to 89
          // of the 90. The last argument stops the sum at 250 of the 300 inner values; the next
          // test passes -1 for all of them.
          gh::ghr_tile(Ap.data(), Bp.data(), C.data(), n, k, 2, 19, 1, 3, false, 250);
          return C;
        },
        narrow, wide);
    EXPECT_TRUE(same_values(narrow, wide)) << "tile";
    for (i64 rows = 1; rows <= 4; ++rows) {
      both_paths<std::vector<float>>(
          kDefaultCsr,
          [&] {
            std::vector<float> C(sz(rows * n), -7.0f);
            // This kernel takes the unpacked A and B. The column bounds 5 and 77 are not multiples
            // of 8 or 16, so the range starts and ends off the vector width, and 200 again cuts
            // the inner dimension short.
            gh::ghr_small_m(A.data(), B.data(), C.data(), 0, rows, n, k, 5, 77, 200);
            return C;
          },
          narrow, wide);
      EXPECT_TRUE(same_values(narrow, wide)) << "small m, rows " << rows;
    }
  }
}

// The tile over whole k reads the panels in place; under every caller mode and in both
// forms it gives the engine's product (gemm_host_rows_into, op 1) for the same operands,
// the partial last panel and the row and panel sub-ranges included.
TEST(WidePaths, PanelTileIsTheEngineProduct) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(83);
  // Each n is above 32, so there are at least two panels, which the second tile call below needs.
  // The last panel holds 26 columns for n = 90, 1 for 33, 32 for 64 and 8 for 40.
  for (auto [m, n, k] : {std::tuple<i64, i64, i64>{29, 90, 300}, {13, 33, 128}, {7, 64, 1}, {25, 40, 1536}}) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const auto A = values(m * k, f, rng), B = values(n * k, f, rng);
      std::vector<float> Ap(sz(m * k)), Bp(sz((n + 31) / 32 * 32 * k));
      gh::ghr_pack_a(A.data(), Ap.data(), 0, m, k, k, 0, m);
      gh::ghr_pack_b(B.data(), Bp.data(), 1, n, k, k, 0, (n + 31) / 32);
      for (unsigned csr : kCallerModes) {
        std::vector<float> want;
        // Passing want twice keeps the product of the picked forms as the reference. Both tile
        // results are held against it, so they are also equal to each other.
        both_paths<std::vector<float>>(
            csr,
            [&] {
              std::vector<float> C(sz(m * n));
              gh::gemm_host_rows_into(A.data(), B.data(), C.data(), 1, m, n, k, false, -1);
              return C;
            },
            want, want);
        // The reference was computed with strict off, so comparing both settings with it also
        // requires that strict leaves the bits of the tile unchanged.
        for (bool strict : {false, true}) {
          std::vector<float> narrow, wide;
          both_paths<std::vector<float>>(
              csr,
              [&] {
                std::vector<float> C(sz(m * n), -7.0f);
                gh::ghr_tile(Ap.data(), Bp.data(), C.data(), n, k, 0, m, 0, (n + 31) / 32, strict, -1);
                // This recomputes rows 3 to m - 2 of panel 1, columns 32 to 63 at most, on top of
                // the finished product. The result still has to equal want, so the tile must
                // overwrite its cells; adding to them would double this part.
                gh::ghr_tile(Ap.data(), Bp.data(), C.data(), n, k, 3, m - 1, 1, 2, strict, -1);
                return C;
              },
              narrow, wide);
          EXPECT_TRUE(same_values(narrow, want)) << m << "x" << n << "x" << k << " csr " << csr;
          EXPECT_TRUE(same_values(wide, want)) << m << "x" << n << "x" << k << " csr " << csr;
        }
      }
    }
  }
}

TEST(WidePaths, EstimatorProducts) {
  SKIP_WITHOUT_WIDE();
  // The k-means package's cell product and the estimators' single-threaded column kernel.
  std::mt19937 rng(85);
  for (i64 m : {1, 5, 9}) {
    // The counts 7, 8 and 9 sit around one 8-float vector, and 23 and 70 leave remainders of 7 and
    // 6. The two products below are each compared across paths, not with each other.
    for (i64 n : {1, 7, 8, 9, 23, 70}) {
      for (i64 k : {1, 130, 300}) {
        for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
          const auto A = values(m * k, f, rng), B = values(n * k, f, rng);
          for (i64 op : {0, 1, 2}) {
            std::vector<float> narrow, wide;
            both_paths<std::vector<float>>(
                kDefaultCsr, [&] { return km::host_gemm_oracle(A, B, op, m, n, k); }, narrow, wide);
            ASSERT_TRUE(same_values(narrow, wide)) << "cells op=" << op << " m=" << m << " n=" << n << " k=" << k;
            both_paths<std::vector<float>>(
                kDefaultCsr, [&] { return core::host_gemm_identical(A, B, op, m, n, k); }, narrow, wide);
            ASSERT_TRUE(same_values(narrow, wide)) << "identical op=" << op << " m=" << m << " n=" << n << " k=" << k;
          }
        }
      }
    }
  }
}

// Every cell of the centred Gram blocks equals the one-cell form, on both paths and under
// every caller mode; windows that would pass the row's end, partial row groups and leaf
// boundaries (n_rows around the leaf length) all included.
TEST(WidePaths, CenteredGramBlocks) {
  std::mt19937 rng(91);
  struct Shape {
    i64 rows, cols;
  };
  // With zero rows X is empty, but all d * d cells must still be written, since the fill value
  // would not match the reference.
  for (Shape sh : {Shape{0, 9}, Shape{1, 16}, Shape{37, 5}, Shape{300, 8}, Shape{129, 17}, Shape{520, 40},
                   Shape{64, 33}}) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const auto X = values(sh.rows * sh.cols, f, rng);
      auto means = values(sh.cols, f, rng);
      means[0] = 1e-39f;  // a subnormal mean counts as zero
      const i64 d = sh.cols;
      for (unsigned csr : kCallerModes) {
        const unsigned saved = _mm_getcsr();
        // The reference cells are computed under the same caller mode as the blocks, then the
        // saved mode is restored before both_paths saves and sets it again.
        _mm_setcsr(csr);
        std::vector<float> cells(sz(d * d));
        for (i64 i = 0; i < d; ++i)
          for (i64 j = 0; j < d; ++j) cells[sz(i * d + j)] = core::centered_gram_v1_cell(X.data(), means.data(), sh.rows, d, i, j);
        _mm_setcsr(saved);
        auto blocks = [&] {
          // Upper-triangle row groups of 1 to 5 rows, the first ones starting off the diagonal.
          std::vector<float> G(sz(d * d), -7.0f);
          // The step adds the old g before choosing the next one. For d = 9 the groups start at 0,
          // 1, 3 and 6 with sizes 1, 2, 3 and 3, the last cut from 4 by min, and their first
          // columns j0 are 0, 0, 1 and 3.
          for (i64 i0 = 0, g = 1; i0 < d; i0 += g, g = g % 5 + 1) {
            const i64 ni = std::min(g, d - i0), j0 = i0 / 2;
            core::centered_gram_v1_block(X.data(), means.data(), sh.rows, d, i0, ni, j0, d - j0, G.data() + i0 * d + j0, d);
            // The block call starts at column j0, so the cells to its left are copied from the
            // reference. That lets the whole d * d array be compared at once, and a cell the block
            // missed keeps -7 and fails.
            for (i64 a = 0; a < ni; ++a)
              for (i64 j = 0; j < j0; ++j) G[sz((i0 + a) * d + j)] = cells[sz((i0 + a) * d + j)];
          }
          return G;
        };
        std::vector<float> narrow, wide;
        both_paths<std::vector<float>>(csr, blocks, narrow, wide);
        ASSERT_TRUE(same_values(narrow, cells)) << "avx2 rows=" << sh.rows << " cols=" << d << " csr=" << csr;
        ASSERT_TRUE(same_values(wide, cells)) << "picked rows=" << sh.rows << " cols=" << d << " csr=" << csr;
      }
    }
  }
}

// The one-pass Gram and cross products equal the one-cell forms on both paths: one leaf,
// leaf groups with a short last group, full groups past 131072 rows, tail windows.
TEST(WidePaths, CenteredGramCrossPass) {
  std::mt19937 rng(92);
  struct Shape {
    i64 rows, cols;
  };
  for (Shape sh : {Shape{1, 8}, Shape{100, 9}, Shape{16385, 17}, Shape{38405, 40}, Shape{140000, 8},
                   Shape{3000, 128}}) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      if (sh.rows > 20000 && f != Flavour::Plain) continue;
      const i64 d = sh.cols;
      const auto X = values(sh.rows * d, f, rng), y = values(sh.rows, f, rng);
      // The extra last entry, means[d], is the mean of y and is passed separately from the d
      // column means.
      auto means = values(d + 1, f, rng);
      means[0] = 1e-39f;
      // The layout is the d * d Gram matrix followed by d cross products with y. Cells below the
      // diagonal stay -7 here and in got, so the pass must fill the upper triangle and leave the
      // lower one untouched.
      std::vector<float> want(sz(d * d + d), -7.0f);
      for (i64 i = 0; i < d; ++i) {
        for (i64 j = i; j < d; ++j)
          want[sz(i * d + j)] = core::centered_gram_v1_cell(X.data(), means.data(), sh.rows, d, i, j);
        want[sz(d * d + i)] = core::centered_cross_v1_cell(X.data(), means.data(), y.data(), means[d], sh.rows, d, i);
      }
      auto pass = [&] {
        std::vector<float> got(sz(d * d + d), -7.0f);
        core::centered_gram_cross_pass(X.data(), means.data(), y.data(), means[d], sh.rows, d, got.data(),
                                       got.data() + d * d);
        return got;
      };
      std::vector<float> narrow, wide;
      both_paths<std::vector<float>>(kDefaultCsr, pass, narrow, wide);
      ASSERT_TRUE(same_values(narrow, want)) << "avx2 rows=" << sh.rows << " cols=" << d;
      ASSERT_TRUE(same_values(wide, want)) << "picked rows=" << sh.rows << " cols=" << d;
    }
  }
}

// The float-float Gram cells of the linear fit, on both paths, against the rule written
// out one cell at a time: per chunk of rows, part += (x_i − m_i)(x_j − m_j), chunks in order.
TEST(WidePaths, FloatFloatGramCells) {
  namespace xl = deruzo::x_linear;
  std::mt19937 rng(93);
  for (i64 d : {3, 8, 13, 16, 21, 40}) {
    for (i64 n : {1, 70, 300}) {
      for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
        const auto X = values(n * d, f, rng), y = values(n, f, rng), mv = values(2 * (d + 1), f, rng);
        std::vector<xl::FF> m(sz(d + 1));
        // Each mean is a pair of high and low parts. The factor 1e-8 makes the second term small
        // beside the first, the order a fast two-sum relies on, and the flush clears a subnormal
        // low part beforehand.
        for (i64 j = 0; j <= d; ++j) m[sz(j)] = xl::fast_two_sum(mv[sz(2 * j)], deruzo::flush(mv[sz(2 * j + 1)] * 1e-8f));
        // The rows are split into 64 chunks of L = ceil(n / 64). For n = 70, L is 2, so chunks 0
        // to 34 hold two rows each and the rest are empty and add a zero part. The split fixes the
        // order of the sums, and with it the rounding.
        const i64 L = (n + 63) / 64;
        auto want = [&](i64 i, i64 j) {
          xl::FF acc{0.0f, 0.0f};
          for (i64 k = 0; k < 64; ++k) {
            xl::FF part{0.0f, 0.0f};
            for (i64 r = k * L; r < std::min(k * L + L, n); ++r) {
              const xl::FF di = xl::f_sub_ff(deruzo::flush(X[sz(r * d + i)]), m[sz(i)]);
              // Column j = d stands for y, with m[d] as its mean, so one rule covers both the Gram
              // cells and the cross products.
              const xl::FF dj = xl::f_sub_ff(deruzo::flush(j < d ? X[sz(r * d + j)] : y[sz(r)]), m[sz(j)]);
              part = xl::ff_add(part, xl::ff_mul(di, dj));
            }
            acc = xl::ff_add(acc, part);
          }
          return acc;
        };
        auto cells = [&] { return deruzo::glm::host::_host_gff_cells(X, y, m, n, d); };
        std::vector<xl::FF> narrow, wide;
        both_paths<std::vector<xl::FF>>(kDefaultCsr, cells, narrow, wide);
        for (const auto* got : {&narrow, &wide})
          for (i64 i = 0; i < d; ++i)
            for (i64 j = i; j <= d; ++j) {
              // Cross products with y lie after the d * d matrix: for d = 3, the cell for i = 1
              // and j = 3 is at 9 + 1 = 10. Only j >= i is read, so nothing is required of the
              // cells below the diagonal.
              const xl::FF w = want(i, j), g = (*got)[sz(j < d ? i * d + j : d * d + i)];
              ASSERT_TRUE(same(g.hi, w.hi) && same(g.lo, w.lo))
                  << (got == &narrow ? "avx2" : "picked") << " d=" << d << " n=" << n << " cell " << i << "," << j;
            }
      }
    }
  }
}

// The tiled centred Gram of the PCA fits (above 128 columns) on both paths.
TEST(WidePaths, PcaCentredGram) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(92);
  for (i64 cols : {129, 150}) {
    for (i64 rows : {3, 700}) {
      for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
        const auto X = values(rows * cols, f, rng), mean = values(cols, f, rng);
        for (unsigned csr : kCallerModes) {
          for_each_worker_count([&](const std::string& w) {
            std::vector<float> narrow, wide;
            both_paths<std::vector<float>>(
                csr, [&] { return deruzo::decomposition::host::host_centred_gram(X, mean, rows, cols); }, narrow, wide);
            ASSERT_TRUE(same_values(narrow, wide)) << cols << "x" << rows << " csr=" << csr << " workers=" << w;
          });
        }
      }
    }
  }
}

TEST(WidePaths, DistanceTileKinds) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(80);
  for (i64 d : {1, 7, 40}) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const auto q = values(8 * d, f, rng);
      const auto idx = values(32 * d, f, rng);
      const std::vector<float> pan = core::host_pack_index(idx, 32, d);
      const float* qrow[8];
      for (int t = 0; t < 8; ++t) qrow[t] = q.data() + t * d;
      for (int kind = 0; kind <= 5; ++kind) {
        for (float p : {0.0f, 0.5f, 3.0f, -1.5f}) {
          // The p values are tried for kinds 3 and 5; the other kinds run once, with p = 0.
          if (kind != 3 && kind != 5 && p != 0.0f) continue;
          for (int nq = 1; nq <= 8; ++nq) {
            for (int nb = 1; nb <= 4; ++nb) {
              std::vector<float> narrow, wide;
              both_paths<std::vector<float>>(
                  kDefaultCsr,
                  [&] {
                    // There is room for 8 queries by 4 blocks of 8 lanes, but only the first nq by
                    // nb vectors are read back, as the rest are never initialised by this test.
                    // With nq = 3 and nb = 2 the result has 3 * 2 * 8 = 48 floats.
                    __m256 out[8][4];
                    core::_host_tile_span(kind, qrow, nq, pan.data(), nb, d, p, out);
                    std::vector<float> v;
                    for (int t = 0; t < nq; ++t)
                      for (int b = 0; b < nb; ++b) {
                        // _mm256_store_ps faults on an address that is not 32-byte aligned, so the
                        // spill array needs the alignas.
                        alignas(32) float l[8];
                        _mm256_store_ps(l, out[t][b]);
                        v.insert(v.end(), l, l + 8);
                      }
                    return v;
                  },
                  narrow, wide);
              ASSERT_TRUE(same_values(narrow, wide)) << "kind " << kind << " p " << p << " d " << d << " nq " << nq
                                                     << " nb " << nb;
            }
          }
        }
      }
    }
  }
}

namespace {

struct SearchOut {
  std::vector<float> dist;
  std::vector<std::uint32_t> idx;
  bool operator==(const SearchOut&) const = default;
};

}  // namespace

TEST(WidePaths, BruteForceSearch) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(81);
  // Neither count is a multiple of 8: 301 = 37 * 8 + 5 and 53 = 6 * 8 + 5, so partial groups of
  // index rows and of queries are part of each search.
  const i64 n_index = 301, n_queries = 53, k = 7;
  for (i64 d : {3, 64}) {
    const auto index = values(n_index * d, Flavour::Plain, rng);
    const auto queries = values(n_queries * d, Flavour::Plain, rng);
    for (i64 metric : {0, 1, 2, 3, 6, 7, 9}) {
      for_each_worker_count([&](const std::string& workers) {
        SearchOut narrow, wide;
        both_paths<SearchOut>(
            kDefaultCsr,
            [&] {
              SearchOut o{std::vector<float>(sz(n_queries * k)), std::vector<std::uint32_t>(sz(n_queries * k))};
              core::host_knn_search(index, n_index, queries, n_queries, d, k, metric, false, o.dist, o.idx, 2.5f);
              return o;
            },
            narrow, wide);
        EXPECT_TRUE(same_values(narrow.dist, wide.dist)) << "metric " << metric << " d " << d << " " << workers;
        // Equal distances alone would not show that two equally near rows came out in a different
        // order; comparing the row numbers does.
        EXPECT_TRUE(same_values(narrow.idx, wide.idx)) << "metric " << metric << " d " << d << " " << workers;
      });
    }
  }
}

// The inverted-list search (coarse ranking and list scan on the squared-difference tile),
// with tiny values so the flushes act, plain and filtered, at several worker counts.
TEST(WidePaths, InvertedListSearch) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(85);
  const i64 n = 613, m = 47, d = 21, k = 9;
  for (Flavour f : {Flavour::Plain, Flavour::Tiny}) {
    auto x = values(n * d, f, rng), q = values(m * d, f, rng);
    for (auto* v : {&x, &q})
      for (float& e : *v)
        if (!std::isfinite(e)) e = 1.0f;
    // The index is built once, outside both_paths, so the two searches scan the same lists and a
    // difference can come only from the search.
    const auto index = deruzo::ivf::host::host_ivf_build(x, n, d, 11, 3, 1, 0);
    std::vector<std::int32_t> filter(sz(n));
    // The filter is 0 on rows 0, 4, 8 and so on, which is 154 of the 613 rows, and 1 on the
    // others.
    for (i64 r = 0; r < n; ++r) filter[sz(r)] = r % 4 != 0;
    for (bool filtered : {false, true}) {
      for_each_worker_count([&](const std::string& workers) {
        deruzo::ivf::host::IvfSearchResult narrow, wide;
        both_paths<deruzo::ivf::host::IvfSearchResult>(
            kDefaultCsr,
            [&] {
              return deruzo::ivf::host::host_ivf_search(index, q, m, k, 4, false,
                                                        filtered ? std::span<const std::int32_t>(filter)
                                                                 : std::span<const std::int32_t>());
            },
            narrow, wide);
        EXPECT_TRUE(same_values(narrow.distances, wide.distances)) << workers << " filtered " << filtered;
        EXPECT_TRUE(same_values(narrow.neighbours, wide.neighbours)) << workers << " filtered " << filtered;
      });
    }
  }
}

TEST(WidePaths, BallCoverScanAndRadius) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(82);
  const i64 n_index = 203, n_queries = 37, d = 5, k = 6;
  const auto index = values(n_index * d, Flavour::Plain, rng);
  const auto queries = values(n_queries * d, Flavour::Plain, rng);
  for (i64 metric : {3, 5, 7, 9}) {
    for_each_worker_count([&](const std::string& workers) {
      struct Out {
        std::vector<std::int32_t> idx, counts;
        std::vector<float> dist;
      };
      Out narrow, wide;
      both_paths<Out>(
          kDefaultCsr,
          [&] {
            Out o{std::vector<std::int32_t>(sz(n_queries * k)), std::vector<std::int32_t>(sz(n_queries)),
                  std::vector<float>(sz(n_queries * k))};
            core::host_rbc_knn_search(index, n_index, queries, n_queries, d, k, metric, 3.0f, o.idx, o.dist, 0);
            core::host_rbc_radius_counts(index, n_index, queries, n_queries, d, 0.9f, metric, 3.0f, o.counts, 0);
            return o;
          },
          narrow, wide);
      EXPECT_TRUE(same_values(narrow.idx, wide.idx)) << "metric " << metric << " " << workers;
      EXPECT_TRUE(same_values(narrow.dist, wide.dist)) << "metric " << metric << " " << workers;
      EXPECT_TRUE(same_values(narrow.counts, wide.counts)) << "metric " << metric << " " << workers;
    });
  }
  // The fill mode keeps the hits of each query in index order.
  const std::vector<float> pan = core::host_pack_index(index, n_index, d);
  for (i64 metric : {3, 9}) {
    struct Out {
      std::vector<std::int32_t> counts, cols;
      std::vector<float> dist;
    };
    Out narrow, wide;
    both_paths<Out>(
        kDefaultCsr,
        [&] {
          std::vector<std::int32_t> ipp(sz(n_queries + 1));
          // Query r owns the slots from r * 40 to r * 40 + 39 of cols and dist. The final offset,
          // 37 * 40 = 1480, is the length of both arrays. Slots left unwritten keep -1, so
          // comparing whole arrays also covers the space after each query's hits.
          for (i64 r = 0; r <= n_queries; ++r) ipp[sz(r)] = static_cast<std::int32_t>(r * 40);
          Out o{std::vector<std::int32_t>(sz(n_queries)), std::vector<std::int32_t>(sz(n_queries * 40), -1),
                std::vector<float>(sz(n_queries * 40), -1.0f)};
          core::_rbc_scan_rows<core::kRbcFill>(pan, n_index, queries, 0, n_queries, d, metric, 3.0f, 1.2f, false, 0,
                                               o.counts, ipp, o.cols, o.dist);
          return o;
        },
        narrow, wide);
    EXPECT_TRUE(same_values(narrow.counts, wide.counts)) << "metric " << metric;
    EXPECT_TRUE(same_values(narrow.cols, wide.cols)) << "metric " << metric;
    EXPECT_TRUE(same_values(narrow.dist, wide.dist)) << "metric " << metric;
  }
}

TEST(WidePaths, KMeansCells) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(83);
  const i64 n = 203;
  for (i64 d : {1, 5, 32}) {
    // The counts include whole multiples of 8 and two that are not: 1, and 130 = 16 * 8 + 2, which
    // leaves a short last group of centroids.
    for (i64 k : {1, 8, 16, 24, 64, 72, 130}) {
      // Specials: NaN and infinite distances, rows with no nearest centroid.
      for (Flavour f : {Flavour::Plain, Flavour::Tiny, Flavour::Specials}) {
        const auto x = values(n * d, f, rng);
        const auto c = values(k * d, f, rng);
        for_each_worker_count([&](const std::string& workers) {
          struct Out {
            std::vector<std::uint32_t> labels;
            std::vector<float> transform;
          };
          Out narrow, wide;
          both_paths<Out>(
              kDefaultCsr,
              [&] {
                Out o{std::vector<std::uint32_t>(sz(n)), std::vector<float>(sz(n * k))};
                km::host_kmeans_predict(x, n, d, c, k, 1, o.labels);
                km::host_kmeans_transform(x, n, d, c, k, 0, o.transform);
                return o;
              },
              narrow, wide);
          // With Specials a row may have no nearest centroid, and its label is compared all the
          // same, so both forms must settle on the same one.
          EXPECT_TRUE(same_values(narrow.labels, wide.labels)) << "d " << d << " k " << k << " " << workers;
          EXPECT_TRUE(same_values(narrow.transform, wide.transform)) << "d " << d << " k " << k << " " << workers;
        });
      }
    }
  }
}

TEST(WidePaths, KMeansFitAndInit) {
  SKIP_WITHOUT_WIDE();
  std::mt19937 rng(84);
  const i64 n = 400, d = 6;
  const auto x = values(n * d, Flavour::Plain, rng);
  for (i64 k : {3, 20}) {
    for (std::int64_t init : {km::INIT_KMEANS_PLUS_PLUS, km::INIT_RANDOM}) {
      for (double over : {0.0, 2.0}) {
        for_each_worker_count([&](const std::string& workers) {
          struct Out {
            std::vector<float> centroids;
            std::vector<std::uint32_t> labels;
            double inertia;
          };
          Out narrow, wide;
          both_paths<Out>(
              kDefaultCsr,
              [&] {
                Out o{std::vector<float>(sz(k * d)), std::vector<std::uint32_t>(sz(n)), 0.0};
                // The fit writes centroids and labels into the given buffers and returns the
                // inertia in its result. The seed is fixed, so both runs start from the same
                // random draws, and a difference of one bit in an early iteration can carry into
                // the later ones.
                o.inertia = km::host_kmeans_fit(x, n, d, k, o.centroids, o.labels, {}, 0,
                                                {.max_iter = 20, .seed = 5, .n_init = 2, .init = init,
                                                 .oversampling_factor = over})
                                .inertia;
                return o;
              },
              narrow, wide);
          EXPECT_TRUE(same_values(narrow.centroids, wide.centroids)) << "k " << k << " init " << init << " " << workers;
          EXPECT_TRUE(same_values(narrow.labels, wide.labels)) << "k " << k << " init " << init << " " << workers;
          // Comparing the bit patterns of the doubles is stricter than ==, which would accept +0
          // for -0 and reject two equal NaNs.
          EXPECT_EQ(bits(narrow.inertia), bits(wide.inertia)) << "k " << k << " init " << init << " " << workers;
        });
      }
    }
  }
}
