// Column-group forms of the feature-score passes (one vector lane per column) against plain
// one-column-at-a-time loops written here: every output bit equal, on shapes that cut the
// lane groups and the row blocks (1 row, 1 column, widths around the lane width, rows
// around the block size) and on data with subnormals, signed zeros, NaN and constant columns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/common.hpp"
#include "x_prep/host/dense.hpp"
#include "x_prep/select_blocked.hpp"
#include "x_prep/stats.hpp"
#include "test_support.hpp"

namespace {

using deruzo::flush;
using test_support::for_each_vector_width;
using deruzo::checks::numerics::portable_sqrtf;
using std::int32_t;
using std::int64_t;
namespace lanes = deruzo::x_prep::col_lanes;

// Rows per block in the blocked partials. It fixes how many cells the blocked test lays out and
// which rows each reference loop reads, so it has to agree with the block size inside the range
// forms: 2049 rows make two blocks, the second holding a single row, and 4100 rows make three, the
// last holding four.
constexpr int64_t kBlock = 2048;

// Comparing the integer image makes +0 and -0 differ and lets a NaN match a NaN with the same sign
// and payload. A plain float comparison would do the opposite in both cases.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// n x d values mixing magnitudes, subnormals, signed zeros, one NaN column (when d > 3) and
// one constant column (when d > 5).
std::vector<float> matrix(int64_t n, int64_t d, std::uint32_t seed) {
  std::vector<float> x(static_cast<std::size_t>(n * d));
  std::uint32_t s = seed;
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j < d; ++j) {
      // The unsigned product wraps modulo 2^32, so the sequence is well defined and a given seed
      // gives the same matrix on each run.
      s = s * 1664525u + 1013904223u;
      // s >> 8 is below 2^24, so it converts to float without rounding. Scaling by 2^-20 gives [0,
      // 16) and the shift moves that to [-8, 8).
      float v = static_cast<float>(s >> 8) * 0x1p-20f - 8.0f;
      // The exponent field is zero and the fraction is not, so this is a subnormal. Its sign comes
      // from the top bit of s.
      if ((s & 63u) == 5u) v = std::bit_cast<float>(0x00012345u | (s & 0x80000000u));
      if ((s & 63u) == 9u) v = -0.0f;
      // A single NaN, in the middle row, is enough to turn the whole column's sums into NaN. The
      // column tests come after the random picks so that they win over the subnormal and -0 cases.
      if (j == 3 && r == n / 2) v = NAN;
      if (j == 5) v = 0.1f;
      x[static_cast<std::size_t>(r * d + j)] = v;
    }
  return x;
}

struct Shape {
  int64_t n, d;
};
// A shape with one row leaves nothing to vary, and one with one column leaves no neighbour to
// share a group with. The two shapes above 2048 rows are the ones that give the blocked test more
// than one block.
const Shape kShapes[] = {{1, 1}, {1, 17}, {2, 7}, {3, 16}, {17, 1}, {33, 8}, {100, 17}, {257, 37}, {2049, 9}, {4100, 33}};

// Op 64 written out per column: the unit's chains and decision.
void regression_plain(const float* A, const int32_t* p, int64_t j, float out[3]) {
  // Record layout: p[0] is where X starts, p[1] the row count, p[2] the column count and row
  // stride, p[3] where y starts, p[4] the centring switch, p[5] to p[7] the three output rows and
  // p[8] the finite switch.
  const int64_t n = p[1], s = p[2], y0 = p[3];
  const bool centre = p[4] != 0, finite = p[8] != 0;
  const float* x = A + p[0];
  float mx = 0.0f, my = 0.0f;
  // Without centring both means stay 0, and the second pass below still runs the same
  // subtractions.
  if (centre) {
    float sx = 0.0f, sy = 0.0f;
    for (int64_t r = 0; r < n; ++r) {
      sx = flush(sx + flush(x[r * s + j]));
      sy = flush(sy + flush(A[y0 + r]));
    }
    mx = flush(sx / static_cast<float>(n));
    my = flush(sy / static_cast<float>(n));
  }
  // These sums need the finished means, so they take a second pass. Where each flush sits and the
  // row order both matter, since regrouping the additions could change the last bits.
  float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
  for (int64_t r = 0; r < n; ++r) {
    const float xc = flush(flush(x[r * s + j]) - mx), yc = flush(flush(A[y0 + r]) - my);
    sxx = flush(sxx + flush(xc * xc));
    sxy = flush(sxy + flush(xc * yc));
    syy = flush(syy + flush(yc * yc));
  }
  // The results kept when the test below fails. A column with no spread, or one whose sums are
  // NaN, gets F 0, p 1 and R 0 in finite mode and three NaNs otherwise.
  float F = finite ? 0.0f : NAN, pv = finite ? 1.0f : NAN, R = finite ? 0.0f : NAN;
  // Comparisons with NaN are false, so a NaN column takes the defaults just as a constant one
  // does. With n = 2 and centring, the 0.1 column has mean 0.1, both differences are 0 and sxx is
  // 0.
  if (syy > 0.0f && sxx > 0.0f) {
    // The two roots are taken apart and then multiplied. The root of sxx * syy would round
    // differently, and that product could overflow.
    R = flush(sxy / flush(flush(portable_sqrtf(sxx)) * flush(portable_sqrtf(syy))));
    const float r2 = flush(R * R);
    // Rounding can bring r2 up to 1, where 1 - r2 is no longer a positive divisor. F then becomes
    // the largest finite float in finite mode or infinity otherwise, with p set to 0.
    if (r2 >= 1.0f) {
      F = finite ? std::bit_cast<float>(0x7F7FFFFFu) : INFINITY;
      pv = 0.0f;
    } else {
      // Centring uses up one more degree of freedom: 100 rows leave 98 with it and 99 without.
      const float dof = static_cast<float>(centre ? n - 2 : n - 1);
      F = flush(dof * flush(r2 / flush(1.0f - r2)));
      pv = deruzo::x_prep::stats::f_sf(1.0f, dof, F);
    }
  }
  out[0] = flush(F);
  out[1] = flush(pv);
  out[2] = flush(R);
}

