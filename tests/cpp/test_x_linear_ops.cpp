// Row-parallel blocks, fixed-order sums and the float32 Cholesky kernels of the linear
// models, against plain loops written out here.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include "core/classical_centered.hpp"
#include "test_support.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/tops.hpp"

namespace xl = deruzo::x_linear;
using test_support::bits;
using test_support::fl;

TEST(XLinearOps, ParRowsSplit) {
  using P = std::pair<std::int64_t, std::int64_t>;
  // Five blocks over four tasks give ceil(5 / 4) = 2 blocks per task as half-open ranges, so task
  // 2 gets the one left over and task 3 an empty range at the end, (5, 5).
  EXPECT_EQ(xl::par_rows_task_blocks(0, 5, 4), P(0, 2));
  EXPECT_EQ(xl::par_rows_task_blocks(1, 5, 4), P(2, 4));
  EXPECT_EQ(xl::par_rows_task_blocks(2, 5, 4), P(4, 5));
  EXPECT_EQ(xl::par_rows_task_blocks(3, 5, 4), P(5, 5));
  // Every block once, under the caller's MXCSR, whatever the worker count.
  const unsigned own = _mm_getcsr();
  // A rounding mode other than the default makes a thread that did not take over the caller's
  // MXCSR show up in the comparison below.
  _mm_setcsr((own & ~0x6000u) | 0x2000u);  // round down
  const unsigned want = _mm_getcsr();
  for (std::int64_t workers : {1, 3, 4, 64}) {
    // Blocks may run at the same time on several threads, so the set needs the lock and the flag
    // is atomic.
    std::mutex mu;
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    std::atomic<bool> csr_ok{true};
    xl::par_rows_workers(
        [&](std::int64_t lo, std::int64_t hi) {
          if (_mm_getcsr() != want) csr_ok = false;
          std::lock_guard<std::mutex> g(mu);
          seen.insert({lo, hi});
        },
        9000, 2048, workers);
    EXPECT_TRUE(csr_ok) << workers;
    // 9000 rows in steps of 2048 make four full blocks and a last one of 808 rows. The bounds must
    // stay the same even with 64 workers for 5 blocks.
    EXPECT_EQ(seen, (std::set<P>{{0, 2048}, {2048, 4096}, {4096, 6144}, {6144, 8192}, {8192, 9000}})) << workers;
  }
  // The rounding mode belongs to the thread, so it has to be put back before later float tests run
  // on it.
  _mm_setcsr(own);
  int calls = 0;
  xl::par_rows([&](std::int64_t, std::int64_t) { ++calls; }, 0, 2048);
  EXPECT_EQ(calls, 0);
  // One row must arrive as the single block (0, 1), which adds 10 * 0 + 1 = 1; a block starting
  // anywhere else would add at least 10.
  xl::par_rows([&](std::int64_t lo, std::int64_t hi) { calls += static_cast<int>(10 * lo + hi); }, 1, 2048);
  EXPECT_EQ(calls, 1);
}

TEST(XLinearOps, FoldBlocked) {
  const float sub = 0x1p-130f;
  // With a count of 0 the pointer is not needed and the start value comes back bit for bit, even a
  // subnormal one that would be flushed in a sum.
  EXPECT_EQ(bits(xl::fold_fa_blocked(nullptr, 0, 1, 0, sub)), bits(sub));
  const std::vector<float> neg0 = {-0.0f};
  EXPECT_EQ(bits(xl::fold_fa_blocked(neg0.data(), 0, 1, 1, 0.0f)), bits(0.0f));
  // 4097 values: one block of 4096, then one of 1. Large first value makes the order visible.
  std::vector<float> v(2 * 4097, 0.0f);
  // Offset 1 and stride 2 pick the odd slots; the even slots stay 0.
  for (int k = 0; k < 4097; ++k) v[2 * k + 1] = k == 0 ? 1.0e8f : (k == 4096 ? 3.0f : 1.0f);
  float part = 0.0f;
  for (int k = 0; k < 4096; ++k) part = fl(part + v[2 * k + 1]);
  // The block is summed from 0 on its own and only then added to the start value 0.5. Floats near
  // 1e8 are 8 apart, so each single 1 is rounded away, while an order that gathered the ones first
  // would add about 4095.
  const float want = fl(fl(fl(0.5f + part)) + 3.0f);
  EXPECT_EQ(bits(xl::fold_fa_blocked(v.data(), 1, 2, 4097, 0.5f)), bits(want));
  const std::vector<float> withsub = {1.0f, sub, -sub};
  EXPECT_EQ(bits(xl::fold_fa_blocked(withsub.data(), 0, 1, 3, 0.0f)), bits(1.0f));
}

