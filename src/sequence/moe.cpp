#include "sequence/moe.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/kept_floats.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "sequence/exec.hpp"
#include "sequence/moe_silu_lanes.hpp"

namespace deruzo::sequence::moe {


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

namespace {

// Token t's probabilities and top-k choice from its logits, already stored.
void route_choice(std::int64_t t, const MoeRouteSlots& r) {
  const std::int64_t E = r.i.experts, k = r.i.top_k;
  const float* logits = r.p.logits + t * E;
  float* selected = r.p.selected + t * k;
  float* weights = r.p.weights + t * k;
  float* probs = r.p.probs + t * E;
  float m = 0.0f;
  for (std::int64_t e = 0; e < E; ++e) {
    if (e == 0 || logits[e] > m) m = logits[e];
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
  if (r.i.renormalize != 0) {
    for (std::int64_t j = 0; j < k; ++j) weights[j] = flush(flush(weights[j]) / total);
  }
}

// True when one of the n floats at v is a NaN.
bool any_nan(const float* v, std::int64_t n) {
  __m256 u = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(v + i);
    u = _mm256_or_ps(u, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
  }
  bool nan = _mm256_movemask_ps(u) != 0;
  for (; i < n; ++i) nan = nan || v[i] != v[i];
  return nan;
}

// Eight tokens' logits at once, a token in each lane: the lanes take the scalar chain's
// operations one for one (each logit its own chain over the positions in order), so each
// lane has the bits of its token's scalar loop. (Callers keep NaN operands to the scalar
// loop: where two NaNs meet, the payload kept follows the instruction's operand order.)
// `xt` (D × 8) is scratch for the flushed tokens laid out position-major; `rf` holds the
// flushed router.
void route_logits8(const float* x, const float* rf, float* logits, float* xt, std::int64_t D, std::int64_t E) {
  for (std::int64_t c = 0; c < D; ++c)
    for (std::int64_t l = 0; l < 8; ++l) xt[c * 8 + l] = flush(x[l * D + c]);
  alignas(32) float out[8][8];
  for (std::int64_t e0 = 0; e0 < E; e0 += 8) {
    const std::int64_t ne = std::min<std::int64_t>(8, E - e0);
    __m256 acc[8];
    for (auto& v : acc) v = _mm256_setzero_ps();
    const float* re = rf + e0 * D;
    if (ne == 8) {
      for (std::int64_t c = 0; c < D; ++c) {
        const __m256 xv = _mm256_loadu_ps(xt + c * 8);
#pragma GCC unroll 8
        for (int e = 0; e < 8; ++e)
          acc[e] = flush8(_mm256_fmadd_ps(xv, _mm256_broadcast_ss(re + e * D + c), acc[e]));
      }
    } else {
      for (std::int64_t c = 0; c < D; ++c) {
        const __m256 xv = _mm256_loadu_ps(xt + c * 8);
        for (std::int64_t e = 0; e < ne; ++e)
          acc[e] = flush8(_mm256_fmadd_ps(xv, _mm256_broadcast_ss(re + e * D + c), acc[e]));
      }
    }
    for (std::int64_t e = 0; e < ne; ++e) _mm256_store_ps(out[e], acc[e]);
    for (std::int64_t l = 0; l < 8; ++l)
      for (std::int64_t e = 0; e < ne; ++e) logits[l * E + e0 + e] = out[e][l];
  }
}

}  // namespace

void op_moe_route(std::int64_t t, const Args& a) {
  const auto r = ops::slots_of<MoeRouteSlots>(a);
  const std::int64_t D = r.i.dim, E = r.i.experts;
  const float* x = r.p.x + t * D;
  const float* router = r.p.router;
  float* logits = r.p.logits + t * E;
  for (std::int64_t e = 0; e < E; ++e) {
    float acc = 0.0f;
    for (std::int64_t c = 0; c < D; ++c) acc = flush(std::fma(flush(x[c]), flush(router[e * D + c]), acc));
    logits[e] = acc;
  }
  route_choice(t, r);
}

void op_moe_hidden(std::int64_t i, const Args& a) {
  const auto r = ops::slots_of<MoeHiddenSlots>(a);
  const std::int64_t D = r.i.dim, F = r.i.ffn, k = r.i.top_k;
  const std::int64_t t = i / (k * F), j = (i - t * k * F) / F, f = i - t * k * F - j * F;
  const auto e = static_cast<std::int64_t>(r.p.selected[t * k + j]);
  const float* x = r.p.x + t * D;
  const float* gu = r.p.gate_up_proj + e * 2 * F * D;
  r.p.hidden[i] = silu_gate(leaf_dot(x, gu + f * D, D), leaf_dot(x, gu + (F + f) * D, D));
}

void op_moe_out(std::int64_t i, const Args& a) {
  const auto r = ops::slots_of<MoeOutSlots>(a);
  const std::int64_t D = r.i.dim, F = r.i.ffn, k = r.i.top_k;
  const std::int64_t t = i / D, d = i - t * D;
  const float* hidden = r.p.hidden + t * k * F;
  const float* down = r.p.down_proj;
  const float* selected = r.p.selected + t * k;
  const float* weights = r.p.weights + t * k;
  float acc = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) {
    const auto e = static_cast<std::int64_t>(selected[j]);
    const float yj = flush(leaf_dot(hidden + j * F, down + (e * D + d) * F, F));
    acc = flush(std::fma(yj, flush(weights[j]), acc));
  }
  r.p.y[i] = acc;
}

namespace {

using gemm::host::ChainFold;
using gemm::host::ChainPolicy;
using gemm::host::ChainStep;
using gemm::host::Operand;
using gemm::host::Output;

// Tokens per block of the routing lanes: one AVX2 vector, a token in each lane.
constexpr std::int64_t kRouteBlock = 8;
// The launch weight of one token's routing (E·D products and the top-k) in the executor's
// units: blocks of kRouteBlock tokens go to workers from 32 blocks (256 tokens) on, where
// the split pays for its dispatch.
constexpr std::int64_t kRouteTokenWeight = 256;
// The floats of one group's (token, slot) rows, T·D·(slots in the group), at most 2^24
// (64 MiB), unless a group of one slot is larger: it bounds the buffer of the rows that wait.
constexpr std::int64_t kGroupFloats = std::int64_t{1} << 24;
// Pieces per worker of a claimed row launch: finer than the workers, so that a worker that
// comes free early claims another piece.
constexpr std::int64_t kPiecesPerWorker = 4;

struct MoeLanes8 : core::Lanes8 {
  static T exp(T t) { return checks::numerics::portable_expf8(t); }
};

// Stage 1, the routing (OP53 item by item): the logits of kRouteBlock tokens at a time (the
// last T mod kRouteBlock one by one); tokens are independent, so any split over workers
// gives the same bits.
void route_tokens(exec::HostExec& ex, const MoeRouteSlots& route, std::int64_t T) {
  const std::int64_t D = route.i.dim, E = route.i.experts, blocks = T / kRouteBlock;
  const float *x = route.p.x, *router = route.p.router;
  const Args record = ops::record_of(route, const_cast<float*>(x));
  float* rf = blocks > 0 ? ex.alloc(E * D) : nullptr;
  for (std::int64_t i = 0; i < E * D && blocks > 0; ++i) rf[i] = flush(router[i]);
  const bool lanes = blocks > 0 && !any_nan(router, E * D);
  const exec::LaunchPlan plan = exec::launch_plan(blocks, kRouteBlock * kRouteTokenWeight, ex.threads());
  exec::run_ranges(plan, blocks, [&](std::int64_t lo, std::int64_t hi) {
    std::vector<float> xt(static_cast<std::size_t>(D) * kRouteBlock);
    for (std::int64_t b = lo; b < hi; ++b) {
      const std::int64_t t0 = b * kRouteBlock, t1 = t0 + kRouteBlock;
      if (lanes && !any_nan(x + t0 * D, kRouteBlock * D)) {
        route_logits8(x + t0 * D, rf, route.p.logits + t0 * E, xt.data(), D, E);
        for (std::int64_t t = t0; t < t1; ++t) route_choice(t, route);
      } else {
        for (std::int64_t t = t0; t < t1; ++t) op_moe_route(t, record);
      }
    }
  });
  for (std::int64_t t = blocks * kRouteBlock; t < T; ++t) op_moe_route(t, record);
}

// Stage 2, the plan of the groups. The slots fall into groups of `per` slots whose rows fit
// one buffer; within a group the (token, slot) pairs are sorted by expert, in increasing
// token order, and each expert's pairs run in blocks of rows. Every output then takes the
// group's slots in increasing order from the buffer, once all the group's blocks have run.
struct Groups {
  const float* selected;
  std::int64_t T, E, k, per;
  // Pairs per expert (at e + 1, then their starts after sort); pairs by expert, pair
  // q = t·g + (j − j0) of the group; at[q] the row of pair q in that order.
  std::vector<std::int64_t> count, pairs, at;