TEST(XPrepColumnLanes, RegressionGroupsMatchPlainColumns) {
  for (const Shape sh : kShapes)
    for (int centre = 0; centre < 2; ++centre)
      for (int finite = 0; finite < 2; ++finite) {
        // One array holds X, then y, then three output rows of d values. For n = 2 and d = 7, y
        // starts at 14, the outputs at 16, and the array ends at 37.
        const int64_t n = sh.n, d = sh.d, y0 = n * d, o = y0 + n;
        std::vector<float> A = matrix(n, d, 7u + static_cast<std::uint32_t>(n * 31 + d));
        // Outputs start at -1, so a cell that no group writes keeps that value and shows up
        // against a differing expected one.
        A.resize(static_cast<std::size_t>(o + 3 * d), -1.0f);
        // y follows column 0 plus a repeating 0, 1, 2, so the columns range from related to
        // unrelated. Column 0 never holds the NaN, which keeps y free of it.
        for (int64_t r = 0; r < n; ++r) A[static_cast<std::size_t>(y0 + r)] = A[static_cast<std::size_t>(r * d)] * 0.5f + r % 3;
        const int32_t p[9] = {0, static_cast<int32_t>(n), static_cast<int32_t>(d), static_cast<int32_t>(y0), centre,
                              static_cast<int32_t>(o), static_cast<int32_t>(o + d), static_cast<int32_t>(o + 2 * d), finite};
        // Each call takes a first column and a count. The last count is cut to what is left, so no
        // call reaches past column d.
        for (int64_t b = 0; b < d; b += lanes::kCols)
          deruzo::x_prep::stats::f_regression_cols(b, d - b < lanes::kCols ? d - b : lanes::kCols, A.data(), p);
        // The reference runs after the groups, on the same array. That works because the outputs
        // lie behind X and y and leave the inputs as they were.
        for (int64_t j = 0; j < d; ++j) {
          float want[3];
          regression_plain(A.data(), p, j, want);
          for (int64_t k = 0; k < 3; ++k)
            ASSERT_EQ(bits(A[static_cast<std::size_t>(o + k * d + j)]), bits(want[k]))
                << "n " << n << " d " << d << " centre " << centre << " finite " << finite << " col " << j << " out " << k;
        }
      }
}

