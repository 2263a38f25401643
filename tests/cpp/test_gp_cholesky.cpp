// The Gaussian-process Cholesky: refusal texts, the blocked vector factor and solves against
// plain scalar loops (bit for bit, several worker counts), and accuracy against long double.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_blocked.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "core/isa.hpp"
#include "cholesky/logdet_fold.hpp"
#include "common/refusal.hpp"
#include "test_support.hpp"

namespace {

using namespace deruzo::cholesky::host;
using test_support::bits;
using test_support::fl;

using test_support::refusal_of;

// Runs body under each worker count (1, 3, the default) and checks the results are equal.
template <class Body>
void for_worker_counts(Body body) {
  for (const char* t : {"1", "3", ""}) {
    if (*t) {
      setenv("DERUZO_CPU_THREADS", t, 1);
    } else {
      unsetenv("DERUZO_CPU_THREADS");
    }
    body();
  }
  unsetenv("DERUZO_CPU_THREADS");
}

std::vector<float> spd(std::int64_t n, std::uint32_t seed) {
  const std::vector<float> g = test_support::random_values(n * n, seed);
  std::vector<float> a(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = i == j ? 0.5 * n : 0.0;
      for (std::int64_t k = 0; k < n; ++k) s += static_cast<double>(g[i * n + k]) * g[j * n + k] / n;
      a[i * n + j] = a[j * n + i] = static_cast<float>(s);
    }
  return a;
}

// The factor as written: panels of 32, each reduction in its stated order, scalar.
std::vector<float> plain_factor(std::vector<float> w, std::int64_t n, float jitter, std::int64_t* info) {
  using deruzo::checks::numerics::portable_sqrtf;
  *info = 0;
  for (std::int64_t i = 0; i < n; ++i) w[i * n + i] = fl(fl(w[i * n + i]) + jitter);
  for (std::int64_t p = 0; p < n; p += 32) {
    const std::int64_t m = std::min<std::int64_t>(32, n - p);
    for (std::int64_t j = p; j < p + m; ++j) {
      float d = fl(w[j * n + j]);
      for (std::int64_t k = p; k < j; ++k) d = fl(std::fma(-fl(w[j * n + k]), fl(w[j * n + k]), d));
      if (!(d > 0)) {
        *info = j + 1;
        return w;
      }
      w[j * n + j] = fl(portable_sqrtf(d));
      for (std::int64_t i = j + 1; i < p + m; ++i) {
        float s = fl(w[i * n + j]);
        for (std::int64_t k = p; k < j; ++k) s = fl(std::fma(-fl(w[i * n + k]), fl(w[j * n + k]), s));
        w[i * n + j] = fl(fl(s) / w[j * n + j]);
      }
    }
    // The rows below the diagonal block only once it is whole: a failed pivot leaves them.
    for (std::int64_t i = p + m; i < n; ++i)
      for (std::int64_t j = p; j < p + m; ++j) {
        float s = fl(w[i * n + j]);
        for (std::int64_t k = p; k < j; ++k) s = fl(std::fma(-fl(w[i * n + k]), fl(w[j * n + k]), s));
        w[i * n + j] = fl(fl(s) / w[j * n + j]);
      }
    for (std::int64_t r = p + m; r < n; ++r)
      for (std::int64_t c = p + m; c <= r; ++c) {
        float t = 0;
        for (std::int64_t k = p; k < p + m; ++k) t = fl(std::fma(fl(w[r * n + k]), fl(w[c * n + k]), t));
        w[r * n + c] = fl(fl(w[r * n + c]) - t);
      }
  }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i + 1; j < n; ++j) w[i * n + j] = 0;
  return w;
}

std::vector<float> plain_solve(const std::vector<float>& l, std::vector<float> b, std::int64_t n, std::int64_t nrhs,
                               bool backward) {
  for (std::int64_t c = 0; c < nrhs; ++c)
    for (std::int64_t s = 0; s < n; ++s) {
      const std::int64_t u = backward ? n - 1 - s : s;
      float x = fl(b[u * nrhs + c]);
      for (std::int64_t k = backward ? u + 1 : 0; k < (backward ? n : u); ++k) {
        const float lv = backward ? l[k * n + u] : l[u * n + k];
        x = fl(std::fma(-fl(b[k * nrhs + c]), fl(lv), x));
      }
      b[u * nrhs + c] = fl(fl(x) / fl(l[u * n + u]));
    }
  return b;
}

