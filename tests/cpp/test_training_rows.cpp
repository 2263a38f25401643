// The row-parallel cross-entropy and Adam step against the reference forward, backward and
// optimizer step, bit for bit, at several worker counts; the contract helpers' edge rules.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "test_support.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "training/checks/gemm_fold.hpp"
#include "training/checks/loss_contract.hpp"
#include "training/checks/loss_oracle.hpp"
#include "training/checks/optimizer_contract.hpp"
#include "training/checks/optimizer_oracle.hpp"
#include "training/loss_host_rows.hpp"
#include "training/optimizer_host_rows.hpp"

namespace {

using test_support::bits;
using test_support::for_each_worker_count;
using test_support::refusal_of;
namespace lc = deruzo::training::checks::loss_contract;
namespace lo = deruzo::training::checks::loss_oracle;
namespace oc = deruzo::training::checks::optimizer_contract;
namespace oo = deruzo::training::checks::optimizer_oracle;
using deruzo::training::loss_host_rows::ce_host_rows;
using deruzo::training::optimizer_host_rows::adam_host_rows;

// Random draws both logits and targets; AllEqual sets one shared logit value; SomeIgnored draws as
// Random does, then marks rows 1, 4, 7 and so on with the ignore index -100.
enum class Rows { Random, AllEqual, SomeIgnored };

float gf_sum(const std::vector<float>& x) { return deruzo::training::checks::gemm_fold::fold_sum(x); }

// The seed comes from n and v alone, so a shape and kind give the same data on each run. AllEqual
// draws no logits, so its targets come from an earlier point of the generator than those of the
// other kinds.
void make_ce(std::int64_t n, std::int64_t v, Rows kind, std::vector<float>& logits, std::vector<std::int32_t>& t) {
  std::mt19937 rng(static_cast<std::uint32_t>(n * 7919 + v));
  std::normal_distribution<float> z(0.0f, 4.0f);
  logits.resize(static_cast<std::size_t>(n * v));
  t.resize(static_cast<std::size_t>(n));
  for (auto& x : logits) x = kind == Rows::AllEqual ? 0.75f : z(rng);
  for (std::int64_t i = 0; i < n; ++i) {
    // The target is drawn even for a row about to be ignored, so ignoring a row does not shift the
    // targets of the rows after it.
    t[i] = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(v));
    // Row 0 is never ignored, which leaves MEAN at least one counted row: with n = 2, row 1 is
    // dropped and the divisor is 1.
    if (kind == Rows::SomeIgnored && i % 3 == 1) t[i] = -100;
  }
  // The size guard keeps indices 1 and 2 inside the buffer for a 1 x 1 shape.
  if (kind == Rows::Random && n * v > 4) {
    logits[1] = 3.0e-39f;  // a subnormal logit enters as a signed zero
    logits[2] = -90.0f;    // an exponential below the range gives +0
  }
}

struct CeCase {
  std::int64_t n, v;
  Rows kind;
  // 0 keeps the row losses and has no backward, 1 divides by the supplied item count (by 1 if that
  // is 0), and 2 divides by the number of unignored rows.
  std::int64_t reduction;
};

class CeRowsMatchReference : public ::testing::TestWithParam<CeCase> {};