// Op 16 in its column groups, in each vector form the host can run.
TEST(XPrepColumnLanes, ClassStatisticsGroupsMatchPlainColumns) {
  const int64_t C = 3;
  for_each_vector_width([&](const char* form) {
    for (const Shape sh : kShapes) {
      // Counts take C cells, and means, variances and sums take C * d cells each, stored class by
      // class. For n = 2 and d = 7 the labels start at 14, counts at 16, means at 19, variances at
      // 40 and sums at 61, ending at 82.
      const int64_t n = sh.n, d = sh.d, lab = n * d, cnt = lab + n, mean = cnt + C, var = mean + C * d, sum = var + C * d;
      std::vector<float> A = matrix(n, d, 11u + static_cast<std::uint32_t>(n + d));
      A.resize(static_cast<std::size_t>(sum + C * d), -1.0f);
      // Class codes with rows outside [0, C): NaN, negative, C, and fractions that truncate.
      const float codes[] = {0.0f, 1.0f, 2.0f, 2.9f, -1.0f, 1.5f, NAN, 3.0f, 0.0f};
      // 5 and 9 share no factor, so nine rows in a row meet all nine codes. Row 0 gets 1.0, row 1
      // NaN and row 2 2.0, so the smallest shapes also leave some classes empty.
      for (int64_t r = 0; r < n; ++r) A[static_cast<std::size_t>(lab + r)] = codes[(r * 5 + 1) % 9];
      const int32_t p[9] = {0, static_cast<int32_t>(n), static_cast<int32_t>(d), static_cast<int32_t>(lab), static_cast<int32_t>(C),
                            static_cast<int32_t>(cnt), static_cast<int32_t>(mean), static_cast<int32_t>(var), static_cast<int32_t>(sum)};
      for (int64_t g = 0; g < lanes::groups(d); ++g) deruzo::x_prep::host::dense::class_stats_host_cols(g, A.data(), p);
      for (int64_t j = 0; j < d; ++j) {
        float s[C] = {}, m[C] = {}, v[C] = {};
        int64_t c[C] = {};
        for (int64_t r = 0; r < n; ++r) {
          const int64_t k = deruzo::x_prep::fcode(A[static_cast<std::size_t>(lab + r)]);
          // A row with a code outside [0, C) adds to neither the count nor the sum, and the second
          // pass must skip the same rows.
          if (k < 0 || k >= C) continue;
          ++c[k];
          s[k] = flush(s[k] + flush(A[static_cast<std::size_t>(r * d + j)]));
        }
        // An empty class keeps mean 0, which avoids 0 / 0. The means must be complete before the
        // next pass subtracts them.
        for (int64_t k = 0; k < C; ++k)
          if (c[k] > 0) m[k] = flush(s[k] / static_cast<float>(c[k]));
        for (int64_t r = 0; r < n; ++r) {
          const int64_t k = deruzo::x_prep::fcode(A[static_cast<std::size_t>(lab + r)]);
          if (k < 0 || k >= C) continue;
          const float e = flush(flush(A[static_cast<std::size_t>(r * d + j)]) - m[k]);
          v[k] = flush(v[k] + flush(e * e));
        }
        for (int64_t k = 0; k < C; ++k) {
          // The divisor is the count, not the count less one, so a class with one finite row gets
          // variance 0.
          if (c[k] > 0) v[k] = flush(v[k] / static_cast<float>(c[k]));
          const auto cell = static_cast<std::size_t>(k * d + j);
          ASSERT_EQ(A[static_cast<std::size_t>(cnt + k)], static_cast<float>(c[k]));
          ASSERT_EQ(bits(A[mean + cell]), bits(m[k])) << form << " n " << n << " d " << d << " col " << j << " class " << k;
          ASSERT_EQ(bits(A[var + cell]), bits(v[k])) << form << " n " << n << " d " << d << " col " << j << " class " << k;
          ASSERT_EQ(bits(A[sum + cell]), bits(s[k])) << form << " n " << n << " d " << d << " col " << j << " class " << k;
        }
      }
    }
  });
}