// An RBF kernel of random 8-dimensional rows plus `ridge` on the diagonal: positive
// definite for any ridge above 0, built in O(n^2).
std::vector<float> rbf_spd(std::int64_t n, std::uint32_t seed, float ridge = 0.5f) {
  const std::vector<float> x = test_support::random_values(n * 8, seed, -2.0f, 2.0f);
  std::vector<float> a(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double d2 = 0;
      for (int k = 0; k < 8; ++k) d2 += (x[i * 8 + k] - x[j * 8 + k]) * static_cast<double>(x[i * 8 + k] - x[j * 8 + k]);
      a[i * n + j] = a[j * n + i] = static_cast<float>(std::exp(-d2 / 8) + (i == j ? ridge : 0.0));
    }
  return a;
}

using test_support::for_each_vector_width;

// The blocked schedule with its default units and with small ones, so that matrices of a
// few hundred rows reach several row strips, column chunks and diagonal pieces.
template <class Body>
void for_each_unit_size(Body body) {
  for (const std::int64_t strip : {0, 160}) {
    deruzo::cholesky::host::blocked::_set_units_for_tests(strip, strip == 0 ? 0 : 192);
    body(strip == 0 ? "default units" : "small units");
  }
  deruzo::cholesky::host::blocked::_set_units_for_tests(0, 0);
}

// Every bit of the factor, upper triangle included (NaNs match any NaN).
void expect_same_factor(const CholHostFactor& f, const std::vector<float>& want, std::int64_t info,
                        const std::string& what) {
  ASSERT_EQ(f.info, info) << what;
  ASSERT_EQ(f.lower.size(), want.size()) << what;
  for (std::size_t t = 0; t < want.size(); ++t)
    ASSERT_TRUE(test_support::same(f.lower[t], want[t]))
        << what << " at [" << t / static_cast<std::size_t>(f.n) << ", " << t % static_cast<std::size_t>(f.n)
        << "]: got " << f.lower[t] << " want " << want[t];
}

TEST(GpCholesky, HexAndJitter) {
  EXPECT_EQ(chol_host_hex32_bits(0x1p-20f), "35800000");
  EXPECT_EQ(chol_host_hex32_bits(-0.0f), "80000000");
  EXPECT_EQ(chol_host_validate_jitter(0x1p-20f), 0x1p-20f);
  EXPECT_EQ(bits(chol_host_validate_jitter(0.0f)), 0u);
  const std::string unpinned_tail =
      ". The ridge is part of profile deruzo.identical.cholesky.fp32.v1 and not a caller's free choice. The two "
      "pinned values are 0x00000000 (no ridge) and 0x35800000 (2^-20). DEVIATION 1637. For a larger ridge, apply the "
      "pinned one more than once and record how many times; to change the value, that is a v2.";
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float j;
    std::string message;
  } cases[] = {
      {std::nanf(""), "add_jitter: jitter is NaN; refused by name"},
      {-inf, "add_jitter: jitter must be non-negative, got a negative value with bits 0xff800000; a negative ridge "
             "subtracts from the diagonal and turns a positive-definite matrix indefinite"},
      {inf, "add_jitter: jitter is +inf; refused by name"},
      {-0.0f, "add_jitter: NUMERIC_IDENTICAL refuses the unpinned jitter 0x80000000" + unpinned_tail},
      {0x1p-21f, "add_jitter: NUMERIC_IDENTICAL refuses the unpinned jitter 0x35000000" + unpinned_tail},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of([&] { chol_host_validate_jitter(c.j); }), c.message);
}

TEST(GpCholesky, MatrixChecks) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  std::vector<float> a = spd(4, 1);
  auto check = [&](std::vector<float> m, std::int64_t n) {
    return refusal_of([&] { chol_host_validate_matrix(m, n, "the matrix"); });
  };
  EXPECT_EQ(check(a, 4), "");
  EXPECT_EQ(check(a, 0), "cholesky: the matrix must have a positive dimension, got n=0");
  EXPECT_EQ(check({1, 2, 3}, 2), "cholesky: the matrix holds 3 floats, an 2 x 2 row-major matrix needs 4");
  auto b = a;
  b[0 * 4 + 3] = inf;
  b[2 * 4 + 1] = nan;
  EXPECT_EQ(check(b, 4), "cholesky: the matrix contains infinity at [0, 3]; refused by name");
  b = a;
  b[1 * 4 + 2] = nan;
  EXPECT_EQ(check(b, 4),
            "cholesky: the matrix contains NaN at [1, 2]; refused by name before any launch (IDENTITY_PATHS row 39)");
  EXPECT_EQ(check({1.0f, 1.0f + 0x1p-20f, 1.0f, 1.0f}, 2), "");
  EXPECT_EQ(check({1.0f, 1.01f, 1.0f, 1.0f}, 2),
            "cholesky: the matrix is not symmetric at [1, 0]: lower 0x3f800000 upper 0x3f8147ae, relative difference "
            "exceeds CHOL_SYM_REL_TOL (2^-20). DEVIATION 1638");
}