TEST_P(CeRowsMatchReference, LossAndGradientBits) {
  const CeCase c = GetParam();
  std::vector<float> logits;
  std::vector<std::int32_t> t;
  make_ce(c.n, c.v, c.kind, logits, t);
  // The item count 7 goes in for reduction 1 alone, so its divisor is 7. Smoothing stays 0 because
  // ce_host_rows refuses anything else.
  const lc::CeConfig cfg{c.v, -100, c.reduction, c.reduction == 1 ? 7 : 0, 0.0f};
  // The reference runs once, outside the worker loop, so each worker count is held to the same
  // bits. The backward then fills dlogits in the same stages object and has to come after the
  // forward.
  lo::CeStages st = lo::ce_forward_oracle(logits, t, cfg, false);
  lo::ce_backward_oracle(st, t, cfg, false);
  for_each_worker_count([&](const std::string& w) {
    const auto [loss, grad] = ce_host_rows(logits, t, cfg);
    // Bits are compared, not floats, because 0.0f == -0.0f would hide a wrong sign of zero.
    EXPECT_EQ(bits(loss), bits(st.loss[0])) << w;
    ASSERT_EQ(grad.size(), st.dlogits.size());
    std::size_t diff = 0;
    // Mismatches are counted and reported as one number; at 64 x 50000 an expectation per element
    // could print 3.2 million failures.
    for (std::size_t i = 0; i < grad.size(); ++i) diff += bits(grad[i]) != bits(st.dlogits[i]);
    EXPECT_EQ(diff, 0u) << w;
    // The reference itself splits rows over tasks; its bits must not move either.
    lo::CeStages again = lo::ce_forward_oracle(logits, t, cfg, true);
    EXPECT_EQ(bits(again.loss[0]), bits(st.loss[0])) << w;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CeRowsMatchReference,
    ::testing::Values(CeCase{1, 7, Rows::Random, 2}, CeCase{2, 7, Rows::AllEqual, 1}, CeCase{1000, 7, Rows::SomeIgnored, 2},
                      CeCase{1, 256, Rows::AllEqual, 2}, CeCase{2, 256, Rows::Random, 1},
                      CeCase{1000, 256, Rows::Random, 2}, CeCase{1000, 256, Rows::SomeIgnored, 1},
                      CeCase{1, 50000, Rows::Random, 2}, CeCase{2, 50000, Rows::SomeIgnored, 1},
                      CeCase{64, 50000, Rows::Random, 2}));

// The fused rows (forward and the gradient stored row by row) against the reference forward
// and backward: every output bit, with label smoothing, every reduction, ignored rows, a
// gradient at an odd element offset and one large enough for the streamed stores.
struct CeIntoCase {
  std::int64_t n, v;
  Rows kind;
  std::int64_t reduction;
  float smoothing;
  // A nonzero offset moves the gradient's first element off the start of the buffer: offset 3 is
  // 12 bytes.
  std::int64_t offset;  // elements before the gradient's first
};

class CeRowsIntoMatchReference : public ::testing::TestWithParam<CeIntoCase> {};

TEST_P(CeRowsIntoMatchReference, RowLossesLossAndGradientBits) {
  const CeIntoCase c = GetParam();
  std::vector<float> logits;
  std::vector<std::int32_t> t;
  make_ce(c.n, c.v, c.kind, logits, t);
  // Negative zeros are laid over all kinds, so the AllEqual shape is no longer uniform in this
  // test. A 1 x 1 shape is left as it was, since the loop starts at 5.
  for (std::int64_t i = 5; i < c.n * c.v; i += 97) logits[i] = -0.0f;
  const lc::CeConfig cfg{c.v, -100, c.reduction, c.reduction == 1 ? 7 : 0, c.smoothing};
  lo::CeStages st = lo::ce_forward_oracle(logits, t, cfg, false);
  // REDUCTION_NONE has no backward, so those cases pass a null gradient pointer and check the
  // count and the row losses.
  const bool want_grad = c.reduction != 0;
  if (want_grad) lo::ce_backward_oracle(st, t, cfg, false);
  for_each_worker_count([&](const std::string& w) {
    // The buffer is filled with 7 and has room around the gradient to show stray writes. For n =
    // 3, v = 7 and offset 1 it holds 23 elements: the gradient takes 1 to 21, and 0 and 22 must
    // stay 7.
    std::vector<float> buf(static_cast<std::size_t>(c.n * c.v + c.offset + 1), 7.0f);
    const deruzo::training::loss_host_rows::CeRows rows =
        deruzo::training::loss_host_rows::ce_rows_into(logits, t, cfg, want_grad ? buf.data() + c.offset : nullptr);
    EXPECT_EQ(rows.count, st.count) << w;
    ASSERT_EQ(rows.row_loss.size(), st.row_loss.size());
    for (std::size_t i = 0; i < rows.row_loss.size(); ++i) ASSERT_EQ(bits(rows.row_loss[i]), bits(st.row_loss[i])) << w << " " << i;
    // This leaves the lambda for the current worker count; the remaining counts still run.
    if (!want_grad) return;
    EXPECT_EQ(bits(rows.loss), bits(st.loss[0])) << w;
    std::size_t diff = 0;
    for (std::size_t i = 0; i < st.dlogits.size(); ++i) diff += bits(buf[i + c.offset]) != bits(st.dlogits[i]);
    EXPECT_EQ(diff, 0u) << w;
    EXPECT_EQ(buf[static_cast<std::size_t>(c.offset) + st.dlogits.size()], 7.0f) << w;
    // With offset 0, element 0 belongs to the gradient itself, so there is no front guard to
    // check.
    if (c.offset > 0) {
      EXPECT_EQ(buf[0], 7.0f) << w;
    }
  });
}

// The shapes run from a single class, where softmax has nothing to share out, to 97 x 50000, about
// 19 MB of gradient. Reduction 0 appears once, with ignored rows, to cover the call without a
// gradient.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CeRowsIntoMatchReference,
    ::testing::Values(CeIntoCase{1, 1, Rows::Random, 2, 0.0f, 0}, CeIntoCase{3, 7, Rows::SomeIgnored, 1, 0.1f, 1},
                      CeIntoCase{1000, 7, Rows::SomeIgnored, 0, 0.0f, 0},
                      CeIntoCase{1000, 256, Rows::Random, 2, 0.25f, 3}, CeIntoCase{2, 256, Rows::AllEqual, 1, 0.0f, 0},
                      CeIntoCase{64, 50000, Rows::SomeIgnored, 2, 0.0f, 5},
                      CeIntoCase{97, 50000, Rows::Random, 1, 0.0f, 0},
                      CeIntoCase{3, 200003, Rows::Random, 2, 0.1f, 2},
                      CeIntoCase{130, 32768, Rows::SomeIgnored, 2, 0.0f, 1}));

// One gradient buffer filled with 3 goes through all three refused calls and is compared once at
// the end, so a write by any of them would show.
TEST(CeRowsInto, RefusalsComeFirstAndWriteNothing) {
  const std::vector<float> logits(6, 0.0f);
  std::vector<float> grad(6, 3.0f);
  const std::vector<std::int32_t> ignored{-100, -100};
  // The comparison stops after 38 characters, in the middle of REFUSED, so the rest of the message
  // may change without failing this test.
  EXPECT_EQ(refusal_of([&] {
              deruzo::training::loss_host_rows::ce_rows_into(logits, ignored, lc::CeConfig{3, -100, 2, 0, 0.0f},
                                                             grad.data());
            }).substr(0, 38),
            "ce: MEAN over zero unignored rows REFU");
  EXPECT_EQ(refusal_of([&] {
              deruzo::training::loss_host_rows::ce_rows_into(logits, ignored, lc::CeConfig{3, -100, 0, 0, 0.0f},
                                                             grad.data());
            }),
            "ce: REDUCTION_NONE has no backward (contract section 11)");
  std::vector<float> bad = logits;
  // With three classes, flat index 4 is row 1, class 1. Row 1 also has target 9, outside 0 to 2,
  // and the expected text names the infinity: the logit fault is reported ahead of the bad target.
  bad[4] = std::numeric_limits<float>::infinity();
  const std::vector<std::int32_t> t{0, 9};
  EXPECT_EQ(refusal_of([&] {
              deruzo::training::loss_host_rows::ce_rows_into(bad, t, lc::CeConfig{3, -100, 2, 0, 0.0f}, grad.data());
            }),
            "ce: infinity in logits at flat index 4 REFUSED (row 39)");
  EXPECT_EQ(grad, std::vector<float>(6, 3.0f));
}

// The lane forms of the row maximum and of the sum fold against the plain ones, on rows that
// hold both zeros, subnormals of both signs, infinities, NaNs and every leaf-length regime.
TEST(CeRowsInto, LaneMaxAndFoldMatchThePlainForms) {
  // The lengths sit on and beside multiples of 8, 16 and 128, so full blocks and leftover tails
  // both occur. Past 131072 the leaf length is ceil(k/1024): 139264 gives 136, a multiple of 8,
  // while 200003 gives 196, which is not.
  for (const std::int64_t k : {1, 7, 8, 15, 16, 17, 127, 128, 129, 1031, 2048, 32768, 131073, 139264, 200003}) {
    std::vector<float> x = test_support::random_values(k, static_cast<std::uint32_t>(k), -50.0f, 50.0f);
    // Scaled values reach 5e8, where neighbouring floats lie 32 apart. Adding a small value there
    // can lose it entirely, so a different order of additions changes the sum's bits.
    for (std::int64_t i = 0; i < k; i += 7) x[i] *= 1.0e7f;
    for (std::int64_t i = 3; i < k; i += 11) x[i] = i % 2 ? 2.0e-39f : -2.0e-39f;
    for (std::int64_t i = 5; i < k; i += 13) x[i] = -0.0f;
    EXPECT_EQ(bits(deruzo::training::loss_host_rows::fold_sum_lanes(x.data(), k)), bits(gf_sum(x))) << k;
    EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(x.data(), k)), bits(lo::_row_max(x, 0, k))) << k;
    // Once subnormals count as signed zeros, this row holds nothing but zeros, and the check rests
    // on which sign of zero comes back.
    std::vector<float> neg(static_cast<std::size_t>(k), -3.0e-39f);
    neg[static_cast<std::size_t>(k / 2)] = -0.0f;
    EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(neg.data(), k)), bits(lo::_row_max(neg, 0, k))) << k;
    // The last slot falls in the leftover tail for lengths such as 15, 17 and 129. For k = 1 it
    // replaces the sole element, and the maximum is then -infinity.
    neg[static_cast<std::size_t>(k - 1)] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(neg.data(), k)), bits(lo::_row_max(neg, 0, k))) << k;
    x[static_cast<std::size_t>(k - 1)] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(x.data(), k)), bits(lo::_row_max(x, 0, k))) << k;
    // A NaN must win even over the +infinity placed above, and must come back as the plain quiet
    // NaN 0x7fc00000, without the sign and payload of 0xffc00001. For k = 1 it overwrites that
    // infinity.
    x[static_cast<std::size_t>(k / 3)] = std::bit_cast<float>(0xffc00001u);
    EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(x.data(), k)), 0x7fc00000u) << k;
  }
  // Nine elements are one block of eight and a tail of one. The result must stay -infinity, which
  // is also the answer for length 0, as the starting value of a maximum.
  const std::vector<float> all_neg_inf(9, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(all_neg_inf.data(), 9)), 0xff800000u);
  EXPECT_EQ(bits(deruzo::training::loss_host_rows::row_max_lanes(all_neg_inf.data(), 0)), 0xff800000u);
}

