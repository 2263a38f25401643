#include "sequence/moe.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/kept_floats.hpp"
#include "core/lane_masks.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_engine_panels.hpp"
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

// Floats of a chunk of an expert's packed right operand, at most: each packed window of
// weight rows meets the whole chunk, which stays in the shared cache meanwhile.
constexpr std::int64_t kChunkFloats = std::int64_t{1} << 22;
// Pairs of a piece of the gathering of the tokens, at most.
constexpr std::int64_t kGatherPairs = 128;
// Floats of the packed weight rows of one piece of a product, at most (unless 12 rows are
// more): small pieces even out the tasks' shares, and the rows stay in the core's cache.
constexpr std::int64_t kPieceFloats = std::int64_t{1} << 17;

// Multiply-adds of a piece, at least (where the product has them).
constexpr std::int64_t kPieceWork = std::int64_t{1} << 18;
// Weight rows times pairs of a piece, at most (its gate and up values wait in twice that).
constexpr std::int64_t kRoomFloats = std::int64_t{1} << 19;

// Gate rows of a piece, at most: its gate and up lines (96) fill one packed window of the
// engine's product, so the packed pairs are read once a piece.
constexpr std::int64_t kGateUpRows = 48;

// Weight rows of a piece of a product of depth k: a multiple of the wide tile's 12 rows,
// from 12 to 48, whose packed rows fit kPieceFloats.
std::int64_t piece_rows(std::int64_t k) { return std::clamp<std::int64_t>(kPieceFloats / (12 * k), 1, 4) * 12; }

// Floats of a down piece's packed weight rows, at most (unless 12 rows are more): up to 96
// rows (the most of one packed window) within most of the core's 1 MiB cache, so that the
// packed hidden values are read once for all of them.
constexpr std::int64_t kDownWindowFloats = std::int64_t{3} << 16;
// Floats of the packed hidden values a down piece reads, at most, where whole chunks would
// leave workers short of pieces (a quarter of kChunkFloats): pieces of 96 rows against
// chunks of 512 pairs at F 2048 read them half as often for the same multiply-adds as 48
// rows against all of an expert's pairs, in as many pieces. Fewer workers keep whole
// chunks, whose weight rows are packed once.
constexpr std::int64_t kDownChunkFloats = std::int64_t{1} << 20;
std::int64_t down_rows(std::int64_t k) { return std::clamp<std::int64_t>(kDownWindowFloats / (12 * k), 1, 8) * 12; }

// The lines of a right operand whose real values come later, by repack: it writes only the
// zero pad lines of a group.
class PackedLater final : public gemm::host::PanelSource {
 public:
  void pack(float* dst, int width, std::int64_t, int lines, std::int64_t, std::int64_t len, bool) const override {
    if (lines == width) return;
    for (std::int64_t pp = 0; pp < len; ++pp)
      for (int r = lines; r < width; ++r) dst[pp * width + r] = 0.0f;
  }
};

// An expert's weight matrix as the rows of a left operand (row r at p + r·ld, positions
// along memory): eight positions of its rows at a time, transposed in registers, each
// position's store running past its width into the next positions', which come after
// (masked where that would leave the call's room).
class WeightRows final : public gemm::host::PanelSource {
 public:
  WeightRows(const float* p, std::int64_t ld) : p_(p), ld_(ld) {}
  void pack(float* dst, int width, std::int64_t line0, int lines, std::int64_t lo, std::int64_t len,
            bool raw) const override {
    const float* src = p_ + line0 * ld_ + lo;
    std::int64_t pp = 0;
    if (width == 6 && lines == 6 && !raw) {
      // The engine's whole blocks: the same steps with the sizes known.
      const __m256i six = core::first_lanes8(6);
      for (; pp + 8 <= len; pp += 8) {
        __m256 v[8];
        for (int u = 0; u < 6; ++u) v[u] = flush8(_mm256_loadu_ps(src + u * ld_ + pp));
        v[6] = v[7] = _mm256_setzero_ps();
        core::transpose8x8(v);
        for (int q = 0; q < 7; ++q) _mm256_storeu_ps(dst + (pp + q) * 6, v[q]);
        if (pp + 8 < len) {
          _mm256_storeu_ps(dst + (pp + 7) * 6, v[7]);
        } else {
          _mm256_maskstore_ps(dst + (pp + 7) * 6, six, v[7]);
        }
      }
    } else if (width <= 8) {
      const __m256i last = core::first_lanes8(width);
      for (; pp + 8 <= len; pp += 8) {
        __m256 v[8];
        for (int u = 0; u < 8; ++u) {
          const __m256 a = u < lines ? _mm256_loadu_ps(src + u * ld_ + pp) : _mm256_setzero_ps();
          v[u] = raw ? a : flush8(a);
        }
        core::transpose8x8(v);
        for (int q = 0; q < 8; ++q) {
          if ((pp + q) * width + 8 <= len * width) {
            _mm256_storeu_ps(dst + (pp + q) * width, v[q]);
          } else {
            _mm256_maskstore_ps(dst + (pp + q) * width, last, v[q]);
          }
        }
      }
    }
    for (; pp < len; ++pp)
      for (int r = 0; r < width; ++r) {
        const float a = r < lines ? src[r * ld_ + pp] : 0.0f;
        dst[pp * width + r] = raw ? a : flush(a);
      }
  }