TEST(GpCholesky, LargeMatrixChecksReportTheFirstFailureInRowOrder) {
  // Past 2^20 entries the scans run in parallel pieces; the report is still the first bad
  // entry, then the first asymmetric pair, in row-major order.
  const std::int64_t n = 1100;
  const std::vector<float> a = rbf_spd(n, 4);
  auto check = [&](const std::vector<float>& m) { return refusal_of([&] { chol_host_validate_matrix(m, n, "K"); }); };
  EXPECT_EQ(check(a), "");
  std::vector<float> b = a;
  b[1000 * n + 5] = std::numeric_limits<float>::infinity();
  b[3 * n + 1090] = std::nanf("");
  EXPECT_EQ(check(b), "cholesky: K contains NaN at [3, 1090]; refused by name before any launch (IDENTITY_PATHS row 39)");
  b[3 * n + 1090] = a[3 * n + 1090];
  EXPECT_EQ(check(b), "cholesky: K contains infinity at [1000, 5]; refused by name");
  b = a;
  for (const auto& [i, j] : {std::pair{40, 35}, std::pair{40, 2}, std::pair{700, 650}, std::pair{35, 34}})
    b[i * n + j] = b[i * n + j] * 1.5f + 1.0f;
  const std::string msg = check(b);
  EXPECT_EQ(msg.substr(0, 37), "cholesky: K is not symmetric at [35, ") << msg;
  EXPECT_NE(msg.find("[35, 34]"), std::string::npos) << msg;
}

TEST(GpCholesky, FactorMatchesPlainLoopsAndLongDouble) {
  for (const std::int64_t n : {1, 7, 32, 33, 70, 130}) {
    const std::vector<float> a = spd(n, static_cast<std::uint32_t>(n));
    std::int64_t info = -1;
    const std::vector<float> ref = plain_factor(a, n, 0x1p-20f, &info);
    ASSERT_EQ(info, 0);
    for_worker_counts([&] {
      const CholHostFactor f = chol_host_factor_lower(a, n, 0x1p-20f);
      ASSERT_EQ(f.info, 0);
      EXPECT_EQ(f.nb, 32);
      for (std::int64_t i = 0; i < n * n; ++i) ASSERT_EQ(bits(f.lower[i]), bits(ref[i])) << n << " at " << i;
    });
    // Against a long double factor of the same matrix.
    std::vector<long double> l(a.begin(), a.end());
    for (std::int64_t i = 0; i < n; ++i) l[i * n + i] += 0x1p-20L;
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = 0; k < j; ++k) l[j * n + j] -= l[j * n + k] * l[j * n + k];
      l[j * n + j] = std::sqrt(l[j * n + j]);
      for (std::int64_t i = j + 1; i < n; ++i) {
        for (std::int64_t k = 0; k < j; ++k) l[i * n + j] -= l[i * n + k] * l[j * n + k];
        l[i * n + j] /= l[j * n + j];
      }
    }
    long double logdet = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j <= i; ++j) EXPECT_NEAR(ref[i * n + j], static_cast<double>(l[i * n + j]), 2e-5);
      logdet += 2 * std::log(l[i * n + i]);
    }
    const CholHostFactor f = chol_host_factor_lower(a, n, 0x1p-20f);
    EXPECT_NEAR(f.logdet, static_cast<double>(logdet), 1e-5 * n + 1e-5);
  }
}

