// The slice QR and the tall-skinny kernels against scalar loops of their element rules,
// bit for bit, on data that reaches the subnormal range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "core/parallel.hpp"
#include "decomposition/host/pca_full_oracle.hpp"
#include "test_support.hpp"
#include "x_decomp/host_qr.hpp"
#include "x_decomp/qr_sliced_host.hpp"
#include "x_decomp/qr_sliced_rules.hpp"
#include "x_decomp/qr_sliced_tiles.hpp"
#include "x_decomp/tsqr_host.hpp"

namespace {

using test_support::bits;
using test_support::fl;

float halve32(std::vector<float> lanes) {
  for (int h = 16; h > 0; h /= 2)
    for (int i = 0; i < h; ++i) lanes[i] = lanes[i] + lanes[i + h];
  return lanes[0];
}

// Householder QR of slice s of c, column by column as the rules state it.
std::vector<float> ref_slice(std::vector<float> a, std::int64_t m, std::int64_t n, std::int64_t c, std::int64_t s) {
  const std::int64_t r0 = m * s / c, ms = m * (s + 1) / c - r0;
  auto A = [&](std::int64_t i, std::int64_t j) -> float& { return a[(r0 + i) * n + j]; };
  std::vector<float> R(n * n, 0.0f);
  for (std::int64_t w = 0; w < n; ++w) {
    std::vector<float> lane(32, 0.0f);
    for (std::int64_t i = w; i < ms; ++i) {
      const float x = fl(A(i, w));
      lane[(i - w) % 32] = fl(std::fma(x, x, lane[(i - w) % 32]));
    }
    const float norm = fl(deruzo::checks::numerics::portable_sqrtf(halve32(lane)));
    if (norm == 0.0f) continue;
    const float alpha = fl(A(w, w));
    const float sg = alpha >= 0.0f ? -1.0f : 1.0f;
    const float beta = fl(norm * sg), d = fl(alpha - beta);
    const float tau = fl(fl(-sg * d) / norm);
    R[w * n + w] = beta;
    for (std::int64_t i = w + 1; i < ms; ++i) A(i, w) = fl(fl(A(i, w)) / d);
    for (std::int64_t j = w + 1; j < n; ++j) {
      std::vector<float> l2(32, 0.0f);
      for (std::int64_t i = w + 1; i < ms; ++i)
        l2[(i - w - 1) % 32] = fl(std::fma(fl(A(i, j)), fl(A(i, w)), l2[(i - w - 1) % 32]));
      const float y = fl(A(w, j));
      const float u = fl(fl(y + halve32(l2)) * tau);
      A(w, j) = fl(y - u);
      for (std::int64_t i = w + 1; i < ms; ++i) A(i, j) = fl(std::fma(fl(A(i, w)), -u, fl(A(i, j))));
    }
  }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i + 1; j < n; ++j) R[i * n + j] = i < ms ? fl(A(i, j)) : 0.0f;
  return R;
}

struct SliceCase {
  std::int64_t m, n, c, s;
  std::int64_t zero_col = -1;  // a column of zeros (no reflector there), or none
};

class QrSlice : public ::testing::TestWithParam<SliceCase> {};

