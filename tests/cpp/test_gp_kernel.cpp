// Gaussian-process kernels: postfix structure checks, kernel matrices against scalar loops
// (bit for bit, any panel position and worker count), input checks, likelihood and the
// fixed-order reductions and classification steps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "gaussian_process/gp_var_seg.hpp"
#include "gaussian_process/gpc_common.hpp"
#include "gaussian_process/gpc_items.hpp"
#include "gaussian_process/host/gpc_steps.hpp"
#include "gaussian_process/host/gpr_oracle.hpp"
#include "gaussian_process/unnorm.hpp"
#include "test_support.hpp"

namespace {

using namespace deruzo::gaussian_process::host;
namespace gpns = deruzo::gaussian_process;
using deruzo::checks::numerics::portable_expf;
using deruzo::checks::numerics::portable_sqrtf;
using test_support::bits;
using test_support::fl;

using test_support::refusal_of;

// Builds a postfix spec straight from kind codes, so a test can also write ill-formed expressions.
// RBF and Matern nodes share the one table entry 1.0 at offset 0; other kinds get length 0. A
// Matern node takes nu 1.5 instead of param, because nu must be one of the closed-form values 0.5,
// 1.5 and 2.5.
GPHostKernelSpec chain(std::vector<std::int32_t> kinds, float param = 1.0f) {
  GPHostKernelSpec s;
  for (const auto k : kinds) {
    s.kinds.push_back(k);
    s.kparams.push_back(k == GP_K_MATERN ? 1.5f : param);
    s.ls_off.push_back(0);
    s.ls_len.push_back(k == GP_K_RBF || k == GP_K_MATERN ? 1 : 0);
  }
  s.ls = {1.0f};
  return s;
}

// One kernel value by the stated scalar steps.
float plain_value(const float* x, const float* y, std::int64_t d, const std::vector<float>& ls, std::int32_t kind,
                  float nu) {
  float a = 0;
  for (std::int64_t k = 0; k < d; ++k) {
    // A one-entry table is isotropic and serves each coordinate; otherwise entry k scales feature
    // k, so the table needs at least d entries.
    const float s = fl(ls[ls.size() == 1 ? 0 : k]);
    // Both coordinates are divided before the subtraction. Dividing the difference instead would
    // round differently and break the bit comparison.
    const float t = fl(fl(fl(x[k]) / s) - fl(fl(y[k]) / s));
    // The square is fused into the running sum, so each step rounds once. Feature order matters
    // too, since float addition is not associative.
    a = fl(std::fma(t, t, a));
  }
  if (kind == GP_K_RBF) return fl(portable_expf(fl(a * -0.5f)));
  const float r = fl(portable_sqrtf(a));
  if (nu == 0.5f) return fl(portable_expf(-r));
  // The factor is given by its bits, which keeps a decimal conversion or a runtime square root out
  // of the expected value.
  const float root = nu == 1.5f ? std::bit_cast<float>(0x3fddb3d7u) : std::bit_cast<float>(0x400f1bbdu);
  const float aa = fl(r * root);
  float q = fl(1 + aa);
  // Matern 5/2 adds aa * aa / 3 to the 1 + aa that Matern 3/2 uses. The square is taken first and
  // then divided, and this grouping is part of the expected bits.
  if (nu == 2.5f) q = fl(q + fl(fl(aa * aa) / 3));
  return fl(q * fl(portable_expf(-aa)));
}

TEST(GpKernel, MatrixMatchesPlainLoops) {
  const std::int64_t d = 3;
  // The row lengths cover exact multiples of eight (8, 40) and lengths with one column left over
  // (1, 9, 17), so both full groups and tails are compared.
  for (const std::int64_t n : {1, 8, 9, 17, 40}) {
    const std::int64_t m = 10;
    const std::vector<float> X = test_support::random_values(m * d, 1, -2, 2);
    std::vector<float> Y = test_support::random_values(n * d, 2, -2, 2);
    Y[0] = X[0], Y[1] = X[1], Y[2] = X[2];  // an identical pair gives exactly 1
    for (const auto& [kind, nu] : std::vector<std::pair<std::int32_t, float>>{
             {GP_K_RBF, 0.0f}, {GP_K_MATERN, 0.5f}, {GP_K_MATERN, 1.5f}, {GP_K_MATERN, 2.5f}}) {
      // One entry tests the isotropic form and three entries, matching d, test one scale per
      // feature.
      for (const std::vector<float>& ls : {std::vector<float>{0.7f}, std::vector<float>{0.5f, 1.5f, 3.0f}}) {
        const GPHostKernelSpec spec = _leaf(kind, nu, ls);
        for (const char* t : {"1", "4", "3"}) {
          // The worker count has to be in the environment before the kernel call. The expected
          // values do not depend on it, so a split that changed rounding would show up here.
          setenv("DERUZO_CPU_THREADS", t, 1);
          const std::vector<float> K = gpr_host_kernel_matrix(X, m, Y, n, d, spec, false);
          // K is row-major with m rows of n columns: with n = 8, row 2 and column 3 is K[19].
          for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < n; ++j)
              ASSERT_EQ(bits(K[i * n + j]), bits(plain_value(&X[i * d], &Y[j * d], d, ls, kind, nu)))
                  << kind << " " << nu << " n=" << n << " (" << i << "," << j << ")";
          // Row 0 of X equals row 0 of Y, so the distance is zero and each of the four kernels
          // reduces to exp(0) times 1.
          EXPECT_EQ(K[0], 1.0f);
        }
        // Clearing the variable keeps the last count, 3, from carrying over into later tests of
        // the same process.
        unsetenv("DERUZO_CPU_THREADS");
      }
    }
  }
}