TEST(GpCholesky, SmallCasesAndFailures) {
  const CholHostFactor one = chol_host_factor_lower(std::vector<float>{4.0f}, 1, 0.0f);
  EXPECT_EQ(one.lower[0], 2.0f);
  EXPECT_EQ(one.info, 0);
  EXPECT_EQ(bits(one.logdet), bits(fl(2 * deruzo::checks::numerics::portable_logf(2.0f))));
  // Leading 2 x 2 minor singular; the upper triangle keeps the caller's input.
  const std::vector<float> sing = {1, 1, 0, 1, 1, 0, 0, 0, 1};
  const CholHostFactor f = chol_host_factor_lower(sing, 3, 0.0f);
  EXPECT_EQ(f.info, 2);
  EXPECT_EQ(f.logdet, 0.0f);
  EXPECT_EQ(f.lower[1], 1.0f);
  EXPECT_EQ(refusal_of([&] { chol_host_solve(f, std::vector<float>{1, 1, 1}, 1); }),
            "cholesky_solve_host: refusing to solve against a FAILED factorization (info=2). The leading minor of "
            "order 2 was not positive definite, so columns 1 onward of the factor are unfinished and solving against "
            "them returns infinities that look like numbers. Add a ridge (DEVIATION 1637) or fix the matrix. "
            "DEVIATION 1634");
  EXPECT_EQ(chol_host_factor_lower(std::vector<float>{0.0f}, 1, 0.0f).info, 1);
  EXPECT_EQ(chol_host_factor_lower(std::vector<float>{std::nanf("")}, 1, 0.0f).info, 1);
  EXPECT_EQ(chol_host_factor_lower(std::vector<float>{std::numeric_limits<float>::infinity()}, 1, 0.0f).info, 0);
  EXPECT_EQ(refusal_of([] { chol_host_factor_lower(std::vector<float>{}, 0, 0.0f); }),
            "chol_nb_for: n must be positive, got 0");
  // The strict upper triangle of a successful factor is zero whatever it held.
  std::vector<float> a = spd(5, 9);
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) a[i * 5 + j] = 99.0f;
  const CholHostFactor g = chol_host_factor_lower(a, 5, 0.0f);
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) EXPECT_EQ(bits(g.lower[i * 5 + j]), 0u);
}

TEST(GpCholesky, LogdetFoldOverBlocks) {
  // 257 entries: a block of 256 and a block of 1, merged by the counter.
  std::vector<float> diag = test_support::random_values(600, 5, 0.5f, 3.0f);
  for (const std::size_t n : {std::size_t{1}, std::size_t{256}, std::size_t{257}, std::size_t{600}}) {
    std::vector<float> sums;
    for (std::size_t b = 0; b < n; b += 256) {
      float s = 0;
      for (std::size_t i = b; i < std::min(n, b + 256); ++i) s = fl(s + fl(deruzo::checks::numerics::portable_logf(diag[i])));
      sums.push_back(s);
    }
    // Binary counter: 1 block -> s0; 2 -> s0+s1; 3 -> (s0+s1) then s2 on top.
    float total = 0;
    if (sums.size() == 1) total = sums[0];
    if (sums.size() == 2) total = fl(sums[0] + sums[1]);
    if (sums.size() == 3) total = fl(fl(0.0f + sums[2]) + fl(sums[0] + sums[1]));
    EXPECT_EQ(bits(deruzo::cholesky::logdet_fold(std::span<const float>(diag.data(), n))), bits(fl(total + total)))
        << n;
  }
}

TEST(GpCholesky, SolvesMatchPlainLoopsPerColumn) {
  const std::int64_t n = 45;
  const std::vector<float> a = spd(n, 3);
  const CholHostFactor f = chol_host_factor_lower(a, n, 0.0f);
  for (const std::int64_t nrhs : {1, 8, 9, 21, 75}) {
    const std::vector<float> b = test_support::random_values(n * nrhs, 7);
    const std::vector<float> fwd = plain_solve(f.lower, b, n, nrhs, false);
    const std::vector<float> both = plain_solve(f.lower, fwd, n, nrhs, true);
    for_worker_counts([&] {
      const std::vector<float> y = chol_host_trsm_lower(f.lower, b, n, nrhs);
      const std::vector<float> x = chol_host_solve(f, b, nrhs);
      for (std::int64_t i = 0; i < n * nrhs; ++i) {
        ASSERT_EQ(bits(y[i]), bits(fwd[i])) << nrhs;
        ASSERT_EQ(bits(x[i]), bits(both[i])) << nrhs;
      }
    });
    // The vector part alone covers 8*floor(nrhs/8) columns.
    std::vector<float> v = b;
    EXPECT_EQ(_chol_trsm_cols_v(f.lower, v, n, nrhs, false), 8 * (nrhs / 8));
    // A x = b to float32 accuracy.
    const std::vector<float> x = chol_host_solve(f, b, nrhs);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t c = 0; c < nrhs; ++c) {
        double s = 0;
        for (std::int64_t k = 0; k < n; ++k) s += static_cast<double>(a[i * n + k]) * x[k * nrhs + c];
        EXPECT_NEAR(s, b[i * nrhs + c], 1e-4);
      }
  }
  // Column 9 of a nine-column solve equals the one-column solve of that column.
  const std::vector<float> b9 = test_support::random_values(n * 9, 11);
  std::vector<float> col(n);
  for (std::int64_t i = 0; i < n; ++i) col[i] = b9[i * 9 + 8];
  const std::vector<float> x9 = chol_host_solve(f, b9, 9), x1 = chol_host_solve(f, col, 1);
  for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(bits(x9[i * 9 + 8]), bits(x1[i]));
}