// Op 63 over passes of up to 64 columns (and one column at a time) against its chains written
// out per column, in each vector form the host can run; class means with subnormals, signed
// zeros and NaN, and a label outside [0, k) on some shapes (the within-class sums NaN).
TEST(XPrepColumnLanes, AnovaPassesMatchPlainColumns) {
  namespace st = deruzo::x_prep::stats;
  const int64_t k = 3;
  // 64 columns fill one pass exactly, while 70 need a second pass of 6.
  const Shape shapes[] = {{1, 1}, {5, 17}, {40, 37}, {257, 64}, {300, 70}, {2049, 9}};
  for_each_vector_width([&](const char* form) {
    for (const Shape sh : shapes)
      for (const bool bad : {false, true}) {
        const int64_t n = sh.n, d = sh.d, lab = n * d, cnt = lab + n, mean = cnt + k, out = mean + k * d;
        std::vector<float> A = matrix(n, d, 5u + static_cast<std::uint32_t>(n * 3 + d));
        A.resize(static_cast<std::size_t>(out + 2 * d), -1.0f);
        for (int64_t r = 0; r < n; ++r) A[static_cast<std::size_t>(lab + r)] = static_cast<float>(r % k);
        // Label 3 equals k, the first value outside the range. Shapes with one row keep their good
        // label, and the counts below do not change for the bad one.
        if (bad && n > 2) A[static_cast<std::size_t>(lab + n / 2)] = 3.0f;
        // Rows per class for labels that cycle 0, 1, 2. For n = 5 this gives 2, 2 and 1, which add
        // up to 5.
        for (int64_t g = 0; g < k; ++g) A[static_cast<std::size_t>(cnt + g)] = static_cast<float>((n + k - 1 - g) / k);
        // The op reads the class means as inputs, so they need not be true means. These are cells
        // of X picked at stride 7, with a negative subnormal wherever i % 11 is 4.
        for (int64_t i = 0; i < k * d; ++i) {
          const float v = A[static_cast<std::size_t>((i * 7) % (n * d))];
          A[static_cast<std::size_t>(mean + i)] = i % 11 == 4 ? std::bit_cast<float>(0x80000123u) : v;
        }
        const int32_t p[9] = {0, static_cast<int32_t>(n), static_cast<int32_t>(d), static_cast<int32_t>(lab), static_cast<int32_t>(k),
                              static_cast<int32_t>(cnt), static_cast<int32_t>(mean), static_cast<int32_t>(out),
                              static_cast<int32_t>(out + d)};
        // The range form runs first and the single-column form second, on the same inputs and
        // output cells, and both are held to the same expected bits.
        for (const bool units : {false, true}) {
          if (units)
            for (int64_t j = 0; j < d; ++j) st::f_classif_unit(j, A.data(), p);
          else
            st::f_classif_range(0, d, A.data(), p);
          for (int64_t j = 0; j < d; ++j) {
            const auto M = [&](int64_t g) { return flush(A[static_cast<std::size_t>(mean + g * d + j)]); };
            const auto N = [&](int64_t g) { return flush(A[static_cast<std::size_t>(cnt + g)]); };
            float gs = 0.0f, ssb = 0.0f, ssw = 0.0f;
            // The grand mean is rebuilt from counts and class means, not from X, so the given
            // means shape ssb and ssw alike.
            for (int64_t g = 0; g < k; ++g) gs = flush(gs + flush(N(g) * M(g)));
            const float gm = flush(gs / static_cast<float>(n));
            for (int64_t g = 0; g < k; ++g) {
              const float e = flush(M(g) - gm);
              ssb = flush(ssb + flush(N(g) * flush(e * e)));
            }
            for (int64_t r = 0; r < n; ++r) {
              const int64_t g = deruzo::x_prep::fcode(A[static_cast<std::size_t>(lab + r)]);
              if (g < 0 || g >= k) {
                // Once ssw is NaN, later additions keep it NaN, so the position of the bad row
                // does not matter.
                ssw = NAN;
                continue;
              }
              const float e = flush(flush(A[static_cast<std::size_t>(r * d + j)]) - M(g));
              ssw = flush(ssw + flush(e * e));
            }
            // Both stay NaN when neither sum is positive. With one row and one column, the class 0
            // mean is the value itself and the other counts are 0, so ssb and ssw are both 0.
            float F = NAN, pv = NAN;
            // A NaN ssw fails this test just as a zero one does, so the outcome then rests on ssb.
            if (ssw > 0.0f) {
              const float dfb = static_cast<float>(k - 1), dfw = static_cast<float>(n - k);
              F = flush(flush(ssb / dfb) / flush(ssw / dfw));
              pv = st::f_sf(dfb, dfw, F);
            } else if (ssb > 0.0f) {
              F = INFINITY;
              pv = 0.0f;
            }
            ASSERT_EQ(bits(A[static_cast<std::size_t>(out + j)]), bits(flush(F)))
                << form << " n " << n << " d " << d << " bad " << bad << " units " << units << " col " << j;
            ASSERT_EQ(bits(A[static_cast<std::size_t>(out + d + j)]), bits(flush(pv)))
                << form << " n " << n << " d " << d << " bad " << bad << " units " << units << " col " << j;
          }
        }
      }
  });
}

// Runs items [0, items) of a range form in chunks of `chunk` items, as a worker split does.
template <void (*Range)(int64_t, int64_t, float*, const int32_t*)>
void in_chunks(int64_t items, int64_t chunk, float* A, const int32_t* p) {
  // The end is clipped to items, so a huge chunk gives one call. 18 items in chunks of 5 run as
  // [0, 5), [5, 10), [10, 15) and [15, 18).
  for (int64_t b = 0; b < items; b += chunk) Range(b, items - b < chunk ? items : b + chunk, A, p);
}