TEST(GpKernel, ConstantsWhiteAndOperators) {
  const std::vector<float> X = test_support::random_values(9, 3);
  GPHostKernelSpec w = _leaf(GP_K_WHITE, 0.25f, {});
  // White noise depends on the final flag and on index equality, not on equal coordinates. With
  // the flag true it fills i == j; with it false the same X on both sides gives zeros. The 2 x 3
  // case shows that a non-square matrix still gets its diagonal, at flat indices 0 and 4.
  auto K = gpr_host_kernel_matrix(X, 3, X, 3, 3, w, true);
  EXPECT_EQ(K, (std::vector<float>{0.25f, 0, 0, 0, 0.25f, 0, 0, 0, 0.25f}));
  EXPECT_EQ(gpr_host_kernel_matrix(X, 3, X, 3, 3, w, false), std::vector<float>(9, 0.0f));
  EXPECT_EQ(gpr_host_kernel_matrix(X, 2, X, 3, 3, w, true), (std::vector<float>{0.25f, 0, 0, 0, 0.25f, 0}));
  const auto three = _combine(_leaf(GP_K_CONST, 1.0f, {}), _leaf(GP_K_CONST, 2.0f, {}), GP_K_SUM);
  EXPECT_EQ(gpr_host_kernel_matrix(X, 3, X, 3, 3, three, false), std::vector<float>(9, 3.0f));
  const std::vector<float> ls = {1.3f};
  const auto rbf = gpr_host_kernel_matrix(X, 3, X, 3, 3, _leaf(GP_K_RBF, 0, ls), false);
  const auto twice = gpr_host_kernel_matrix(X, 3, X, 3, 3, _combine(_leaf(GP_K_CONST, 2.0f, {}), _leaf(GP_K_RBF, 0, ls), GP_K_PROD), false);
  // Doubling a float of this size only changes the exponent, so exact equality is a fair demand.
  for (int e = 0; e < 9; ++e) EXPECT_EQ(twice[e], 2 * rbf[e]);
  EXPECT_EQ(refusal_of([&] { gpr_host_kernel_matrix(X, 3, X, 3, 3, _leaf(GP_K_MATERN, 1.0f, ls), false); }),
            "gp_matern_nu_selector: nu bits 0x3f800000 is not one of the three closed forms. DEVIATION 1765");
  EXPECT_EQ(refusal_of([&] { gpr_host_kernel_matrix(X, 0, X, 3, 3, w, false); }),
            "gp_kernel_matrix: m, n and d must all be positive, got 0, 3, 3");
}