namespace {
// The column mean written out: chunks, lanes, binary counter.
float ref_column_mean(const std::vector<float>& X, std::int64_t n, std::int64_t d, std::int64_t col,
                      std::int64_t* chunk_out = nullptr) {
  if (n <= 0) return 0.0f;
  // Chunks hold 128 rows until that would take more than 1024 of them; then the chunk grows. For n
  // = 131073, 128 rows would need 1025 chunks, so c = (131073 + 1023) / 1024 = 129.
  std::int64_t c = n <= 128 ? n : ((n + 127) / 128 <= 1024 ? 128 : (n + 1023) / 1024);
  if (chunk_out) *chunk_out = c;
  // Rows are dealt in turn to L partial sums: 256 for d = 1, 85 for d = 3, and a single one from d
  // = 256 on.
  const std::int64_t L = d <= 255 ? 256 / std::max<std::int64_t>(d, 1) : 1;
  std::vector<float> stack;
  std::int64_t k = 0;
  for (std::int64_t f = 0; f < n; f += c) {
    std::vector<float> g(L, 0.0f);
    for (std::int64_t t = f; t < std::min(f + c, n); ++t) g[(t - f) % L] = fl(fl(g[(t - f) % L]) + fl(X[t * d + col]));
    float S = g[0];
    for (std::int64_t s = 1; s < L; ++s) S = fl(S + g[s]);
    // The trailing one bits of k say how many finished sums of equal size wait on the stack. At k
    // = 3 (binary 11) the new chunk first takes in chunk 2, then the sum of chunks 0 and 1.
    for (std::int64_t kk = k; kk & 1; kk >>= 1) {
      S = fl(S + stack.back());
      stack.pop_back();
    }
    stack.push_back(S);
    ++k;
  }
  // Since n > 0 there is at least one chunk, so the stack is not empty. What is left is folded
  // from the newest, smallest group down to the oldest.
  float total = stack.back();
  for (std::int64_t i = static_cast<std::int64_t>(stack.size()) - 2; i >= 0; --i) total = fl(total + stack[i]);
  return fl(total / fl(static_cast<float>(n)));
}
}  // namespace

TEST(XLinearOps, ColumnMeanCell) {
  EXPECT_EQ(bits(deruzo::core::bm_column_mean_cell(nullptr, 0, 3, 0)), bits(0.0f));
  // The sizes sit on both sides of each switch: 128 and 129 rows for one or two chunks, 128 * 1024
  // and one more for the chunk length, and d = 256 and 300 for the single lane.
  struct Case {
    std::int64_t n, d, chunk;
  } cases[] = {{128, 1, 128}, {129, 1, 128}, {1000, 3, 128}, {128 * 1024, 1, 128}, {128 * 1024 + 1, 1, 129},
               {300, 300, 128}, {5, 256, 5}};
  for (const auto& cs : cases) {
    auto X = test_support::random_values(cs.n * cs.d, static_cast<std::uint32_t>(cs.n + cs.d), -3.0f, 5.0f);
    X[0] = 1.0e7f;  // makes the summation order visible
    std::int64_t chunk = 0;
    // X[0] belongs to column 0, so only that column carries the large value; with d = 1 both
    // passes read column 0.
    for (std::int64_t col : {std::int64_t{0}, cs.d - 1}) {
      const float want = ref_column_mean(X, cs.n, cs.d, col, &chunk);
      EXPECT_EQ(bits(deruzo::core::bm_column_mean_cell(X.data(), cs.n, cs.d, col)), bits(want)) << cs.n << " " << cs.d;
    }
    // This checks the reference loop, to prove that each case really reached the chunk length it
    // was chosen for.
    EXPECT_EQ(chunk, cs.chunk);
  }
}

TEST(XLinearOps, CholeskyVectors) {
  float a = 4.0f;
  EXPECT_TRUE(xl::cholesky(&a, 0, 1));
  EXPECT_EQ(a, 2.0f);
  a = 2.0f;
  EXPECT_TRUE(xl::cholesky(&a, 0, 1));
  EXPECT_EQ(bits(a), 0x3FB504F3u);
  // A tiny but positive pivot is accepted: there is no tolerance, and the root of 2^-100 is exact.
  a = 0x1p-100f;
  EXPECT_TRUE(xl::cholesky(&a, 0, 1));
  EXPECT_EQ(a, 0x1p-50f);
  // NaN must be refused like 0 and -1, so a pivot test has to ask for "greater than 0"; "not <= 0"
  // would let NaN through. The refused value stays in place.
  for (float bad : {0.0f, -1.0f, std::nanf("")}) {
    float v = bad;
    EXPECT_FALSE(xl::cholesky(&v, 0, 1));
    EXPECT_EQ(bits(v), bits(bad));
  }
  // Second pivot cancels to 0: column 0 written, column 1 untouched.
  std::vector<float> M = {4, 7, 2, 1};
  EXPECT_FALSE(xl::cholesky(M.data(), 0, 2));
  // Column 0 becomes sqrt(4) = 2 and 2 / 2 = 1; the next pivot is 1 - 1 * 1 = 0, which fails
  // before anything is stored.
  EXPECT_EQ(M, (std::vector<float>{2, 7, 1, 1}));
  // The strict upper triangle is neither read nor written; offsets are honoured.
  std::vector<float> S = {-5, 4, 2, 2, 10}, T = {-5, 4, 123, 2, 10};
  EXPECT_TRUE(xl::cholesky(S.data(), 1, 2));
  EXPECT_TRUE(xl::cholesky(T.data(), 1, 2));
  EXPECT_EQ(S[0], -5.0f);
  EXPECT_EQ(T[2], 123.0f);
  EXPECT_EQ(bits(S[1]), bits(T[1]));
  EXPECT_EQ(bits(S[3]), bits(T[3]));
  EXPECT_EQ(bits(S[4]), bits(T[4]));
  // The factor of {4, 2; 2, 10} is 2, then 2 / 2 = 1, then sqrt(10 - 1) = 3.
  EXPECT_EQ(S[1], 2.0f);
  EXPECT_EQ(S[3], 1.0f);
  EXPECT_EQ(S[4], 3.0f);
  // d = 1 solve divides twice.
  float L = 2.0f, b = 8.0f;
  xl::chol_solve(&L, 0, 1, &b, 0);
  EXPECT_EQ(b, 2.0f);
}