// On the calling thread, split over tasks by column blocks (look-ahead) and, for slices at
// least 16 times as tall as wide, by residues of the rows: the same bits,
// in the factor and in the reflectors left in the slice (which the split computes in rows
// padded to whole cache lines when the slice's own are not), wherever the slice starts
// against a cache line (its block edges are shifted onto the lines); with eight and with
// sixteen lanes where the host has them.
TEST_P(QrSlice, MatchesTheColumnRule) {
  const auto p = GetParam();
  std::vector<float> a0 = test_support::random_values(p.m * p.n, 7 + p.m);
  for (std::size_t i = 0; i < a0.size(); i += 5) a0[i] *= 1e-37f;  // subnormal products and squares
  if (p.zero_col >= 0)
    for (std::int64_t i = 0; i < p.m; ++i) a0[i * p.n + p.zero_col] = 0.0f;
  const std::vector<float> want = ref_slice(a0, p.m, p.n, p.c, p.s);
  std::vector<float> serial;
  for (bool narrow : {true, false})
  for (std::int64_t tasks : {1, 3, 8})
    for (std::int64_t offset : {0, 1, 3}) {
      if (tasks == 1 && offset > 0) continue;
      const test_support::VectorWidth kernel_width(narrow);
      std::vector<float> buffer(a0.size() + 3), work(p.c * p.n * p.n, -1.0f);
      const std::span<float> a(buffer.data() + offset, a0.size());
      std::copy(a0.begin(), a0.end(), a.begin());
      deruzo::x_decomp::host_qr::qr_slice(a, work, p.m, p.n, p.c, p.s, tasks);
      const std::string what = "tasks " + std::to_string(tasks) + " offset " + std::to_string(offset) +
                               (narrow ? " narrow" : " wide");
      for (std::int64_t i = 0; i < p.n * p.n; ++i)
        ASSERT_EQ(bits(work[p.s * p.n * p.n + i]), bits(want[i])) << what << " at " << i;
      if (serial.empty()) serial.assign(a.begin(), a.end());
      for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(serial[i])) << what << " a@" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, QrSlice,
                         ::testing::Values(SliceCase{40, 5, 1, 0}, SliceCase{100, 9, 3, 1}, SliceCase{7, 9, 1, 0},
                                           SliceCase{300, 33, 2, 1}, SliceCase{60, 70, 1, 0},
                                           SliceCase{1000, 300, 1, 0}, SliceCase{500, 64, 1, 0},
                                           SliceCase{2000, 41, 1, 0}, SliceCase{9000, 20, 3, 1},
                                           SliceCase{600, 33, 1, 0}, SliceCase{4200, 256, 1, 0},
                                           SliceCase{700, 45, 1, 0, 20}, SliceCase{2000, 70, 2, 1, 33},
                                           SliceCase{300, 40, 1, 0, 0}, SliceCase{40, 50, 1, 0, 31},
                                           SliceCase{1500, 97, 3, 2, 64}, SliceCase{12000, 60, 2, 1, 17}));

// The whole-matrix slice, which from 257 columns spreads its panels' column blocks over the
// workers with the next panel formed ahead: the column rule's bits (R and the reflectors
// left in the slice) at every worker count, on a last panel cut short, a zero column that
// opens a panel, a skipped whole panel; and with a NaN the bits of the route the worker
// count takes without the split.
TEST(QrWholeSlice, PanelSplitKeepsTheColumnRule) {
  struct Case {
    std::int64_t m, n;
    std::vector<std::int64_t> zero_cols;
  };
  std::vector<Case> cases = {{300, 290, {64}}, {400, 300, {}}, {270, 260, {}}};
  cases.push_back({300, 290, {}});
  for (std::int64_t c = 96; c < 128; ++c) cases.back().zero_cols.push_back(c);
  for (const Case& p : cases) {
    std::vector<float> a0 = test_support::random_values(p.m * p.n, 11 + p.m + p.n);
    for (std::size_t i = 0; i < a0.size(); i += 5) a0[i] *= 1e-37f;  // subnormal products and squares
    for (const std::int64_t c : p.zero_cols)
      for (std::int64_t i = 0; i < p.m; ++i) a0[i * p.n + c] = 0.0f;
    std::vector<float> want_a = a0;
    const std::vector<float> want = ref_slice(a0, p.m, p.n, 1, 0);
    {
      std::vector<float> work(p.n * p.n);
      deruzo::x_decomp::host_qr::qr_slice(want_a, work, p.m, p.n, 1, 0, 1);
    }
    for (const char* workers : {"1", "2", "3", "8"})
      test_support::for_each_vector_width([&](const char* width) {
        const test_support::Threads threads(workers);
        std::vector<float> a = a0, work(p.n * p.n, -1.0f);
        deruzo::decomposition::host::host_qr_whole_slice(a, work, p.m, p.n);
        const std::string what = std::to_string(p.m) + " x " + std::to_string(p.n) + " workers " + workers + " " + width;
        for (std::int64_t i = 0; i < p.n * p.n; ++i) ASSERT_EQ(bits(work[i]), bits(want[i])) << what << " at " << i;
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(want_a[i])) << what << " a@" << i;
      });
  }
  // 530 columns: from eight workers the route without the split is the look-ahead column
  // blocks, whose NaNs differ from the panels'.
  constexpr std::int64_t kN = 530;
  std::vector<float> a0 = test_support::random_values(kN * kN, 5);
  a0[150 * kN + 100] = std::nanf("");
  a0[10 * kN + 200] = -INFINITY;
  for (const char* workers : {"1", "3", "8"}) {
    const test_support::Threads threads(workers);
    std::vector<float> a = a0, want_a = a0, work(kN * kN), want(kN * kN);
    deruzo::decomposition::host::host_qr_whole_slice(a, work, kN, kN);
    deruzo::x_decomp::host_qr::qr_slice(want_a, want, kN, kN, 1, 0,
                                        deruzo::decomposition::host::host_qr_slice_tasks(kN, kN));
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits(work[i]), bits(want[i])) << workers << " at " << i;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(want_a[i])) << workers << " a@" << i;
  }
}