TEST(GpKernel, SpecStructure) {
  // Joining places the left nodes, then the right nodes, then the operator. The length-scale
  // tables are concatenated, so the right leaf's offset moves from 0 to 1, past the single left
  // entry. The operator node carries offset 0 and length 0.
  const auto c = _combine(_leaf(GP_K_RBF, 0, std::vector<float>{2.0f}),
                          _leaf(GP_K_MATERN, 1.5f, std::vector<float>{1.0f, 3.0f}), GP_K_SUM);
  EXPECT_EQ(c.kinds, (std::vector<std::int32_t>{2, 3, 4}));
  EXPECT_EQ(c.ls, (std::vector<float>{2.0f, 1.0f, 3.0f}));
  EXPECT_EQ(c.ls_off, (std::vector<std::int32_t>{0, 1, 0}));
  EXPECT_EQ(c.ls_len, (std::vector<std::int32_t>{1, 2, 0}));
  // Depth is the highest operand count reached while walking the postfix list. A leaf pushes one
  // and an operator replaces two by one, so a left-leaning chain such as 2 2 4 2 4 never exceeds 2
  // however long it grows.
  EXPECT_EQ(gpr_host_kernel_stack_depth(chain({2})), 1);
  EXPECT_EQ(gpr_host_kernel_stack_depth(chain({2, 2, 4})), 2);
  EXPECT_EQ(gpr_host_kernel_stack_depth(chain({0, 2, 5, 1, 4})), 2);
  EXPECT_EQ(gpr_host_kernel_stack_depth(chain({2, 2, 4, 2, 4, 2, 4, 2, 4})), 2);
  // Some cases also fix the order of the checks. Seventeen leaves would overflow the stack too,
  // yet the node count is reported. Five leaves with four operators are well formed and fail on
  // depth 5, while five leaves with three operators reach the same depth but are reported for the
  // two leftover matrices, so well-formedness is judged before capacity.
  const struct {
    std::vector<std::int32_t> kinds;
    std::string message;
  } cases[] = {
      {{}, "gp_kernel: the expression has no nodes"},
      {std::vector<std::int32_t>(17, 0), "gp_kernel: the expression has 17 nodes and GP_MAX_NODES is 16"},
      {{4}, "gp_kernel: the postfix node at index 0 is an operator with 0 operand(s) on the stack. The expression is "
            "ill-formed"},
      {{2, 1}, "gp_kernel: the postfix expression leaves 2 matrices on the stack; a well-formed one leaves exactly 1"},
      {{6}, "gp_kernel: the postfix node at index 0 has kind 6, which is not one of the 6 GP_K_* values"},
      {{-1}, "gp_kernel: the postfix node at index 0 has kind -1, which is not one of the 6 GP_K_* values"},
      {{0, 0, 0, 0, 0, 4, 4, 4, 4}, "gp_kernel: the expression needs an operand stack 5 deep and GP_MAX_STACK is 4. "
                                    "That is a pinned CAPACITY (DEVIATION 1756). Refused rather than grown silently"},
      {{0, 0, 0, 0, 0, 4, 4, 4}, "gp_kernel: the postfix expression leaves 2 matrices on the stack; a well-formed one "
                                 "leaves exactly 1"},
  };
  // A well-formed expression has one more leaf than operators, hence an odd node count. Sixteen
  // nodes can therefore pass the count limit but must still fail on structure, as the check after
  // this loop expects.
  for (const auto& t : cases) EXPECT_EQ(refusal_of([&] { gpr_host_kernel_stack_depth(chain(t.kinds)); }), t.message);
  // Sixteen nodes pass the node-count check (here the leftover operand is what is refused).
  EXPECT_EQ(refusal_of([] { gpr_host_kernel_stack_depth(chain({0, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0})); }),
            "gp_kernel: the postfix expression leaves 2 matrices on the stack; a well-formed one leaves exactly 1");
}

TEST(GpKernel, ValidateKernelAndDiag) {
  auto rbf = chain({2});
  EXPECT_EQ(refusal_of([&] { gpr_host_validate_kernel(rbf, 0); }),
            "gp_validate_kernel: n_features must be positive, got 0");
  EXPECT_EQ(refusal_of([&] { gpr_host_validate_kernel(rbf, 1); }), "");
  // Two entries fit the table but not one feature, so the length rule is what refuses this spec.
  rbf.ls_len[0] = 2;
  rbf.ls = {1, 1};
  EXPECT_EQ(refusal_of([&] { gpr_host_validate_kernel(rbf, 1); }),
            "gp_validate_kernel: node 0 has a length scale of 2 entries; scikit-learn's _check_length_scale "
            "(kernels.py:34-48) accepts 1 (isotropic) or n_features=1 (ARD) and nothing between");
  // With two features the length 2 is now valid, but offset 1 makes the range end at 3, past the
  // table's 2 entries.
  rbf.ls_off[0] = 1;
  EXPECT_EQ(refusal_of([&] { gpr_host_validate_kernel(rbf, 2); }),
            "gp_validate_kernel: node 0 addresses length scales [1, 3) of a table holding 2");
  // The diagonal is evaluated through the same postfix walk: the RBF node gives 1 at distance
  // zero, so the result is 2 * 1 + 0.5 = 2.5.
  auto d = chain({0, 2, 5, 1, 4});
  d.kparams = {2.0f, 0, 0, 0.5f, 0};
  EXPECT_EQ(gpr_host_kernel_diag(d), 2.5f);
  EXPECT_EQ(gpr_host_kernel_diag(chain({3})), 1.0f);
  // Negative zero is not strictly positive; the message names its index and bits, since a printed
  // value could hide the sign.
  const std::vector<float> bad = {1.0f, -0.0f};
  EXPECT_EQ(refusal_of([&] { _validate_length_scale(bad, "gp_kernel_rbf"); }),
            "gp_kernel_rbf: length_scale[1] must be strictly positive, got bits 0x80000000. A zero or negative length "
            "scale divides every coordinate by it, and sklearn's own length_scale_bounds refuse the same range");
  EXPECT_EQ(refusal_of([&] { _validate_length_scale(std::vector<float>{}, "gp_kernel_matern"); }),
            "gp_kernel_matern: length_scale must have at least one entry (one for an isotropic kernel, n_features for "
            "ARD)");
  // 2^-140 lies below the normal float range, which starts at 2^-126, yet it is accepted as
  // positive. Flushing it to zero before the check would wrongly refuse it.
  EXPECT_EQ(refusal_of([&] { _validate_length_scale(std::vector<float>{0x1p-140f}, "x"); }), "");
  // Two specs of eight nodes cannot be joined.
  auto eight = chain({0, 0, 4, 0, 4, 0, 4, 0});
  // The joined length counts the new operator as well: 8 + 8 + 1 = 17, one above the limit.
  EXPECT_NE(refusal_of([&] { _combine(eight, eight, GP_K_SUM); }).find("has 17 postfix nodes"), std::string::npos);
}

