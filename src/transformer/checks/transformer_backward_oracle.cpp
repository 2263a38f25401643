/*
 * Computes the gradients of one decoder block by walking its forward stages in reverse, from the
 * gradient of the block's output back to its input. The top-level routine settles positions and
 * lengths first, then fills one TransformerGrads step by step: MLP, second norm, output
 * projection, attention, query/key/value projections, first norm. Later steps read fields that
 * earlier ones wrote, so their order is fixed. The helpers each undo one stage and split work by
 * whole elements or rows, which keeps a running sum inside a single task. Bad call arguments throw
 * Refusal, while a length that breaks an internal assumption goes through need.
 */
#include "transformer/checks/transformer_backward_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/host_lanes.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::transformer::checks::transformer_backward_oracle {

namespace nm = deruzo::checks::numerics;
namespace to = transformer_oracle;
using core::host_sat_mul;

namespace {

// Clamps a negative count to 0 before the unsigned cast, so sz(-3) is 0 and not a huge size.
inline std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }
std::string d(std::int64_t v) { return std::to_string(v); }

// Here weight is the cost of the whole span, not of one item: a caller with n items of cost 24
// passes n * 24. The body gets half-open ranges [b, e) and may run on several tasks at once, so it
// must write only to slots its own range owns.
template <class Body>
void split_weighted(std::int64_t items, std::int64_t weight, Body&& body) {
  // With no items the body is not called, so bodies that divide or take a remainder by a dimension
  // never meet an empty batch.
  if (items < 1) return;
  core::parallel_split(items, core::host_span_task_count(items, weight), body);
}

// Reciprocal square root with its special cases settled before the division: NaN comes back
// unchanged, a negative value gives one fixed NaN pattern, zero gives +infinity and infinity gives
// 0. An ordinary value such as 4 gives 0.5.
float recip_root(float v) {
  if (std::isnan(v)) return v;
  if (v < 0.0f) return std::bit_cast<float>(0x7FC00000u);
  const float s = nm::portable_sqrtf(v);
  if (s == 0.0f) return std::numeric_limits<float>::infinity();
  if (std::isinf(s)) return 0.0f;
  return flush(1.0f / s);
}

// Result is m x n with inner size k. As the calls here use it, op 0 is A·B, op 1 is A·Bᵀ and op 2
// is Aᵀ·B. Input gradients use 0 with an [out][in] weight; weight gradients use 2, with k being
// the token count that is summed over.
std::vector<float> gemm(std::span<const float> A, std::span<const float> Bm, std::int64_t op, std::int64_t m,
                        std::int64_t n, std::int64_t k) {
  return gemm::host::gemm_host_rows(A, Bm, op, m, n, k, false);
}

// For lengths the surrounding code is expected to guarantee; it aborts, where a caller's mistake
// throws Refusal.
void need(bool ok, const char* what) {
  if (!ok) DERUZO_ABORT(what);
}

}  // namespace

// Uses the derivative sigma(x)·(1 + x·(1 - sigma(x))). At x = 0: ex = 1, sigma = 0.5, t = 0.5, u =
// 0, v = 1, so s = 0.5 and the result is half of dsi. The grouping and the flush after each step
// are part of the result: fusing or reordering them can change the last bits.
std::vector<float> silu_backward_into(std::span<const float> dsi, std::span<const float> g, std::int64_t n) {
  need(dsi.size() >= sz(n) && g.size() >= sz(n), "silu_backward_into: a list is shorter than n");
  std::vector<float> dg(sz(n));
  split_weighted(n, host_sat_mul(n, 24), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float x = flush(g[sz(i)]);
      float sigma;
      // A NaN input skips the exponential and is carried on as itself.
      if (std::isnan(x)) {
        sigma = x;
      } else {
        const float ex = nm::portable_expf(-x);
        sigma = flush(1.0f / flush(1.0f + ex));
      }
      const float t = flush(1.0f - sigma);
      const float u = flush(x * t);
      const float v = flush(u + 1.0f);
      const float s = flush(sigma * v);
      dg[sz(i)] = flush(s * flush(dsi[sz(i)]));
    }
  });
  return dg;
}