  std::int64_t expert(std::int64_t t, std::int64_t j) const { return static_cast<std::int64_t>(selected[t * k + j]); }
  std::int64_t end(std::int64_t j0) const { return std::min(j0 + per, k); }

  // The pairs of the group from slot j0 placed by a counting sort on their expert;
  // count[e] becomes expert e's first pair.
  void sort(std::int64_t j0) {
    const std::int64_t j1 = end(j0), g = j1 - j0;
    std::fill(count.begin(), count.end(), 0);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t j = j0; j < j1; ++j) ++count[static_cast<std::size_t>(expert(t, j)) + 1];
    for (std::int64_t e = 0; e < E; ++e) count[e + 1] += count[e];
    std::vector<std::int64_t> next(count.begin(), count.end() - 1);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t j = j0; j < j1; ++j) {
        const std::int64_t q = t * g + j - j0, r = next[static_cast<std::size_t>(expert(t, j))]++;
        pairs[static_cast<std::size_t>(r)] = q;
        at[static_cast<std::size_t>(q)] = r;
      }
  }
};

Groups plan_groups(const float* selected, std::int64_t T, std::int64_t D, std::int64_t E, std::int64_t k) {
  const std::int64_t per = std::clamp<std::int64_t>(kGroupFloats / (T * D), 1, k);
  return Groups{.selected = selected, .T = T, .E = E, .k = k, .per = per,
                .count = std::vector<std::int64_t>(static_cast<std::size_t>(E) + 1),
                .pairs = std::vector<std::int64_t>(static_cast<std::size_t>(T * per)),
                .at = std::vector<std::int64_t>(static_cast<std::size_t>(T * per))};
}

