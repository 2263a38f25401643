/*
 * Checks the transformer block's backward pass, from single operations up to the refusals of the
 * whole block. The operations are held to small cases worked by hand or to the same arithmetic
 * written out plainly, and the attention chains to a scalar rewrite fed with NaN in the masked
 * places. The block test first runs the forward oracle, because the backward reads the stages
 * saved there, and then calls the backward with one wrong argument at a time. The tests share no
 * state: each builds its inputs from literals or its own seeded generator.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "transformer_test_support.hpp"
#include "transformer/checks/transformer_backward_oracle.hpp"
#include "transformer/host/transformer_block_host.hpp"

namespace bo = deruzo::transformer::block_options;
namespace tb = deruzo::transformer::checks::transformer_backward_oracle;
namespace to = deruzo::transformer::checks::transformer_oracle;
namespace th = deruzo::transformer::host::transformer_block_host;
using deruzo::flush;

using transformer_test::randn;
using transformer_test::refusal_of;

namespace {

// Shows the sign of a zero, which a float comparison does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }



}  // namespace

// The slope is s(1 + g(1 - s)) with s the sigmoid of g. At 0 it is 0.5, so 3 becomes 1.5; at 100
// it is 1. At -100 it is a tiny negative number in the subnormal range, which flushes to -0, hence
// the check on bits. A NaN passes through.
TEST(TransformerBackwardElements, SiluWorkedCases) {
  const std::vector<float> g = {0.0f, 100.0f, -100.0f, std::nanf("")};
  const std::vector<float> dsi = {3.0f, 3.0f, 3.0f, 3.0f};
  const auto dg = tb::silu_backward_into(dsi, g, 4);
  EXPECT_EQ(dg[0], 1.5f);
  EXPECT_EQ(dg[1], 3.0f);
  EXPECT_EQ(bits(dg[2]), 0x80000000u);
  EXPECT_TRUE(std::isnan(dg[3]));
}

TEST(TransformerBackwardElements, RmsNormWorkedCases) {
  std::vector<float> dot, dx, dprod;
  // 128 is 8 x 8 + 8 x 8, the sum of squares of x, so the root mean square is 8.
  const std::vector<float> x = {8, 8}, w = {1, 1}, ss = {128};
  // dot is 1 x 8 + 1 x 8 = 16, and dx is (1 - 8 x 16 / 128) / 8 = 0: a gradient along x vanishes,
  // since scaling x does not change the normalized output.
  tb::rms_norm_backward_into(std::vector<float>{1, 1}, x, w, ss, 1, 2, dot, dx, dprod);
  EXPECT_EQ(dot, std::vector<float>({16}));
  EXPECT_EQ(dx, std::vector<float>({0, 0}));
  EXPECT_EQ(dprod, std::vector<float>({1, 1}));
  // This gradient is at right angles to x, so dot is 0 and nothing is subtracted: dx is 1/8 and
  // -1/8.
  tb::rms_norm_backward_into(std::vector<float>{1, -1}, x, w, ss, 1, 2, dot, dx, dprod);
  EXPECT_EQ(dot, std::vector<float>({0}));
  EXPECT_EQ(dx, std::vector<float>({0.125f, -0.125f}));
  EXPECT_EQ(dprod, std::vector<float>({1, -1}));
  // Three rows of width 0 still give three zero dots. The output vectors hold results from the
  // calls above, so this also shows that they are resized.
  tb::rms_norm_backward_into({}, {}, {}, std::vector<float>{0, 0, 0}, 3, 0, dot, dx, dprod);
  EXPECT_EQ(dot, std::vector<float>(3, 0.0f));
  EXPECT_TRUE(dx.empty() && dprod.empty());
}

TEST(TransformerBackwardElements, SoftmaxWorkedCases) {
  std::vector<float> z, ds;
  const std::vector<float> y = {0.25f, 0.75f}, dy = {0.0f, 1.0f};
  struct Case {
    std::int64_t q_off;
    float z;
    std::vector<float> ds;
  };
  // z is the sum of dy times y over the visible keys, and ds is y(dy - z). With both keys visible
  // z is 0.75 and ds[0] is 0.25 x (0 - 0.75) = -0.1875. Offset 0 shows key 0 alone, so z is 0, and
  // offset -1 gives the same result as the full row.
  const Case cases[] = {{1, 0.75f, {-0.1875f, 0.1875f}}, {0, 0.0f, {0.0f, 0.75f}}, {-1, 0.75f, {-0.1875f, 0.1875f}}};
  for (const auto& c : cases) {
    tb::softmax_backward_into(dy, y, 1, 1, 1, 2, z, ds, c.q_off, 0);
    EXPECT_EQ(z[0], c.z) << c.q_off;
    EXPECT_EQ(ds, c.ds) << c.q_off;
  }
  // S = 4, q_off 3, window 2: the dot covers keys 2 and 3 only; ds covers all four.
  const std::vector<float> y4 = {0.1f, 0.2f, 0.3f, 0.4f}, d4 = {10.0f, 10.0f, 1.0f, 2.0f};
  tb::softmax_backward_into(d4, y4, 1, 1, 1, 4, z, ds, 3, 2);
  // The sum runs from key 2 to key 3 and flushes after each step, giving about 0.3 + 0.8 = 1.1.
  // Key 0 is outside the window, yet its ds is still (10 - 1.1) x 0.1.
  EXPECT_EQ(z[0], flush(std::fma(2.0f, 0.4f, flush(std::fma(1.0f, 0.3f, 0.0f)))));
  EXPECT_EQ(ds[0], flush(flush(10.0f - z[0]) * 0.1f));
}

TEST(TransformerBackwardElements, RopeBackwardCases) {
  bo::BlockOptions o;
  const auto t = to::build_rope_table_opts({4, 1, 1, 4, 1, 4}, o);
  const std::vector<float> g = {1, 2, 3, 4, 1e-40f, 5, 6, 7};
  const auto out = tb::rope_backward_into(g, 1, 4, 1, 1, 0, t);
  // Position 0 has angle 0, so the rotation returns its input.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], g[i]);
  // Two positions starting at 3 need 3 and 4, and the table ends at 3, so the first one outside is
  // named.
  EXPECT_EQ(refusal_of([&] { tb::rope_backward_into(g, 1, 4, 1, 2, 3, t); }),
            "transformer backward: absolute position 4 outside the rotary table of 4 positions REFUSED (the table is "
            "a configuration quantity, so a call that overruns it is a misconfiguration and not something to grow "
            "into)");
  EXPECT_NE(refusal_of([&] { tb::rope_backward_into(g, 1, 4, 1, 2, -1, t); }).find("position -1 outside"),
            std::string::npos);
  // The transposed rotation undoes the forward rotation up to rounding.
  const auto fwd = to::apply_rope_into(g, 1, 4, 2, 1, 3, t);
  const auto back = tb::rope_backward_into(fwd, 1, 4, 2, 1, 3, t);
  // Element 4 is the subnormal 1e-40, which the rotation flushes, so the result is compared with
  // the flushed input. The tolerance is 8e-5 for values up to 7.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(back[i], flush(g[i]), 1e-5f * 8);
}

// The backward is the forward's rotation by minus the angle; the transposed rotation written
// out plainly must give the same bits, signed zeros and subnormals included.
TEST(TransformerBackwardElements, RopeBackwardIsTheTransposedRotation) {
  bo::BlockOptions o;
  const std::int64_t hd = 8, heads = 3, L = 5;
  const auto t = to::build_rope_table_opts({hd * heads, heads, heads, hd, 4, 16}, o);
  std::mt19937 gen(11);
  std::vector<float> g = randn(gen, static_cast<std::size_t>(2 * L * heads * hd));
  const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 3e38f, -3e38f, 1e-30f};
  // Every third element takes the next of the seven special values in turn, so they meet ordinary
  // numbers as well as each other. 3e38 is close to the largest float, where the sum of two
  // products may overflow.
  for (std::size_t i = 0; i < g.size(); i += 3) g[i] = specials[(i / 3) % 7];
  const std::int64_t pos0 = 7, half = hd / 2, width = heads * hd;
  const auto out = tb::rope_backward_into(g, heads, hd, 2, L, pos0, t);
  for (std::int64_t r = 0; r < 2 * L; ++r) {
    // The rows are two batches of L, and both use positions 7 to 11, hence r % L.
    const float* cs = t.cos.data() + (pos0 + r % L) * half;
    const float* sn = t.sin.data() + (pos0 + r % L) * half;
    for (std::int64_t h = 0; h < heads; ++h) {
      const std::int64_t base = r * width + h * hd;
      for (std::int64_t c = 0; c < half; ++c) {
        const float C = flush(cs[c]), S = flush(sn[c]);
        // An element is paired with the one half a head further on, not with its neighbour: for hd
        // = 8, element 1 goes with element 5.
        const float lo = flush(g[base + c]), hi = flush(g[base + c + half]);
        // Each product is rounded and flushed before the addition. A fused multiply-add would
        // round once and could change the last bit.
        EXPECT_EQ(bits(out[base + c]), bits(flush(flush(hi * S) + flush(C * lo)))) << r << " " << h << " " << c;
        EXPECT_EQ(bits(out[base + c + half]), bits(flush(flush(-lo * S) + flush(C * hi)))) << r << " " << h << " " << c;
      }
    }
  }
}

namespace {

// The chains written out plainly: one scalar chain per output element.
void chains_reference(const std::vector<float>& dqk, const std::vector<float>& kw, const std::vector<float>& q,
                      const std::vector<float>& aw, const std::vector<float>& dctx, std::vector<float>& d_q,
                      std::vector<float>& d_k, std::vector<float>& d_v, std::int64_t B, std::int64_t L, std::int64_t S,
                      std::int64_t H, std::int64_t K, std::int64_t hd, std::int64_t q_off, std::int64_t window) {
  const std::int64_t group = H / K, qd = H * hd;
  // First key that query t may see. With q_off 1, window 2 and t 3 it is 1 + 3 - 2 + 1 = 3, so
  // keys 3 and 4 are read; window 0 means no lower limit.
  auto lo_of = [&](std::int64_t t) { return window > 0 ? std::max<std::int64_t>(0, q_off + t - window + 1) : 0; };
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t t = 0; t < L; ++t)
      for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t c = 0; c < hd; ++c) {
          float a = 0.0f;
          // The chain takes keys in ascending order and ends at the query's own position. The
          // order counts because each step rounds and flushes.
          for (std::int64_t s = lo_of(t); s <= q_off + t; ++s)
            a = flush(std::fma(flush(kw[((b * K + h / group) * S + s) * hd + c]), flush(dqk[((b * H + h) * L + t) * S + s]), a));
          d_q[(b * L + t) * qd + h * hd + c] = a;
        }
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t j = 0; j < K; ++j)
      for (std::int64_t s = 0; s < S; ++s)
        for (std::int64_t c = 0; c < hd; ++c) {
          float ak = 0.0f, av = 0.0f;
          // A key head serves a whole group of query heads, so one chain runs on through all of
          // them: with H = 4 and K = 1 it passes heads 0 to 3, each over all L queries.
          for (std::int64_t h = j * group; h < (j + 1) * group; ++h)
            for (std::int64_t t = 0; t < L; ++t) {
              // A masked pair is skipped, not multiplied by zero, since 0 times NaN is NaN.
              if (s > q_off + t || s < lo_of(t)) continue;
              const std::int64_t cell = ((b * H + h) * L + t) * S + s, row = (b * L + t) * qd + h * hd + c;
              ak = flush(std::fma(flush(q[row]), flush(dqk[cell]), ak));
              av = flush(std::fma(flush(dctx[row]), flush(aw[cell]), av));
            }
          d_k[((b * K + j) * S + s) * hd + c] = ak;
          d_v[((b * K + j) * S + s) * hd + c] = av;
        }
}

}  // namespace

TEST(TransformerBackwardChains, MatchPlainChainsAndSkipMaskedPairs) {
  struct Case {
    std::int64_t H, K, hd, pos0, window;
  };
  const Case cases[] = {{4, 4, 6, 0, 0}, {4, 1, 40, 0, 0}, {4, 1, 8, 3, 2}, {2, 2, 64, 0, 1}, {8, 2, 12, 5, 3}};
  std::mt19937 g(11);
  for (const auto& c : cases) {
    const std::int64_t B = 2, L = 7;
    // Keys older than the first query's window are left out of S. For pos0 3 and window 2, kstart
    // is 2, S is 3 + 7 - 2 = 8 and q_off is 1.
    const std::int64_t kstart = c.window > 0 ? std::max<std::int64_t>(0, c.pos0 - c.window + 1) : 0;
    const std::int64_t S = c.pos0 + L - kstart, q_off = c.pos0 - kstart;
    auto dqk = randn(g, B * c.H * L * S), aw = randn(g, B * c.H * L * S);
    const auto kw = randn(g, B * c.K * S * c.hd), q = randn(g, B * L * c.H * c.hd), dctx = randn(g, B * L * c.H * c.hd);
    // Masked pairs carry NaN: they must never reach an output.
    for (std::int64_t r = 0; r < B * c.H * L; ++r) {
      const std::int64_t t = r % L, qi = q_off + t;
      const std::int64_t lo = c.window > 0 ? std::max<std::int64_t>(0, qi - c.window + 1) : 0;
      for (std::int64_t s = 0; s < S; ++s) {
        if (s < lo || s > qi) dqk[r * S + s] = aw[r * S + s] = std::nanf("");
      }
    }
    std::vector<float> dq(B * L * c.H * c.hd), dk(B * c.K * S * c.hd), dv(dk.size());
    std::vector<float> rq(dq.size()), rk(dk.size()), rv(dk.size());
    tb::_bwd_attention_chains(dqk, kw, q, aw, dctx, dq, dk, dv, B, L, S, c.H, c.K, c.H / c.K, c.hd, c.H * c.hd, q_off,
                              c.window);
    chains_reference(dqk, kw, q, aw, dctx, rq, rk, rv, B, L, S, c.H, c.K, c.hd, q_off, c.window);
    // Vector equality compares floats, so +0 and -0 count as equal here, while a NaN on either
    // side fails.
    EXPECT_EQ(dq, rq) << c.H << " " << c.K << " " << c.hd;
    EXPECT_EQ(dk, rk) << c.H << " " << c.K << " " << c.hd;
    EXPECT_EQ(dv, rv) << c.H << " " << c.K << " " << c.hd;
    for (const float v : dq) ASSERT_FALSE(std::isnan(v));
    for (const float v : dk) ASSERT_FALSE(std::isnan(v));
    for (const float v : dv) ASSERT_FALSE(std::isnan(v));
  }
}

TEST(TransformerBackwardHost, OptionsRefusalAndBlockChecks) {
  std::mt19937 g(2);
  const std::int64_t d = 8, I = 16;
  auto w = th::transformer_host_weights(d, 2, 1, 4, I, 4, randn(g, d), randn(g, d), randn(g, 32 * 2), randn(g, 16 * 2),
                                        randn(g, 32), randn(g, 64), randn(g, I * d), randn(g, I * d), randn(g, I * d));
  const auto x = randn(g, 4 * d), dy = randn(g, 4 * d);
  EXPECT_EQ(refusal_of([&] { th::transformer_host_backward(w, x, dy, 1, 4, -1); }),
            "transformer backward: window must be >= 0");
  // Each variant changes one option on its own copy, so w keeps the default options for the block
  // checks further down.
  auto gelu = w;
  gelu.options.mlp_kind = 1;
  EXPECT_EQ(refusal_of([&] { th::transformer_host_backward(gelu, x, dy, 1, 4, 0); }),
            "transformer backward: only the default block options are supported (got theta=10000.0 scaling=0 "
            "rope_dim=0 max_positions=8192 qkv_bias=False o_bias=False norm=0 eps=1e-06 norm_bias=False mlp=1 "
            "mlp_bias=False qk_norm=False softcap=0.0); the backward oracle spells none of the option seams");
  auto factor = w;
  // An empty refusal means the call went through: with scaling at 0, a changed factor still counts
  // as default options.
  factor.options.rope_factor = 3.0f;
  EXPECT_EQ(refusal_of([&] { th::transformer_host_backward(factor, x, dy, 1, 4, 0); }), "");
  auto neg_cap = w;
  // -0.0f equals 0.0f as a number but is still refused, so the default check tells the two zeros
  // apart.
  neg_cap.options.attn_softcap = -0.0f;
  EXPECT_NE(refusal_of([&] { th::transformer_host_backward(neg_cap, x, dy, 1, 4, 0); }).find("softcap=-0.0"),
            std::string::npos);
  // The block backward's own checks.
  auto cache = bo::TransformerKVCache::create(1, w.dims, 4, 0);
  const auto table = to::build_rope_table_opts(w.dims, bo::BlockOptions{});
  // The forward starts at position 0 with four tokens and one key head of width 4, so the value
  // cache in st has 16 elements. The calls below are measured against that.
  const auto st = to::transformer_block_oracle(w, x, 1, 4, cache, table, {}, false);
  EXPECT_EQ(refusal_of([&] { tb::transformer_block_backward_oracle(w, st, dy, 1, 4, -1, table, 0); }),
            "transformer backward: B and L must be positive and pos0 non-negative");
  const std::vector<float> short_dy(dy.begin(), dy.end() - 1);
  EXPECT_EQ(refusal_of([&] { tb::transformer_block_backward_oracle(w, st, short_dy, 1, 4, 0, table, 0); }),
            "transformer backward: d_out has 31 elements and the shape [B, L, d_model] wants 32");
  // The saved stages belong to pos0 0. Claiming pos0 2 asks for 6 positions x 4 = 24 cached
  // elements, and the length shows the mismatch.
  EXPECT_EQ(refusal_of([&] { tb::transformer_block_backward_oracle(w, st, dy, 1, 4, 2, table, 0); }),
            "transformer backward: kv.v_cache has 16 elements and pos0 + L = 6 wants 24 REFUSED. A wrong pos0 is a "
            "wrong ABSOLUTE key index everywhere, and it produces a plausible gradient.");
  // The gradient has the 64 elements that B = 2 asks for, so the length check on d_out passes and
  // the check on the saved stages is the one that refuses.
  const auto big = randn(g, 8 * d);
  EXPECT_EQ(refusal_of([&] { tb::transformer_block_backward_oracle(w, st, big, 2, 4, 0, table, 0); }),
            "transformer backward: the saved forward stages do not match (B, L); residual2.out has the wrong length");
  const auto g0 = tb::transformer_block_backward_oracle(w, st, dy, 1, 4, 0, table, 0);
  // A residual sum hands its gradient unchanged to both inputs, so the branch's output gradient
  // must equal that of the sum.
  EXPECT_EQ(g0.d_residual2, g0.d_down_out);
  EXPECT_EQ(g0.d_residual1, g0.d_o_proj_out);
  EXPECT_EQ(g0.ds, g0.dsc);
}