// Five equal logits give each class probability 1/5, so the loss is ln 5 and the gradient is 1/5,
// less 1 at target class 3. The second row is ignored, so MEAN divides by 1 and leaves these
// values as they are.
TEST(CeRows, AllEqualRowFollowsTheClosedForm) {
  const std::int64_t v = 5;
  const std::vector<float> logits(2 * v, 1.5f);
  const std::vector<std::int32_t> t{3, -100};
  const auto [loss, grad] = ce_host_rows(logits, t, lc::CeConfig{v, -100, 2, 0, 0.0f});
  // The expected value goes through the project's own logarithm and flush, since std::log may
  // differ in the last bit between libraries.
  const float lv = deruzo::flush(deruzo::checks::numerics::portable_logf(5.0f));
  EXPECT_EQ(bits(loss), bits(lv));
  EXPECT_EQ(bits(grad[0]), bits(1.0f / 5.0f));
  EXPECT_EQ(bits(grad[3]), bits(1.0f / 5.0f - 1.0f));
  // An ignored row must get +0 exactly; a -0 would fail here.
  for (std::int64_t j = v; j < 2 * v; ++j) EXPECT_EQ(bits(grad[j]), 0u);
}

TEST(CeRows, RefusalsComeInOrder) {
  const std::vector<float> logits(6, 0.0f);
  const std::vector<std::int32_t> t{0, 1};
  // This config breaks two rules, smoothing and REDUCTION_NONE, and the smoothing refusal must
  // come first.
  EXPECT_EQ(refusal_of([&] { ce_host_rows(logits, t, lc::CeConfig{3, -100, 0, 0, 0.1f}); }),
            "ce_host_rows: label smoothing takes the oracle path");
  // A smoothing of -0.0f counts as no smoothing, so the call gets past that check and is refused
  // for its reduction.
  EXPECT_EQ(refusal_of([&] { ce_host_rows(logits, t, lc::CeConfig{3, -100, 0, 0, -0.0f}); }),
            "ce_host_rows: REDUCTION_NONE has no backward");
  const std::vector<std::int32_t> ignored{-100, -100};
  EXPECT_EQ(refusal_of([&] { ce_host_rows(logits, ignored, lc::CeConfig{3, -100, 2, 0, 0.0f}); }).substr(0, 38),
            "ce: MEAN over zero unignored rows REFU");
}