 private:
  const float* p_;
  std::int64_t ld_;
};

// Gate rows [r0, r0 + rows) of a WeightRows source followed by their up rows (F further
// on), as the lines of one left operand: one product gives a piece's gate and up values,
// reading the packed pairs once for both.
class GateUpRows final : public gemm::host::PanelSource {
 public:
  GateUpRows(const WeightRows& w, std::int64_t r0, std::int64_t rows, std::int64_t F)
      : w_(w), r0_(r0), rows_(rows), F_(F) {}
  void pack(float* dst, int width, std::int64_t line0, int lines, std::int64_t lo, std::int64_t len,
            bool raw) const override {
    const std::int64_t split = std::clamp<std::int64_t>(rows_ - line0, 0, lines);
    if (split == lines || split == 0) {
      w_.pack(dst, width, at(line0), lines, lo, len, raw);
      return;
    }
    // Lines on both sides: the up lines packed apart, then moved into their places.
    w_.pack(dst, width, at(line0), static_cast<int>(split), lo, len, raw);
    std::vector<float> up(static_cast<std::size_t>(width * len));
    const int rest = lines - static_cast<int>(split);
    w_.pack(up.data(), width, at(rows_), rest, lo, len, raw);
    for (std::int64_t pp = 0; pp < len; ++pp)
      std::memcpy(dst + pp * width + split, up.data() + pp * width, sizeof(float) * static_cast<std::size_t>(rest));
  }

 private:
  std::int64_t at(std::int64_t line) const { return line < rows_ ? r0_ + line : F_ + r0_ + line - rows_; }
  const WeightRows& w_;
  std::int64_t r0_, rows_, F_;
};

// One task of a product over an expert's pairs: weight rows [r0, r1), pairs [c0, c1) of
// the expert.
struct Piece {
  std::int64_t e, r0, r1, c0, c1;
};

// Stage 3, the experts of each group. The pairs of an expert are the columns of two right
// operands packed once: its tokens (D × pairs) and its hidden values (F × pairs), so each
// product is computed transposed (units × pairs: an element and its chains are those of the
// token-major product). Tasks take a few weight rows against a chunk of the pairs, packing
// those rows in cache as they go: first the tokens are packed; then the gate and up rows
// give the hidden values, packed as they are made; then the down rows give the output
// rows of `ye`. Each stage is one launch whose pieces tasks claim as they come free. The
// engine's cells are the blocked dot products: leaves as chains, the pairwise fold.
struct Experts {
  const float *x, *weights, *gate_up_proj, *down_proj;
  float* y;
  std::int64_t D, F, E, k, threads;
  bool wide;
  // The down-projection rows of the group's pairs, in sorted order (before them, the
  // pairs' tokens in that order).
  float* ye;
  ChainPolicy along_d, along_f;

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

