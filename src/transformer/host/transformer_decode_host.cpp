#include "transformer/host/transformer_decode_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "core/float_ranges.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "core/spin_wait.hpp"
#include "core/placement.hpp"
#include "common/refusal.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::transformer::host::transformer_decode_host {

namespace {

namespace to = checks::transformer_oracle;
using block_options::BlockOptions;
using block_options::TransformerDims;
using core::host_lanes::host_tick;
using gemm::host::ScannedBlock;
using gemm::host::ScannedProduct;
using i64 = std::int64_t;

// The optional tensors (slots 13 to 23) in slot order, each with the option that asks for
// it and its length.
#define DECODE_OPTIONAL(X)                           \
  X(q_proj_bias, o.qkv_bias, p.qdim)                 \
  X(k_proj_bias, o.qkv_bias, p.kvdim)                \
  X(v_proj_bias, o.qkv_bias, p.kvdim)                \
  X(o_proj_bias, o.o_bias, p.d)                      \
  X(input_layernorm_bias, o.norm_bias, p.d)          \
  X(post_attention_layernorm_bias, o.norm_bias, p.d) \
  X(up_proj_bias, o.mlp_bias, p.I)                   \
  X(down_proj_bias, o.mlp_bias, p.d)                 \
  X(gate_proj_bias, o.mlp_bias && o.gated(), p.I)    \
  X(q_norm_weight, o.qk_norm, p.hd)                  \
  X(k_norm_weight, o.qk_norm, p.hd)

// The step's sizes, formed once its checks have passed.
struct Plan {
  std::vector<float> inv_freq;  // the rotary table's inverse frequencies for the step's row
  i64 B, d, H, Hkv, hd, I, n0, w;
  i64 qdim, kvdim, group, rows, capacity;
  // Cache slots per (row, KV head) as the caller's buffers hold them before the step, and
  // the values of those rows that the compact write-back puts aside before it moves them.
  i64 stride, saved;
  // The window's first position, its length, and the slot the new position takes.
  i64 start, S, slot_new;
  i64 half;
  bool gated;
};

// True when the step's written buffers (both caches and y) share no byte with each other.
// The caches are read, then rewritten: listed once, as written. Every input (x, the
// weights, the optional tensors and the carried cache positions) is read before the
// write-back stores anything, so an output over an input changes nothing the step reads.
bool written_apart(const DecodeStep& s, const Plan& p) {
  const i64 B = p.B, d = p.d, I = p.I, n_cache = p.rows * p.capacity * p.hd;
  core::Placement placed;
  placed.write(s.k_cache, n_cache)
      .write(s.v_cache, n_cache)
      .write(s.y, B * d)
      .read(s.x, B * d)
      .read(s.input_layernorm_weight, d)
      .read(s.post_attention_layernorm_weight, d)
      .read(s.q_proj_weight, p.qdim * d)
      .read(s.k_proj_weight, p.kvdim * d)
      .read(s.v_proj_weight, p.kvdim * d)
      .read(s.o_proj_weight, d * p.qdim)
      .read(s.gate_proj_weight, I * d)
      .read(s.up_proj_weight, I * d)
      .read(s.down_proj_weight, d * I);
#define DECODE_PLACED(name, on, count) placed.read(s.name, count);
  DECODE_OPTIONAL(DECODE_PLACED)
#undef DECODE_PLACED
  return placed.reads_first().apart();
}

// The compact write-back moves the cache in place: row g (n0 positions) goes from g·n0·hd
// to g·(n0 + 1)·hd, g·hd values on, in runs of at least that shift (every run but a row's
// last is full). Then the stores of the rows before a row reach only its first g·hd values,
// and those of a run only the next run's first ones: a run's head, min(g·hd, its length),
// is all that another piece can overwrite before the run reads it.
constexpr i64 kMovePiece = i64{1} << 14;
i64 move_run(i64 shift) { return std::max(kMovePiece, shift); }

// The values put aside for one cache: per row g, min(shift, run length) per run.
i64 saved_per_cache(i64 rows, i64 row_len, i64 hd) {
  i64 n = 0;
  for (i64 g = 1; g < rows && row_len > 0; ++g) {
    const i64 shift = g * hd, run = move_run(shift), runs = (row_len + run - 1) / run;
    n += (runs - 1) * shift + std::min(shift, row_len - (runs - 1) * run);
  }
  return n;
}

// Every shape and option check of the general path, made without reading a buffer, then
// the step's sizes; when the checks pass but the written buffers meet each other, `shared`
// is set and the step is handed back.
bool plan(const DecodeStep& s, Plan& p, bool& shared) {
  const BlockOptions& o = s.options;
  if (s.B < 1 || s.max_tokens < 1 || s.window < 0) return false;
  // One more position must fit both the cache and the model (compared without forming + 1).
  if (s.cached_tokens < 0 || s.cached_tokens >= s.max_tokens || s.cached_tokens >= o.max_positions) return false;
  if (s.d_model < 1 || s.n_heads < 1 || s.n_kv_heads < 1 || s.head_dim < 1 || s.intermediate < 1) return false;
  // Sizes no buffer could have are left to the general path, which refuses them.
  const std::int64_t cap = s.window > 0 ? s.window : s.max_tokens;
  if (!core::float_count_fits({s.B, s.d_model}) || !core::float_count_fits({s.B, s.n_kv_heads, cap, s.head_dim}) ||
      !core::float_count_fits({s.n_heads, s.head_dim, s.d_model}) ||
      !core::float_count_fits({s.B, s.intermediate}) || !core::float_count_fits({s.intermediate, s.d_model}) ||
      !core::float_count_fits({s.B, s.n_heads, s.cached_tokens, 8}))
    return false;
  if ((s.gate_proj_weight != nullptr) != o.gated()) return false;
  for (const float* w : {s.input_layernorm_weight, s.post_attention_layernorm_weight, s.q_proj_weight,
                         s.k_proj_weight, s.v_proj_weight, s.o_proj_weight, s.up_proj_weight, s.down_proj_weight})
    if (w == nullptr) return false;
#define DECODE_ASKED(name, on, count) \
  if ((s.name != nullptr) != (on)) return false;
  DECODE_OPTIONAL(DECODE_ASKED)
  if (s.x == nullptr || s.k_cache == nullptr || s.v_cache == nullptr || s.y == nullptr) return false;
  try {
    const TransformerDims dims{s.d_model, s.n_heads, s.n_kv_heads, s.head_dim, s.intermediate, s.max_tokens};
    p.inv_freq = to::rope_inv_freq(dims, o);  // validates dims and options first
  } catch (const Refusal&) {
    return false;
  }

  p.B = s.B;
  p.d = s.d_model;
  p.H = s.n_heads;
  p.Hkv = s.n_kv_heads;
  p.hd = s.head_dim;
  p.I = s.intermediate;
  p.n0 = s.cached_tokens;
  p.w = s.window;
  p.qdim = p.H * p.hd;
  p.kvdim = p.Hkv * p.hd;
  p.group = p.H / p.Hkv;
  p.rows = p.B * p.Hkv;
  p.capacity = cap;
  p.stride = p.w > 0 ? p.w : p.n0;
  p.saved = p.w > 0 ? 0 : 2 * saved_per_cache(p.rows, p.n0 * p.hd, p.hd);
  p.start = p.w >= 1 ? std::max<i64>(0, p.n0 - p.w + 1) : 0;
  p.S = p.n0 + 1 - p.start;
  p.slot_new = p.w > 0 ? p.n0 % p.w : p.n0;
  p.half = static_cast<i64>(p.inv_freq.size());
  p.gated = o.gated();
  if (written_apart(s, p)) return true;
  shared = true;
  return false;
}

// The call's working lists in block order, each with its length.
#define DECODE_LISTS(X)                 \
  X(x, p.B * p.d)                       \
  X(n1, p.B * p.d)                      \
  X(q, p.B * p.qdim)                    \
  X(kx, p.B * p.kvdim)                  \
  X(vx, p.B * p.kvdim)                  \
  X(qr, p.B * p.qdim)                   \
  X(kr, p.B * p.kvdim)                  \
  X(ctx, p.B * p.qdim)                  \
  X(op, p.B * p.d)                      \
  X(r1, p.B * p.d)                      \
  X(n2, p.B * p.d)                      \
  X(gate, p.B * p.I)                    \
  X(up, p.B * p.I)                      \
  X(act, p.B * p.I)                     \
  X(gt, p.B * p.I)                      \
  X(down, p.B * p.d)                    \
  X(y, p.B * p.d)                       \
  X(stat, p.B * p.H)                    \
  X(qn, p.B * p.qdim)                   \
  X(kn, p.B * p.kvdim)                  \
  X(ln1, p.d)                           \
  X(ln2, p.d)                           \
  X(rope_cs, 2 * p.half)                \
  X(scratch, p.B * p.H * 5 * p.S)       \
  X(saved, p.saved)

// The working lists, then the copies of the optional tensors (empty where one is absent).
struct Lists {
  DECODE_LISTS(DERUZO_KEPT_LIST)
  DECODE_OPTIONAL(DERUZO_KEPT_LIST)
};

// Names the stage that just ended when block timing is on.
struct Clock {
  bool on = core::host_lanes::host_block_timing_on();
  i64 t = core::host_lanes::host_now();
  void tick(const char* stage) { t = host_tick(on, t, stage); }
};

bool any_hit(const std::vector<i64>& first) {
  return std::any_of(first.begin(), first.end(), [](i64 i) { return i >= 0; });
}

// One product whose weights are read where they lie; false when they hold a NaN or an infinity.
bool scanned_product(const ScannedProduct& product) {
  const ScannedProduct p[1] = {product};
  i64 first[1];
  gemm::host::scanned_weights_run(p, {}, first);
  return first[0] < 0;
}

// x, the norm weights and the optional tensors, in the reading order of the general path,
// then the first norm.
bool copy_small(const DecodeStep& s, const Plan& p, const Lists& l) {
  const BlockOptions& o = s.options;
  const i64 B = p.B, d = p.d;
  if (!core::copy_all_finite(l.x.data(), s.x, B * d) ||
      !core::copy_all_finite(l.ln1.data(), s.input_layernorm_weight, d) ||
      !core::copy_all_finite(l.ln2.data(), s.post_attention_layernorm_weight, d))
    return false;
#define DECODE_COPY(name, on, count) \
  if (s.name != nullptr && !core::copy_all_finite(l.name.data(), s.name, count)) return false;
  DECODE_OPTIONAL(DECODE_COPY)
  to::norm_rows(l.x, l.ln1, l.input_layernorm_bias, B, d, o.norm_eps, o.norm_kind, o.norm_bias, l.stat, l.n1);
  return true;
}

// q, k and v; a ring's slots are scanned alongside (the step reads them where they lie,
// and a ring not yet full, or its slot about to be overwritten, holds values attention does
// not read). The carried positions of a compact cache are all read by attention, which
// finds a NaN or an infinity among them from its results. Then the biases, the q and k
// norms and the rotary turn, which give the new position's keys in kr and values in vx.
bool qkv_and_carry(const DecodeStep& s, const Plan& p, const Lists& l, Clock& clock) {
  const BlockOptions& o = s.options;
  const i64 B = p.B, H = p.H, Hkv = p.Hkv, hd = p.hd, n0 = p.n0, qdim = p.qdim, kvdim = p.kvdim;
  const i64 ring = p.w > 0 ? p.rows * p.w * hd : 0;
  {
    const ScannedBlock blocks[2] = {{s.k_cache, nullptr, ring}, {s.v_cache, nullptr, ring}};
    const ScannedProduct pr[3] = {{l.n1.data(), s.q_proj_weight, l.q.data(), B, qdim, p.d},
                                  {l.n1.data(), s.k_proj_weight, l.kx.data(), B, kvdim, p.d},
                                  {l.n1.data(), s.v_proj_weight, l.vx.data(), B, kvdim, p.d}};
    i64 first[5];
    gemm::host::scanned_weights_run(pr, std::span<const ScannedBlock>(blocks, p.w > 0 ? 2 : 0),
                                    std::span<i64>(first, p.w > 0 ? 5 : 3));
    if (std::any_of(first, first + (p.w > 0 ? 5 : 3), [](i64 i) { return i >= 0; })) return false;
  }
  clock.tick("dec.qkv_cache_scan");

  if (o.qkv_bias) {
    to::add_bias_into(l.q, l.q_proj_bias, B, qdim);
    to::add_bias_into(l.kx, l.k_proj_bias, B, kvdim);
    to::add_bias_into(l.vx, l.v_proj_bias, B, kvdim);
  }
  std::span<const float> qsrc = l.q, ksrc = l.kx;
  if (o.qk_norm) {
    const i64 kind = o.norm_kind == 2 ? 2 : 0;
    to::norm_rows(l.q, l.q_norm_weight, {}, B * H, hd, o.norm_eps, kind, false, l.stat, l.qn);
    to::norm_rows(l.kx, l.k_norm_weight, {}, B * Hkv, hd, o.norm_eps, kind, false, l.stat, l.kn);
    qsrc = l.qn;
    ksrc = l.kn;
  }
  float* cs = l.rope_cs.data();
  float* sn = l.rope_cs.data() + p.half;
  to::rope_row(p.inv_freq, n0, cs, sn);
  const i64 rd = 2 * p.half;
  for (i64 b = 0; b < B; ++b) {
    to::rope_rotate_row(qsrc.data() + b * qdim, l.qr.data() + b * qdim, H, hd, rd, cs, sn);
    to::rope_rotate_row(ksrc.data() + b * kvdim, l.kr.data() + b * kvdim, Hkv, hd, rd, cs, sn);
  }
  clock.tick("dec.bias_norm_rope");
  return true;
}

// A contiguous run of cache slots holding positions j0 .. j0 + len - 1 of the window: in
// the caller's buffers from `slot` on, or (`fresh`) the new position in kr and vx.
struct Segment {
  i64 slot, j0, len;
  bool fresh;
};

// The keys (or values) of segment `sg` for cache row g: the caller's row, or the new row.
const float* segment_rows(const Segment& sg, const float* cache, const float* fresh, const Plan& p, i64 g) {
  return sg.fresh ? fresh + g * p.hd : cache + (g * p.stride + sg.slot) * p.hd;
}

// True when one of v[0, n) has all exponent bits set.
bool any_nonfinite(const float* v, i64 n) {
  __m256i hits = _mm256_setzero_si256();
  i64 i = 0;
  for (; i + 8 <= n; i += 8) hits = _mm256_or_si256(hits, nonfinite8(_mm256_loadu_ps(v + i)));
  bool hit = !_mm256_testz_si256(hits, hits);
  for (; i < n; ++i) hit |= nonfinite(v[i]);
  return hit;
}

// Attention over the window, o_proj, the first residual and the second norm. With a
// compact cache, false when a head's raw scores or its weighted sum hold a NaN or an
// infinity: every carried key enters the raw scores of its group's heads and every carried
// value the sum of each of them, by fused steps that keep a NaN a NaN and turn an infinity
// into an infinity or a NaN (times zero), and no later step of the chain makes either
// finite again; so a carried NaN or infinity always shows there (a result that overflows
// from finite values only sends the step to the general path, which gives the same bits).
bool attention(const DecodeStep& s, const Plan& p, const Lists& l, Clock& clock) {
  const BlockOptions& o = s.options;
  const i64 B = p.B, d = p.d, H = p.H, Hkv = p.Hkv, hd = p.hd, w = p.w, S = p.S, group = p.group, rows = p.rows;
  // The window holds positions start .. n0, in one run of slots, or two where a ring
  // wraps; the last, n0, is the new one, read from kr and vx. A decode row masks none.
  Segment seg[3];
  int nseg = 0;
  if (w > 0) {
    const i64 s0 = p.start % w;
    const i64 len0 = std::min(S, w - s0);
    seg[nseg++] = {s0, 0, len0, false};
    if (len0 < S) seg[nseg++] = {0, len0, S - len0, false};
  } else {
    seg[nseg++] = {0, 0, S, false};
  }
  if (--seg[nseg - 1].len == 0) --nseg;
  seg[nseg++] = {0, S - 1, 1, true};
  const float scale = block_options::attention_scale(hd);
  const to::Scorer scorer{scale, flush(o.attn_softcap), std::bit_cast<std::uint32_t>(o.attn_softcap) != 0};
  // The raw scores first, a task per (batch row, KV head, block of positions) taking the
  // group's query heads together, so each key row is read once for all of them.
  constexpr i64 kKeyBlock = 256;
  const i64 key_blocks = (S + kKeyBlock - 1) / kKeyBlock, items = rows * key_blocks;
  core::parallel_split(items, core::host_task_count(items), [&](i64 i0, i64 i1) {
    core::KeptFloats tile(core::KeptSlot::Task, group * kKeyBlock);
    for (i64 it = i0; it < i1; ++it) {
      const i64 g = it / key_blocks, j0 = (it % key_blocks) * kKeyBlock, j1 = std::min(S, j0 + kKeyBlock);
      const i64 b = g / Hkv, h0 = b * H + (g % Hkv) * group;
      for (int i = 0; i < nseg; ++i) {
        const i64 a = std::max(j0, seg[i].j0), e = std::min(j1, seg[i].j0 + seg[i].len);
        if (a >= e) continue;
        const float* kg = segment_rows(seg[i], s.k_cache, l.kr.data(), p, g);
        gemm::host::gemm_host_rows_into(l.qr.data() + h0 * hd, kg + (a - seg[i].j0) * hd, tile.data(), 1, group,
                                        e - a, hd, false, -1);
        for (i64 r = 0; r < group; ++r)
          std::memcpy(l.scratch.data() + (h0 + r) * 5 * S + a, tile.data() + r * (e - a),
                      static_cast<std::size_t>(e - a) * sizeof(float));
      }
    }
  });
  // Then each head's scaled scores, softmax and weighted sum of the values.
  const i64 heads = B * H;
  std::atomic<bool> hit{false};
  core::parallel_split(heads, core::host_task_count(heads), [&](i64 hb, i64 he) {
    for (i64 bh = hb; bh < he; ++bh) {
      const i64 b = bh / H, h = bh % H, g = b * Hkv + h / group;
      float* raw = l.scratch.data() + bh * 5 * S;
      float* sc = raw + S;
      float* m = sc + S;
      float* ex = m + S;
      float* wt = ex + S;
      for (i64 j = 0; j < S; ++j) sc[j] = scorer(raw[j]);
      to::mask_row(sc, m, S, 0, S - 1);
      float mx = 0.0f, sum = 0.0f;
      to::softmax_row(m, ex, wt, S, 0, S - 1, mx, sum);
      float* out = l.ctx.data() + bh * hd;
      std::fill(out, out + hd, 0.0f);
      for (int i = 0; i < nseg; ++i)
        to::attn_fma_rows(out, segment_rows(seg[i], s.v_cache, l.vx.data(), p, g), hd, wt + seg[i].j0, 1, seg[i].len,
                          hd);
      if (w == 0 && (any_nonfinite(raw, S) || any_nonfinite(out, hd))) hit.store(true, std::memory_order_relaxed);
    }
  });
  clock.tick("dec.attention");
  if (hit.load(std::memory_order_relaxed)) return false;

  if (!scanned_product({l.ctx.data(), s.o_proj_weight, l.op.data(), B, d, p.qdim})) return false;
  clock.tick("dec.o_proj");
  if (o.o_bias) to::add_bias_into(l.op, l.o_proj_bias, B, d);
  to::_span_add_par(l.x, l.op, B * d, l.r1);
  to::norm_rows(l.r1, l.ln2, l.post_attention_layernorm_bias, B, d, o.norm_eps, o.norm_kind, o.norm_bias, l.stat, l.n2);
  clock.tick("dec.residual1_norm2");
  return true;
}

// The MLP and the second residual, into the call's y.
bool mlp(const DecodeStep& s, const Plan& p, const Lists& l, Clock& clock) {
  const BlockOptions& o = s.options;
  const i64 B = p.B, d = p.d, I = p.I;
  const bool gated = p.gated;
  {
    std::vector<ScannedProduct> pr;
    if (gated) pr.push_back({l.n2.data(), s.gate_proj_weight, l.gate.data(), B, I, d});
    pr.push_back({l.n2.data(), s.up_proj_weight, l.up.data(), B, I, d});
    std::vector<i64> first(pr.size());
    gemm::host::scanned_weights_run(pr, {}, first);
    if (any_hit(first)) return false;
  }
  clock.tick("dec.gate_up_proj");
  if (gated && o.mlp_bias) to::add_bias_into(l.gate, l.gate_proj_bias, B, I);
  if (o.mlp_bias) to::add_bias_into(l.up, l.up_proj_bias, B, I);
  to::mlp_activation(o.mlp_kind, l.gate, l.up, B * I, l.act);
  if (gated) to::_span_mul_par(l.act, l.up, B * I, l.gt);
  if (!scanned_product({gated ? l.gt.data() : l.act.data(), s.down_proj_weight, l.down.data(), B, d, I})) return false;
  clock.tick("dec.act_down_proj");
  if (o.mlp_bias) to::add_bias_into(l.down, l.down_proj_bias, B, d);
  to::_span_add_par(l.r1, l.down, B * d, l.y);
  return true;
}

// Sets p[0, n) to +0.0, writing only the 32-byte blocks that hold another bit pattern (a
// cache tail the previous step already cleared is then only read).
void clear_to_zero(float* p, i64 n) {
  i64 i = 0;
  for (; i < n && (reinterpret_cast<std::uintptr_t>(p + i) & 31u) != 0; ++i)
    if (std::bit_cast<std::uint32_t>(p[i]) != 0u) p[i] = 0.0f;
  const __m256i none = _mm256_setzero_si256();
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i));
    if (!_mm256_testz_si256(v, v)) _mm256_store_si256(reinterpret_cast<__m256i*>(p + i), none);
  }
  for (; i < n; ++i)
    if (std::bit_cast<std::uint32_t>(p[i]) != 0u) p[i] = 0.0f;
}

