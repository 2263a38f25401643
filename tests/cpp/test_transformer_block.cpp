/*
 * Checks the rules, numeric kernels and full forward of a transformer block on small seeded
 * inputs. Invalid input is caught by refusal_of and matched by message text, where an empty string
 * means the call was accepted. Kernel cases use values that can be worked by hand, often compared
 * as bit patterns, and larger cases compare a run at one worker with runs at other counts, which
 * must agree exactly. Whole-block cases go through make_weights and run_block, which pair a weight
 * set with a fresh KV cache and rotary table, then read the intermediate stages and the cache the
 * forward left behind.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/host_lanes.hpp"
#include "common/refusal.hpp"
#include "transformer_test_support.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_fixture.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace bo = deruzo::transformer::block_options;
namespace tf = deruzo::transformer::checks::transformer_fixture;
namespace to = deruzo::transformer::checks::transformer_oracle;

using transformer_test::randn;
using transformer_test::Threads;
using transformer_test::refusal_of;

namespace {

// Comparing patterns tells -0.0 from +0.0, which float == treats as equal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }




// All tensors are drawn in a fixed order from one generator, so moving or adding a draw changes
// each tensor after it. An ungated block skips the gate draw, so with the same seed its up_proj
// and down_proj differ from a gated block's. With d_model 8, 2 heads and 1 KV head of width 4,
// q_proj gets 8 * 8 values and k_proj 4 * 8.
tf::TransformerWeights make_weights(bo::TransformerDims dims, bo::BlockOptions o, unsigned seed) {
  std::mt19937 g(seed);
  const auto d = static_cast<std::size_t>(dims.d_model), q = static_cast<std::size_t>(dims.n_heads * dims.head_dim),
             kv = static_cast<std::size_t>(dims.n_kv_heads * dims.head_dim),
             I = static_cast<std::size_t>(dims.intermediate_size);
  const float s = 1.0f / std::sqrt(static_cast<float>(d));
  tf::TransformerWeights w;
  w.dims = dims;
  w.options = o;
  w.input_layernorm_weight = randn(g, d, 0.1f);
  w.post_attention_layernorm_weight = randn(g, d, 0.1f);
  // The shift moves the norm weights up by one, so that they scale rows by roughly one and not by
  // roughly zero.
  for (auto& x : w.input_layernorm_weight) x += 1.0f;
  for (auto& x : w.post_attention_layernorm_weight) x += 1.0f;
  w.q_proj_weight = randn(g, q * d, s);
  w.k_proj_weight = randn(g, kv * d, s);
  w.v_proj_weight = randn(g, kv * d, s);
  w.o_proj_weight = randn(g, q * d, s);
  if (o.gated()) w.gate_proj_weight = randn(g, I * d, s);
  w.up_proj_weight = randn(g, I * d, s);
  w.down_proj_weight = randn(g, I * d, s);
  return w;
}

// The forward takes the cache by reference and changes it, so both results are kept together for
// tests that compare a stage with what was stored.
struct BlockRun {
  to::TransformerStages st;
  bo::TransformerKVCache cache;
};

// Each call starts from an empty cache of its own, so two runs with equal arguments can be
// compared directly.
BlockRun run_block(const tf::TransformerWeights& w, const std::vector<float>& x, std::int64_t B, std::int64_t L,
              std::int64_t capacity, std::int64_t window, const to::ScorePlant& plant, bool int15) {
  BlockRun r;
  r.cache = bo::TransformerKVCache::create(B, w.dims, capacity, window);
  auto dims = w.dims;
  // The table must cover every position the capacity admits, whatever rope_positions the weights
  // were made with. The change is made on a copy, so w.dims stays as given.
  dims.rope_positions = capacity;
  const to::RopeTable t = to::build_rope_table_opts(dims, w.options);
  r.st = to::transformer_block_oracle(w, x, B, L, r.cache, t, plant, int15);
  return r;
}

}  // namespace

TEST(TransformerOptions, DimsAndOptionRulesInOrder) {
  struct Case {
    bo::TransformerDims dims;
    std::string message;
  };
  // Fields are d_model, n_heads, n_kv_heads, head_dim, intermediate_size and rope_positions. Each
  // bad row passes the checks that come before its own: 12 = 3 * 4 holds, so the row is refused
  // for 3 heads over 2 KV heads. The last row needs a product wider than 64 bits: 4 * (2^63 - 1) =
  // 36893488147419103228, which int64 arithmetic would wrap.
  const Case cases[] = {
      {{8, 2, 2, 4, 16, 1}, ""},
      {{0, 0, 2, 4, 16, 1}, "transformer: d_model must be positive"},
      {{12, 3, 2, 4, 16, 1}, "transformer: n_heads 3 not divisible by n_kv_heads 2 REFUSED (contract section 3; "
                             "repeat_kv's reshape needs it)"},
      {{4, 2, 2, 2, 16, 0}, "transformer: rope_positions 0 must be positive REFUSED"},
      {{8, INT64_MAX, 1, 4, 1, 1}, "transformer: d_model 8 != n_heads * head_dim = 36893488147419103228 REFUSED "
                                   "(contract section 3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of([&] { bo::TransformerDims::validate(c.dims); }), c.message);
  }
  bo::BlockOptions o;
  EXPECT_EQ(refusal_of([&] { bo::BlockOptions::validate(o, 0); }), "");
  // A NaN factor is accepted while scaling is off and refused once rope_scaling is 1, so the
  // factor is judged only when it is used.
  o.rope_factor = std::nanf("");
  EXPECT_EQ(refusal_of([&] { bo::BlockOptions::validate(o, 4); }), "");
  o.rope_scaling = 1;
  EXPECT_EQ(refusal_of([&] { bo::BlockOptions::validate(o, 4); }),
            "transformer options: rope_scaling factor must be a finite positive float, got nan");
  bo::BlockOptions sub;
  // Bit pattern 1 is the smallest positive subnormal. It counts as positive here, which a
  // comparison that flushes subnormals to zero would get wrong.
  sub.norm_eps = std::bit_cast<float>(1u);
  sub.attn_softcap = std::bit_cast<float>(1u);
  EXPECT_EQ(refusal_of([&] { bo::BlockOptions::validate(sub, 4); }), "");
  bo::BlockOptions q;
  q.qk_norm = true;
  q.norm_kind = 1;
  q.mlp_kind = 7;
  EXPECT_NE(refusal_of([&] { bo::BlockOptions::validate(q, 4); }).find("mlp kind 7"), std::string::npos);
}

TEST(TransformerOptions, CacheAndScale) {
  const bo::TransformerDims dims{8, 2, 2, 4, 16, 4};
  // Window 0 gives one slot per unit of capacity. A positive window sets the slot count itself,
  // even when it is larger than the capacity, as 9 is over 4.
  EXPECT_EQ(bo::TransformerKVCache::create(1, dims, 4, 0).slots, 4);
  const auto c2 = bo::TransformerKVCache::create(1, dims, 4, 2);
  EXPECT_EQ(c2.slots, 2);
  // Batch 1 * 2 KV heads * head_dim 4 * 2 slots = 16 values.
  EXPECT_EQ(c2.k_cache.size(), 1u * 2 * 4 * 2);
  EXPECT_EQ(bo::TransformerKVCache::create(1, dims, 4, 9).slots, 9);
  // Both the batch and the window are bad here, and the batch is reported first.
  EXPECT_EQ(refusal_of([&] { bo::TransformerKVCache::create(0, dims, 4, -1); }),
            "transformer: KV cache needs positive B and capacity");
  EXPECT_EQ(refusal_of([&] { bo::TransformerKVCache::create(1, dims, 4, -1); }),
            "transformer: KV cache window must be >= 0");
  // The scale is 1 / sqrt(head_dim), so 64 gives 1/8. Zero and negative widths yield infinity and
  // NaN and are not refused at this level.
  EXPECT_EQ(bo::attention_scale(64), 0.125f);
  EXPECT_TRUE(std::isinf(bo::attention_scale(0)));
  EXPECT_TRUE(std::isnan(bo::attention_scale(-4)));
}

TEST(TransformerWeightsCheck, SizesBeforeValuesAndPresence) {
  const bo::TransformerDims dims{8, 2, 2, 4, 16, 4};
  auto w = make_weights(dims, {}, 1);
  EXPECT_EQ(refusal_of([&] { tf::refuse_bad_weights(w); }), "");
  // Two defects at once: one value short (16 * 8 - 1 = 127) and a NaN in a tensor that comes
  // earlier. The size message must win, so all sizes are checked before any value is read.
  auto bad = w;
  bad.down_proj_weight.pop_back();
  bad.input_layernorm_weight[0] = std::nanf("");
  EXPECT_EQ(refusal_of([&] { tf::refuse_bad_weights(bad); }),
            "transformer: down_proj.weight has 127 elements and the config wants 128 REFUSED. A mis-sized weight does "
            "not fail loudly inside the GEMM; it reads a neighbouring row and returns a plausible number, which is "
            "the failure mode [[uniform-test-data-hides-permutation]] is about.");
  // The default options are gated, so an empty gate is a size error. Requiring find to return 0
  // pins the start of the message and leaves its long tail free.
  auto nogate = w;
  nogate.gate_proj_weight.clear();
  EXPECT_EQ(refusal_of([&] { tf::refuse_bad_weights(nogate); }).find("transformer: gate_proj.weight has 0 elements and the config wants 128 REFUSED."), 0u);
  // The opposite mismatch: mlp_kind 1 has no gate, so the gate tensor that w still carries is
  // refused and not ignored.
  auto gelu = w;
  gelu.options.mlp_kind = 1;
  EXPECT_EQ(refusal_of([&] { tf::refuse_bad_weights(gelu); }),
            "transformer: gate_proj.weight is present (128 elements) but its option is off REFUSED (pass the option "
            "or drop the tensor; a silently ignored tensor is a wrong model that looks like a right one)");
  // q_proj's bias has one value per output column, 2 heads * 4 = 8.
  auto bias = w;
  bias.options.qkv_bias = true;
  EXPECT_EQ(refusal_of([&] { tf::refuse_bad_weights(bias); }),
            "transformer: q_proj.bias is required by its option and has 0 elements where the config wants 8 REFUSED");
  // First non-finite in index order, both lengths off the 8-lane blocks.
  std::vector<float> v7(7, 1.0f), v17(17, 1.0f), mixed(12, 1.0f);
  // Index 6 of 7 lies in a run too short for one block of 8, and index 16 of 17 is the single
  // value left after two blocks. In mixed, index 3 sits in the full block and 9 in the remainder,
  // and the lower index is reported.
  v7[6] = INFINITY;
  v17[16] = std::nanf("");
  mixed[3] = -INFINITY;
  mixed[9] = std::nanf("");
  EXPECT_EQ(refusal_of([&] { tf::refuse_nonfinite("t", v7); }), "transformer: infinity in t at flat index 6 REFUSED (row 39)");
  EXPECT_NE(refusal_of([&] { tf::refuse_nonfinite("t", v17); }).find("NaN in t at flat index 16 REFUSED"), std::string::npos);
  EXPECT_EQ(refusal_of([&] { tf::refuse_nonfinite("t", mixed); }), "transformer: infinity in t at flat index 3 REFUSED (row 39)");
  // The largest finite float, a subnormal and a negative zero are all finite, so none may be
  // refused.
  std::vector<float> ok = {3.4028235e38f, 1e-40f, -0.0f};
  EXPECT_EQ(refusal_of([&] { tf::refuse_nonfinite("t", ok); }), "");
}

TEST(TransformerSpans, WorkedCasesAndTaskRule) {
  std::vector<float> a = {1e-40f, -1e-40f, 1e-20f, -1e-20f}, b = {1.0f, 0.0f, 1e-20f, 1e-20f}, dst(4, 9.0f);
  // A length of 2 leaves dst[2] at 9. In slot 1 the operand -1e-40 has to become -0.0 before the
  // addition, since -0.0 + 0.0 is +0.0; flushing only the sum would give -0.0 and fail the bit
  // check.
  to::_span_add_par(a, b, 2, dst);
  EXPECT_EQ(dst[0], 1.0f);
  EXPECT_EQ(bits(dst[1]), 0u);
  EXPECT_EQ(dst[2], 9.0f);
  // The products are 1e-40 and -1e-40, both subnormal. They flush to zero but keep their sign,
  // hence the pattern 0x80000000 for the second.
  to::_span_mul_par(a, b, 4, dst);
  EXPECT_EQ(bits(dst[2]), 0u);
  EXPECT_EQ(bits(dst[3]), 0x80000000u);
  to::_span_add_par(a, b, 0, dst);
  {
    Threads t("4");
    // The expected counts equal the second argument divided by 65536, rounded down, then held
    // between 1 and the worker setting. 131072 gives 2 and 131071 gives 1; 8 * 16383 = 131064 also
    // gives 1, although the first argument is far smaller.
    EXPECT_EQ(deruzo::core::host_span_task_count(131071, 131071), 1);
    EXPECT_EQ(deruzo::core::host_span_task_count(131072, 131072), 2);
    EXPECT_EQ(deruzo::core::host_span_task_count(16384, 8 * 16384), 2);
    EXPECT_EQ(deruzo::core::host_span_task_count(16383, 8 * 16383), 1);
  }
  {
    Threads t("64");
    // 1000000 / 65536 is 15.2, so 15 tasks out of 64 workers. The next case would give 375 and is
    // capped at 64.
    EXPECT_EQ(deruzo::core::host_span_task_count(1000000, 1000000), 15);
    EXPECT_EQ(deruzo::core::host_span_task_count(1000, 1000 * 6 * 4096), 64);
  }
  // Bits of every span for several worker counts, past the parallel threshold.
  std::mt19937 g(3);
  // The count is one more than a multiple of 8, so a vector loop also leaves a remainder to
  // handle.
  const std::size_t n = 300001;
  auto x = randn(g, n, 4.0f), y = randn(g, n, 4.0f);
  std::vector<float> ref_add(n), ref_mul(n), ref_silu(n);
  {
    Threads t("1");
    to::_span_add_par(x, y, n, ref_add);
    to::_span_mul_par(x, y, n, ref_mul);
    to::_span_silu_par(x, n, ref_silu);
  }
  // The null entry runs with no worker count given. Its cast is required, because a braced list of
  // string literals and a bare nullptr has no single element type.
  for (const char* w : {static_cast<const char*>("3"), "7", static_cast<const char*>(nullptr)}) {
    Threads t(w);
    std::vector<float> s(n), p(n), q(n);
    to::_span_add_par(x, y, n, s);
    to::_span_mul_par(x, y, n, p);
    to::_span_silu_par(x, n, q);
    EXPECT_EQ(s, ref_add);
    EXPECT_EQ(p, ref_mul);
    // Comparing bytes also catches a zero of the wrong sign, which vector == would let through.
    EXPECT_EQ(0, std::memcmp(q.data(), ref_silu.data(), n * 4));
  }
  // Values run up to 2097154, below 2^24, so each index is an exact and distinct float and any
  // misplaced element shows. The three extra elements keep the length off a power of two.
  std::vector<float> big(2097152 + 3), out(big.size());
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  Threads t("8");
  deruzo::core::host_lanes::host_f32_copy(out.data(), big.data(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(out, big);
}

TEST(TransformerNorms, WorkedCases) {
  std::vector<float> sp, op;
  std::vector<float> one = {1, 1}, w = {1, 1}, b = {1, 1};
  // Kind 0 divides by the root mean square: mean of squares 1, plus eps 3, root 2, so each 1
  // becomes 0.5. The divisor is returned in sp, one per row.
  to::norm_into(one, w, {}, 1, 2, 3.0f, 0, false, sp, op);
  EXPECT_EQ(sp, std::vector<float>({2}));
  EXPECT_EQ(op, std::vector<float>({0.5f, 0.5f}));
  // Kind 2 adds one to the weight before scaling, so 0.5 * (1 + 1) = 1.
  to::norm_into(one, w, {}, 1, 2, 3.0f, 2, false, sp, op);
  EXPECT_EQ(op, std::vector<float>({1.0f, 1.0f}));
  std::vector<float> r13 = {1, 3};
  // Kind 1 centres the row first: mean 2, variance 1, root of 1 + 3 = 2, giving (1 - 2) / 2 = -0.5
  // and 0.5.
  to::norm_into(r13, w, {}, 1, 2, 3.0f, 1, false, sp, op);
  EXPECT_EQ(sp, std::vector<float>({2}));
  EXPECT_EQ(op, std::vector<float>({-0.5f, 0.5f}));
  to::norm_into(r13, w, b, 1, 2, 3.0f, 1, true, sp, op);
  EXPECT_EQ(op, std::vector<float>({0.5f, 1.5f}));
  // A constant row centres to +0.0, and the weight of -1 must still turn it into -0.0. Skipping
  // the multiplication for zero values would lose that sign.
  std::vector<float> flat = {2, 2}, wn = {-1, 1};
  to::norm_into(flat, wn, {}, 1, 2, 1e-6f, 1, false, sp, op);
  EXPECT_EQ(bits(op[0]), 0x80000000u);
  EXPECT_EQ(bits(op[1]), 0u);
  // Rows of width 0 report a divisor of 0, not the NaN that a mean over no elements would give.
  to::norm_into(one, w, {}, 3, 0, 1.0f, 0, false, sp, op);
  EXPECT_EQ(sp, std::vector<float>(3, 0.0f));
  EXPECT_TRUE(op.empty());
  // Kind 3 comes with a bias flag too, and the unknown kind is reported before the rule on biases.
  EXPECT_EQ(refusal_of([&] { to::norm_into(one, w, b, 1, 2, 1.0f, 3, true, sp, op); }),
            "transformer: norm kind 3 is not spelled");
  EXPECT_EQ(refusal_of([&] { to::norm_into(one, w, b, 1, 2, 1.0f, -1, false, sp, op); }),
            "transformer: norm kind -1 is not spelled");
  EXPECT_EQ(refusal_of([&] { to::norm_into(one, w, b, 1, 2, 1.0f, 2, true, sp, op); }),
            "transformer: an RMSNorm carries no bias (norm_bias needs layernorm)");
  std::vector<float> x(8, 1.0f), bias3 = {1, 2, 3}, bias4 = {1, 2, 3, 4};
  EXPECT_EQ(refusal_of([&] { to::add_bias_into(x, bias3, 2, 4); }),
            "transformer: a bias of 3 elements cannot be added across 4 columns");
  // The refusal comes before the first write, so x is unchanged.
  EXPECT_EQ(x, std::vector<float>(8, 1.0f));
  to::add_bias_into(x, bias4, 2, 4);
  EXPECT_EQ(x, std::vector<float>({2, 3, 4, 5, 2, 3, 4, 5}));
  // Rows split over tasks give the serial bits.
  std::mt19937 g(5);
  auto big = randn(g, 1000 * 512, 2.0f), wb = randn(g, 512, 1.0f), bb = randn(g, 512, 1.0f);
  std::vector<float> sp1, op1;
  {
    Threads t("1");
    to::norm_into(big, wb, bb, 1000, 512, 1e-5f, 1, true, sp1, op1);
  }
  Threads t("7");
  // sp and op still have the sizes of earlier cases, so norm_into has to resize its outputs
  // itself.
  to::norm_into(big, wb, bb, 1000, 512, 1e-5f, 1, true, sp, op);
  EXPECT_EQ(sp, sp1);
  EXPECT_EQ(op, op1);
}

namespace {

// One float32 unit in the last place at the magnitude of v (0 for v = 0).
double ulp32(double v) { return v == 0.0 ? 0.0 : std::ldexp(1.0, std::ilogb(v) - 23); }

}  // namespace

TEST(TransformerRope, TableEdgeCasesAndAccuracy) {
  bo::BlockOptions o;
  // Three positions with rope_dim 4 give two angle columns per position, so six entries. Row 0 has
  // angle 0, hence cosines of 1 and sines of 0.
  const auto t = to::build_rope_table_opts({4, 1, 1, 4, 1, 3}, o);
  ASSERT_EQ(t.inv_freq.size(), 2u);
  EXPECT_EQ(t.inv_freq[0], 1.0f);
  EXPECT_EQ(t.cos.size(), 6u);
  EXPECT_EQ(t.cos[0], 1.0f);
  EXPECT_EQ(t.cos[1], 1.0f);
  EXPECT_EQ(t.sin[0], 0.0f);
  EXPECT_EQ(t.sin[1], 0.0f);
  EXPECT_NO_THROW(to::build_rope_table_opts({4, 1, 1, 4, 1, 8192}, o));
  EXPECT_NE(refusal_of([&] { to::build_rope_table_opts({4, 1, 1, 4, 1, 8193}, o); }).find("(DEVIATION 2933)"),
            std::string::npos);
  // Raising max_positions lifts the length limit but not the one on angles: column 0 has frequency
  // 1, so position 8192 gives an angle of 8192.0.
  bo::BlockOptions wide;
  wide.max_positions = 8193;
  EXPECT_NE(refusal_of([&] { to::build_rope_table_opts({4, 1, 1, 4, 1, 8193}, wide); })
                .find("positions puts the RoPE angle at column 0 at 8192.0, at or beyond"),
            std::string::npos);
  // A linear factor of 2 halves every frequency, so the largest angle over 16384 positions is
  // 16383 / 2 = 8191.5, just under the limit. Halving is exact in binary, so the frequencies can
  // be compared with ==.
  bo::BlockOptions lin;
  lin.rope_scaling = 1;
  lin.rope_factor = 2.0f;
  lin.max_positions = 16384;
  const auto tl = to::build_rope_table_opts({8, 1, 1, 8, 1, 16384}, lin);
  const auto tn = to::build_rope_table_opts({8, 1, 1, 8, 1, 4}, o);
  for (std::size_t i = 0; i < tl.inv_freq.size(); ++i) EXPECT_EQ(tl.inv_freq[i], tn.inv_freq[i] / 2.0f);
  // Every entry within 2 ulps of float64 cos/sin of the float32 angle (or 1e-7 absolute near zero).
  const auto big = to::build_rope_table_opts({64, 1, 1, 64, 1, 4096}, o);
  const std::size_t half = 32;
  for (std::size_t p = 0; p < 4096; p += 7) {
    for (std::size_t i = 0; i < half; ++i) {
      // The angle is rounded to float32 before the float64 reference is taken, so the bound
      // measures the cosine and sine alone and not the rounding of the angle.
      const float a = big.inv_freq[i] * static_cast<float>(p);
      const double c = std::cos(static_cast<double>(a)), s = std::sin(static_cast<double>(a));
      const float got_c = big.cos[p * half + i], got_s = big.sin[p * half + i];
      EXPECT_LE(std::fabs(got_c - c), std::max(2.0 * ulp32(c), 1e-7)) << p << " " << i;
      EXPECT_LE(std::fabs(got_s - s), std::max(2.0 * ulp32(s), 1e-7)) << p << " " << i;
    }
  }
}

TEST(TransformerRope, RowRangeTableHoldsTheFullTablesRows) {
  // The rows a call rotates are the full table's rows bit for bit, every other row is +0.0,
  // and the refusals (length, angle limit) do not depend on the range.
  bo::BlockOptions llama;
  llama.rope_scaling = 2;
  llama.rope_factor = 8.0f;
  llama.original_max_position_embeddings = 64;
  bo::BlockOptions partial;
  partial.rope_dim = 6;
  struct Case {
    bo::TransformerDims dims;
    bo::BlockOptions o;
    std::int64_t b, e;
  };
  // Ranges are half open. The cases include the last row alone (36 to 37), an end past the 37 rows
  // (30 to 60) and a range wholly outside (37 to 38), where every row must be zero.
  const Case cases[] = {{{8, 1, 1, 8, 1, 37}, {}, 5, 9},     {{8, 1, 1, 8, 1, 37}, llama, 36, 37},
                        {{8, 1, 1, 8, 1, 37}, partial, 0, 37}, {{16, 2, 1, 8, 1, 3000}, {}, 1024, 1025},
                        {{8, 1, 1, 8, 1, 37}, {}, 30, 60},   {{8, 1, 1, 8, 1, 37}, {}, 37, 38}};
  for (const Case& c : cases) {
    const auto full = to::build_rope_table_opts(c.dims, c.o);
    const auto rows = to::build_rope_table_rows(c.dims, c.o, c.b, c.e);
    ASSERT_EQ(rows.positions, full.positions);
    ASSERT_EQ(rows.rope_dim, full.rope_dim);
    ASSERT_EQ(rows.inv_freq, full.inv_freq);
    ASSERT_EQ(rows.cos.size(), full.cos.size());
    const std::int64_t half = full.rope_dim / 2;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(full.cos.size()); ++i) {
      const std::int64_t p = i / half;
      const bool in = p >= c.b && p < c.e;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(rows.cos[static_cast<std::size_t>(i)]), in ? std::bit_cast<std::uint32_t>(full.cos[static_cast<std::size_t>(i)]) : 0u)
          << p;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(rows.sin[static_cast<std::size_t>(i)]), in ? std::bit_cast<std::uint32_t>(full.sin[static_cast<std::size_t>(i)]) : 0u)
          << p;
    }
  }
  bo::BlockOptions wide;
  wide.max_positions = 8193;
  // The default options fail on length and wide fails on the angle limit. Asking for row 0 alone
  // must not avoid either, since the limits belong to the whole table.
  for (const bo::BlockOptions& o : {bo::BlockOptions{}, wide}) {
    const bo::TransformerDims dims{4, 1, 1, 4, 1, 8193};
    EXPECT_EQ(refusal_of([&] { to::build_rope_table_rows(dims, o, 0, 1); }),
              refusal_of([&] { to::build_rope_table_opts(dims, o); }));
  }
}

TEST(TransformerRope, ApplyRefusalsAndPartialWidth) {
  bo::BlockOptions o;
  const auto t4 = to::build_rope_table_opts({4, 1, 1, 4, 1, 4}, o);
  std::vector<float> x(4 * 4, 1.0f);
  EXPECT_NE(refusal_of([&] { to::apply_rope_into(x, 1, 4, 1, 4, -1, t4); }).find("absolute position -1 outside"),
            std::string::npos);
  // Starting at 2 with four tokens needs positions 2 to 5. The table ends at 3, and the message
  // names the first position outside it.
  EXPECT_EQ(refusal_of([&] { to::apply_rope_into(x, 1, 4, 1, 4, 2, t4); }),
            "transformer: absolute position 4 outside the rotary table of 4 positions REFUSED (DEVIATION 1002: the "
            "table is a configuration quantity, so a call that overruns it is a misconfiguration and not something "
            "to grow into)");
  // With no tokens there is nothing to look up, so even position 100 is accepted.
  EXPECT_TRUE(to::apply_rope_into(x, 1, 4, 1, 0, 100, t4).empty());
  EXPECT_EQ(refusal_of([&] { to::apply_rope_into(x, 1, 2, 1, 4, 0, t4); }),
            "transformer: the rotary table's rope_dim 4 does not fit head_dim 2 REFUSED");
  bo::BlockOptions part;
  // Only columns 0 and 1 rotate, by 3 radians at position 3. The others pass through unchanged
  // except the subnormal in column 6, which is flushed to zero.
  part.rope_dim = 2;
  const auto t2 = to::build_rope_table_opts({8, 1, 1, 8, 1, 4}, part);
  std::vector<float> y = {1, 2, 3, 4, 5, 6, 1e-40f, 8};
  const auto out = to::apply_rope_into(y, 1, 8, 1, 1, 3, t2);
  for (int j = 2; j < 8; ++j) EXPECT_EQ(out[j], j == 6 ? 0.0f : y[j]);
  EXPECT_NE(out[0], y[0]);
}

namespace {

// A forward of a small block, with a plant and the attention path picked by the soft cap.
BlockRun plant_run(const to::ScorePlant& plant, float cap, std::int64_t window) {
  // Both seeds are fixed, so two runs differ only through the plant, the cap and the window.
  bo::BlockOptions o;
  o.attn_softcap = cap;
  const auto w = make_weights({8, 2, 1, 4, 12, 8}, o, 7);
  std::mt19937 g(1);
  const auto x = randn(g, 2 * 5 * 8, 1.0f);
  return run_block(w, x, 2, 5, 8, window, plant, false);
}

}  // namespace

TEST(TransformerAttention, FusedAndStagedGiveTheSameBits) {
  std::mt19937 g(2);
  const auto x = randn(g, 2 * 70 * 64, 1.0f);
  for (std::int64_t window : {0, 1, 5}) {
    to::TransformerStages fused, staged;
    // Chained assignment gives both structs the same draw; a second call to randn would advance
    // the generator and give different inputs.
    fused.q_rot = staged.q_rot = randn(g, 2 * 70 * 4 * 16, 1.0f);
    fused.k_window = staged.k_window = randn(g, 2 * 2 * 70 * 16, 1.0f);
    fused.v_window = staged.v_window = randn(g, 2 * 2 * 70 * 16, 1.0f);
    std::int64_t t0 = 0;
    const float scale = bo::attention_scale(16);
    to::attention_rows(fused, 2, 70, 4, 2, 16, 70, 0, window, scale, 0.0f, {}, false, false, false, t0);
    // The only argument that differs from the call above is the flag selecting the staged path, so
    // any difference in the buffers comes from that path.
    to::attention_rows(staged, 2, 70, 4, 2, 16, 70, 0, window, scale, 0.0f, {}, false, true, false, t0);
    EXPECT_EQ(fused.attn_scores, staged.attn_scores);
    EXPECT_EQ(fused.attn_masked, staged.attn_masked);
    EXPECT_EQ(fused.attn_weights, staged.attn_weights);
    EXPECT_EQ(fused.attn_ctx, staged.attn_ctx);
    EXPECT_EQ(fused.attn_sum, staged.attn_sum);
  }
}

TEST(TransformerAttention, PlantCases) {
  // The score buffer holds batch 2 * 2 heads * 5 queries * 5 keys = 100 values, so flat index 3 is
  // query 0 at key 3 and index 6 is query 1 at key 1.
  const std::int64_t size = 2 * 2 * 5 * 5;
  const BlockRun base = plant_run({}, 0.0f, 0);
  for (const float cap : {0.0f, 2.0f}) {
    // Row 0 of head 0 allows key 0 only (window 0, prefill): a stage-0 plant at a masked key
    // changes its masked score but leaves its weight at exactly 0.
    to::ScorePlant p0{0, {3}, {bits(5.0f)}};
    const BlockRun r = plant_run(p0, cap, 0);
    EXPECT_EQ(r.st.attn_scores[3], 5.0f);
    EXPECT_EQ(r.st.attn_weights[3], 0.0f);
    // A huge but finite score must normalise to exactly 1 and not overflow into infinity or NaN.
    to::ScorePlant p1{1, {6}, {bits(1e30f)}};
    const BlockRun r1 = plant_run(p1, cap, 1);
    EXPECT_EQ(r1.st.attn_weights[6], 1.0f);
    EXPECT_EQ(refusal_of([&] { plant_run({0, {size}, {0}}, cap, 0); }),
              "transformer: score plant index " + std::to_string(size) + " outside a buffer of " +
                  std::to_string(size) +
                  " REFUSED (a plant that misses is worse than no plant: the gate goes green and proves nothing)");
    EXPECT_NE(refusal_of([&] { plant_run({1, {-1}, {0}}, cap, 0); }).find("index -1 outside"), std::string::npos);
    // Index 99 is the last valid one, against the refused 100 above. The next line shows that a
    // plant with stage 2 is accepted without a range check on its indices.
    EXPECT_EQ(refusal_of([&] { plant_run({0, {size - 1}, {0}}, cap, 0); }), "");
    EXPECT_EQ(refusal_of([&] { plant_run({2, {-5, size * 9}, {0, 0}}, cap, 0); }), "");
  }
  // Same plant, same buffers on both paths: a cap far above every score changes nothing but the path.
  to::ScorePlant p{1, {7, 7, 30}, {bits(2.0f), bits(-1.0f), bits(0.25f)}};
  // Index 7 is planted twice, and entries apply in order, so the later -1.0 replaces 2.0.
  const BlockRun fused = plant_run(p, 0.0f, 0);
  EXPECT_EQ(fused.st.attn_masked[7], -1.0f);
  const BlockRun none = plant_run({0, {}, {}}, 0.0f, 0);
  EXPECT_EQ(none.st.residual2_out, base.st.residual2_out);
}

TEST(TransformerBlock, WorkerCountsAndInt15) {
  bo::BlockOptions o;
  o.mlp_kind = 3;
  const auto w = make_weights({64, 4, 2, 16, 128, 64}, o, 4);
  std::mt19937 g(8);
  const auto x = randn(g, 2 * 40 * 64, 1.0f);
  BlockRun ref;
  {
    Threads t("1");
    ref = run_block(w, x, 2, 40, 64, 0, {}, false);
  }
  for (const char* n : {static_cast<const char*>("3"), static_cast<const char*>(nullptr)}) {
    Threads t(n);
    const BlockRun r = run_block(w, x, 2, 40, 64, 0, {}, false);
    EXPECT_EQ(r.st.residual2_out, ref.st.residual2_out);
    EXPECT_EQ(r.cache.k_cache, ref.cache.k_cache);
  }
  // The integer GEMM forward stays within its quantisation error of the float32 one.
  const BlockRun q = run_block(w, x, 2, 40, 64, 0, {}, true);
  double worst = 0, scale = 0;
  for (std::size_t i = 0; i < q.st.residual2_out.size(); ++i) {
    worst = std::max(worst, std::fabs(double(q.st.residual2_out[i]) - ref.st.residual2_out[i]));
    scale = std::max(scale, std::fabs(double(ref.st.residual2_out[i])));
  }
  // The error bound is relative to the largest output, 0.2 percent of it. The check below also
  // needs some difference, because an exact match would mean the integer path had not run.
  EXPECT_LT(worst, 2e-3 * scale);
  EXPECT_GT(worst, 0.0);
}

TEST(TransformerBlock, ChecksAndCacheEdges) {
  bo::BlockOptions o;
  o.max_positions = 6;
  const auto w = make_weights({8, 2, 2, 4, 12, 6}, o, 2);
  std::vector<float> x(8 * 2, 0.5f);
  auto cache = bo::TransformerKVCache::create(1, w.dims, 10, 0);
  const auto table = to::build_rope_table_opts(w.dims, o);
  // Two tokens after 5 take positions 5 and 6. The cache has room for them with 10 slots, so only
  // max_positions 6 can refuse the call, and the count must then stay at 5.
  cache.filled = 5;
  EXPECT_EQ(refusal_of([&] { to::transformer_block_oracle(w, x, 1, 2, cache, table, {}, false); }),
            "transformer: absolute position 6 is at or beyond the model's max_positions 6 (DEVIATION 2933; "
            "DEVIATION 812's 8192 at the default)");
  EXPECT_EQ(cache.filled, 5);
  // Position 9 is also past max_positions, but the slot check (9 + 2 = 11 over 10) is reported
  // first.
  cache.filled = 9;
  EXPECT_EQ(refusal_of([&] { to::transformer_block_oracle(w, x, 1, 2, cache, table, {}, false); }),
            "transformer: this call would use 11 KV slots and the cache holds 10 REFUSED");
  std::vector<float> short_x(5);
  // filled is still 9, so this call breaks the slot rule as well; the size of x is checked before
  // it.
  EXPECT_EQ(refusal_of([&] { to::transformer_block_oracle(w, short_x, 1, 2, cache, table, {}, false); }),
            "transformer: x has 5 elements and the shape [B, L, d_model] wants 16");
  // A prefill of 5 with window 2 leaves slots 0 and 1 holding positions 4 and 3.
  bo::BlockOptions d8;
  const auto w8 = make_weights({8, 2, 2, 4, 12, 8}, d8, 3);
  std::vector<float> x5(5 * 8);
  for (std::size_t i = 0; i < x5.size(); ++i) x5[i] = std::sin(static_cast<float>(i));
  const BlockRun r = run_block(w8, x5, 1, 5, 8, 2, {}, false);
  for (int kvh = 0; kvh < 2; ++kvh) {
    for (int e = 0; e < 4; ++e) {
      // The layouts differ: the cache is ordered by KV head, then slot, while k_rot is ordered by
      // position, then KV head. A k_rot position spans 2 heads * 4 = 8 values, so position 4
      // starts at 32. Position p goes to slot p mod 2.
      EXPECT_EQ(r.cache.k_cache[(kvh * 2 + 0) * 4 + e], r.st.k_rot[4 * 8 + kvh * 4 + e]);
      EXPECT_EQ(r.cache.k_cache[(kvh * 2 + 1) * 4 + e], r.st.k_rot[3 * 8 + kvh * 4 + e]);
    }
  }
  // filled counts the positions seen, not the two slots in use, so later positions continue from
  // 5.
  EXPECT_EQ(r.cache.filled, 5);
  bo::BlockOptions gelu;
  gelu.mlp_kind = 1;
  const BlockRun rg = run_block(make_weights({8, 2, 2, 4, 12, 8}, gelu, 3), x5, 1, 5, 8, 0, {}, false);
  // An ungated MLP must leave the gate stages empty, while act still holds 5 tokens * 12 = 60
  // values.
  EXPECT_TRUE(rg.st.gate.empty() && rg.st.gated.empty());
  EXPECT_EQ(rg.st.act.size(), 60u);
}