TEST(CeContract, RowMaxEdgeRules) {
  const std::vector<float> zs{-0.0f, 0.0f, 0.0f, -0.0f};
  EXPECT_EQ(bits(lo::_row_max(zs, 0, 2)), bits(0.0f));
  // The last two arguments are the start index and the length, so this reads {0, -0} and the call
  // above reads {-0, 0}. Both orders must give +0.
  EXPECT_EQ(bits(lo::_row_max(zs, 2, 2)), bits(0.0f));
  EXPECT_EQ(bits(lo::_row_max(zs, 0, 0)), 0xff800000u);
  // 1e-40 is subnormal and is taken as +0, which still beats -1.
  const std::vector<float> sub{-1.0f, 1.0e-40f};
  EXPECT_EQ(bits(lo::_row_max(sub, 0, 2)), 0u);
  const std::vector<float> nan{1.0f, std::bit_cast<float>(0xffc00001u), 2.0f};
  EXPECT_EQ(bits(lo::_row_max(nan, 0, 3)), 0x7fc00000u);
}

TEST(CeContract, DivisorTable) {
  EXPECT_EQ(lc::ce_divisor(1, 5, 0), 1.0f);
  // 16777216 is 2^24, up to which every whole number is exact in a float.
  EXPECT_EQ(lc::ce_divisor(1, 5, 16777216), 16777216.0f);
  // MEAN takes the row count 9 and pays no heed to the item count 4.
  EXPECT_EQ(lc::ce_divisor(2, 9, 4), 9.0f);
  EXPECT_EQ(refusal_of([] { lc::ce_divisor(3, 1, 0); }), "ce: unknown reduction 3");
  EXPECT_EQ(refusal_of([] { lc::ce_divisor(0, 1, 0); }),
            "ce: REDUCTION_NONE has no divisor and no backward (contract section 11)");
  EXPECT_EQ(refusal_of([] { lc::ce_divisor(1, 1, -1); }),
            "ce: num_items_in_batch -1 is negative; pass 0 for 'not supplied' (contract 5.5)");
}

