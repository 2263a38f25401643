/*
 * Checks the host quasi-Newton code from the bottom up: vector kernels, then the loss model, then
 * the L-BFGS and OWL-QN minimisers. Where the rounding order matters, results are compared as bit
 * patterns, so a -0.0 in place of +0.0, or a different order of additions, fails. The loss model
 * keeps its state in scores: the forward pass or the test fills it with predictions, and
 * get_loss_and_dz overwrites it with the per-row derivatives. The minimisers take such a model
 * with a parameter struct and a start vector, and report a point, a counter k and an outcome, or
 * throw a Refusal.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/host_tile_fold.hpp"
#include "glm/host/qn_kernels.hpp"
#include "glm/host/qn_lbfgs.hpp"
#include "glm/host/qn_oracle.hpp"
#include "test_support.hpp"

namespace {

namespace gh = deruzo::glm::host;
using test_support::bits;
using test_support::fl;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- vector kernels ---------------------------------------------------------------------

// The lane fold written out: lane l takes l, l+128, ... with flushed additions.
float lane_fold_ref(const std::vector<float>& v) {
  // Lanes start at +0.0, so a lane that receives a lone -0.0 ends as +0.0. Lanes past the end of a
  // short input stay zero and still take part in the halving.
  std::array<float, 128> lanes{};
  for (std::size_t i = 0; i < v.size(); ++i) lanes[i % 128] = fl(lanes[i % 128] + v[i]);
  // Halving adds the upper half of the lanes onto the lower half: lane j meets lane j + 64, then j
  // + 32, down to j + 1. These additions are not flushed one by one; the total is flushed once on
  // return. Moving the flush inside this loop would change the reference for tiny inputs.
  for (int h = 64; h >= 1; h /= 2)
    for (int j = 0; j < h; ++j) lanes[j] = lanes[j] + lanes[j + h];
  return fl(lanes[0]);
}

TEST(QnKernels, FoldAndBlockedSumLayouts) {
  // 129 is the shortest length that wraps: v[128] is added to lane 0 on top of v[0], while the
  // other 127 lanes hold one value each.
  const std::vector<float> v129 = test_support::random_values(129, 3, -1e3f, 1e3f);
  EXPECT_EQ(bits(deruzo::core::host_tile_fold(v129, 0, 129)), bits(lane_fold_ref(v129)));
  const std::vector<float> v257 = test_support::random_values(257, 4, -1e3f, 1e3f);
  // The sum works in two layers. Each block of 256 is added left to right, then the block totals
  // go through the lane fold. With 257 values the second block holds v[256] alone, and the two
  // totals sit in lanes 0 and 1, which meet in the last halving step.
  float block0 = 0.0f;
  for (int i = 0; i < 256; ++i) block0 = fl(block0 + v257[i]);
  EXPECT_EQ(bits(gh::host_qnt_sum(v257, 257)), bits(lane_fold_ref({block0, fl(0.0f + v257[256])})));
  EXPECT_EQ(bits(gh::host_qnt_sum(v257, 0)), bits(0.0f));
  EXPECT_EQ(bits(deruzo::core::host_tile_fold(std::vector<float>{-0.0f}, 0, 1)), bits(0.0f));
}

TEST(QnKernels, SubnormalLanesAndSignedZeroTotals) {
  // 1e-40 is below the smallest normal float, about 1.18e-38. The product 1e-20 * 1e-20 lands on
  // the same subnormal, which is why the dot product of tiny20 with itself must equal that of tiny
  // with ones.
  const std::vector<float> tiny(128, 1e-40f), ones(128, 1.0f), tiny20(128, 1e-20f);
  // flushed at every step of a fold, so they sum to 0
  EXPECT_EQ(bits(deruzo::core::host_tile_fold(tiny, 0, 128)), bits(0.0f));
  // inside the dot product's lanes the subnormal products survive: 128 of them are normal
  EXPECT_EQ(gh::host_dot(tiny20, tiny20, 128), gh::host_dot(tiny, ones, 128));
  // 128 * 1e-40 = 1.28e-38 is just inside the normal range. Had the single products been flushed
  // first, the total would be 0.
  EXPECT_GT(gh::host_dot(tiny20, tiny20, 128), 1e-38f);
  // a negative subnormal total comes back as -0
  EXPECT_EQ(bits(gh::host_dot(std::vector<float>{-1e-20f}, std::vector<float>{1e-20f}, 1)), bits(-0.0f));
  // The total of 2e-40 is still subnormal, so it is flushed, and to +0.0 because absolute values
  // were added.
  EXPECT_EQ(bits(gh::host_nrm1(std::vector<float>{1e-40f, -1e-40f}, 2)), bits(0.0f));
}

TEST(QnKernels, NormsAndUpdates) {
  // The maximum norm passes over a NaN, whereas the 1-norm below returns NaN. A caller that has to
  // notice NaN cannot rely on the maximum norm.
  EXPECT_EQ(gh::host_nrm_max(std::vector<float>{kNaN, -3.0f, 2.0f}, 3), 3.0f);
  EXPECT_EQ(gh::host_nrm_max(std::vector<float>{-kInf, 1.0f}, 2), kInf);
  EXPECT_EQ(bits(gh::host_nrm_max(std::vector<float>{}, 0)), bits(0.0f));
  EXPECT_EQ(gh::host_nrm1(std::vector<float>{-1.0f, 2.0f, -3.0f}, 3), 6.0f);
  EXPECT_TRUE(std::isnan(gh::host_nrm1(std::vector<float>{1.0f, kNaN}, 2)));
  std::vector<float> out(3);
  // 1e-30 * 1e-10 = 1e-40 is flushed to a zero that keeps the sign of the product, hence +0.0 in
  // slot 0 and -0.0 in slot 2.
  gh::host_ax(out, 1e-30f, std::vector<float>{1e-10f, 2.0f, -1e-10f}, 3);
  EXPECT_EQ(bits(out[0]), bits(0.0f));
  EXPECT_EQ(bits(out[2]), bits(-0.0f));
  // The form is out = a * x + y, so slot 1 is 3 * 2 + 1 = 7. The in-place form below uses out
  // itself as y, and with a = -1 it cancels the same vector to zero.
  gh::host_axpy(out, 3.0f, std::vector<float>{1.0f, 2.0f, 3.0f}, std::vector<float>{1.0f, 1.0f, 1.0f}, 3);
  EXPECT_EQ(out, (std::vector<float>{4.0f, 7.0f, 10.0f}));
  gh::host_axpy_inplace(out, -1.0f, std::vector<float>{4.0f, 7.0f, 10.0f}, 3);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

// ---- the loss model ---------------------------------------------------------------------

gh::HostGLM model(std::vector<float> x, std::vector<float> y, std::int64_t n, std::int64_t d, std::int64_t loss,
                  std::int64_t C = 1, bool intercept = true, float l2 = 0.0f, float eps = 0.0f) {
  // The helper orders its arguments differently from the constructor: loss comes right after d so
  // that the rest can take defaults, while HostGLM wants intercept, l2 and C before loss. Several
  // of these are plain integers, so a swap of C and loss would still compile.
  return gh::HostGLM(std::move(x), std::move(y), n, d, intercept, l2, C, loss, eps);
}

// The logistic loss runs eight rows at a time in lanes and the rows past the last eight one
// by one: a value in a lane row and in the last row must give the same bits.
TEST(QnLoss, LogisticLaneRowsEqualTheScalarRow) {
  // The scores include signed zeros, subnormals, infinities, NaN and values around the limits of a
  // float32 exponential: exp(88.72) is just under the largest finite float. Lane and scalar code
  // are most likely to part at such points.
  const float specials[] = {0.0f,    -0.0f,   1.0f,     -1.0f,    0.5f,     1e-40f,  -1e-40f, 1e-7f,
                            1.1754944e-38f,   17.3f,    -17.3f,   88.72f,   -88.72f, 103.97f, -103.97f,
                            1e30f,   -1e30f,  kInf,     -kInf,    kNaN};
  const float labels[] = {0.0f, 1.0f, 0.5f, -0.0f, kNaN, 1e-40f};
  for (const float z : specials)
    for (const float y : labels) {
      // With nine rows, row 3 falls in the group of eight and row 8 is the single row left over.
      // Both get the same label and score, so a difference can come only from the path taken.
      std::vector<float> ys(9, 0.0f);
      ys[3] = ys[8] = y;
      auto m = model(std::vector<float>(9, 0.0f), ys, 9, 1, gh::kLogistic, 1, false);
      // Scores are written directly, without a forward pass. This puts exact values such as NaN or
      // -0.0 into the loss, which a matrix product might not reproduce.
      m.scores.assign(9, 0.0f);
      m.scores[3] = m.scores[8] = z;
      (void)m.get_loss_and_dz();
      EXPECT_EQ(bits(m.scores[3]), bits(m.scores[8])) << z << " " << y;
      EXPECT_EQ(bits(m.row_loss[3]), bits(m.row_loss[8])) << z << " " << y;
    }
}

TEST(QnLoss, ExactExamples) {
  {  // squared loss, one row: score 2, loss 0.5, g = [2, 1]
    // Parameters hold the feature weights first and the intercept last: score = 2 * 1 + 0 = 2. The
    // residual 2 - 1 = 1 then gives 1 * 2 for the weight and 1 for the intercept.
    auto m = model({2.0f}, {1.0f}, 1, 1, gh::kSquared);
    std::vector<float> g(2);
    EXPECT_EQ(m.evaluate(std::vector<float>{1.0f, 0.0f}, g), 0.5f);
    EXPECT_EQ(g, (std::vector<float>{2.0f, 1.0f}));
  }
  {  // logistic at score 0: log32(2) per row, dz = 0.5 - y
    auto m = model({0.0f, 0.0f}, {1.0f, 0.0f}, 2, 1, gh::kLogistic, 1, false);
    std::vector<float> g(1);
    EXPECT_EQ(bits(m.evaluate(std::vector<float>{0.0f}, g)), 0x3F317218u);
    EXPECT_EQ(m.scores, (std::vector<float>{-0.5f, 0.5f}));
  }
  {  // softmax [0, 0, 0] with label 1
    // Three equal scores give each class probability 1/3, so the loss is log 3 = 1.0986123. The
    // derivative is the probability minus one for the labelled class: 1/3 - 1 = -2/3 for class 1.
    auto m = model({1.0f}, {1.0f}, 1, 1, gh::kSoftmax, 3, false);
    std::vector<float> g(3);
    EXPECT_EQ(m.evaluate(std::vector<float>{0.0f, 0.0f, 0.0f}, g), 1.0986123f);
    EXPECT_FLOAT_EQ(m.scores[0], 0.3333333f);
    EXPECT_FLOAT_EQ(m.scores[1], -0.6666667f);
    EXPECT_FLOAT_EQ(m.scores[2], 0.3333333f);
  }
  {  // hinge at margin exactly 1, and a NaN score
    // At s * z = 1 the loss is 0, yet the derivative is still -1, since the flat side begins
    // strictly above 1. The NaN score in the second row yields loss 0 and derivative 0, so it does
    // not spoil the total.
    auto m = model({1.0f, kNaN}, {1.0f, 0.0f}, 2, 1, gh::kSvcL1, 1, false);
    m.scores = {1.0f, kNaN};
    EXPECT_EQ(m.get_loss_and_dz(), 0.0f);
    EXPECT_EQ(m.scores, (std::vector<float>{-1.0f, 0.0f}));
  }
  {  // SVR at |y - z| = eps: loss 0, dz 0; absolute at z = y: dz 0
    for (std::int64_t loss : {gh::kSvrL1, gh::kSvrL2}) {
      // With y = 0.25, z = 0 and eps = 0.25 the residual sits exactly on the edge of the tube. The
      // edge belongs to the flat part for both SVR losses.
      auto m = model({0.0f}, {0.25f}, 1, 1, loss, 1, false, 0.0f, 0.25f);
      m.scores = {0.0f};
      EXPECT_EQ(m.get_loss_and_dz(), 0.0f);
      EXPECT_EQ(m.scores[0], 0.0f);
    }
    auto a = model({0.0f}, {0.5f}, 1, 1, gh::kAbsolute, 1, false);
    a.scores = {0.5f};
    EXPECT_EQ(a.get_loss_and_dz(), 0.0f);
    EXPECT_EQ(a.scores[0], 0.0f);
  }
  {  // an unlabelled softmax row adds nothing but keeps its probabilities
    // Label 2.5 names none of the classes 0, 1 and 2, so nothing is subtracted from the
    // probabilities and all three stay 1/3.
    auto m = model({1.0f}, {2.5f}, 1, 1, gh::kSoftmax, 3, false);
    m.scores = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(bits(m.get_loss_and_dz()), bits(0.0f));
    EXPECT_FLOAT_EQ(m.scores[1], 0.3333333f);
  }
}

TEST(QnLoss, PenaltySkipsInterceptsAndNegativeZeroIsUnpenalised) {
  auto m = model({1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 1.0f}, 3, 1, gh::kLogistic, 1, true, 0.5f);
  std::vector<float> g(2), g0(2);
  // The feature weight is 0 and the intercept 0.7, so a penalty that leaves the intercept out is 0
  // here whatever l2 is. Had the intercept been included, both the objective and g[1] would differ
  // from the unpenalised model.
  const float with = m.evaluate(std::vector<float>{0.0f, 0.7f}, g);
  auto u = model({1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 1.0f}, 3, 1, gh::kLogistic, 1, true, -0.0f);
  EXPECT_EQ(bits(with), bits(u.evaluate(std::vector<float>{0.0f, 0.7f}, g0)));
  EXPECT_EQ(bits(g[1]), bits(g0[1]));
  // A NaN l2 is not mistaken for "no penalty": it reaches the objective even though both
  // parameters are 0.
  auto nan = model({1.0f}, {1.0f}, 1, 1, gh::kLogistic, 1, true, kNaN);
  EXPECT_TRUE(std::isnan(nan.evaluate(std::vector<float>{0.0f, 0.0f}, g)));
}

// float64 objective and gradient of every loss, for comparison at random points.
struct Ref {
  double f;
  std::vector<double> g;
};

// Weights are stored feature by feature: w[f * C + c] belongs to feature f and class c, and the C
// intercepts follow from index D * C. The gradient uses the same layout, so the two vectors can be
// compared index by index. An intercept is assumed, so the model under test must have one too.
Ref reference(const std::vector<float>& x, const std::vector<float>& y, std::int64_t N, std::int64_t D,
              std::int64_t C, std::int64_t loss, const std::vector<float>& w, double lam, double eps) {
  const std::int64_t n = C * (D + 1);
  Ref r{0.0, std::vector<double>(n, 0.0)};
  for (std::int64_t i = 0; i < N; ++i) {
    std::vector<double> z(C);
    for (std::int64_t c = 0; c < C; ++c) {
      z[c] = w[D * C + c];
      for (std::int64_t f = 0; f < D; ++f) z[c] += double(x[i * D + f]) * w[f * C + c];
    }
    std::vector<double> dz(C);
    double v = 0.0;
    // s turns a 0/1 label into -1/+1 for the margin losses. The regression and softmax cases use
    // yy itself.
    const double yy = y[i], s = 2 * yy - 1;
    const double q = yy - z[0];
    switch (loss) {
      case gh::kLogistic: v = std::log1p(std::exp(-s * z[0])); dz[0] = 1 / (1 + std::exp(-z[0])) - yy; break;
      case gh::kSquared: v = 0.5 * (z[0] - yy) * (z[0] - yy); dz[0] = z[0] - yy; break;
      case gh::kSvcL1: v = std::max(1 - s * z[0], 0.0); dz[0] = s * z[0] > 1 ? 0 : -s; break;
      // The derivative of (1 - s*z)^2 is -2s(1 - s*z), which equals 2(z - s) because s * s = 1.
      // For s = -1 and z = 0.5 the loss is 2.25 and the slope 3.
      case gh::kSvcL2: v = std::pow(std::max(1 - s * z[0], 0.0), 2); dz[0] = s * z[0] > 1 ? 0 : 2 * (z[0] - s); break;
      case gh::kSvrL1: v = std::max(std::fabs(q) - eps, 0.0); dz[0] = q > eps ? -1 : q < -eps ? 1 : 0; break;
      case gh::kSvrL2:
        v = std::pow(std::max(std::fabs(q) - eps, 0.0), 2);
        dz[0] = q > eps ? -2 * (q - eps) : q < -eps ? -2 * (q + eps) : 0;
        break;
      case gh::kAbsolute: v = std::fabs(q); dz[0] = q < 0 ? 1 : q > 0 ? -1 : 0; break;
      default: {
        // Subtracting the largest score makes the largest exponential exactly 1, so sum cannot
        // overflow; m is added back after the logarithm. The label indexes z, so it must be a
        // whole number from 0 to C - 1.
        double m = z[0], sum = 0;
        for (double t : z) m = std::max(m, t);
        for (double t : z) sum += std::exp(t - m);
        v = m + std::log(sum) - z[static_cast<int>(yy)];
        for (std::int64_t c = 0; c < C; ++c) dz[c] = std::exp(z[c] - m) / sum - (c == static_cast<int>(yy));
      }
    }
    r.f += v / N;
    for (std::int64_t c = 0; c < C; ++c) {
      for (std::int64_t f = 0; f < D; ++f) r.g[f * C + c] += x[i * D + f] * dz[c] / N;
      r.g[D * C + c] += dz[c] / N;
    }
  }
  // The loop stops at C * D, before the intercepts. The penalty is added after the mean over rows
  // and is not divided by N.
  for (std::int64_t j = 0; j < C * D; ++j) {
    r.f += 0.5 * lam * double(w[j]) * w[j];
    r.g[j] += lam * w[j];
  }
  return r;
}

class EveryLoss : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(EveryLoss, AgreesWithAFloat64Evaluation) {
  const std::int64_t loss = GetParam();
  const std::int64_t N = 700, D = 6, C = loss == gh::kSoftmax ? 4 : 1;
  // Seeding from the loss code gives each loss its own data, and a rerun repeats it.
  std::mt19937 gen(static_cast<std::uint32_t>(loss) + 1);
  std::normal_distribution<float> nd;
  std::vector<float> x(N * D), y(N), w(C * (D + 1));
  for (auto& v : x) v = nd(gen);
  for (auto& v : w) v = 0.3f * nd(gen);
  for (std::int64_t i = 0; i < N; ++i) {
    if (loss == gh::kSoftmax) y[i] = static_cast<float>(gen() % C);
    else if (loss == gh::kLogistic || loss == gh::kSvcL1 || loss == gh::kSvcL2) y[i] = static_cast<float>(gen() % 2);
    else y[i] = nd(gen);
  }
  const float eps = (loss == gh::kSvrL1 || loss == gh::kSvrL2) ? 0.25f : 0.0f;
  auto m = model(x, y, N, D, loss, C, true, 0.125f, eps);
  std::vector<float> g(w.size());
  const float f = m.evaluate(w, g);
  const Ref r = reference(x, y, N, D, C, loss, w, 0.125, eps);
  // The tolerance is relative for large values and about 1e-5 absolute near zero, where a purely
  // relative bound would be too strict for float32.
  EXPECT_NEAR(f, r.f, 1e-5 * (1 + std::fabs(r.f)));
  for (std::size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], r.g[j], 1e-5 * (1 + std::fabs(r.g[j]))) << j;
}

// The codes are listed by hand, so a new loss must be added here. It also needs its own case in
// reference(), where any code not named falls into the softmax branch.
INSTANTIATE_TEST_SUITE_P(Losses, EveryLoss, ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7));

TEST(QnLoss, BinaryForwardPathsAgree) {
  // N * D = 524287 runs serially, 524288 in parallel: same scores row by row.
  const std::int64_t D = 7;
  const std::vector<float> x = test_support::random_values(74899 * D, 9);
  const std::vector<float> w = test_support::random_values(D + 1, 10);
  // The products are 74898 * 7 = 524286 and 74899 * 7 = 524293, one on each side of the 524288
  // limit. The checks on D below keep the two models on different paths if the sizes are edited.
  auto small = model(std::vector<float>(x.begin(), x.begin() + 74898 * D + 1), std::vector<float>(74898), 74898,
                     D, gh::kSquared);
  EXPECT_LT(74898 * D, 524288);
  auto large = model(x, std::vector<float>(74899), 74899, D, gh::kSquared);
  EXPECT_GE(74899 * D, 524288);
  small.linear_fwd(w);
  large.linear_fwd(w);
  for (std::int64_t r = 0; r < 74898; ++r) ASSERT_EQ(bits(small.scores[r]), bits(large.scores[r])) << r;
}

// ---- minimisers -------------------------------------------------------------------------

gh::HostLBFGSParam params() {
  // A valid baseline, from which each test changes the field it needs. The values are positional
  // and must follow the field order of HostLBFGSParam.
  return gh::HostLBFGSParam{5, 1e-4f, 0, 0.0f, 50, 1, 20, 1e-20f, 1e20f, 1e-4f, 0.9f, 0.5f, 2.1f};
}

TEST(QnMinimisers, ParameterCodes) {
  struct Case {
    void (*edit)(gh::HostLBFGSParam&);
    std::int64_t code;
  };
  const Case cases[] = {
      {[](gh::HostLBFGSParam& p) { p.history_size = 0; }, 1},
      {[](gh::HostLBFGSParam& p) { p.gradient_tol = 0.0f; }, 2},
      {[](gh::HostLBFGSParam& p) { p.change_window = -1; }, 3},
      {[](gh::HostLBFGSParam& p) { p.change_tol = -1.0f; }, 4},
      {[](gh::HostLBFGSParam& p) { p.max_iter = -1; }, 5},
      {[](gh::HostLBFGSParam& p) { p.line_search_kind = 0; }, 6},
      {[](gh::HostLBFGSParam& p) { p.max_line_search_steps = 0; }, 7},
      {[](gh::HostLBFGSParam& p) { p.min_step = -1.0f; }, 8},
      {[](gh::HostLBFGSParam& p) { p.max_step = 1e-21f; }, 9},
      {[](gh::HostLBFGSParam& p) { p.sufficient_decrease = 0.5f; }, 10},
      {[](gh::HostLBFGSParam& p) { p.curvature_coef = 1.0f; }, 11},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy, so exactly one field is invalid and its code cannot be
    // hidden by an earlier check. The minimiser must then refuse with the same code that
    // host_check_param returns.
    gh::HostLBFGSParam p = params();
    c.edit(p);
    EXPECT_EQ(gh::host_check_param(p), c.code);
    auto m = model({1.0f}, {1.0f}, 1, 1, gh::kSquared);
    try {
      gh::host_min_lbfgs(p, m, std::vector<float>(2, 0.0f), 2);
      ADD_FAILURE() << c.code;
    } catch (const deruzo::Refusal& r) {
      EXPECT_EQ(std::string(r.what()), "L-BFGS: invalid parameter (check_param code " + std::to_string(c.code) + ")");
    }
  }
  EXPECT_EQ(gh::host_check_param(params()), 0);
}

TEST(QnMinimisers, OwlqnRefusesItsLimitsAfterTheParameters) {
  auto m = model({1.0f}, {1.0f}, 1, 1, gh::kSquared);
  // Turns either result into a string, so that accepted and refused calls are compared in the same
  // way.
  auto message = [&](gh::HostLBFGSParam p, std::int64_t pg) {
    try {
      gh::host_min_owlqn(p, m, 0.1f, pg, std::vector<float>(2, 0.0f), 2);
    } catch (const deruzo::Refusal& r) {
      return std::string(r.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(params(), 0), "OWL-QN: Invalid pseudo grad limit parameter (pg_limit 0, n 2)");
  EXPECT_EQ(message(params(), 3), "OWL-QN: Invalid pseudo grad limit parameter (pg_limit 3, n 2)");
  EXPECT_EQ(message(params(), 2), "accepted");
  gh::HostLBFGSParam p = params();
  // Both the parameters and pg_limit are invalid now. The message names the parameter code, which
  // fixes the order of the checks.
  p.history_size = 0;
  EXPECT_EQ(message(p, 0), "OWL-QN: invalid parameter (check_param code 1)");
}

TEST(QnMinimisers, PseudoGradient) {
  std::vector<float> out(5);
  // at zero with |g| <= l1 the pseudo-gradient is 0; beyond pg_limit it is g
  gh::host_update_pseudo({0.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {0.05f, -0.5f, 0.5f, 0.2f, 0.3f}, 0.1f, 4, out, 5);
  EXPECT_EQ(out[0], 0.0f);
  // With l1 = 0.1 a zero weight moves only if the gradient exceeds the penalty: -0.5 becomes -0.4
  // and 0.5 becomes 0.4. Slot 3 has a positive weight, so the penalty's slope is simply added: 0.2
  // + 0.1 = 0.3.
  EXPECT_EQ(out[1], fl(0.1f + -0.5f));
  EXPECT_EQ(out[2], fl(0.5f - 0.1f));
  EXPECT_EQ(out[3], fl(0.2f + 0.1f));
  EXPECT_EQ(out[4], 0.3f);
}

TEST(QnMinimisers, IterationLimitAndZeroIterations) {
  auto m = model({1.0f, 2.0f, 3.0f, 4.0f}, {1.0f, 3.0f, 2.0f, 5.0f}, 4, 1, gh::kSquared);
  gh::HostLBFGSParam p = params();
  p.max_iter = 0;
  gh::QnMinimum r = gh::host_min_lbfgs(p, m, std::vector<float>(2, 0.0f), 2);
  // On the iteration limit k is max_iter + 1: 1 when no iteration is allowed, 2 when one is.
  EXPECT_EQ(r.k, 1);
  EXPECT_EQ(r.outcome, gh::kIterationLimit);
  EXPECT_EQ(r.x, (std::vector<float>{0.0f, 0.0f}));
  p.max_iter = 1;
  // The tiny tolerance keeps the gradient test from ending the run first, so the limit is what
  // stops it.
  p.gradient_tol = 1e-30f;
  r = gh::host_min_lbfgs(p, m, std::vector<float>(2, 0.0f), 2);
  EXPECT_EQ(r.k, 2);
  EXPECT_EQ(r.outcome, gh::kIterationLimit);
}

TEST(QnMinimisers, NonFiniteObjectiveKeepsThePreviousPoint) {
  // A NaN target makes every objective NaN; the sufficient-decrease search takes the NaN
  // trial and the acceptance step returns the start point with outcome 1.
  auto m = model({1.0f, 2.0f}, {1.0f, kNaN}, 2, 1, gh::kSquared, 1, false);
  const gh::QnMinimum r = gh::host_min_lbfgs(params(), m, std::vector<float>(1, 0.0f), 1);
  EXPECT_EQ(r.outcome, gh::kNonFinite);
  EXPECT_EQ(r.k, 1);
  EXPECT_EQ(r.x, (std::vector<float>{0.0f}));
  // fx is NaN although x is a finite point, so the outcome has to be read before fx is used.
  EXPECT_TRUE(std::isnan(r.fx));
}

TEST(QnMinimisers, ProjectionStopsAtZero) {
  // L1 on a one-feature squared loss whose optimum is below the penalty: the weight stays 0.
  auto m = model({1.0f, -1.0f}, {0.05f, -0.05f}, 2, 1, gh::kSquared, 1, false);
  const gh::QnMinimum r = gh::host_min_owlqn(params(), m, 0.1f, 1, std::vector<float>(1, 0.0f), 1);
  EXPECT_EQ(bits(r.x[0]), bits(0.0f));
}

}  // namespace