// The forward is y = x·rstd·wnorm with rstd = 1/sqrt(sumsq/d + eps), so x acts both directly and
// through rstd. Example with d = 2, x = (1, 1), wnorm = (1, 1), dy = (1, 0), ignoring eps: rstd =
// 1, dot = 1, coef = -0.25, and dx = (-0.5 + 1, -0.5 + 0) = (0.5, -0.5).
void rms_norm_backward_into(std::span<const float> dy, std::span<const float> x, std::span<const float> wnorm,
                            std::span<const float> sumsq, std::int64_t rows, std::int64_t d_, std::vector<float>& dot,
                            std::vector<float>& dx, std::vector<float>& dprod) {
  const std::int64_t n = std::max<std::int64_t>(rows, 0), w = std::max<std::int64_t>(d_, 0);
  need(dy.size() >= sz(n * w) && x.size() >= sz(n * w) && wnorm.size() >= sz(w) && sumsq.size() >= sz(n),
       "rms_norm_backward_into: a list is shorter than rows x d");
  // These clear the outputs before any input is read, so dy, x, wnorm and sumsq must not view the
  // same vectors.
  dot.assign(sz(n), 0.0f);
  dx.assign(sz(n * w), 0.0f);
  dprod.assign(sz(n * w), 0.0f);
  const float df = flush(static_cast<float>(d_));
  const float eps = std::bit_cast<float>(0x358637BDu);
  split_weighted(n, host_sat_mul(n, std::max<std::int64_t>(12 * w, 1)), [&](std::int64_t rb, std::int64_t re) {
    // Scratch for one row, owned by the task; the first loop over j overwrites all of it before
    // the second loop reads it.
    std::vector<float> p(sz(w));
    for (std::int64_t r = rb; r < re; ++r) {
      const float* xr = x.data() + r * w;
      const float* dr = dy.data() + r * w;
      // The sum of squares comes from the forward and is not recomputed, so rstd starts from the
      // same sum the forward saved.
      const float ms = flush(flush(sumsq[sz(r)]) / df);
      const float rstd = recip_root(flush(ms + eps));
      float acc = 0.0f;
      for (std::int64_t j = 0; j < w; ++j) {
        p[sz(j)] = flush(flush(dr[j]) * flush(wnorm[sz(j)]));
        // One fma chain in ascending j. A row is never split between tasks, so the rounding does
        // not depend on the split.
        acc = flush(std::fma(flush(xr[j]), p[sz(j)], acc));
      }
      dot[sz(r)] = acc;
      // Builds -0.5·rstd³·dot/d, the part of the derivative that passes through rstd. It needs the
      // finished dot, which is why the row takes two passes.
      float c = flush(flush(rstd * flush(rstd * rstd)) * acc);
      c = flush(c * -0.5f);
      const float coef = flush(flush(c) / df);
      for (std::int64_t j = 0; j < w; ++j) {
        const float xj = flush(xr[j]);
        // The first term is the path through the sum of squares, whose derivative is 2x, formed as
        // xj + xj; the second is the direct path rstd·wnorm·dy.
        dx[sz(r * w + j)] = flush(flush(coef * flush(xj + xj)) + flush(rstd * p[sz(j)]));
        dprod[sz(r * w + j)] = flush(flush(rstd * xj) * flush(dr[j]));
      }
    }
  });
}

// Applies ds = (dy - z)·y with z = Σ dy·y, which avoids building the S x S Jacobian. For y = (0.5,
// 0.5) and dy = (1, 0): z = 0.5 and ds = (0.25, -0.25), which sums to 0.
void softmax_backward_into(std::span<const float> dy, std::span<const float> y, std::int64_t B, std::int64_t H,
                           std::int64_t L, std::int64_t S, std::vector<float>& zdot, std::vector<float>& ds,
                           std::int64_t q_off, std::int64_t window) {
  const std::int64_t rows = B * H * L;
  need(dy.size() >= sz(rows * S) && y.size() >= sz(rows * S), "softmax_backward_into: a list is shorter than rows x S");
  zdot.assign(sz(rows), 0.0f);
  ds.assign(sz(rows * S), 0.0f);
  split_weighted(rows, host_sat_mul(rows, std::max<std::int64_t>(6 * S, 1)), [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      // Rows are ordered [B][H][L], so r % L is the token index whatever the batch and head.
      const std::int64_t q = q_off + r % L;
      std::int64_t lo = 0, hi = S;
      if (q_off >= 0) {
        // With q_off = 2, L = 4, S = 6 and window = 3, token 1 has q = 3, so lo = 1 and hi = 4:
        // keys 1, 2 and 3 enter the sum.
        lo = window > 0 ? std::max<std::int64_t>(0, q - window + 1) : 0;
        hi = std::min(q, S - 1) + 1;
      }
      const float* dr = dy.data() + r * S;
      const float* yr = y.data() + r * S;
      float z = 0.0f;
      for (std::int64_t k = lo; k < hi; ++k) z = flush(std::fma(flush(dr[k]), flush(yr[k]), z));
      zdot[sz(r)] = z;
      float* o = ds.data() + r * S;
      // Runs over masked keys too; their result is zero as long as the saved weight y is zero and
      // the gradient is finite.
      for (std::int64_t k = 0; k < S; ++k) o[k] = flush(flush(flush(dr[k]) - z) * flush(yr[k]));
    }
  });
}