TEST(GpKernel, DataTargetsAlphaAndLml) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  auto data = [&](std::vector<float> x, std::int64_t r, std::int64_t c) {
    return refusal_of([&] { gpr_host_validate_data(x, r, c, "X"); });
  };
  EXPECT_EQ(data({}, 0, 0), "gpr: X must have at least one row, got 0");
  EXPECT_EQ(data({1, 2, 3, 4, 5}, 2, 3), "gpr: X holds 5 floats, 2 x 3 needs 6");
  std::vector<float> x(9, 1.0f);
  // Two bad values are planted so the report must pick the first in row-major order: index 5 is
  // row 1, feature 2, ahead of the NaN at index 7.
  x[7] = nan;
  x[5] = -inf;
  EXPECT_EQ(data(x, 3, 3), "gpr: X contains infinity at row 1, feature 2 (bits 0xff800000); refused by name. An "
                           "infinite coordinate reaches exp and returns a zero or a NaN rather than an error");
  EXPECT_EQ(refusal_of([] { gpr_host_validate_targets(std::vector<float>(4, 1.0f), 5); }),
            "gpr_fit_host: y holds 4 values for 5 training rows. **MULTI-OUTPUT IS NOT IMPLEMENTED** "
            "(gaussian_process/NOT_IMPLEMENTED.tsv, DEVIATION 1763)");
  EXPECT_EQ(refusal_of([&] { gpr_host_validate_targets(std::vector<float>{1, inf}, 2); }),
            "gpr_fit_host: y contains infinity at index 1; refused by name (DEVIATION 1768)");
  EXPECT_EQ(refusal_of([] { gpr_host_validate_alpha(0.0f); }), "");
  EXPECT_EQ(refusal_of([] { gpr_host_validate_alpha(0x1p-20f); }), "");
  // Negative zero compares equal to 0.0f but is refused, so acceptance has to look at the bits.
  // Negative infinity gets the sign message, and positive infinity has its own.
  EXPECT_NE(refusal_of([] { gpr_host_validate_alpha(-0.0f); }).find("unpinned alpha 0x80000000. The ridge is part of profile deruzo.identical.gp.fp32.v1"), std::string::npos);
  EXPECT_NE(refusal_of([&] { gpr_host_validate_alpha(-inf); }).find("must be non-negative, got bits 0xff800000"), std::string::npos);
  EXPECT_EQ(refusal_of([&] { gpr_host_validate_alpha(inf); }), "gpr_fit_host: alpha is +inf; refused by name");
  // Zero for the first two arguments leaves just the constant term for one row, -0.5 * log(2 pi).
  EXPECT_EQ(gpr_host_lml(0, 0, 1), -0.9189385f);
  EXPECT_EQ(bits(gpr_host_lml(0, 0, 1)), bits(fl(-0.5f * std::bit_cast<float>(0x3feb3f8eu))));
}

