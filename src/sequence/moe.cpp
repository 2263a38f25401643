#include "sequence/moe.hpp"

#include "checks/numerics.hpp"
#include "core/flush.hpp"

namespace deruzo::sequence::moe {

using ops::fp;

float leaf_dot(const float* a, const float* b, std::int64_t K) {
  if (K <= 0) return 0.0f;
  const std::int64_t L = K <= 128 ? K : ((K + 127) / 128 <= 1024 ? 128 : (K + 1023) / 1024);
  const std::int64_t n = (K + L - 1) / L;  // at most 1024 leaves
  float part[1024];
  // Eight full leaves advance together: eight independent chains, each in its own order.
  std::int64_t j = 0;
  for (; j + 8 <= n && (j + 8) * L <= K; j += 8) {
    float acc[8] = {};
    for (std::int64_t i = 0; i < L; ++i) {
      for (int q = 0; q < 8; ++q) {
        const std::int64_t at = (j + q) * L + i;
        acc[q] = flush(std::fma(flush(a[at]), flush(b[at]), acc[q]));
      }
    }
    for (int q = 0; q < 8; ++q) part[j + q] = acc[q];
  }
  for (; j < n; ++j) {
    const std::int64_t s = j * L, e = s + L < K ? s + L : K;
    float acc = 0.0f;
    for (std::int64_t i = s; i < e; ++i) acc = flush(std::fma(flush(a[i]), flush(b[i]), acc));
    part[j] = acc;
  }
  // Rounds of adjacent pairs, an odd last partial carried to the next round.
  std::int64_t m = n;
  while (m > 1) {
    std::int64_t w = 0;
    for (std::int64_t i = 0; i + 1 < m; i += 2) part[w++] = flush(flush(part[i]) + flush(part[i + 1]));
    if (m % 2 == 1) part[w++] = part[m - 1];
    m = w;
  }
  return part[0];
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
  const float g = leaf_dot(x, gu + f * D, D);
  const float u = leaf_dot(x, gu + (F + f) * D, D);
  float* out = fp(a.p3) + i;
  if (g != g) {
    *out = flush(u) * g;
    return;
  }
  const float den = 1.0f + checks::numerics::portable_expf(-g);
  const float silu = flush(flush(g) / den);
  *out = flush(flush(silu) * flush(u));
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
  float* hidden = ex.alloc(T * k * F);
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
  Args h{};
  h.p4 = h.p5 = h.p6 = h.p7 = h.p8 = h.p9 = h.p10 = h.p11 = hold;
  h.p0 = const_cast<float*>(x);
  h.p1 = const_cast<float*>(gate_up_proj);
  h.p2 = selected;
  h.p3 = hidden;
  h.i0 = D;
  h.i1 = F;
  h.i2 = k;
  ex.launch<54>(h, T * k * F);
  Args o{};
  o.p5 = o.p6 = o.p7 = o.p8 = o.p9 = o.p10 = o.p11 = hold;
  o.p0 = hidden;
  o.p1 = const_cast<float*>(down_proj);
  o.p2 = selected;
  o.p3 = weights;
  o.p4 = y;
  o.i0 = D;
  o.i1 = F;
  o.i2 = k;
  ex.launch<55>(o, T * D);
}

}  // namespace deruzo::sequence::moe