  // The pieces of every expert with pairs over the m weight rows of a product of depth k:
  // chunks of its pairs (a multiple of the wide tile's 32 columns, at most max(32, `most`)),
  // each in runs of rows: at least `fine` of them, and more where fewer pieces still give
  // every worker several, or where a piece would be too small to pay for its call; at most
  // `widest` rows (0: no bound). Expert by expert, unless `last` (the launch's last stage).
  std::vector<Piece> pieces(const Groups& gs, std::int64_t m, std::int64_t k, std::int64_t fine,
                            std::int64_t most, std::int64_t widest, bool last) const {
    most = std::max<std::int64_t>(32, most);
    std::vector<Piece> out;
    for (std::int64_t e = 0; e < gs.E; ++e) {
      const std::int64_t n = gs.count[e + 1] - gs.count[e];
      if (n == 0) continue;
      const std::int64_t chunks = (n + most - 1) / most;
      const std::int64_t cols = ((n + chunks - 1) / chunks + 31) / 32 * 32;
      for (std::int64_t c0 = 0; c0 < n; c0 += cols) out.push_back({e, 0, m, c0, std::min(c0 + cols, n)});
    }
    const auto chunks = static_cast<std::int64_t>(out.size());
    const std::int64_t even = (chunks * m + 2 * kPiecesPerWorker * threads - 1) / (2 * kPiecesPerWorker * threads);
    std::vector<Piece> split;
    for (const Piece& c : out) {
      const std::int64_t cols = c.c1 - c.c0;
      std::int64_t rows = std::max({fine, even, kPieceWork / std::max<std::int64_t>(1, cols * k)});
      rows = std::min({(rows + 11) / 12 * 12, std::max(fine, kRoomFloats / cols / 12 * 12), m});
      if (widest > 0) rows = std::min(rows, widest);
      for (std::int64_t r0 = 0; r0 < m; r0 += rows) split.push_back({c.e, r0, std::min(r0 + rows, m), c.c0, c.c1});
    }
    // A stage before the last keeps each expert's pieces together, so that the next stage's
    // pieces of the first experts do not wait for the end of this one (its smaller last
    // pieces of each expert, sorted after all the larger ones, made them wait).
    if (!last) return split;
    // The larger pieces first, so the last ones claimed are small; pieces of one size stay
    // together, sharing their packed pairs in the caches.
    std::stable_sort(split.begin(), split.end(), [](const Piece& a, const Piece& b) {
      return (a.r1 - a.r0) * (a.c1 - a.c0) > (b.r1 - b.r0) * (b.c1 - b.c0);
    });
    return split;
  }