// The explicit Householder QR written column by column: scaled slice norms folded
// pairwise, the reflector, slice partial products folded pairwise, the row update.
struct Scaled {
  float scale, ssq;
};

Scaled combine(Scaled a, Scaled b) {
  const Scaled big = a.scale < b.scale ? b : a, small = a.scale < b.scale ? a : b;
  if (small.scale == 0.0f) return big;
  const float r = fl(fl(small.scale) / fl(big.scale));
  return {big.scale, fl(std::fma(fl(r * r), small.ssq, big.ssq))};
}

void ref_geqrf(std::vector<float>& a, std::vector<float>& tau, std::int64_t m, std::int64_t n) {
  auto A = [&](std::int64_t i, std::int64_t j) -> float& { return a[i * n + j]; };
  for (std::int64_t p = 0; p < std::min(m, n); ++p) {
    const std::int64_t nb = (m - p - 1 + 511) / 512;
    std::vector<Scaled> s(nb);
    for (std::int64_t b = 0; b < nb; ++b) {
      const std::int64_t r0 = p + 1 + 512 * b, r1 = std::min(r0 + 512, m);
      float sc = 0.0f, q = 0.0f;
      for (std::int64_t i = r0; i < r1; ++i) sc = std::max(sc, std::fabs(fl(A(i, p))));
      if (sc != 0.0f)
        for (std::int64_t i = r0; i < r1; ++i) {
          const float y = fl(fl(A(i, p)) / sc);
          q = fl(std::fma(y, y, q));
        }
      s[b] = {sc, sc == 0.0f ? 0.0f : q};
    }
    for (std::int64_t h = 1; h < nb; h *= 2)
      for (std::int64_t i = 0; i + h < nb; i += 2 * h) s[i] = combine(s[i], s[i + h]);
    const Scaled below = nb == 0 ? Scaled{0.0f, 0.0f} : s[0];
    if (below.scale == 0.0f) {
      tau[p] = 0.0f;
      continue;
    }
    const float alpha = fl(A(p, p));
    const Scaled all = combine(below, {std::fabs(alpha), alpha != 0.0f ? 1.0f : 0.0f});
    const float P = fl(all.ssq);
    const float norm = fl(all.scale * (P > 0.0f ? fl(deruzo::checks::numerics::portable_sqrtf(P)) : 0.0f));
    const float beta = alpha >= 0.0f ? -norm : norm;
    tau[p] = beta == 0.0f ? 0.0f : fl(fl(beta - alpha) / fl(beta));
    A(p, p) = beta;
    const float d = fl(alpha - beta);
    for (std::int64_t i = p + 1; i < m; ++i) A(i, p) = d == 0.0f ? 0.0f : fl(fl(A(i, p)) / d);
    for (std::int64_t j = p + 1; j < n; ++j) {
      std::vector<float> t(nb, 0.0f);
      for (std::int64_t b = 0; b < nb; ++b)
        for (std::int64_t i = p + 1 + 512 * b; i < std::min(p + 1 + 512 * (b + 1), m); ++i)
          t[b] = fl(std::fma(fl(A(i, j)), fl(A(i, p)), t[b]));
      for (std::int64_t h = 1; h < nb; h *= 2)
        for (std::int64_t i = 0; i + h < nb; i += 2 * h) t[i] = fl(t[i] + t[i + h]);
      const float u = fl(fl(fl(A(p, j)) + (nb == 0 ? 0.0f : t[0])) * tau[p]);
      A(p, j) = fl(fl(A(p, j)) - u);
      for (std::int64_t i = p + 1; i < m; ++i) A(i, j) = fl(std::fma(-u, fl(A(i, p)), fl(A(i, j))));
    }
  }
}