// body(lo, hi) over row ranges of n rows of weight w: as launch_plan splits them, the ranges
// finer than the workers and claimed as workers come free (rows are independent, so the
// split changes no bit).
template <class Body>
void rows_claimed(std::int64_t threads, std::int64_t n, std::int64_t w, Body&& body) {
  const exec::LaunchPlan plan = exec::launch_plan(n, w, threads);
  if (n <= 0) return;
  if (plan.workers < 2) {
    body(std::int64_t{0}, n);
    return;
  }
  const std::int64_t pieces = std::min(n, kPiecesPerWorker * plan.workers);
  core::parallel_claimed(pieces, plan.workers, [&](std::int64_t, std::int64_t o) {
    const auto [lo, hi] = core::task_range(o, n, pieces);
    if (lo < hi) body(lo, hi);
  });
}

// Rows of a block: a multiple of the wide tile's 32 columns, from 32 to 256, so that the
// blocks of a group come to about kPiecesPerWorker per worker.
std::int64_t block_rows(std::int64_t pairs, std::int64_t threads) {
  const std::int64_t want = pairs / std::max<std::int64_t>(1, kPiecesPerWorker * threads);
  return std::clamp<std::int64_t>((want + 31) / 32 * 32, 32, 256);
}

// Weights per packing task, at least.
constexpr std::int64_t kPackShare = std::int64_t{1} << 16;
// Packed weights kept at once, in floats (at least one expert's).
constexpr std::int64_t kPackedFloats = std::int64_t{1} << 26;

// Stage 3, the experts of each group. Each expert's two weight matrices are packed once, as
// the left operands of the transposed products (gate and up units × tokens, then output
// units × tokens): an element and its chains are those of the token-major product. A block
// of an expert's pairs then runs whole on one task: its tokens gathered, the gate and up
// product, the SiLU gate and the down projection into the block's rows of `ye`; blocks are
// claimed as tasks come free. The engine's cells are the blocked dot products: leaves as
// chains, the pairwise fold.
struct Experts {
  const float *x, *weights, *gate_up_proj, *down_proj;
  float* y;
  std::int64_t D, F, E, k, threads;
  bool wide;
  // The down-projection rows of the group's pairs, in sorted order.
  float* ye;
  ChainPolicy along_d, along_f;
  // The products run on the block's task alone.
  gemm::host::EngineOptions opt;
  std::vector<std::optional<gemm::host::PackedLeft>> gate_up, down;