TEST(XPrepColumnLanes, BlockedRegressionPartialsMatchPlainCells) {
  namespace sb = deruzo::x_prep::select_blocked;
  for (const Shape sh : kShapes)
    for (const int64_t chunk : {int64_t{1}, int64_t{5}, int64_t{1} << 40})
      for (int centre = 0; centre < 2; ++centre) {
        // An item is one (block, column) cell, numbered b * d + j. With 2049 rows and 9 columns
        // there are 18, and the chunk [5, 10) covers the last four columns of block 0 and the
        // first of block 1.
        const int64_t n = sh.n, d = sh.d, nb = (n + kBlock - 1) / kBlock, y0 = n * d;
        // sx, xy and xx hold nb * d cells, sy and yy one per block, mx one per column and my a
        // single value.
        const int64_t sx = y0 + n, sy = sx + nb * d, mx = sy + nb, my = mx + d, xy = my + 1, xx = xy + nb * d, yy = xx + nb * d;
        std::vector<float> A = matrix(n, d, 3u + static_cast<std::uint32_t>(n * d));
        A.resize(static_cast<std::size_t>(yy + nb), -1.0f);
        for (int64_t r = 0; r < n; ++r) A[static_cast<std::size_t>(y0 + r)] = A[static_cast<std::size_t>(r * d)] - 0.25f * (r % 5);
        // The means are set by hand and not taken from part 1, so the two parts are checked
        // independently. The y mean is a subnormal.
        for (int64_t j = 0; j < d; ++j) A[static_cast<std::size_t>(mx + j)] = 0.5f + j;
        A[static_cast<std::size_t>(my)] = std::bit_cast<float>(0x00000042u);
        const int32_t p1[6] = {0, static_cast<int32_t>(n), static_cast<int32_t>(d), static_cast<int32_t>(y0), static_cast<int32_t>(sx),
                               static_cast<int32_t>(sy)};
        // An mx offset of -1 asks for no centring. The expected values then use 0 for both means,
        // although my is still passed.
        const int32_t p2[9] = {0, static_cast<int32_t>(n), static_cast<int32_t>(d), static_cast<int32_t>(y0),
                               centre ? static_cast<int32_t>(mx) : -1, static_cast<int32_t>(my), static_cast<int32_t>(xy),
                               static_cast<int32_t>(xx), static_cast<int32_t>(yy)};
        in_chunks<sb::frb_part1_range>(nb * d, chunk, A.data(), p1);
        in_chunks<sb::frb_part2_range>(nb * d, chunk, A.data(), p2);
        const float mY = centre ? flush(A[static_cast<std::size_t>(my)]) : 0.0f;
        for (int64_t b = 0; b < nb; ++b) {
          const int64_t r0 = b * kBlock, r1 = r0 + kBlock < n ? r0 + kBlock : n;
          float ty = 0.0f, tyy = 0.0f;
          for (int64_t r = r0; r < r1; ++r) {
            const float yv = flush(A[static_cast<std::size_t>(y0 + r)]);
            ty = flush(ty + yv);
            const float dy = flush(yv - mY);
            tyy = flush(tyy + flush(dy * dy));
          }
          // sy and yy have one cell per block and no column index, so they must come out right
          // even when chunks of one item spread a block's columns over many calls.
          ASSERT_EQ(bits(A[static_cast<std::size_t>(sy + b)]), bits(ty)) << "n " << n << " block " << b;
          ASSERT_EQ(bits(A[static_cast<std::size_t>(yy + b)]), bits(tyy)) << "n " << n << " block " << b;
          for (int64_t j = 0; j < d; ++j) {
            const float mX = centre ? flush(A[static_cast<std::size_t>(mx + j)]) : 0.0f;
            float tx = 0.0f, txy = 0.0f, txx = 0.0f;
            for (int64_t r = r0; r < r1; ++r) {
              const float xv = flush(A[static_cast<std::size_t>(r * d + j)]);
              tx = flush(tx + xv);
              const float dx = flush(xv - mX), dy = flush(flush(A[static_cast<std::size_t>(y0 + r)]) - mY);
              txy = flush(txy + flush(dx * dy));
              txx = flush(txx + flush(dx * dx));
            }
            const auto i = static_cast<std::size_t>(b * d + j);
            ASSERT_EQ(bits(A[sx + i]), bits(tx)) << "n " << n << " d " << d << " chunk " << chunk << " cell " << i;
            ASSERT_EQ(bits(A[xy + i]), bits(txy)) << "n " << n << " d " << d << " chunk " << chunk << " cell " << i;
            ASSERT_EQ(bits(A[xx + i]), bits(txx)) << "n " << n << " d " << d << " chunk " << chunk << " cell " << i;
          }
        }
      }
}

}  // namespace