// The slice norms of a reflector's column against their rule, on slices whose scaled
// squares land exactly on the least normal (y = 2^-63), just under it and deep in the
// subnormal range, with subnormal and zero entries, a NaN, an all-zero slice, the largest
// value first or last, and short last slices: one short slice, 3 slices and 11 (past one
// group of eight).
TEST(SliceNorms, ScaledSquaresAroundTheLeastNormal) {
  const float on = std::ldexp(1.0f, -63), under = std::nextafter(on, 0.0f);
  const float values[] = {on, under, std::ldexp(1.0f, -64), std::ldexp(1.0f, -70), 1e-39f, 0.0f, -on, -under};
  for (std::int64_t rows : {37, 1100, 512 * 10 + 7}) {
    std::vector<float> col(rows);
    for (std::int64_t i = 0; i < rows; ++i) col[i] = i / 512 == 1 ? 0.0f : values[(i * 7 + i / 512) % 8];  // slice 1 all zero
    const std::int64_t count = (rows + 511) / 512;
    for (std::int64_t s = 0; s < count; ++s)
      if (s != 1) col[std::min(rows - 1, s * 512 + (s % 2 ? 0 : 511))] = s % 3 ? 1.0f : -2.0f;
    if (count > 4) col[4 * 512 + 9] = NAN;
    std::vector<deruzo::x_decomp::qr_sliced_host::rules::Scaled> got(count);
    deruzo::x_decomp::qr_sliced_host::rules::slice_norms(col.data(), rows, count, got.data());
    for (std::int64_t s = 0; s < count; ++s) {
      const std::int64_t r0 = s * 512, r1 = std::min(rows, r0 + 512);
      float sc = 0.0f, q = 0.0f;
      for (std::int64_t i = r0; i < r1; ++i) sc = std::max(sc, std::fabs(fl(col[i])));
      if (sc != 0.0f)
        for (std::int64_t i = r0; i < r1; ++i) {
          const float y = fl(fl(col[i]) / sc);
          q = fl(std::fma(y, y, q));
        }
      EXPECT_EQ(bits(got[s].scale), bits(sc)) << rows << " slice " << s;
      EXPECT_TRUE(test_support::same(got[s].ssq, sc == 0.0f ? 0.0f : q)) << rows << " slice " << s;
    }
  }
}

// Column blocks with look-ahead, and row slices × column blocks for tall shapes, at every
// worker count, against the column rule (shapes with one and several slices, wide and
// tall, subnormal entries) and, at n = 1000 and on the larger tall shapes, against the
// one-worker run.
TEST(Geqrf, ParallelFormsMatchTheColumnRule) {
  struct Case {
    std::int64_t m, n;
    bool plain;
  } cases[] = {{300, 300, true},  {1100, 64, true}, {5000, 48, true},
               {40, 300, true},   {513, 200, true}, {1000, 1000, false},
               {20000, 40, false}, {9000, 100, false}, {40000, 33, false}};
  for (const Case& c : cases) {
    std::vector<float> a0 = test_support::random_values(c.m * c.n, 31 + c.m);
    for (std::size_t i = 0; i < a0.size(); i += 7) a0[i] *= 1e-38f;
    std::vector<float> want = a0, want_tau(std::min(c.m, c.n), -1.0f);
    if (c.plain) {
      ref_geqrf(want, want_tau, c.m, c.n);
    } else {
      setenv("DERUZO_CPU_THREADS", "1", 1);
      deruzo::x_decomp::qr_sliced_host::qs_geqrf_host(want.data(), want_tau.data(), c.m, c.n);
    }
    test_support::for_each_worker_count([&](const std::string& w) {
      std::vector<float> a = a0, tau(want_tau.size(), -1.0f);
      deruzo::x_decomp::qr_sliced_host::qs_geqrf_host(a.data(), tau.data(), c.m, c.n);
      for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(bits(a[i]), bits(want[i])) << c.m << "x" << c.n << " workers " << w << " at " << i;
      for (std::size_t i = 0; i < tau.size(); ++i) ASSERT_EQ(bits(tau[i]), bits(want_tau[i])) << i;
    });
  }
}