// ---- Adam rows against the reference step ----

struct AdamCase {
  std::int64_t n;
  // Kind 0 is SGD, which adam_host_rows refuses, so the cases use 1 and 2.
  std::int64_t kind;
  float weight_decay;
  float eps;
};

class AdamRowsMatchReference : public ::testing::TestWithParam<AdamCase> {};

TEST_P(AdamRowsMatchReference, ParamsAndMomentsBits) {
  const AdamCase c = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(c.n));
  std::normal_distribution<float> z(0.0f, 1.0f);
  std::vector<float> p(c.n), g(c.n), m(c.n), v(c.n);
  for (std::int64_t i = 0; i < c.n; ++i) {
    // v is made non-negative because the step takes its square root.
    p[i] = z(rng), g[i] = z(rng) * 0.1f, m[i] = z(rng) * 0.01f, v[i] = std::fabs(z(rng)) * 1e-3f;
  }
  g[0] = 2.0e-39f, m[1] = -1.0e-39f;  // subnormal state behaves as a signed zero
  oc::OptimizerConfig cfg;
  cfg.kind = c.kind, cfg.lr = 1e-3f, cfg.beta1 = 0.9f, cfg.beta2 = 0.999f, cfg.eps = c.eps;
  cfg.weight_decay = c.weight_decay;
  // The oracle updates its arguments in place. It works on copies so that p, m and v remain the
  // starting point for each worker count below.
  std::vector<float> rp = p, rg = g, rm = m, rv = v;
  std::vector<std::uint8_t> flags{0, 0};
  // The oracle sees the data as two segments, split for n = 5461 at 1820, while adam_host_rows
  // gets one flat list. The match therefore also shows that the split leaves the bits alone.
  const std::vector<std::int64_t> offsets{0, c.n / 3, c.n};
  oo::OptimizerStages st;
  oo::optimizer_step_oracle(rp, rg, rm, rv, flags, offsets, cfg, 3, st);
  for_each_worker_count([&](const std::string& w) {
    std::vector<float> hp = p, hm = m, hv = v;
    adam_host_rows(hp, g, hm, hv, cfg, 3);
    std::size_t diff = 0;
    for (std::int64_t i = 0; i < c.n; ++i)
      diff += (bits(hp[i]) != bits(rp[i])) + (bits(hm[i]) != bits(rm[i])) + (bits(hv[i]) != bits(rv[i]));
    EXPECT_EQ(diff, 0u) << w;
  });
}