  // y[t] += weights[t, j]·yj (slot j = 0 starts y[t] at +0). Eight outputs at a time where
  // no operand is a NaN (where two NaNs meet, the payload kept follows the instruction's
  // operand order): there the lanes take the scalar steps.
  void add(std::int64_t t, std::int64_t j, const float* yj) const {
    float* out = y + t * D;
    const float w = flush(weights[t * k + j]);
    const __m256 wv = _mm256_set1_ps(w);
    for (std::int64_t d0 = 0; d0 < D; d0 += 8) {
      const std::int64_t d1 = std::min(d0 + 8, D);
      if (d1 - d0 == 8 && w == w) {
        const __m256 yv = _mm256_loadu_ps(yj + d0);
        const __m256 ov = j == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(out + d0);
        const __m256 nan = _mm256_or_ps(_mm256_cmp_ps(yv, yv, _CMP_UNORD_Q), _mm256_cmp_ps(ov, ov, _CMP_UNORD_Q));
        if (_mm256_movemask_ps(nan) == 0) {
          _mm256_storeu_ps(out + d0, flush8(_mm256_fmadd_ps(yv, wv, ov)));
          continue;
        }
      }
      for (std::int64_t d = d0; d < d1; ++d) out[d] = flush(std::fma(yj[d], w, j == 0 ? 0.0f : out[d]));
    }
  }

  // The hidden values of `count` gate values followed by their `count` up values.
  void silu(float* gu, std::int64_t count) const {
    if (wide) {
      silu_rows_wide(gu, count, 0, 1);
    } else {
      detail::silu_rows<MoeLanes8>(gu, count, 0, 1);
    }
  }

  // The packed weights of the experts in [e0, e1) that have pairs (count as Groups'); every
  // other expert's are dropped.
  void pack(const std::vector<std::int64_t>& count, std::int64_t e0, std::int64_t e1) {
    std::vector<std::int64_t> todo;
    for (std::int64_t e = 0; e < E; ++e) {
      const bool want = e >= e0 && e < e1 && count[e + 1] > count[e];
      if (!want) {
        gate_up[e].reset();
        down[e].reset();
      } else if (!gate_up[e]) {
        todo.push_back(e);
      }
    }
    // All in one launch, whose tasks claim pieces of them.
    std::vector<gemm::host::PackedLeft::Spec> specs;
    for (const std::int64_t e : todo)
      specs.push_back({along_d, 2 * F, D, Operand{gate_up_proj + e * 2 * F * D, D, 1}, opt});
    for (const std::int64_t e : todo) specs.push_back({along_f, D, F, Operand{down_proj + e * D * F, F, 1}, opt});
    const std::int64_t floats = core::host_sat_mul(3 * F, D) * static_cast<std::int64_t>(todo.size());
    std::vector<gemm::host::PackedLeft> packed =
        gemm::host::PackedLeft::pack_all(specs, std::clamp<std::int64_t>(floats / kPackShare, 1, threads));
    for (std::size_t i = 0; i < todo.size(); ++i) {
      gate_up[todo[i]].emplace(std::move(packed[i]));
      down[todo[i]].emplace(std::move(packed[todo.size() + i]));
    }
  }

  // Rows [r0, r1) of the sorted pairs of expert e, in the group of g slots.
  void block(const Groups& gs, std::int64_t g, std::int64_t e, std::int64_t r0, std::int64_t r1) const {
    const std::int64_t n = r1 - r0;
    const core::KeptFloats room(core::KeptSlot::Task, n * (D + 2 * F));
    float *xg = room.data(), *gu = xg + n * D;
    for (std::int64_t i = 0; i < n; ++i)
      std::memcpy(xg + i * D, x + gs.pairs[static_cast<std::size_t>(r0 + i)] / g * D, sizeof(float) * D);
    // The gate and up values unit-major (unit f of pair i at gu[f·n + i]): all the gate
    // values, then all the up values, each hidden value in place of its gate value.
    gate_up[e]->multiply(n, Operand{xg, 1, D}, Output{gu, n, 1});
    silu(gu, F * n);
    down[e]->multiply(n, Operand{gu, n, 1}, Output{ye + r0 * D, 1, D});
  }