// One piece of the compact write-back: a run [a, a + len) of row g of one cache (values
// from the row's start; its head, the first min(g·hd, len), put aside at `saved`), a new
// position, or a piece [a, a + len) of the cache past the rows, which is cleared.
struct MovePiece {
  enum Kind : std::int32_t { kRun, kFresh, kTail } kind;
  std::int32_t cache;  // 0: keys, 1: values
  i64 g, a, len, saved;
};

// A run's head as a range of its cache, and whether it is put aside yet.
enum : std::int32_t { kHeadLeft = 0, kHeadTaking = 1, kHeadTaken = 2 };
struct Head {
  i64 begin, end;  // flat cache indices
  i64 run;         // the piece of the run it heads
};

// Every value has been read and checked: y, then the caches, from the caller's buffers and
// the new position. A ring keeps the caller's layout and takes the new position in its
// slot. With no window the caller's buffers take the packed n0 + 1 positions and zeros
// after them: each row moves on in place, run by run (see move_run), and values already
// +0.0 past the rows are left as they are. Only the heads of runs can be overwritten before
// their run reads them, so a piece first puts aside (or finds put aside) every head its
// stores reach and its own; whichever piece comes first takes the copy, so no piece waits
// for one that has not started, and the pieces run in any order on any task.
void write_back(const DecodeStep& s, const Plan& p, const Lists& l, Clock& clock) {
  const i64 hd = p.hd, rows = p.rows, n0 = p.n0;
  std::memcpy(s.y, l.y.data(), static_cast<std::size_t>(p.B * p.d) * 4);
  const std::size_t row_bytes = static_cast<std::size_t>(hd) * 4;
  if (p.w > 0) {
    for (i64 g = 0; g < rows; ++g) {
      const i64 at = (g * p.stride + p.slot_new) * hd;
      std::memcpy(s.k_cache + at, l.kr.data() + g * hd, row_bytes);
      std::memcpy(s.v_cache + at, l.vx.data() + g * hd, row_bytes);
    }
    clock.tick("dec.write_back");
    return;
  }
  float* const caches[2] = {s.k_cache, s.v_cache};
  const float* const fresh[2] = {l.kr.data(), l.vx.data()};
  const i64 row_len = n0 * hd, used = rows * (n0 + 1) * hd, total = rows * p.capacity * hd;
  std::vector<MovePiece> pieces;
  std::vector<Head> heads[2];
  i64 saved = 0;
  for (std::int32_t c = 0; c < 2; ++c) {
    for (i64 g = 1; g < rows; ++g) {
      const i64 shift = g * hd, run = move_run(shift);
      for (i64 a = 0; a < row_len; a += run) {
        const i64 len = std::min(run, row_len - a), head = std::min(shift, len);
        heads[c].push_back({g * row_len + a, g * row_len + a + head, static_cast<i64>(pieces.size())});
        pieces.push_back({MovePiece::kRun, c, g, a, len, saved});
        saved += head;
      }
    }
    for (i64 g = 0; g < rows; ++g) pieces.push_back({MovePiece::kFresh, c, g, 0, hd, 0});
    for (i64 b0 = used / kMovePiece * kMovePiece; b0 < total; b0 += kMovePiece) {
      const i64 a = std::max(b0, used);
      pieces.push_back({MovePiece::kTail, c, 0, a, std::min(b0 + kMovePiece, total) - a, 0});
    }
  }
  std::vector<std::atomic<std::int32_t>> state(pieces.size());
  // Puts aside the head of run piece r unless another piece has; returns once it is aside.
  auto take_head = [&](i64 r) {
    const MovePiece& m = pieces[static_cast<std::size_t>(r)];
    std::atomic<std::int32_t>& st = state[static_cast<std::size_t>(r)];
    std::int32_t left = kHeadLeft;
    if (st.load(std::memory_order_acquire) == kHeadLeft &&
        st.compare_exchange_strong(left, kHeadTaking, std::memory_order_acquire)) {
      const float* src = caches[m.cache] + m.g * row_len + m.a;
      std::memcpy(l.saved.data() + m.saved, src, static_cast<std::size_t>(std::min(m.g * hd, m.len)) * 4);
      st.store(kHeadTaken, std::memory_order_release);
      return;
    }
    core::spin_until([&] { return st.load(std::memory_order_acquire) == kHeadTaken; });
  };
  // Every head that the stores to flat indices [w0, w1) of cache c reach, put aside.
  auto clear_way = [&](std::int32_t c, i64 w0, i64 w1) {
    const std::vector<Head>& hs = heads[c];
    auto it = std::upper_bound(hs.begin(), hs.end(), w0, [](i64 v, const Head& h) { return v < h.begin; });
    if (it != hs.begin() && std::prev(it)->end > w0) --it;
    for (; it != hs.end() && it->begin < w1; ++it) take_head(it->run);
  };
  // The tasks' runs of pieces hold equal shares of the values moved (read and written) and
  // cleared (read), so the moves do not all fall to the first tasks.
  const i64 parts = static_cast<i64>(pieces.size()), tasks = core::host_task_count(parts);
  std::vector<i64> cost(pieces.size() + 1, 0);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    cost[i + 1] = cost[i] + (pieces[i].kind == MovePiece::kRun ? 2 : 1) * pieces[i].len;
  std::vector<i64> owners(static_cast<std::size_t>(tasks) + 1, parts);
  for (i64 t = 0; t < tasks; ++t) {
    const i64 share = cost.back() / tasks * t + cost.back() % tasks * t / tasks;
    owners[static_cast<std::size_t>(t)] =
        static_cast<i64>(std::lower_bound(cost.begin(), cost.end() - 1, share) - cost.begin());
  }
  core::host_phases(owners, 1, [&](i64, i64 part) {
    const MovePiece& m = pieces[static_cast<std::size_t>(part)];
    float* const cache = caches[m.cache];
    if (m.kind == MovePiece::kTail) {
      clear_to_zero(cache + m.a, m.len);
      return;
    }
    // Row g starts at g·n0·hd before the step and at g·(n0 + 1)·hd after it.
    const i64 from = m.g * row_len, to = from + m.g * hd;
    if (m.kind == MovePiece::kFresh) {
      clear_way(m.cache, to + row_len, to + row_len + hd);
      std::memcpy(cache + to + row_len, fresh[m.cache] + m.g * hd, row_bytes);
      return;
    }
    const i64 head = std::min(m.g * hd, m.len);
    take_head(part);
    clear_way(m.cache, to + m.a, to + m.a + m.len);
    std::memmove(cache + to + m.a + head, cache + from + m.a + head, static_cast<std::size_t>(m.len - head) * 4);
    std::memcpy(cache + to + m.a, l.saved.data() + m.saved, static_cast<std::size_t>(head) * 4);
  });
  clock.tick("dec.write_back");
}

}  // namespace