// Under a directed rounding mode the rows take the portable root: still the reference bits.
TEST(AdamRows, DirectedRoundingKeepsTheReferenceBits) {
  const std::int64_t n = 100003;
  std::mt19937 rng(5);
  std::normal_distribution<float> z(0.0f, 1.0f);
  std::vector<float> p(n), g(n), m(n), v(n);
  for (std::int64_t i = 0; i < n; ++i) p[i] = z(rng), g[i] = z(rng), m[i] = z(rng) * 0.1f, v[i] = std::fabs(z(rng));
  oc::OptimizerConfig cfg;
  cfg.kind = 2, cfg.lr = 1e-3f, cfg.beta1 = 0.9f, cfg.beta2 = 0.999f, cfg.eps = 1e-8f, cfg.weight_decay = 0.01f;
  // MXCSR holds the rounding mode of the current thread and is saved here so each round can start
  // from it and restore it.
  const unsigned own = _mm_getcsr();
  // The rounding field is bits 13 and 14: 0x2000 rounds down, 0x4000 up and 0x6000 toward zero.
  // The OR yields these modes when the saved value has the field at 0, round to nearest.
  for (const unsigned rc : {0x2000u, 0x4000u, 0x6000u}) {
    _mm_setcsr(own | rc);
    std::vector<float> rp = p, rg = g, rm = m, rv = v;
    std::vector<std::uint8_t> flags{0};
    const std::vector<std::int64_t> offsets{0, n};
    oo::OptimizerStages st;
    // The reference is computed anew inside the loop because its own results depend on the
    // rounding mode in force.
    oo::optimizer_step_oracle(rp, rg, rm, rv, flags, offsets, cfg, 2, st);
    for_each_worker_count([&](const std::string& w) {
      std::vector<float> hp = p, hm = m, hv = v;
      adam_host_rows(hp, g, hm, hv, cfg, 2);
      std::size_t diff = 0;
      for (std::int64_t i = 0; i < n; ++i)
        diff += (bits(hp[i]) != bits(rp[i])) + (bits(hm[i]) != bits(rm[i])) + (bits(hv[i]) != bits(rv[i]));
      EXPECT_EQ(diff, 0u) << w << " rc " << rc;
    });
    // The mode goes back before the next round copies its inputs, and later tests in this process
    // need round to nearest.
    _mm_setcsr(own);
  }
}

// Each kind runs with and without weight decay, and each also meets eps 1e-40, a subnormal.
INSTANTIATE_TEST_SUITE_P(Sizes, AdamRowsMatchReference,
                         ::testing::Values(AdamCase{5461, 2, 0.0f, 1e-8f}, AdamCase{5462, 2, 0.1f, 1e-8f},
                                           AdamCase{5462, 1, 0.1f, 1e-8f}, AdamCase{100003, 2, 0.1f, 1e-8f},
                                           AdamCase{100003, 1, 0.0f, 1e-8f}, AdamCase{100003, 2, 0.1f, 1e-40f},
                                           AdamCase{5461, 1, 0.0f, 1e-40f}));

TEST(AdamRows, NonFiniteUpdateIsRefusedBeforeAnyWrite) {
  // eps 0 with a zero gradient on zero moments: 0/0 for every element from index 3 on.
  std::vector<float> p(8, 1.0f), g(8, 0.0f), m(8, 0.0f), v(8, 0.0f);
  // A nonzero gradient keeps elements 0 to 2 finite, so the first fault is at index 3 and the
  // message has to find it past good elements.
  for (int i = 0; i < 3; ++i) g[i] = 0.5f;
  oc::OptimizerConfig cfg;
  cfg.kind = 2, cfg.lr = 0.1f, cfg.beta1 = 0.9f, cfg.beta2 = 0.99f, cfg.eps = 0.0f;
  const std::string want =
      "optimizer: NaN in output.param at flat index 3 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may "
      "record one)";
  const std::vector<float> p0 = p, m0 = m, v0 = v;
  EXPECT_EQ(refusal_of([&] { adam_host_rows(p, g, m, v, cfg, 1); }), want);
  EXPECT_EQ(p, p0);
  EXPECT_EQ(m, m0);
  std::vector<std::uint8_t> flags{0};
  const std::vector<std::int64_t> offsets{0, 8};
  oo::OptimizerStages st;
  // The refused call above left its inputs as they were, so the oracle starts from the same state
  // and must refuse with the same text.
  EXPECT_EQ(refusal_of([&] { oo::optimizer_step_oracle(p, g, m, v, flags, offsets, cfg, 1, st); }), want);
  EXPECT_EQ(p, p0);
  // A huge learning rate overflows the parameter: the infinity form.
  std::vector<float> q{1.0f, 2.0f}, gq{1.0f, -1.0f}, mq(2, 0.0f), vq(2, 0.0f);
  // At step 1 the step size is lr / (1 - beta1) = 3e38 / 0.5 = 6e38, above the largest float of
  // about 3.4e38, so it becomes infinity and carries into the parameter.
  cfg.eps = 1e-8f, cfg.lr = 3.0e38f, cfg.beta1 = 0.5f;
  EXPECT_EQ(refusal_of([&] { adam_host_rows(q, gq, mq, vq, cfg, 1); }),
            "optimizer: infinity in output.param at flat index 0 REFUSED (row 39)");
}