  // The group from slot j0 (gs sorted for it): its experts in batches, each batch's
  // weights packed and then its blocks run; then every output's slots of the group.
  void group(Groups& gs, std::int64_t j0) {
    const std::int64_t j1 = gs.end(j0), g = j1 - j0;
    const std::int64_t pairs = gs.T * g, rows = block_rows(pairs, threads);
    // Experts in batches with about kPiecesPerWorker blocks per worker: the fewer experts
    // packed ahead, the more of their packed weights their blocks find in the caches.
    // The packed weights of a batch stay within kPackedFloats (or one expert's).
    const std::int64_t per_expert = std::max<std::int64_t>(1, pairs / E);
    const std::int64_t want = (core::host_sat_mul(kPiecesPerWorker * threads, rows) + per_expert - 1) / per_expert;
    const std::int64_t fit = std::max<std::int64_t>(1, kPackedFloats / core::host_sat_mul(3 * F, D));
    const std::int64_t per_batch = std::clamp<std::int64_t>(want, 1, fit);
    for (std::int64_t e0 = 0; e0 < E; e0 += per_batch) {
      const std::int64_t e1 = std::min(E, e0 + per_batch);
      pack(gs.count, e0, e1);
      std::vector<std::int64_t> starts;
      for (std::int64_t e = e0; e < e1; ++e)
        for (std::int64_t r = gs.count[e]; r < gs.count[e + 1]; r += rows) starts.push_back(r);
      const auto blocks = static_cast<std::int64_t>(starts.size());
      const std::int64_t block_work = core::host_sat_mul(core::host_sat_mul(rows, 3 * F), D);
      const std::int64_t tasks = exec::launch_plan(blocks, block_work, threads).workers;
      core::parallel_claimed(blocks, tasks, [&](std::int64_t, std::int64_t b) {
        const std::int64_t r0 = starts[static_cast<std::size_t>(b)];
        const auto e = static_cast<std::int64_t>(std::upper_bound(gs.count.begin(), gs.count.end(), r0) -
                                                 gs.count.begin()) - 1;
        block(gs, g, e, r0, std::min(r0 + rows, gs.count[e + 1]));
      });
    }
    rows_claimed(threads, gs.T, g * D, [&](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t t = lo; t < hi; ++t)
        for (std::int64_t j = j0; j < j1; ++j) add(t, j, ye + gs.at[static_cast<std::size_t>(t * g + j - j0)] * D);
    });
  }
};

}  // namespace

void moe_forward_core(exec::HostExec& ex, const float* x, float* y, float* logits, float* selected, float* weights,
                      std::int64_t T, std::int64_t D, std::int64_t F, std::int64_t E, std::int64_t k,
                      bool renormalize, const float* router, const float* gate_up_proj, const float* down_proj) {
  float* probs = ex.alloc(T * E);
  route_tokens(ex,
               MoeRouteSlots{.p = {.x = x, .router = router, .logits = logits, .selected = selected,
                                   .weights = weights, .probs = probs},
                             .i = {.dim = D, .experts = E, .top_k = k, .renormalize = renormalize ? 1 : 0}},
               T);
  Groups gs = plan_groups(selected, T, D, E, k);
  const core::KeptFloats ye(core::KeptSlot::Call, T * gs.per * D);
  Experts run{.x = x, .weights = weights, .gate_up_proj = gate_up_proj, .down_proj = down_proj, .y = y,
              .D = D, .F = F, .E = E, .k = k, .threads = ex.threads(), .wide = core::wide_kernels(),
              .ye = ye.data(),
              .along_d = {gemm::host::standard_leaf_length(D), ChainFold::Tree, false, ChainStep::Fused},
              .along_f = {gemm::host::standard_leaf_length(F), ChainFold::Tree, false, ChainStep::Fused},
              .opt = {},
              .gate_up = std::vector<std::optional<gemm::host::PackedLeft>>(static_cast<std::size_t>(E)),
              .down = std::vector<std::optional<gemm::host::PackedLeft>>(static_cast<std::size_t>(E))};
  for (std::int64_t j0 = 0; j0 < k; j0 += gs.per) {
    gs.sort(j0);
    run.group(gs, j0);
  }
}

}  // namespace deruzo::sequence::moe