// A rotation's transpose is the rotation by the opposite angle, so the forward's pair routine is
// reused with the sine negated. Column c pairs with c + head_dim / 2: for head_dim = 8, column 1
// goes with column 5.
std::vector<float> rope_backward_into(std::span<const float> dout, std::int64_t heads, std::int64_t head_dim,
                                      std::int64_t B, std::int64_t L, std::int64_t pos0, const RopeTable& rope) {
  const std::int64_t half = head_dim / 2, width = heads * head_dim, tokens = B * L;
  if (L != 0) {
    // Sequences in the batch share the same L positions, so checking the first L tokens covers
    // them all.
    for (std::int64_t t = 0; t < tokens && t < L; ++t) {
      const std::int64_t p = pos0 + t;
      if (p < 0 || p >= rope.positions) {
        throw Refusal("transformer backward: absolute position " + d(p) + " outside the rotary table of " +
                      d(rope.positions) +
                      " positions REFUSED (the table is a configuration quantity, so a call that overruns it is a "
                      "misconfiguration and not something to grow into)");
      }
    }
  }
  need(dout.size() >= sz(tokens * width), "rope_backward_into: dout is shorter than the tokens");
  need(rope.cos.size() >= sz(rope.positions * half) && rope.sin.size() >= sz(rope.positions * half),
       "rope_backward_into: the table is narrower than head_dim / 2");
  std::vector<float> out(sz(tokens * width));
  split_weighted(tokens, host_sat_mul(tokens, std::max<std::int64_t>(8 * width, 1)),
                 [&](std::int64_t tb, std::int64_t te) {
                   for (std::int64_t t = tb; t < te; ++t) {
                     const std::int64_t p = pos0 + t % L;
                     const float* cs = rope.cos.data() + p * half;
                     const float* sn = rope.sin.data() + p * half;
                     for (std::int64_t h = 0; h < heads; ++h) {
                       const std::int64_t base = t * width + h * head_dim;
                       const float* g = dout.data() + base;
                       float* o = out.data() + base;
                       for (std::int64_t c = 0; c < half; ++c) {
                         to::rope_rotate_pair(flush(g[c]), flush(g[c + half]), flush(cs[c]), -flush(sn[c]), o[c],
                                              o[c + half]);
                       }
                     }
                   }
                 });
  return out;
}