// Data of a tiles case: plain (with subnormal entries), or with zero columns, a column
// already zero below its pivot (negative pivot), infinities, NaNs and huge values.
std::vector<float> tiles_data(std::int64_t m, std::int64_t n, bool specials) {
  std::vector<float> a = test_support::random_values(m * n, 17 + m + 3 * n);
  for (std::size_t i = 0; i < a.size(); i += 7) a[i] *= 1e-38f;
  if (!specials) return a;
  auto A = [&](std::int64_t i, std::int64_t j) -> float& { return a[i * n + j]; };
  for (std::int64_t i = 0; i < m; ++i) {
    if (n > 2) A(i, 2) = 0.0f;
    if (n > 4 && i > 4) A(i, 4) = 0.0f;
    if (n > 40) A(i, 40) = i % 3 == 0 ? -0.0f : 0.0f;
  }
  if (n > 4 && m > 4) A(4, 4) = -3.0f;
  if (m > 9 && n > 7) A(9, 7) = INFINITY;
  if (m > 600 && n > 35) A(600, 35) = NAN;
  if (m > 20 && n > 20) A(20, 20) = 3e38f;
  if (m > 2 && n > 50) A(m - 2, 50) = -INFINITY;
  return a;
}

// The two-way split (row slices × column groups, block by block) against the column rule:
// rows around the slice edges, columns around the 32-column groups and block widths, wide
// shapes, one block in place and packed blocks, 1, 3 and 8 tasks, both vector widths. NaN
// payloads are outside the contract; every other bit is compared.
TEST(GeqrfTiles, SplitsMatchTheColumnRule) {
  struct Case {
    std::int64_t m, n;
  } cases[] = {{1, 5},    {2, 1},     {511, 33},  {512, 32},  {513, 31}, {514, 64},   {1025, 65},
               {1026, 97}, {1537, 40}, {3000, 70}, {40, 300},  {300, 300}, {700, 129}, {2100, 7}};
  for (const Case& c : cases)
    for (bool specials : {false, true}) {
      const std::vector<float> a0 = tiles_data(c.m, c.n, specials);
      std::vector<float> want = a0, want_tau(std::min(c.m, c.n), -1.0f);
      ref_geqrf(want, want_tau, c.m, c.n);
      for (std::int64_t width : {std::int64_t{32}, std::int64_t{64}, c.n})
        for (std::int64_t tasks : {1, 3, 8})
          test_support::for_each_vector_width([&](const char* form) {
            std::vector<float> a = a0, tau(want_tau.size(), -1.0f);
            deruzo::x_decomp::qr_sliced_tiles::geqrf_tiles(a.data(), tau.data(), c.m, c.n, tasks, width);
            const std::string at = std::to_string(c.m) + "x" + std::to_string(c.n) + (specials ? " specials" : "") +
                                   " width " + std::to_string(width) + " tasks " + std::to_string(tasks) + " " + form;
            for (std::size_t i = 0; i < a.size(); ++i)
              ASSERT_TRUE(test_support::same(a[i], want[i])) << at << " at " << i;
            for (std::size_t i = 0; i < tau.size(); ++i)
              ASSERT_TRUE(test_support::same(tau[i], want_tau[i])) << at << " tau " << i;
          });
    }
}

// Calls from inside parallel tasks, all at once, so that the pool has no workers to spare
// and the tasks of each call run late or on their caller alone: every call finishes with
// the column rule's bits. The pieces of late tasks are taken by others, and the steps after
// are dealt to the tasks that came, so the shapes run long enough for tasks to drop out and
// come back several times, with one and with two column groups a block (whose vectors go
// to the scratch of the task that runs them, also when fewer tasks share the rows).
TEST(GeqrfTiles, FinishesWhenItsTasksCannotAllRun) {
  struct Case {
    std::int64_t m, n, width, calls, tasks;
  } cases[] = {{3000, 40, 32, 24, 8}, {6000, 100, 32, 12, 8}, {2100, 96, 64, 12, 8}, {4100, 96, 64, 16, 3}};
  for (const Case& k : cases) {
    const std::int64_t m = k.m, n = k.n, calls = k.calls;
    const std::vector<float> a0 = tiles_data(m, n, false);
    std::vector<float> want = a0, want_tau(n, -1.0f);
    ref_geqrf(want, want_tau, m, n);
    std::vector<std::vector<float>> a(calls, a0), tau(calls, std::vector<float>(n, -1.0f));
    deruzo::core::host_parallelize(
        [&](std::int64_t c) {
          deruzo::x_decomp::qr_sliced_tiles::geqrf_tiles(a[c].data(), tau[c].data(), m, n, k.tasks, k.width);
        },
        calls);
    const std::string at = std::to_string(m) + "x" + std::to_string(n) + " call ";
    for (std::int64_t c = 0; c < calls; ++c) {
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits(a[c][i]), bits(want[i])) << at << c << " at " << i;
      for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(tau[c][i]), bits(want_tau[i])) << at << c << " tau " << i;
    }
  }
}