TEST(GpKernel, ReductionsAndSteps) {
  const std::int64_t rows = 37, cols = 21;
  const std::vector<float> v = test_support::random_values(rows * cols, 4);
  const std::vector<float> all = gpns::gp_var_seg_sumsq_cols(v, rows, cols);
  for (std::int64_t j = 0; j < cols; ++j) {
    float g[8] = {};
    // The segment length rounds up: (37 + 7) / 8 = 5. Segments 0 to 6 hold five rows each and the
    // last holds rows 35 and 36, which is why the inner loop is capped at rows.
    const std::int64_t c = (rows + 7) / 8;
    for (int e = 0; e < 8; ++e)
      for (std::int64_t k = c * e; k < std::min(c * (e + 1), rows); ++k) g[e] = fl(std::fma(v[k * cols + j], v[k * cols + j], g[e]));
    // The eight partial sums are folded pairwise in a fixed tree. A left-to-right fold could give
    // other bits.
    const float want = fl(fl(fl(g[0] + g[1]) + fl(g[2] + g[3])) + fl(fl(g[4] + g[5]) + fl(g[6] + g[7])));
    EXPECT_EQ(bits(all[j]), bits(want));
    // The single-column routine must agree with the all-columns one, so callers may use either.
    EXPECT_EQ(bits(gpns::gp_var_seg_sumsq_host(v, rows, cols, j)), bits(want));
  }
  EXPECT_EQ(bits(gpns::gp_var_seg_sumsq_host(v, 0, 1, 0)), 0u);
  const std::vector<float> a = test_support::random_values(2049, 5), b = test_support::random_values(2049, 6);
  float p = 0;
  // The first 2048 products form one running fused sum. Element 2048 starts a new partial that is
  // added afterwards, so length 2049 tests the block boundary.
  for (int i = 0; i < 2048; ++i) p = fl(std::fma(a[i], b[i], p));
  EXPECT_EQ(bits(gpns::gpr_ydot_host(a.data(), b.data(), 2049)), bits(fl(p + fl(a[2048] * b[2048]))));
  EXPECT_EQ(bits(gpns::gpr_ydot_host(a.data(), b.data(), 0)), 0u);
  // Labels equal to the chosen class, 2, become 1 and the others 0.
  EXPECT_EQ(gpns::gpc_ovr_targets(std::vector<std::int32_t>{0, 2, 1, 2}, 4, 2), (std::vector<float>{0, 1, 0, 1}));
  // Negative zero counts as the same class as zero, leaving one class.
  EXPECT_EQ(refusal_of([] { gpns::gpc_validate_labels(std::vector<float>{0, -0.0f, 0}, 3); }),
            "gpc_fit_host: a binary Laplace fit requires 2 classes; got 1 class. scikit-learn refuses the same data "
            "(_gpc.py:207-212)");
  EXPECT_EQ(refusal_of([] { gpns::gpc_validate_labels(std::vector<float>{0, 1}, 3); }),
            "gpc_fit_host: y holds 2 values for 3 training rows");
  // Variance not positive or NaN takes the zero-variance branch.
  EXPECT_EQ(gpc_proba_row(0.0f, 0.0f), 0.49999999500016656);
  // NaN fails every ordered comparison, so the branch must treat "not greater than zero" as zero
  // variance.
  EXPECT_EQ(gpc_proba_row(0.3f, std::nanf("")), gpc_proba_row(0.3f, -2.0f));
  EXPECT_EQ(gpc_erf(0.0), 0.0);
  // The library's erf may differ in the last digits, hence a tolerance. At 7 the distance to 1 is
  // about 4e-23, far below double spacing, so exact equality holds.
  EXPECT_NEAR(gpc_erf(0.5), std::erf(0.5), 1e-15);
  EXPECT_NEAR(gpc_erf(-4.0), std::erf(-4.0), 1e-15);
  EXPECT_EQ(gpc_erf(7.0), 1.0);
  // 127 rows run on one task, 128 are split; the bits agree.
  std::vector<float> m = test_support::random_values(300, 8, -3, 3), s = test_support::random_values(300, 9, -0.2f, 2);
  setenv("DERUZO_CPU_THREADS", "4", 1);
  const auto p4 = gpc_proba(m, s, 300);
  setenv("DERUZO_CPU_THREADS", "1", 1);
  const auto p1 = gpc_proba(m, s, 300);
  unsetenv("DERUZO_CPU_THREADS");
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(bits(p4[i]), bits(p1[i]));
    // The batch result must also equal the single-row function, including rows whose variance was
    // drawn below zero.
    EXPECT_EQ(bits(p1[i]), bits(gpc_proba_row(m[i], s[i])));
  }
}

}  // namespace