TEST(GpCholesky, SolveRefusals) {
  const CholHostFactor f = chol_host_factor_lower(spd(3, 2), 3, 0.0f);
  EXPECT_EQ(refusal_of([&] { chol_host_solve(f, std::vector<float>{1, 2, 3}, 0); }),
            "cholesky_solve_host: nrhs must be positive, got 0");
  EXPECT_EQ(refusal_of([&] { chol_host_solve(f, std::vector<float>{1, 2, 3}, 2); }),
            "cholesky_solve_host: the right-hand side holds 3 floats, 3 x 2 needs 6");
  EXPECT_EQ(refusal_of([&] { chol_host_solve(f, std::vector<float>{1, std::nanf(""), 3}, 1); }),
            "cholesky_solve_host: the right-hand side contains NaN at flat index 1; refused by name (DEVIATION 1638)");
  const std::vector<float> x = chol_host_solve(f, std::vector<float>{1, std::numeric_limits<float>::infinity(), 3}, 1);
  EXPECT_FALSE(std::isfinite(x[1]));
}

TEST(GpCholesky, BlockedFactorKeepsThePanelRule) {
  // Sizes around the 32-column panels and the 256-column blocks, one chunk past several
  // units; spd(n) for the smaller, the RBF matrix with a subnormal and a large upper
  // triangle for the others (the upper triangle is never read).
  for (const std::int64_t n : {255, 256, 257, 289, 531, 700}) {
    std::vector<float> a = n < 300 ? spd(n, static_cast<std::uint32_t>(n)) : rbf_spd(n, static_cast<std::uint32_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = i + 1; j < n; j += 7) a[i * n + j] = (i + j) % 2 ? 1e30f : -3e-41f;
    std::int64_t info = -1;
    const std::vector<float> want = plain_factor(a, n, 0x1p-20f, &info);
    ASSERT_EQ(info, 0) << n;
    for_each_unit_size([&](const char* units) {
      for_each_vector_width([&](const char* width) {
        for_worker_counts([&] {
          const CholHostFactor f = chol_host_factor_lower(a, n, 0x1p-20f);
          expect_same_factor(f, want, 0, "n " + std::to_string(n) + " " + units + " " + width);
        });
      });
    });
  }
}

TEST(GpCholesky, FailedPivotLeavesTheStateOfThePanelRule) {
  // A negative diagonal entry fails the pivot of its column: in the first panel, a later
  // panel of the first block, at block edges, in the last block. The factor then holds
  // what the rule had reached: finished panels, the failing panel's diagonal block up to
  // the pivot, every other lower entry less the finished panels' updates (subnormal input
  // entries stay as given where nothing touched them), the upper triangle as given.
  const std::int64_t n = 600;
  std::vector<float> base = rbf_spd(n, 42, 20.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i + 1; j < n; j += 5) base[i * n + j] = std::nanf("");
    for (std::int64_t j = 0; j < i; j += 37) base[i * n + j] = (i + j) % 2 ? 5e-42f : -7e-40f;
  }
  for (const std::int64_t fail : {3, 40, 255, 256, 300, 543, 599}) {
    std::vector<float> a = base;
    a[fail * n + fail] = -1.0f;
    std::int64_t info = -1;
    const std::vector<float> want = plain_factor(a, n, 0.0f, &info);
    ASSERT_EQ(info, fail + 1);
    for_each_unit_size([&](const char* units) {
      for_each_vector_width([&](const char* width) {
        for_worker_counts([&] {
          const CholHostFactor f = chol_host_factor_lower(a, n, 0.0f);
          expect_same_factor(f, want, fail + 1, "failing column " + std::to_string(fail) + " " + units + " " + width);
          EXPECT_EQ(f.logdet, 0.0f);
        });
      });
    });
  }
}