TEST(AdamRows, RefusalOrder) {
  std::vector<float> a(4, 0.0f), b(3, 0.0f);
  oc::OptimizerConfig cfg;
  cfg.kind = 0;
  // The lengths are wrong here too (3 against 4), yet the kind is refused first. One vector can
  // serve as param, m and v because each call in this test is expected to refuse.
  EXPECT_EQ(refusal_of([&] { adam_host_rows(a, b, a, a, cfg, 1); }), "adam_host_rows: SGD takes the oracle path");
  cfg.kind = 1, cfg.max_norm = 1.0f;
  EXPECT_EQ(refusal_of([&] { adam_host_rows(a, a, a, a, cfg, 1); }),
            "adam_host_rows: gradient clipping takes the oracle path");
  cfg.max_norm = 0.0f;
  EXPECT_EQ(refusal_of([&] { adam_host_rows(a, b, a, a, cfg, 1); }),
            "adam_host_rows: param, grad, m and v must have one length");
  std::vector<float> g(4, 0.0f);
  g[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(refusal_of([&] { adam_host_rows(a, g, a, a, cfg, 1); }),
            "optimizer: NaN in input.grad at flat index 3 REFUSED (row 39: NaN payloads are vendor-shaped; no stage "
            "may record one)");
}

// One pass finds every input fault: the first list in order refuses, at its lowest index,
// whichever task met it and whatever later lists or results hold.
TEST(AdamRows, InputFaultsAreRefusedByListThenIndex) {
  const std::int64_t n = 200003;
  oc::OptimizerConfig cfg;
  cfg.kind = 2, cfg.lr = 1e-3f, cfg.beta1 = 0.9f, cfg.beta2 = 0.999f, cfg.eps = 0.0f;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const auto nan_text = [](const char* name, std::int64_t i) {
    return std::string("optimizer: NaN in ") + name + " at flat index " + std::to_string(i) +
           " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
  };
  for_each_worker_count([&](const std::string& w) {
    std::vector<float> p(n, 1.0f), g(n, 0.0f), m(n, 0.0f), v(n, 0.0f);
    g[n - 2] = 0.5f;  // every other element divides 0 by 0: output faults from index 0 on
    // Within one list the lowest index decides, not the sort of fault: the infinity at 7 is
    // reported over the NaN at 190000.
    v[190000] = nan, v[7] = inf;
    EXPECT_EQ(refusal_of([&] { adam_host_rows(p, g, m, v, cfg, 1); }),
              "optimizer: infinity in state.v at flat index 7 REFUSED (row 39)") << w;
    // List order outranks index: m is checked ahead of v, so 150001 in m is named although v has a
    // fault at 7. The steps below go on to grad and then param in the same way.
    m[150001] = nan;
    EXPECT_EQ(refusal_of([&] { adam_host_rows(p, g, m, v, cfg, 1); }), nan_text("state.m", 150001)) << w;
    g[n - 1] = -inf, g[99999] = nan;
    EXPECT_EQ(refusal_of([&] { adam_host_rows(p, g, m, v, cfg, 1); }), nan_text("input.grad", 99999)) << w;
    p[n - 3] = nan;
    EXPECT_EQ(refusal_of([&] { adam_host_rows(p, g, m, v, cfg, 1); }), nan_text("input.param", n - 3)) << w;
    EXPECT_EQ(p[0], 1.0f) << w;
    // With the input faults cleared, the outputs are what is left to refuse, and the 0/0 at index
    // 0 is named.
    p[n - 3] = 1.0f, g[n - 1] = 0.0f, g[99999] = 0.0f, m[150001] = 0.0f, v[190000] = 0.0f, v[7] = 0.0f;
    EXPECT_EQ(refusal_of([&] { adam_host_rows(p, g, m, v, cfg, 1); }), nan_text("output.param", 0)) << w;
    EXPECT_EQ(p, std::vector<float>(n, 1.0f)) << w;
  });
}

TEST(OptimizerContract, StepScalarEdges) {
  oc::OptimizerConfig cfg;
  // At step 7, 0 to the 7th is 0, so the first correction is 1 and the step size stays 0.5. 1e-20
  // to the 7th is 1e-140, far below the float range.
  cfg.lr = 0.5f, cfg.beta1 = 0.0f, cfg.beta2 = 1e-20f;
  const oc::StepScalars s = oc::step_scalars(cfg, 7);
  EXPECT_EQ(bits(s.beta1_pow), 0u);
  EXPECT_EQ(s.bias_correction1, 1.0f);
  EXPECT_EQ(s.step_size, 0.5f);
  EXPECT_EQ(bits(s.beta2_pow), 0u);  // underflows to a flushed zero, never a subnormal
  EXPECT_EQ(s.bias_correction2_sqrt, 1.0f);
  cfg.beta1 = 0.9f;
  // At step 1 the power is beta itself and must carry its exact bits, with no rounding from a
  // multiplication.
  const oc::StepScalars one = oc::step_scalars(cfg, 1);
  EXPECT_EQ(bits(one.beta1_pow), bits(0.9f));
  EXPECT_EQ(bits(one.step_size), bits(0.5f / (1.0f - 0.9f)));
}

TEST(OptimizerContract, MicrobatchSplitTable) {
  struct Row {
    std::int64_t T, A;
    bool same;
  };
  // 256 with 2 and 384 with 3 both have quotient 128, yet the first is identical and the second is
  // not, so the quotient alone does not decide. 131072 with 2 holds and 262144 with 2 does not. A
  // zero in either place answers false.
  const Row rows[] = {{256, 2, true},    {256, 4, false}, {384, 3, false}, {100, 1, true},  {100, 2, false},
                      {128, 1, true},    {1024, 8, true}, {96, 3, false},  {6, 2, false},   {0, 1, false},
                      {8, 0, false},     {262144, 2, false}, {131072, 2, true}, {384, 2, false}};
  for (const Row& r : rows) EXPECT_EQ(oc::microbatch_split_is_identical(r.T, r.A), r.same) << r.T << " " << r.A;
}

}  // namespace