// Transposes the score and context products. d_q sums dqk times keys over the keys a query sees;
// d_k sums dqk times queries, and d_v sums attention weights times dctx, over the queries that see
// a key. Both halves must apply the same visibility rule, one solved for keys and the other for
// queries.
void _bwd_attention_chains(std::span<const float> dqk, std::span<const float> k_window, std::span<const float> q_rot,
                           std::span<const float> attn_weights, std::span<const float> dctx, std::vector<float>& d_q,
                           std::vector<float>& d_k, std::vector<float>& d_v, std::int64_t B, std::int64_t L,
                           std::int64_t S, std::int64_t H, std::int64_t K, std::int64_t group, std::int64_t hd,
                           std::int64_t qdim, std::int64_t q_off, std::int64_t window) {
  const bool masked = q_off >= 0;
  const std::int64_t n_q = B * L * H;
  const std::int64_t wq = hd * S >= 2 ? hd * S : 1;
  split_weighted(n_q, host_sat_mul(n_q, wq), [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      // Undoes r = (b·L + t)·H + h. Query heads share key heads in runs of group: with group = 4,
      // heads 4 to 7 all use j = 1.
      const std::int64_t b = r / (L * H), t = (r / H) % L, h = r % H, j = h / group;
      // sq is the last key this query sees, inclusive, hence the + 1 in the count below.
      const std::int64_t sq = masked ? q_off + t : S - 1;
      const std::int64_t lo = masked && window > 0 ? std::max<std::int64_t>(0, sq - window + 1) : 0;
      float* acc = d_q.data() + (b * L + t) * qdim + h * hd;
      // The chain accumulates into acc, so whatever the caller left there has to be cleared first.
      std::fill(acc, acc + hd, 0.0f);
      to::attn_fma_rows(acc, k_window.data() + ((b * K + j) * S + lo) * hd, hd, dqk.data() + ((b * H + h) * L + t) * S + lo, 1,
               sq - lo + 1, hd);
    }
  });
  const std::int64_t n_kv = B * K * S;
  const std::int64_t wk = 2 * L * group * hd >= 2 ? 2 * L * group * hd : 1;
  split_weighted(n_kv, host_sat_mul(n_kv, wk), [&](std::int64_t wb, std::int64_t we) {
    for (std::int64_t w = wb; w < we; ++w) {
      // Undoes w = (b·K + j)·S + s. Splitting by key slot gives each slot's d_k and d_v row a
      // single writer, though several heads and tokens add to it.
      const std::int64_t b = w / (K * S), j = (w / S) % K, s = w % S;
      std::int64_t t_lo = 0, t_hi = L - 1;
      if (masked) {
        // Key s is seen by token t when s - q_off <= t <= s - q_off + window - 1. With q_off = 2,
        // L = 4 and window = 3, key 1 is seen by token 0 to 1, key 2 by tokens 0 to 2 and key 3 by
        // tokens 1 to 3.
        t_lo = std::max<std::int64_t>(0, s - q_off);
        // Compared without forming s - q_off + window - 1, which a huge window would overflow.
        const std::int64_t span = s - q_off;
        t_hi = window > 0 && window - 1 < L - 1 - span ? span + window - 1 : L - 1;
      }
      float* ak = d_k.data() + w * hd;
      float* av = d_v.data() + w * hd;
      std::fill(ak, ak + hd, 0.0f);
      std::fill(av, av + hd, 0.0f);
      // A key no query sees keeps the zeros just written.
      if (t_lo > t_hi) continue;
      const std::int64_t count = t_hi - t_lo + 1;
      // Heads are added in ascending order to the same accumulators, so the group forms one
      // continuous chain per key.
      for (std::int64_t h = j * group; h < (j + 1) * group; ++h) {
        const std::int64_t row0 = (b * L + t_lo) * qdim + h * hd;
        const std::int64_t cell0 = ((b * H + h) * L + t_lo) * S + s;
        // Here the walk is over tokens: qdim steps to the next token's row for the same head, and
        // S steps to the next query's cell in the same key column.
        to::attn_fma_rows(ak, q_rot.data() + row0, qdim, dqk.data() + cell0, S, count, hd);
        to::attn_fma_rows(av, dctx.data() + row0, qdim, attn_weights.data() + cell0, S, count, hd);
      }
    }
  });
}