DecodeStep DecodeStep::from_slots(std::span<const std::int64_t> a, std::int64_t B, std::int64_t d_model,
                                  std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                                  std::int64_t intermediate, std::int64_t max_tokens, std::int64_t cached_tokens,
                                  std::int64_t window, const BlockOptions& options) {
  return core::step_from_slots<24>(a, "decode step: the slot list must hold 24 addresses",
                                   DecodeStep{.B = B,
                                              .d_model = d_model,
                                              .n_heads = n_heads,
                                              .n_kv_heads = n_kv_heads,
                                              .head_dim = head_dim,
                                              .intermediate = intermediate,
                                              .max_tokens = max_tokens,
                                              .cached_tokens = cached_tokens,
                                              .window = window,
                                              .options = options});
}

bool transformer_decode_fast(const DecodeStep& s, std::int64_t& filled) {
  bool shared = false;
  return transformer_decode_fast(s, filled, shared);
}

bool transformer_decode_fast(const DecodeStep& s, std::int64_t& filled, bool& shared) {
  shared = false;
  Plan p;
  if (!plan(s, p, shared)) return false;
  Clock clock;
#define DECODE_OPTIONAL_COUNT(name, on, count) (s.name != nullptr ? (count) : 0),
  const i64 counts[] = {DECODE_LISTS(DERUZO_KEPT_COUNT) DECODE_OPTIONAL(DECODE_OPTIONAL_COUNT)};
  const core::KeptNamed<Lists> kept(core::KeptSlot::Call, counts);
  const Lists& l = kept.lists();

  if (!copy_small(s, p, l)) return false;
  clock.tick("dec.copy_small_norm1");
  if (!qkv_and_carry(s, p, l, clock)) return false;
  if (!attention(s, p, l, clock)) return false;
  if (!mlp(s, p, l, clock)) return false;
  write_back(s, p, l, clock);
  filled = p.n0 + 1;
  return true;
}

}  // namespace deruzo::transformer::host::transformer_decode_host