namespace {

namespace gf = deruzo::training::checks::gemm_fold;

// The plain one-element folds against the GEMM they stand for, across the leaf-length
// boundaries (one leaf, 128-leaves, 1024 leaves of ceil(k/1024)), with subnormals, zeros of
// both signs and large magnitudes so that the order of every addition shows.
TEST(GemmFold, MatchesOneElementGemm) {
  // 131072 is 1024 x 128, the longest input with leaves of 128; one more element makes the leaf
  // ceil(131073/1024) = 129 and moves the leaf boundaries.
  for (const std::int64_t k : {1, 2, 127, 128, 129, 1000, 131072, 131073, 300001}) {
    std::mt19937 rng(static_cast<std::uint32_t>(k));
    std::vector<float> x = test_support::random_values(k, static_cast<std::uint32_t>(k), -1.0f, 1.0f);
    for (std::int64_t i = 0; i < k; i += 7) x[i] *= 1.0e7f;
    for (std::int64_t i = 3; i < k; i += 11) x[i] = 2.0e-39f;
    for (std::int64_t i = 5; i < k; i += 13) x[i] = -0.0f;
    const std::vector<float> ones(static_cast<std::size_t>(k), 1.0f);
    // A sum is the 1 x 1 product of x with a vector of ones, and the sum of squares below is the
    // product of x with itself, so one GEMM element is the reference for each fold.
    EXPECT_EQ(bits(gf::fold_sum(x)), bits(deruzo::gemm::host::gemm_host_rows(x, ones, 0, 1, 1, k, false)[0])) << k;
    EXPECT_EQ(bits(gf::fold_sumsq(x)), bits(deruzo::gemm::host::gemm_host_rows(x, x, 1, 1, 1, k, false)[0])) << k;
  }
  // An empty input gives +0, not an error.
  EXPECT_EQ(bits(gf::fold_sum({})), 0u);
}

}  // namespace