// Checks run from cheap to costly, with the scan of d_out last among the refusals, and the big
// buffers are allocated after them.
TransformerGrads transformer_block_backward_oracle(const TransformerWeights& weights, const TransformerStages& fwd,
                                                   std::span<const float> d_out, std::int64_t B, std::int64_t L,
                                                   std::int64_t pos0, const RopeTable& rope, std::int64_t window) {
  using core::host_lanes::host_tick;
  const auto& dm = weights.dims;
  block_options::TransformerDims::validate(dm);
  if (B < 1 || L < 1 || pos0 < 0) {
    throw Refusal("transformer backward: B and L must be positive and pos0 non-negative");
  }
  const std::int64_t dmod = dm.d_model, H = dm.n_heads, K = dm.n_kv_heads, hd = dm.head_dim,
                     I = dm.intermediate_size;
  // The product is taken in 128 bits so that a wrapped count cannot happen to equal the real
  // length.
  const __int128 want = static_cast<__int128>(B) * L * dmod;
  if (static_cast<__int128>(d_out.size()) != want) {
    throw Refusal("transformer backward: d_out has " + d(static_cast<std::int64_t>(d_out.size())) +
                  " elements and the shape [B, L, d_model] wants " + fmt_i128(want));
  }
  const std::int64_t M = B * L;
  if (fwd.residual2_out.size() != d_out.size()) {
    throw Refusal("transformer backward: the saved forward stages do not match (B, L); residual2.out has the wrong "
                  "length");
  }
  // A window that reaches back past position 0 for every query masks nothing: it is the
  // full causal case, and taking it as 0 keeps every later index sum in range.
  if (window > 0 && window - L >= pos0) window = 0;
  // First absolute position any query of this call can still see. With pos0 = 5, L = 4 and window
  // = 3: kstart = 3, S = 6 keys (positions 3 to 8) and q_off = 2, the slot of the call's first
  // token. S = q_off + L holds throughout, so the last query sits on the last key.
  const std::int64_t kstart = window > 0 ? std::max<std::int64_t>(0, pos0 - window + 1) : 0;
  const std::int64_t S = pos0 + L - kstart;
  const std::int64_t q_off = pos0 - kstart;
  const __int128 want_v = static_cast<__int128>(S) * B * K * hd;
  if (static_cast<__int128>(fwd.v_window.size()) != want_v) {
    throw Refusal("transformer backward: kv.v_cache has " + d(static_cast<std::int64_t>(fwd.v_window.size())) +
                  " elements and pos0 + L = " + d(S) + " wants " + fmt_i128(want_v) +
                  " REFUSED. A wrong pos0 is a wrong ABSOLUTE key index everywhere, and it produces a plausible "
                  "gradient.");
  }
  if (static_cast<__int128>(fwd.attn_weights.size()) != static_cast<__int128>(M) * H * S) {
    throw Refusal("transformer backward: attn.weights does not match (B, nh, L, S)");
  }
  if (rope.head_dim != hd) throw Refusal("transformer backward: the rotary table does not match head_dim");
  transformer_fixture::refuse_nonfinite("d_residual2", d_out);
  const std::int64_t qdim = H * hd, kvdim = K * hd;
  // Fields this system's forward sizes from the same call; anything else is a broken invariant.
  auto sized = [](const auto& v, std::int64_t n) { return static_cast<std::int64_t>(v.size()) == n; };
  need(sized(fwd.x, M * dmod) && sized(fwd.norm1_sumsq, M) && sized(fwd.norm1_out, M * dmod) &&
           sized(fwd.q_rot, M * qdim) && sized(fwd.k_window, B * K * S * hd) && sized(fwd.attn_ctx, M * qdim) &&
           sized(fwd.residual1_out, M * dmod) && sized(fwd.norm2_sumsq, M) && sized(fwd.norm2_out, M * dmod) &&
           sized(fwd.gate, M * I) && sized(fwd.up, M * I) && sized(fwd.act, M * I) && sized(fwd.gated, M * I),
       "transformer backward: the saved stages are not those of a default-block forward of this call");
  need(sized(weights.input_layernorm_weight, dmod) && sized(weights.post_attention_layernorm_weight, dmod) &&
           sized(weights.q_proj_weight, qdim * dmod) && sized(weights.k_proj_weight, kvdim * dmod) &&
           sized(weights.v_proj_weight, kvdim * dmod) && sized(weights.o_proj_weight, qdim * dmod) &&
           sized(weights.gate_proj_weight, I * dmod) && sized(weights.up_proj_weight, I * dmod) &&
           sized(weights.down_proj_weight, I * dmod),
       "transformer backward: the weights are not sized by their dims");
  const bool timing = core::host_lanes::host_block_timing_on();
  // Threaded through the ticks, each taking the previous stamp and handing back the next.
  std::int64_t t = core::host_lanes::host_now();
  TransformerGrads g;

  // 1: down projection and gate elements.
  const std::vector<float> ones(sz(M), 1.0f);
  g.d_residual2.assign(d_out.begin(), d_out.end());
  g.d_down_out.assign(d_out.begin(), d_out.end());
  g.dmg = gemm(g.d_down_out, weights.down_proj_weight, 0, M, I, dmod);
  g.d_down_proj_weight = gemm(g.d_down_out, fwd.gated, 2, dmod, I, M);
  const std::int64_t MI = M * I;
  g.d_silu.assign(sz(MI), 0.0f);
  g.d_up.assign(sz(MI), 0.0f);
  split_weighted(MI, host_sat_mul(MI, 6), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float gi = flush(g.dmg[sz(i)]);
      // Product rule for gated = act·up: each factor's gradient is dmg times the other factor.
      g.d_silu[sz(i)] = flush(gi * flush(fwd.up[sz(i)]));
      g.d_up[sz(i)] = flush(gi * flush(fwd.act[sz(i)]));
    }
  });
  t = host_tick(timing, t, "bwd.down_proj_gate_elements");

  g.d_gate = silu_backward_into(g.d_silu, fwd.gate, MI);
  t = host_tick(timing, t, "bwd.silu");

  g.d_gate_proj_weight = gemm(g.d_gate, fwd.norm2_out, 2, I, dmod, M);
  g.d_up_proj_weight = gemm(g.d_up, fwd.norm2_out, 2, I, dmod, M);
  {
    // The norm's output feeds both the gate and the up projection, so its gradient is the sum of
    // the two paths.
    const auto P = gemm(g.d_gate, weights.gate_proj_weight, 0, M, dmod, I);
    const auto Q = gemm(g.d_up, weights.up_proj_weight, 0, M, dmod, I);
    g.d_norm2_out.assign(sz(M * dmod), 0.0f);
    to::_span_add_par(P, Q, M * dmod, g.d_norm2_out);
  }
  t = host_tick(timing, t, "bwd.gate_up_proj");

  {
    std::vector<float> D;
    rms_norm_backward_into(g.d_norm2_out, fwd.residual1_out, weights.post_attention_layernorm_weight, fwd.norm2_sumsq,
                           M, dmod, g.norm2_dot, g.d_norm2_in, D);
    // Multiplying a 1 x M row of ones by the M x d terms sums them over tokens, leaving one value
    // per weight and keeping the summation order that of the GEMM.
    g.d_post_attention_layernorm_weight = gemm(ones, D, 0, 1, dmod, M);
  }
  t = host_tick(timing, t, "bwd.norm2");

  g.d_residual1.assign(sz(M * dmod), 0.0f);
  // residual1 reaches the output through the second norm and through the skip connection; the skip
  // passes d_residual2 on unchanged.
  to::_span_add_par(g.d_norm2_in, g.d_residual2, M * dmod, g.d_residual1);
  g.d_o_proj_out = g.d_residual1;
  g.dctx = gemm(g.d_o_proj_out, weights.o_proj_weight, 0, M, qdim, dmod);
  g.d_o_proj_weight = gemm(g.d_o_proj_out, fwd.attn_ctx, 2, dmod, qdim, M);
  t = host_tick(timing, t, "bwd.o_proj");

  // 6: one product per (sequence, query head); each task owns whole blocks.
  const std::int64_t group = H / K;
  g.d_attn_weights.assign(sz(M * H * S), 0.0f);
  split_weighted(B * H, host_sat_mul(B * H, host_sat_mul(L * S, hd)), [&](std::int64_t ib, std::int64_t ie) {
    // dctx interleaves heads within a token, so head h's rows are gathered into a dense L x hd
    // block. The value window already stores each key head's S rows together and is copied in one
    // piece. Both buffers are refilled for each block.
    std::vector<float> Y(sz(L * hd)), V(sz(S * hd));
    for (std::int64_t i = ib; i < ie; ++i) {
      const std::int64_t b = i / H, h = i % H, j = h / group;
      for (std::int64_t tt = 0; tt < L; ++tt) {
        std::memcpy(Y.data() + tt * hd, g.dctx.data() + (b * L + tt) * qdim + h * hd, sz(hd) * 4);
      }
      std::memcpy(V.data(), fwd.v_window.data() + (b * K + j) * S * hd, sz(S * hd) * 4);
      const auto P = gemm(Y, V, 1, L, S, hd);
      std::memcpy(g.d_attn_weights.data() + (b * H + h) * L * S, P.data(), sz(L * S) * 4);
    }
  });
  t = host_tick(timing, t, "bwd.dctx_v_products");

  softmax_backward_into(g.d_attn_weights, fwd.attn_weights, B, H, L, S, g.zdot, g.ds, q_off, window);
  t = host_tick(timing, t, "bwd.softmax");

  g.dsc = g.ds;
  // Scores were multiplied by this constant before the softmax, so their gradient is multiplied by
  // it as well.
  const float scale = block_options::attention_scale(hd);
  const std::int64_t cells = M * H * S;
  g.dqk.assign(sz(cells), 0.0f);
  split_weighted(cells, host_sat_mul(cells, 3), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) g.dqk[sz(i)] = flush(flush(g.dsc[sz(i)]) * scale);
  });
  t = host_tick(timing, t, "bwd.scale");

  // The chains write through raw offsets and do not resize, so these three need their full size
  // here.
  g.d_q.assign(sz(M * qdim), 0.0f);
  g.d_k.assign(sz(B * K * S * hd), 0.0f);
  g.d_v.assign(sz(B * K * S * hd), 0.0f);
  _bwd_attention_chains(g.dqk, fwd.k_window, fwd.q_rot, fwd.attn_weights, g.dctx, g.d_q, g.d_k, g.d_v, B, L, S, H, K,
                        group, hd, qdim, q_off, window);
  t = host_tick(timing, t, "bwd.attention_chains");

  g.d_k_rot.assign(sz(M * kvdim), 0.0f);
  g.d_v_proj_out.assign(sz(M * kvdim), 0.0f);
  split_weighted(M * K, host_sat_mul(M * K, 2 * hd), [&](std::int64_t ib, std::int64_t ie) {
    for (std::int64_t i = ib; i < ie; ++i) {
      const std::int64_t r = i / K, j = i % K, b = r / L, tt = r % L;
      // Only the L slots starting at q_off were projected by this call; gradients of earlier
      // cached keys stay in d_k and d_v and go no further. With q_off = 2, token 0 reads slot 2.
      // The copy also turns [B][K][S][hd] into [B·L][K·hd], the layout the projections use.
      const std::int64_t src = ((b * K + j) * S + q_off + tt) * hd;
      std::memcpy(g.d_k_rot.data() + r * kvdim + j * hd, g.d_k.data() + src, sz(hd) * 4);
      std::memcpy(g.d_v_proj_out.data() + r * kvdim + j * hd, g.d_v.data() + src, sz(hd) * 4);
    }
  });
  // Queries and keys were rotated after projection, so their gradients are rotated back first.
  // Values were not, and the gathered d_v is used directly.
  g.d_q_proj_out = rope_backward_into(g.d_q, H, hd, B, L, pos0, rope);
  g.d_k_proj_out = rope_backward_into(g.d_k_rot, K, hd, B, L, pos0, rope);
  t = host_tick(timing, t, "bwd.kv_gather_rope");

  g.d_q_proj_weight = gemm(g.d_q_proj_out, fwd.norm1_out, 2, qdim, dmod, M);
  g.d_k_proj_weight = gemm(g.d_k_proj_out, fwd.norm1_out, 2, kvdim, dmod, M);
  g.d_v_proj_weight = gemm(g.d_v_proj_out, fwd.norm1_out, 2, kvdim, dmod, M);
  {
    const auto Pq = gemm(g.d_q_proj_out, weights.q_proj_weight, 0, M, dmod, qdim);
    const auto Pk = gemm(g.d_k_proj_out, weights.k_proj_weight, 0, M, dmod, kvdim);
    const auto Pv = gemm(g.d_v_proj_out, weights.v_proj_weight, 0, M, dmod, kvdim);
    std::vector<float> qk(sz(M * dmod));
    // Added as (q + k) + v. Float addition is not associative, so another grouping could change
    // the result.
    to::_span_add_par(Pq, Pk, M * dmod, qk);
    g.d_norm1_out.assign(sz(M * dmod), 0.0f);
    to::_span_add_par(qk, Pv, M * dmod, g.d_norm1_out);
  }
  t = host_tick(timing, t, "bwd.qkv_proj");

  {
    std::vector<float> D;
    // Same step as the second norm, but with the block input as x, since the first norm reads it
    // directly.
    rms_norm_backward_into(g.d_norm1_out, fwd.x, weights.input_layernorm_weight, fwd.norm1_sumsq, M, dmod, g.norm1_dot,
                           g.d_norm1_in, D);
    g.d_input_layernorm_weight = gemm(ones, D, 0, 1, dmod, M);
  }
  t = host_tick(timing, t, "bwd.norm1");

  g.d_x.assign(sz(M * dmod), 0.0f);
  // The block input also has two uses, the first norm and the skip into residual1.
  to::_span_add_par(g.d_norm1_in, g.d_residual1, M * dmod, g.d_x);
  host_tick(timing, t, "bwd.d_x");
  return g;
}

}  // namespace deruzo::transformer::checks::transformer_backward_oracle