  // The group from slot j0 (gs sorted for it), then every output's slots of the group.
  // Its three stages run in one launch whose pieces are claimed in order: the gathering,
  // the gate and up rows, the down rows. A piece of expert e waits until e's pieces of the
  // stage before have all run, which only the last claimed of those can still be doing.
  void group(const Groups& gs, std::int64_t j0) {
    const std::int64_t j1 = gs.end(j0), g = j1 - j0, pairs = gs.T * g;
    const gemm::host::EngineOptions opt{};
    const PackedLater later;
    std::vector<std::optional<gemm::host::PackedRight>> tokens(static_cast<std::size_t>(E)),
        hid(static_cast<std::size_t>(E));
    // Both packings of every expert in one room kept from call to call, each part 64-byte
    // aligned: fresh blocks of about 100 MB a call cost their mapping and page faults.
    const auto part = [&](const ChainPolicy& along, std::int64_t n, std::int64_t depth) {
      return (gemm::host::PackedRight::room_floats(along, n, depth, opt) + 15) / 16 * 16;
    };
    std::int64_t floats = 0;
    for (std::int64_t e = 0; e < E; ++e) {
      const std::int64_t n = gs.count[e + 1] - gs.count[e];
      floats += part(along_d, n, D) + part(along_f, n, F);
    }
    const core::KeptFloats room(core::KeptSlot::Operands, floats);
    float* at = room.data();
    for (std::int64_t e = 0; e < E; ++e) {
      const std::int64_t n = gs.count[e + 1] - gs.count[e];
      if (n == 0) continue;
      tokens[e].emplace(along_d, n, D, later, opt, at);
      at += part(along_d, n, D);
      hid[e].emplace(along_f, n, F, later, opt, at);
      at += part(along_f, n, F);
    }
    // A chunk of the gate and up product also keeps a piece's values within kRoomFloats.
    const std::int64_t gate_chunk = std::min(kChunkFloats / D, kRoomFloats / piece_rows(D));
    std::int64_t whole = 0;
    for (std::int64_t e = 0; e < E; ++e) whole += gs.count[e + 1] > gs.count[e] ? (D + down_rows(F) - 1) / down_rows(F) : 0;
    const std::int64_t down_chunk = (whole >= 2 * kPiecesPerWorker * threads ? kChunkFloats : kDownChunkFloats) / F;
    const std::vector<Piece> stages[3] = {
        pieces(gs, 1, 1, 1, kGatherPairs, 0, false), pieces(gs, F, D, piece_rows(D), gate_chunk, kGateUpRows, false),
        pieces(gs, D, F, down_rows(F), down_chunk, 0, true)};
    // need[s·E + e]: expert e's pieces of stage s; done likewise, as they end.
    std::vector<std::int64_t> need(static_cast<std::size_t>(2 * E));
    for (std::int64_t s = 0; s < 2; ++s)
      for (const Piece& p : stages[s]) ++need[static_cast<std::size_t>(s * E + p.e)];
    std::vector<std::atomic<std::int64_t>> done(static_cast<std::size_t>(2 * E));
    const auto wait = [&](std::int64_t s, std::int64_t e) {
      const auto i = static_cast<std::size_t>(s * E + e);
      for (int spins = 0; done[i].load(std::memory_order_acquire) < need[i]; ++spins) {
        if (spins < 64) {
          _mm_pause();
        } else {
          std::this_thread::yield();
        }
      }
    };
    const auto ran = [&](std::int64_t s, std::int64_t e) {
      done[static_cast<std::size_t>(s * E + e)].fetch_add(1, std::memory_order_release);
    };
    // The tokens: gathered in sorted order (into ye, whose rows of an expert are free until
    // its down rows), then packed.
    float* xs = ye;
    const auto gather = [&](const Piece& p) {
      const std::int64_t at = gs.count[p.e];
      for (std::int64_t c = p.c0; c < p.c1; ++c)
        std::memcpy(xs + (at + c) * D, x + gs.pairs[static_cast<std::size_t>(at + c)] / g * D, sizeof(float) * D);
      tokens[p.e]->repack(Operand{xs + at * D, 1, D}, 0, D, p.c0, p.c1);
    };
    // The gate and up rows of a piece unit-major (unit f of pair i at gu[f·cols + i]): its
    // gate values, then its up values, each hidden value in place of its gate value and
    // packed from there.
    const auto gate_up = [&](const Piece& p) {
      const std::int64_t rows = p.r1 - p.r0, cols = p.c1 - p.c0;
      const core::KeptFloats room(core::KeptSlot::Task, 2 * rows * cols);
      float* gu = room.data();
      const WeightRows w(gate_up_proj + p.e * 2 * F * D, D);
      tokens[p.e]->multiply(GateUpRows(w, p.r0, rows, F), 0, 2 * rows, Output{gu, cols, 1}, p.c0, p.c1);
      silu(gu, rows * cols);
      hid[p.e]->repack_block(Operand{gu, cols, 1}, p.r0, p.r1, p.c0, p.c1);
    };
    const auto down_rows = [&](const Piece& p) {
      const WeightRows w(down_proj + p.e * D * F, F);
      hid[p.e]->multiply_wide_window(w, p.r0, p.r1, Output{ye + (gs.count[p.e] + p.c0) * D + p.r0, 1, D}, p.c0,
                                     p.c1);
    };
    const auto n0 = static_cast<std::int64_t>(stages[0].size()), n1 = static_cast<std::int64_t>(stages[1].size());
    const std::int64_t n = n0 + n1 + static_cast<std::int64_t>(stages[2].size());
    const std::int64_t work = pairs * D + core::host_sat_mul(core::host_sat_mul(pairs, 3 * F), D);
    const std::int64_t tasks = n == 0 ? 0 : exec::launch_plan(n, std::max<std::int64_t>(1, work / n), threads).workers;
    core::parallel_claimed(n, tasks, [&](std::int64_t, std::int64_t i) {
      if (i < n0) {
        const Piece& p = stages[0][static_cast<std::size_t>(i)];
        gather(p);
        ran(0, p.e);
      } else if (i < n0 + n1) {
        const Piece& p = stages[1][static_cast<std::size_t>(i - n0)];
        wait(0, p.e);
        gate_up(p);
        ran(1, p.e);
      } else {
        const Piece& p = stages[2][static_cast<std::size_t>(i - n0 - n1)];
        wait(1, p.e);
        down_rows(p);
      }
    });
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
  const core::KeptFloats rows(core::KeptSlot::Call, T * gs.per * D);
  Experts run{.x = x, .weights = weights, .gate_up_proj = gate_up_proj, .down_proj = down_proj, .y = y,
              .D = D, .F = F, .E = E, .k = k, .threads = ex.threads(), .wide = core::wide_kernels(),
              .ye = rows.data(),
              .along_d = {gemm::host::standard_leaf_length(D), ChainFold::Tree, false, ChainStep::Fused},
              .along_f = {gemm::host::standard_leaf_length(F), ChainFold::Tree, false, ChainStep::Fused}};
  for (std::int64_t j0 = 0; j0 < k; j0 += gs.per) {
    gs.sort(j0);
    run.group(gs, j0);
  }
}

}  // namespace deruzo::sequence::moe
