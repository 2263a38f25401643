#include "sequence/moe.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo::sequence::moe {

using ops::fp;

float leaf_dot(const float* a, const float* b, std::int64_t K) {
  if (K <= 0) return 0.0f;
  float c = 0.0f;
  gemm::host::gemm_host_rows_into(a, b, &c, 1, 1, 1, K, false, -1);
  return c;
}

float silu_gate(float g, float u) {
  if (g != g) return flush(u) * g;
  const float den = 1.0f + checks::numerics::portable_expf(-g);
  const float silu = flush(flush(g) / den);
  return flush(flush(silu) * flush(u));
}

void op_moe_route(std::int64_t t, const Args& a) {
  const std::int64_t D = a.i0, E = a.i1, k = a.i2;
  const float* x = fp(a.p0) + t * D;
  const float* router = fp(a.p1);
  float* logits = fp(a.p2) + t * E;
  float* selected = fp(a.p3) + t * k;
  float* weights = fp(a.p4) + t * k;
  float* probs = fp(a.p5) + t * E;
  float m = 0.0f;
  for (std::int64_t e = 0; e < E; ++e) {
    float acc = 0.0f;
    for (std::int64_t c = 0; c < D; ++c) acc = flush(std::fma(flush(x[c]), flush(router[e * D + c]), acc));
    logits[e] = acc;
    if (e == 0 || acc > m) m = acc;
  }
  float s = 0.0f;
  for (std::int64_t e = 0; e < E; ++e) {
    const float p = checks::numerics::portable_expf(flush(flush(logits[e]) - m));
    probs[e] = flush(p);
    s = flush(s + p);
  }
  for (std::int64_t e = 0; e < E; ++e) probs[e] = flush(flush(probs[e]) / s);
  float total = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) {
    std::int64_t take = -1;
    float best = 0.0f;
    for (std::int64_t e = 0; e < E; ++e) {
      bool used = false;
      for (std::int64_t q = 0; q < j; ++q) used = used || static_cast<std::int64_t>(selected[q]) == e;
      if (used) continue;
      const float v = flush(probs[e]);
      if (take < 0 || v > best) {
        take = e;
        best = v;
      }
    }
    selected[j] = static_cast<float>(take);
    weights[j] = best;
    total = flush(total + best);
  }
  if (a.i3 != 0) {
    for (std::int64_t j = 0; j < k; ++j) weights[j] = flush(flush(weights[j]) / total);
  }
}

void op_moe_hidden(std::int64_t i, const Args& a) {
  const std::int64_t D = a.i0, F = a.i1, k = a.i2;
  const std::int64_t t = i / (k * F), j = (i - t * k * F) / F, f = i - t * k * F - j * F;
  const auto e = static_cast<std::int64_t>(fp(a.p2)[t * k + j]);
  const float* x = fp(a.p0) + t * D;
  const float* gu = fp(a.p1) + e * 2 * F * D;
  fp(a.p3)[i] = silu_gate(leaf_dot(x, gu + f * D, D), leaf_dot(x, gu + (F + f) * D, D));
}

void op_moe_out(std::int64_t i, const Args& a) {
  const std::int64_t D = a.i0, F = a.i1, k = a.i2;
  const std::int64_t t = i / D, d = i - t * D;
  const float* hidden = fp(a.p0) + t * k * F;
  const float* down = fp(a.p1);
  const float* selected = fp(a.p2) + t * k;
  const float* weights = fp(a.p3) + t * k;
  float acc = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) {
    const auto e = static_cast<std::int64_t>(selected[j]);
    const float yj = flush(leaf_dot(hidden + j * F, down + (e * D + d) * F, F));
    acc = flush(std::fma(yj, flush(weights[j]), acc));
  }
  fp(a.p4)[i] = acc;
}

void moe_forward_core(exec::HostExec& ex, const float* x, float* y, float* logits, float* selected, float* weights,
                      std::int64_t T, std::int64_t D, std::int64_t F, std::int64_t E, std::int64_t k,
                      bool renormalize, const float* router, const float* gate_up_proj, const float* down_proj) {
  float* probs = ex.alloc(T * E);
  Args a{};
  void* hold = const_cast<float*>(x);
  a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = hold;
  a.p0 = const_cast<float*>(x);
  a.p1 = const_cast<float*>(router);
  a.p2 = logits;
  a.p3 = selected;
  a.p4 = weights;
  a.p5 = probs;
  a.i0 = D;
  a.i1 = E;
  a.i2 = k;
  a.i3 = renormalize ? 1 : 0;
  ex.launch<53>(a, T);

  // The expert products run slot by slot, so every output takes its slots in increasing
  // order as it accumulates, and the work buffers hold at most T rows whatever k is. Within
  // a slot the tokens of one expert are gathered into one product of the GEMM engine, whose
  // cells are the blocked dot products with the pairwise fold.
  float* xg = ex.alloc(T * D);
  float* gu = ex.alloc(T * 2 * F);
  float* hg = ex.alloc(T * F);
  float* yg = ex.alloc(T * D);
  std::vector<std::int64_t> count(static_cast<std::size_t>(E) + 1), rows(static_cast<std::size_t>(T));
  for (std::int64_t j = 0; j < k; ++j) {
    // Tokens in increasing order within each expert (a counting sort on the chosen index).
    auto expert = [&](std::int64_t t) {
      return static_cast<std::size_t>(static_cast<std::int64_t>(selected[t * k + j]));
    };
    std::fill(count.begin(), count.end(), 0);
    for (std::int64_t t = 0; t < T; ++t) ++count[expert(t) + 1];
    for (std::int64_t e = 0; e < E; ++e) count[e + 1] += count[e];
    {
      std::vector<std::int64_t> at(count.begin(), count.end() - 1);
      for (std::int64_t t = 0; t < T; ++t) rows[at[expert(t)]++] = t;
    }
    for (std::int64_t e = 0; e < E; ++e) {
      const std::int64_t r0 = count[e], n = count[e + 1] - r0;
      if (n == 0) continue;
      const std::int64_t* tok = rows.data() + r0;
      for (std::int64_t r = 0; r < n; ++r) std::memcpy(xg + r * D, x + tok[r] * D, sizeof(float) * D);
      gemm::host::gemm_host_rows_into(xg, gate_up_proj + e * 2 * F * D, gu, 1, n, 2 * F, D, false, -1);
      exec::run_ranges(exec::launch_plan(n * F, 256, ex.threads()), n * F, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          const std::int64_t r = i / F, f = i - r * F;
          hg[i] = silu_gate(gu[r * 2 * F + f], gu[r * 2 * F + F + f]);
        }
      });
      gemm::host::gemm_host_rows_into(hg, down_proj + e * D * F, yg, 1, n, D, F, false, -1);
      exec::run_ranges(exec::launch_plan(n * D, 256, ex.threads()), n * D, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          const std::int64_t r = i / D, d = i - r * D, t = tok[r];
          const float w = flush(weights[t * k + j]);
          const float acc = j == 0 ? 0.0f : y[t * D + d];
          y[t * D + d] = flush(std::fma(yg[i], w, acc));
        }
      });
    }
  }
}

}  // namespace deruzo::sequence::moe