TEST(XLinearOps, SolveEightLanesMatchesOne) {
  for (std::int64_t d : {0, 1, 5, 17}) {
    auto X = test_support::random_values((d + 3) * std::max<std::int64_t>(d, 1), 7 + static_cast<std::uint32_t>(d));
    std::vector<float> G(d * d);
    std::vector<float> mean(std::max<std::int64_t>(d, 1), 0.0f);
    xl::centered_gram(X.data(), d + 3, d, mean.data(), 0, G.data(), 0);
    // The added diagonal keeps the matrix positive definite, so the factorization the solves
    // depend on succeeds.
    for (std::int64_t i = 0; i < d; ++i) G[i * d + i] += 0.5f;
    ASSERT_TRUE(xl::cholesky(G.data(), 0, d));
    auto B = test_support::random_values(8 * std::max<std::int64_t>(d, 1), 99, -1e-36f, 1e-36f);  // subnormal products
    // Lane 3 gets ordinary values beside seven tiny ones, so a lane that leaked into another would
    // change bits.
    for (std::int64_t i = 0; i < d; ++i) B[i * 8 + 3] = 2.0f * static_cast<float>(i + 1);
    // The solve works in place, so B keeps the right-hand sides for the single-lane solves below.
    std::vector<float> B8 = B;
    xl::chol_solve8(G.data(), d, B8.data());
    for (int lane = 0; lane < 8; ++lane) {
      std::vector<float> v(d);
      for (std::int64_t i = 0; i < d; ++i) v[i] = B[i * 8 + lane];
      xl::chol_solve(G.data(), 0, d, v.data(), 0);
      for (std::int64_t i = 0; i < d; ++i) EXPECT_EQ(bits(B8[i * 8 + lane]), bits(v[i])) << d << " " << lane;
    }
  }
}

TEST(XLinearOps, CenteredGramMatchesPlainLoop) {
  for (auto [n, d] : {std::pair<std::int64_t, std::int64_t>{0, 3}, {1, 4}, {200, 13}, {3000, 40}}) {
    auto X = test_support::random_values(n * d, 3 + static_cast<std::uint32_t>(n), -2.0f, 3.0f);
    if (n > 1) X[1] = 0x1p-140f;  // a subnormal acts as a signed zero
    auto mean = test_support::random_values(d + 2, 17, 0.0f, 1.0f);
    // The -7 fill shows that the result is overwritten rather than added to, also for n = 0 where
    // every entry must become +0. G[0] lies before the offset and must keep its -7.
    std::vector<float> G(d * d + 1, -7.0f), W(d * d, 0.0f);
    xl::centered_gram(X.data(), n, d, mean.data(), 2, G.data(), 1);
    std::vector<float> w = test_support::random_values(n + 1, 5, 0.1f, 2.0f);
    xl::gram_rows_upper(X.data(), d, mean.data() + 2, w.data(), 0, n, W.data());
    EXPECT_EQ(G[0], -7.0f);
    for (std::int64_t i = 0; i < d; ++i)
      for (std::int64_t j = i; j < d; ++j) {
        float acc = 0.0f, wacc = 0.0f;
        for (std::int64_t r = 0; r < n; ++r) {
          const float a = fl(fl(X[r * d + i]) - fl(mean[2 + i])), b = fl(fl(X[r * d + j]) - fl(mean[2 + j]));
          acc = fl(std::fma(a, b, acc));
          // The weight is multiplied into the first factor and rounded before the fused step;
          // weighting the finished product instead would change the last bits.
          wacc = fl(std::fma(fl(fl(w[r]) * a), b, wacc));
        }
        EXPECT_EQ(bits(G[1 + i * d + j]), bits(acc)) << n << " " << i << " " << j;
        // The centered form also fills the lower triangle, whereas the weighted one is checked on
        // and above the diagonal only.
        EXPECT_EQ(bits(G[1 + j * d + i]), bits(acc));
        EXPECT_EQ(bits(W[i * d + j]), bits(wacc));
      }
  }
}
