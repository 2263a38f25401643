/*
 * Holds leaf_dot and moe_forward_core to the exact bits of a scalar reference. pairwise_reference
 * computes a dot product by leaves; the first test compares it with leaf_dot directly, the second
 * builds the layer's expected output from it. There op_moe_route runs first, since the written-out
 * gate, up and down products read its selected experts and weights. The layer then runs under
 * several worker settings against that one result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/exec.hpp"
#include "sequence/moe.hpp"

using deruzo::flush;
using deruzo::sequence::moe::leaf_dot;
namespace moe = deruzo::sequence::moe;

namespace {

// The leaf partials folded round by round: adjacent pairs summed, an odd last one carried.
float pairwise_reference(const std::vector<float>& a, const std::vector<float>& b, std::int64_t K,
                         std::int64_t* leaves) {
  // Leaves hold 128 elements until that would take more than 1024 of them; then the length grows
  // to K / 1024 rounded up. K = 131073 would need 1025 leaves, so L becomes 129 and 1017 leaves
  // cover it, the last with 9 elements.
  const std::int64_t L = K <= 128 ? K : ((K + 127) / 128 <= 1024 ? 128 : (K + 1023) / 1024);
  std::vector<float> parts;
  for (std::int64_t s = 0; s < K; s += L) {
    float acc = 0.0f;
    // Inputs and each running sum are flushed; one flush left out could change the final bits.
    for (std::int64_t i = s; i < std::min(s + L, K); ++i) acc = flush(std::fma(flush(a[i]), flush(b[i]), acc));
    parts.push_back(acc);
  }
  *leaves = static_cast<std::int64_t>(parts.size());
  while (parts.size() > 1) {
    std::vector<float> next;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(flush(flush(parts[i]) + flush(parts[i + 1])));
    if (parts.size() % 2 == 1) next.push_back(parts.back());
    parts.swap(next);
  }
  return parts.empty() ? 0.0f : parts[0];
}

}  // namespace

TEST(MoeLeafDot, PairwiseFoldOfLeaves) {
  struct Case {
    std::int64_t K, leaves;
  };
  std::mt19937 gen(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const Case c : {Case{1, 1}, Case{128, 1}, Case{129, 2}, Case{1000, 8}, Case{128 * 1024, 1024},
                       Case{128 * 1024 + 1, 1017}, Case{200000, 1021}}) {
    std::vector<float> a(static_cast<std::size_t>(c.K)), b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Scales from 2^-8 to 2^8 mix magnitudes within a leaf, so adding in another order can round
      // differently and show up in the bits.
      a[i] = nd(gen) * std::exp2(static_cast<float>(i % 17) - 8.0f);
      b[i] = nd(gen);
    }
    std::int64_t leaves = 0;
    const float want = pairwise_reference(a, b, c.K, &leaves);
    EXPECT_EQ(leaves, c.leaves) << c.K;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(leaf_dot(a.data(), b.data(), c.K)), std::bit_cast<std::uint32_t>(want))
        << c.K;
  }
  EXPECT_EQ(leaf_dot(nullptr, nullptr, 0), 0.0f);
}

namespace {

// Comparing patterns tells 0.0 from -0.0 and lets a NaN equal itself, which float equality does
// not.
std::vector<std::uint32_t> bits_of(const float* p, std::int64_t n) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::bit_cast<std::uint32_t>(p[i]);
  return out;
}

}  // namespace

// The layer's expert products run as per-expert engine products over gathered tokens; every
// output must still be the item rule: per (token, slot) the gate and up dot products, the
// SiLU gate, the down-projection dot product, and the slots accumulated in order.
TEST(MoeForwardCore, ExpertProductsKeepTheItemRule) {
  struct Case {
    std::int64_t T, D, F, E, k;
    bool renormalize;
  };
  std::mt19937 gen(11);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const Case c : {Case{7, 129, 131, 3, 2, true}, Case{40, 200, 64, 4, 4, false}, Case{3, 5, 130, 1, 1, true},
                       Case{300, 33, 17, 5, 2, true}, Case{260, 140, 70, 8, 3, false}}) {
    const std::int64_t T = c.T, D = c.D, F = c.F, E = c.E, k = c.k;
    std::vector<float> x(T * D), router(E * D), gu(E * 2 * F * D), down(E * D * F);
    for (auto* v : {&x, &router, &gu, &down})
      for (float& f : *v) f = nd(gen);
    for (std::int64_t t = 0; t < T; ++t) {
      x[t * D] = std::ldexp(1.0f, -140);  // a subnormal enters as zero
      // This 1.0 carries the 1e3 and -1e3 weights set below into the gate products, about 1000 for
      // unit 0 and -1000 for unit 1.
      x[t * D + 1] = 1.0f;
    }
    // Gate units 0 and 1 of every expert lie past the exponential's limits on either side.
    for (std::int64_t e = 0; e < E; ++e) {
      gu[(e * 2 * F) * D + 1] = 1e3f;
      gu[(e * 2 * F + 1) * D + 1] = -1e3f;
    }

    // Item rule, written out: routing by its own kernel, then every dot product by leaves.
    std::vector<float> logits(T * E), sel(T * k), w(T * k), probs(T * E), want(T * D);
    moe::Args a{};
    a.p0 = x.data();
    a.p1 = router.data();
    a.p2 = logits.data();
    a.p3 = sel.data();
    a.p4 = w.data();
    a.p5 = probs.data();
    a.i0 = D;
    a.i1 = E;
    a.i2 = k;
    a.i3 = c.renormalize ? 1 : 0;
    for (std::int64_t t = 0; t < T; ++t) moe::op_moe_route(t, a);
    std::int64_t leaves = 0;
    std::vector<float> h(F);
    for (std::int64_t t = 0; t < T; ++t) {
      const std::vector<float> xt(x.begin() + t * D, x.begin() + (t + 1) * D);
      for (std::int64_t j = 0; j < k; ++j) {
        const auto e = static_cast<std::int64_t>(sel[t * k + j]);
        for (std::int64_t f = 0; f < F; ++f) {
          // Each expert owns F gate rows, then F up rows, all D wide. With D = 129, F = 131, e = 1
          // and f = 0 the gate row starts at 33798 and the up row at 50697.
          const float* gr = gu.data() + (e * 2 * F + f) * D;
          const float g = pairwise_reference(xt, std::vector<float>(gr, gr + D), D, &leaves);
          const float u = pairwise_reference(xt, std::vector<float>(gr + F * D, gr + F * D + D), D, &leaves);
          const float den = 1.0f + deruzo::checks::numerics::portable_expf(-g);
          h[f] = flush(flush(flush(g) / den) * flush(u));
        }
        for (std::int64_t d = 0; d < D; ++d) {
          const float* dr = down.data() + (e * D + d) * F;
          const float yj = flush(pairwise_reference(h, std::vector<float>(dr, dr + F), F, &leaves));
          // Slot 0 starts from zero and later slots add with one rounding each, so the slot order
          // is part of the expected bits.
          want[t * D + d] = flush(std::fma(yj, flush(w[t * k + j]), j == 0 ? 0.0f : want[t * D + d]));
        }
      }
    }

    for (const char* workers : {"1", "3", ""}) {
      // The variable is settled before the executor is built, so it applies whether it is read at
      // construction or at launch.
      if (workers[0]) setenv("DERUZO_CPU_THREADS", workers, 1);
      else unsetenv("DERUZO_CPU_THREADS");
      deruzo::sequence::exec::HostExec ex;
      // The -7 fill exposes an output left unwritten or added onto instead of overwritten.
      std::vector<float> y(T * D, -7.0f), lg(T * E), s(T * k), ww(T * k);
      moe::moe_forward_core(ex, x.data(), y.data(), lg.data(), s.data(), ww.data(), T, D, F, E, k, c.renormalize,
                            router.data(), gu.data(), down.data());
      EXPECT_EQ(bits_of(y.data(), T * D), bits_of(want.data(), T * D))
          << "T " << T << " D " << D << " workers " << workers;
      EXPECT_EQ(bits_of(s.data(), T * k), bits_of(sel.data(), T * k));
      EXPECT_EQ(bits_of(ww.data(), T * k), bits_of(w.data(), T * k));
    }
    unsetenv("DERUZO_CPU_THREADS");
  }
}