TEST(GpCholesky, FactorUnderCallerModesAndTinyOrSpecialValues) {
  // Scaled to about 2^-63 the products land around 2^-126, so running sums keep crossing
  // into the subnormal range and the flushes decide bits; scaled to 2^-100 they underflow
  // outright. NaN and infinity in the lower triangle spread as the rule spreads them. Each
  // under the caller's rounding and flush modes, the rule computed under the same mode.
  const std::int64_t n = 300;
  const std::vector<float> a0 = rbf_spd(n, 5, 0.25f);
  std::vector<std::vector<float>> inputs;
  for (const float scale : {0x1p-63f, 0x1p-100f}) {
    std::vector<float> a = a0;
    for (float& v : a) v *= scale;
    inputs.push_back(a);
  }
  std::vector<float> special = a0;
  special[280 * n + 17] = std::numeric_limits<float>::infinity();
  special[290 * n + 270] = std::nanf("");
  inputs.push_back(special);
  const unsigned saved = _mm_getcsr();
  for (const unsigned mode : {0x1f80u, 0x9fc0u, 0x7f80u, 0x5fc0u}) {
    for (std::size_t c = 0; c < inputs.size(); ++c) {
      _mm_setcsr(mode);
      std::int64_t info = -1;
      const std::vector<float> want = plain_factor(inputs[c], n, 0.0f, &info);
      _mm_setcsr(saved);
      for_each_vector_width([&](const char* width) {
        for_worker_counts([&] {
          _mm_setcsr(mode);
          const CholHostFactor f = chol_host_factor_lower(inputs[c], n, 0.0f);
          const unsigned after = _mm_getcsr();
          _mm_setcsr(saved);
          EXPECT_EQ(after & ~0x3fu, mode) << "the caller's modes come back (status flags aside)";
          expect_same_factor(f, want, info, "input " + std::to_string(c) + " mode " + std::to_string(mode) + " " + width);
        });
      });
    }
  }
}

TEST(GpCholesky, LargeSolvesMatchPlainLoops) {
  // Past 1024 rows one column solves forward by 256-row blocks whose chains start as one
  // product over the solved rows; the right-hand sides near 2^-126 make chains pass through
  // subnormal values, under the caller's modes too.
  const std::int64_t n = 1100;
  const CholHostFactor f = chol_host_factor_lower(rbf_spd(n, 8), n, 0.0f);
  ASSERT_EQ(f.info, 0);
  const unsigned saved = _mm_getcsr();
  for (const std::int64_t nrhs : {1, 3, 9}) {
    for (const float scale : {1.0f, 0x1p-124f}) {
      std::vector<float> b = test_support::random_values(n * nrhs, static_cast<std::uint32_t>(nrhs));
      for (float& v : b) v *= scale;
      for (const unsigned mode : {0x1f80u, 0x9fc0u, 0x7f80u}) {
        _mm_setcsr(mode);
        const std::vector<float> fwd = plain_solve(f.lower, b, n, nrhs, false);
        const std::vector<float> both = plain_solve(f.lower, fwd, n, nrhs, true);
        _mm_setcsr(saved);
        for_worker_counts([&] {
          _mm_setcsr(mode);
          const std::vector<float> y = chol_host_trsm_lower(f.lower, b, n, nrhs);
          const std::vector<float> x = chol_host_solve(f, b, nrhs);
          const std::vector<float> xc = chol_host_solve(CholHostFactor(f), b, nrhs);  // consuming its factor
          _mm_setcsr(saved);
          for (std::int64_t i = 0; i < n * nrhs; ++i) {
            ASSERT_EQ(bits(y[i]), bits(fwd[i])) << nrhs << " scale " << scale << " mode " << mode << " at " << i;
            ASSERT_EQ(bits(x[i]), bits(both[i])) << nrhs << " scale " << scale << " mode " << mode << " at " << i;
            ASSERT_EQ(bits(xc[i]), bits(both[i])) << nrhs << " scale " << scale << " mode " << mode << " at " << i;
          }
        });
      }
    }
  }
}

}  // namespace