// The look-ahead route called from inside parallel tasks, all at once: the pool has no
// workers to spare, so each call's tasks run late or not at all while others advance their
// blocks, held in the blocks' scratch, and the pivot blocks they wait on. Every call
// finishes with the column rule's bits.
TEST(Geqrf, LookaheadFinishesWhenItsTasksCannotAllRun) {
  struct Case {
    std::int64_t m, n, calls;
  } cases[] = {{700, 600, 12}, {520, 900, 8}};
  for (const Case& k : cases) {
    const std::int64_t m = k.m, n = k.n, calls = k.calls;
    const std::vector<float> a0 = tiles_data(m, n, true);
    std::vector<float> want = a0, want_tau(std::min(m, n), -1.0f);
    ref_geqrf(want, want_tau, m, n);
    std::vector<std::vector<float>> a(calls, a0), tau(calls, std::vector<float>(want_tau.size(), -1.0f));
    deruzo::core::host_parallelize(
        [&](std::int64_t c) { deruzo::x_decomp::qr_sliced_host::qs_geqrf_host(a[c].data(), tau[c].data(), m, n); },
        calls);
    const std::string at = std::to_string(m) + "x" + std::to_string(n) + " call ";
    for (std::int64_t c = 0; c < calls; ++c) {
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(test_support::same(a[c][i], want[i])) << at << c << " at " << i;
      for (std::size_t i = 0; i < want_tau.size(); ++i)
        ASSERT_TRUE(test_support::same(tau[c][i], want_tau[i])) << at << c << " tau " << i;
    }
  }
}

// The entry's look-ahead route (square and wide shapes: blocks of columns whose update
// waits for the next reflector's chains) in both vector forms and at 1, 3 and unset
// workers, with the tiles cases' data, against the column rule. 150 x 140 runs as one
// block of more than 64 columns, whose vectors go to their columns in several runs.
TEST(Geqrf, LookaheadFormsMatchTheColumnRule) {
  struct Case {
    std::int64_t m, n;
  } cases[] = {{300, 300}, {40, 300}, {150, 140}, {513, 600}, {700, 129}, {1100, 1000}};
  for (const Case& c : cases)
    for (bool specials : {false, true}) {
      const std::vector<float> a0 = tiles_data(c.m, c.n, specials);
      std::vector<float> want = a0, want_tau(std::min(c.m, c.n), -1.0f);
      ref_geqrf(want, want_tau, c.m, c.n);
      test_support::for_each_vector_width([&](const char* form) {
        test_support::for_each_worker_count([&](const std::string& w) {
          std::vector<float> a = a0, tau(want_tau.size(), -1.0f);
          deruzo::x_decomp::qr_sliced_host::qs_geqrf_host(a.data(), tau.data(), c.m, c.n);
          const std::string at = std::to_string(c.m) + "x" + std::to_string(c.n) + (specials ? " specials " : " ") +
                                 form + " workers " + w;
          for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_TRUE(test_support::same(a[i], want[i])) << at << " at " << i;
          for (std::size_t i = 0; i < tau.size(); ++i)
            ASSERT_TRUE(test_support::same(tau[i], want_tau[i])) << at << " tau " << i;
        });
      });
    }
}

TEST(TsDot, SixteenPartialsByRowNumber) {
  // Rows 5 .. 40: row r feeds partial r mod 16 whatever the first row.
  std::vector<float> a = test_support::random_values(64, 3), b = test_support::random_values(64, 4);
  float p[16] = {};
  for (int r = 5; r < 41; ++r) p[r % 16] = fl(std::fma(fl(a[r]), fl(b[r]), p[r % 16]));
  float q[8], u[4], w[2];
  for (int i = 0; i < 8; ++i) q[i] = p[i] + p[i + 8];
  for (int i = 0; i < 4; ++i) u[i] = fl(q[i]) + fl(q[i + 4]);
  for (int i = 0; i < 2; ++i) w[i] = fl(u[i]) + fl(u[i + 2]);
  const float want = fl(fl(w[0]) + fl(w[1]));
  EXPECT_EQ(bits(deruzo::x_decomp::tsqr_host::ts_dot_host(a.data(), 1, 0, b.data(), 1, 0, 5, 41)), bits(want));
  EXPECT_EQ(bits(deruzo::x_decomp::tsqr_host::ts_dot_host(a.data(), 1, 0, b.data(), 1, 0, 9, 9)), bits(0.0f));
}

// The tree combination is a Householder QR of the stacked triangles: Rᵀ·R must equal
// rtᵀ·rt + rbᵀ·rb up to rounding, and R stays upper triangular.
TEST(TsCombine, KeepsTheGramMatrix) {
  const std::int64_t c = 7;
  std::vector<float> rt(c * c, 0.0f), rb(c * c, 0.0f), tau(c);
  std::vector<float> x = test_support::random_values(2 * c * c, 11);
  for (std::int64_t i = 0; i < c; ++i)
    for (std::int64_t j = i; j < c; ++j) rt[i * c + j] = x[i * c + j], rb[i * c + j] = x[c * c + i * c + j];
  std::vector<double> g(c * c, 0.0);
  for (std::int64_t i = 0; i < c; ++i)
    for (std::int64_t j = 0; j < c; ++j)
      for (std::int64_t k = 0; k < c; ++k)
        g[i * c + j] += double(rt[k * c + i]) * rt[k * c + j] + double(rb[k * c + i]) * rb[k * c + j];
  deruzo::x_decomp::tsqr_host::ts_combine_host(rt.data(), rb.data(), tau.data(), c);
  for (std::int64_t i = 0; i < c; ++i)
    for (std::int64_t j = 0; j < c; ++j) {
      double s = 0.0;
      for (std::int64_t k = 0; k < c; ++k) s += double(rt[k * c + i]) * rt[k * c + j];
      EXPECT_NEAR(s, g[i * c + j], 1e-4) << i << "," << j;
      if (i > j) {
        EXPECT_EQ(rt[i * c + j], 0.0f);
      }
    }
}

}  // namespace

// The look-ahead route puts its block edges on the cache lines of the matrix: at every
// start within a line (rows of whole lines and rows that are not, blocks around the
// edges), both vector forms and 1, 3 and unset workers, the column rule's bits.
TEST(Geqrf, LookaheadBlocksAtEveryLineOffsetMatchTheColumnRule) {
  struct Case {
    std::int64_t m, n;
  } cases[] = {{320, 320}, {300, 301}, {513, 161}, {200, 544}};
  for (const Case& c : cases) {
    const std::vector<float> a0 = tiles_data(c.m, c.n, true);
    std::vector<float> want = a0, want_tau(std::min(c.m, c.n), -1.0f);
    ref_geqrf(want, want_tau, c.m, c.n);
    std::vector<float> buf(static_cast<std::size_t>(c.m * c.n + 32));
    const std::size_t line = (64 - reinterpret_cast<std::uintptr_t>(buf.data()) % 64) % 64 / sizeof(float);
    for (std::size_t off : {0, 1, 7, 12, 15}) {
      float* a = buf.data() + line + off;
      test_support::for_each_vector_width([&](const char* form) {
        test_support::for_each_worker_count([&](const std::string& w) {
          std::copy(a0.begin(), a0.end(), a);
          std::vector<float> tau(want_tau.size(), -1.0f);
          deruzo::x_decomp::qr_sliced_host::qs_geqrf_host(a, tau.data(), c.m, c.n);
          const std::string at = std::to_string(c.m) + "x" + std::to_string(c.n) + " offset " +
                                 std::to_string(off) + " " + form + " workers " + w;
          for (std::size_t i = 0; i < a0.size(); ++i) ASSERT_TRUE(test_support::same(a[i], want[i])) << at << " at " << i;
          for (std::size_t i = 0; i < tau.size(); ++i)
            ASSERT_TRUE(test_support::same(tau[i], want_tau[i])) << at << " tau " << i;
        });
      });
    }
  }
}
