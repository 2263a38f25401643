#include "transformer/host/transformer_decode_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/float_ranges.hpp"
#include "common/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "runtime/runtime.hpp"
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

// The option that asks for each tail tensor (slots 13 to 23).
bool tail_on(const BlockOptions& o, int i) {
  switch (i) {
    case 0: case 1: case 2: return o.qkv_bias;
    case 3: return o.o_bias;
    case 4: case 5: return o.norm_bias;
    case 6: case 7: return o.mlp_bias;
    case 8: return o.mlp_bias && o.gated();
    default: return o.qk_norm;
  }
}

// Every shape and option check of the general path, made without reading a buffer. The
// rotary table's inverse frequencies come back for the step's one row.
bool plan(const DecodeStep& s, std::vector<float>& inv_freq) {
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
  if ((s.weights[6] != nullptr) != o.gated()) return false;
  for (int i = 0; i < 9; ++i)
    if (i != 6 && s.weights[i] == nullptr) return false;
  for (int i = 0; i < 11; ++i)
    if ((s.tail[i] != nullptr) != tail_on(o, i)) return false;
  if (s.x == nullptr || s.k_cache == nullptr || s.v_cache == nullptr || s.y == nullptr) return false;
  try {
    const TransformerDims dims{s.d_model, s.n_heads, s.n_kv_heads, s.head_dim, s.intermediate, s.max_tokens};
    inv_freq = to::rope_inv_freq(dims, o);  // validates dims and options first
  } catch (const Refusal&) {
    return false;
  }
  const i64 n_cache = s.B * s.n_kv_heads * cap * s.head_dim;
  const core::FloatRange out[3] = {{s.y, s.B * s.d_model}, {s.k_cache, n_cache}, {s.v_cache, n_cache}};
  return core::float_ranges_disjoint(out);
}

bool any_hit(const std::vector<i64>& first) {
  return std::any_of(first.begin(), first.end(), [](i64 i) { return i >= 0; });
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

// A contiguous run of cache slots holding positions j0 .. j0 + len - 1 of the window.
struct Segment {
  i64 slot, j0, len;
};

}  // namespace

DecodeStep DecodeStep::from_slots(std::span<const std::int64_t> a, std::int64_t B, std::int64_t d_model,
                                  std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                                  std::int64_t intermediate, std::int64_t max_tokens, std::int64_t cached_tokens,
                                  std::int64_t window, const BlockOptions& options) {
  if (a.size() != 24) DERUZO_ABORT("decode step: the slot list must hold 24 addresses");
  auto ptr = [&](std::size_t i) { return reinterpret_cast<float*>(static_cast<std::uintptr_t>(a[i])); };
  DecodeStep s;
  s.x = ptr(0);
  for (std::size_t i = 0; i < 9; ++i) s.weights[i] = ptr(1 + i);
  s.k_cache = ptr(10);
  s.v_cache = ptr(11);
  s.y = ptr(12);
  for (std::size_t i = 0; i < 11; ++i) s.tail[i] = ptr(13 + i);
  s.B = B;
  s.d_model = d_model;
  s.n_heads = n_heads;
  s.n_kv_heads = n_kv_heads;
  s.head_dim = head_dim;
  s.intermediate = intermediate;
  s.max_tokens = max_tokens;
  s.cached_tokens = cached_tokens;
  s.window = window;
  s.options = options;
  return s;
}

bool transformer_decode_fast(const DecodeStep& s, std::int64_t& filled) {
  std::vector<float> inv_freq;
  if (!plan(s, inv_freq)) return false;
  const bool timing = core::host_lanes::host_block_timing_on();
  i64 t = core::host_lanes::host_now();
  const BlockOptions& o = s.options;
  const i64 B = s.B, d = s.d_model, H = s.n_heads, Hkv = s.n_kv_heads, hd = s.head_dim, I = s.intermediate;
  const i64 n0 = s.cached_tokens, w = s.window;
  const i64 qdim = H * hd, kvdim = Hkv * hd, group = H / Hkv, rows = B * Hkv;
  const i64 capacity = w > 0 ? w : s.max_tokens;
  // The call's own cache: with no window each row holds its n0 + 1 positions packed, which
  // is the caller's layout after the step; a ring keeps the caller's layout as it is. Room
  // for the next power of two of positions is asked for, so that the kept block grows only
  // when the cache doubles rather than step by step.
  const i64 gslots = w > 0 ? w : n0 + 1;
  const i64 room_slots =
      w > 0 ? w : std::min<i64>(capacity, static_cast<i64>(std::bit_ceil(static_cast<std::uint64_t>(n0 + 1))));
  const i64 start = w >= 1 ? std::max<i64>(0, n0 - w + 1) : 0;
  const i64 S = n0 + 1 - start;
  const i64 half = static_cast<i64>(inv_freq.size());
  const bool gated = o.gated();

  const i64 n_small[11] = {qdim, kvdim, kvdim, d, d, d, I, d, I, hd, hd};
  std::vector<i64> counts = {B * d,     B * d,     B * qdim,  B * kvdim, B * kvdim, B * qdim,
                             B * kvdim, B * qdim,  B * d,     B * d,     B * d,     B * I,
                             B * I,     B * I,     B * I,     B * d,     B * d,     B * H,
                             B * qdim,  B * kvdim, d,         d,         2 * half,  B * H * 5 * S,
                             rows * room_slots * hd, rows * room_slots * hd};
  for (int i = 0; i < 11; ++i) counts.push_back(s.tail[i] != nullptr ? n_small[i] : 0);
  const core::KeptLists lists(core::KeptSlot::Call, counts);
  std::size_t at = 0;
  auto next = [&] { return lists[at++]; };
  const auto x = next(), n1 = next(), q = next(), kx = next(), vx = next(), qr = next(), kr = next(), ctx = next(),
             op = next(), r1 = next(), n2 = next(), gate = next(), up = next(), act = next(), gt = next(),
             down = next(), y = next(), stat = next(), qn = next(), kn = next(), ln1 = next(), ln2 = next(),
             rope_cs = next(), scratch = next(), kown = next(), vown = next();
  std::span<float> tail[11];
  for (int i = 0; i < 11; ++i) tail[i] = next();

  // x, the norm weights and the optional tensors, in the reading order of the general path.
  if (!core::copy_all_finite(x.data(), s.x, B * d) || !core::copy_all_finite(ln1.data(), s.weights[0], d) ||
      !core::copy_all_finite(ln2.data(), s.weights[1], d))
    return false;
  for (int i = 0; i < 11; ++i)
    if (s.tail[i] != nullptr && !core::copy_all_finite(tail[i].data(), s.tail[i], n_small[i])) return false;
  to::norm_rows(x, ln1, tail[4], B, d, o.norm_eps, o.norm_kind, o.norm_bias, stat, n1);
  t = host_tick(timing, t, "dec.copy_small_norm1");

  // q, k and v, with the carried positions of both caches copied alongside.
  std::vector<ScannedBlock> blocks;
  if (w > 0) {
    blocks.push_back({s.k_cache, kown.data(), rows * w * hd});
    blocks.push_back({s.v_cache, vown.data(), rows * w * hd});
  } else {
    for (i64 g = 0; g < rows; ++g) blocks.push_back({s.k_cache + g * n0 * hd, kown.data() + g * gslots * hd, n0 * hd});
    for (i64 g = 0; g < rows; ++g) blocks.push_back({s.v_cache + g * n0 * hd, vown.data() + g * gslots * hd, n0 * hd});
  }
  {
    const ScannedProduct p[3] = {{n1.data(), s.weights[2], q.data(), B, qdim, d},
                                {n1.data(), s.weights[3], kx.data(), B, kvdim, d},
                                {n1.data(), s.weights[4], vx.data(), B, kvdim, d}};
    std::vector<i64> first(3 + blocks.size());
    gemm::host::scanned_weights_run(p, blocks, first);
    if (any_hit(first)) return false;
  }
  t = host_tick(timing, t, "dec.qkv_cache_copy");

  if (o.qkv_bias) {
    to::add_bias_into(q, tail[0], B, qdim);
    to::add_bias_into(kx, tail[1], B, kvdim);
    to::add_bias_into(vx, tail[2], B, kvdim);
  }
  std::span<const float> qsrc = q, ksrc = kx;
  if (o.qk_norm) {
    const i64 kind = o.norm_kind == 2 ? 2 : 0;
    to::norm_rows(q, tail[9], {}, B * H, hd, o.norm_eps, kind, false, stat, qn);
    to::norm_rows(kx, tail[10], {}, B * Hkv, hd, o.norm_eps, kind, false, stat, kn);
    qsrc = qn;
    ksrc = kn;
  }
  float* cs = rope_cs.data();
  float* sn = rope_cs.data() + half;
  to::rope_row(inv_freq, n0, cs, sn);
  const i64 rd = 2 * half;
  for (i64 b = 0; b < B; ++b) {
    to::rope_rotate_row(qsrc.data() + b * qdim, qr.data() + b * qdim, H, hd, rd, cs, sn);
    to::rope_rotate_row(ksrc.data() + b * kvdim, kr.data() + b * kvdim, Hkv, hd, rd, cs, sn);
  }
  // The new position goes into both caches after the carried ones were copied.
  const i64 slot_new = w > 0 ? n0 % w : n0;
  for (i64 b = 0; b < B; ++b)
    for (i64 j = 0; j < Hkv; ++j) {
      const i64 at = ((b * Hkv + j) * gslots + slot_new) * hd;
      std::memcpy(kown.data() + at, kr.data() + b * kvdim + j * hd, static_cast<std::size_t>(hd) * 4);
      std::memcpy(vown.data() + at, vx.data() + b * kvdim + j * hd, static_cast<std::size_t>(hd) * 4);
    }
  t = host_tick(timing, t, "dec.bias_norm_rope_append");

  // Attention. The window holds positions start .. n0, in one run of slots, or two where a
  // ring wraps; a decode row masks none of them.
  Segment seg[2];
  int nseg = 1;
  if (w > 0) {
    const i64 s0 = start % w;
    const i64 len0 = std::min(S, w - s0);
    seg[0] = {s0, 0, len0};
    if (len0 < S) {
      seg[1] = {0, len0, S - len0};
      nseg = 2;
    }
  } else {
    seg[0] = {0, 0, S};
  }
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
      const float* kg = kown.data() + g * gslots * hd;
      for (int i = 0; i < nseg; ++i) {
        const i64 a = std::max(j0, seg[i].j0), e = std::min(j1, seg[i].j0 + seg[i].len);
        if (a >= e) continue;
        gemm::host::gemm_host_rows_into(qr.data() + h0 * hd, kg + (seg[i].slot + a - seg[i].j0) * hd, tile.data(),
                                        1, group, e - a, hd, false, -1);
        for (i64 r = 0; r < group; ++r)
          std::memcpy(scratch.data() + (h0 + r) * 5 * S + a, tile.data() + r * (e - a),
                      static_cast<std::size_t>(e - a) * sizeof(float));
      }
    }
  });
  // Then each head's scaled scores, softmax and weighted sum of the values.
  const i64 heads = B * H;
  core::parallel_split(heads, core::host_task_count(heads), [&](i64 hb, i64 he) {
    for (i64 bh = hb; bh < he; ++bh) {
      const i64 b = bh / H, h = bh % H, g = b * Hkv + h / group;
      float* raw = scratch.data() + bh * 5 * S;
      float* sc = raw + S;
      float* m = sc + S;
      float* ex = m + S;
      float* wt = ex + S;
      const float* vg = vown.data() + g * gslots * hd;
      for (i64 j = 0; j < S; ++j) sc[j] = scorer(raw[j]);
      to::mask_row(sc, m, S, 0, S - 1);
      float mx = 0.0f, sum = 0.0f;
      to::softmax_row(m, ex, wt, S, 0, S - 1, mx, sum);
      float* out = ctx.data() + bh * hd;
      std::fill(out, out + hd, 0.0f);
      for (int i = 0; i < nseg; ++i)
        to::attn_fma_rows(out, vg + seg[i].slot * hd, hd, wt + seg[i].j0, 1, seg[i].len, hd);
    }
  });
  t = host_tick(timing, t, "dec.attention");

  {
    const ScannedProduct p[1] = {{ctx.data(), s.weights[5], op.data(), B, d, qdim}};
    i64 first[1];
    gemm::host::scanned_weights_run(p, {}, first);
    if (first[0] >= 0) return false;
  }
  t = host_tick(timing, t, "dec.o_proj");
  if (o.o_bias) to::add_bias_into(op, tail[3], B, d);
  to::_span_add_par(x, op, B * d, r1);
  to::norm_rows(r1, ln2, tail[5], B, d, o.norm_eps, o.norm_kind, o.norm_bias, stat, n2);
  t = host_tick(timing, t, "dec.residual1_norm2");

  {
    std::vector<ScannedProduct> p;
    if (gated) p.push_back({n2.data(), s.weights[6], gate.data(), B, I, d});
    p.push_back({n2.data(), s.weights[7], up.data(), B, I, d});
    std::vector<i64> first(p.size());
    gemm::host::scanned_weights_run(p, {}, first);
    if (any_hit(first)) return false;
  }
  t = host_tick(timing, t, "dec.gate_up_proj");
  if (gated && o.mlp_bias) to::add_bias_into(gate, tail[8], B, I);
  if (o.mlp_bias) to::add_bias_into(up, tail[6], B, I);
  to::mlp_activation(o.mlp_kind, gate, up, B * I, act);
  if (gated) to::_span_mul_par(act, up, B * I, gt);
  {
    const ScannedProduct p[1] = {{gated ? gt.data() : act.data(), s.weights[8], down.data(), B, d, I}};
    i64 first[1];
    gemm::host::scanned_weights_run(p, {}, first);
    if (first[0] >= 0) return false;
  }
  t = host_tick(timing, t, "dec.act_down_proj");
  if (o.mlp_bias) to::add_bias_into(down, tail[7], B, d);
  to::_span_add_par(r1, down, B * d, y);

  // Every value has been read and checked: y, then the caches. A ring keeps the caller's
  // layout, and its copy differs from the caller's only in the new slot. With no window the
  // caller's buffers take the packed n0 + 1 positions and zeros after them; values already
  // +0.0 are left as they are.
  std::memcpy(s.y, y.data(), static_cast<std::size_t>(B * d) * 4);
  if (w > 0) {
    for (i64 g = 0; g < rows; ++g) {
      const i64 at = (g * gslots + slot_new) * hd;
      std::memcpy(s.k_cache + at, kown.data() + at, static_cast<std::size_t>(hd) * 4);
      std::memcpy(s.v_cache + at, vown.data() + at, static_cast<std::size_t>(hd) * 4);
    }
    host_tick(timing, t, "dec.write_back");
    filled = n0 + 1;
    return true;
  }
  const i64 used = rows * gslots * hd, total = rows * capacity * hd;
  constexpr i64 kPiece = i64{1} << 16;
  const i64 pieces = (total + kPiece - 1) / kPiece;
  core::parallel_split(2 * pieces, core::host_task_count(2 * pieces), [&](i64 p0, i64 p1) {
    for (i64 p = p0; p < p1; ++p) {
      float* dst = p < pieces ? s.k_cache : s.v_cache;
      const float* src = p < pieces ? kown.data() : vown.data();
      const i64 b0 = (p % pieces) * kPiece, b1 = std::min(b0 + kPiece, total);
      const i64 c1 = std::min(b1, used);
      if (b0 < c1) std::memcpy(dst + b0, src + b0, static_cast<std::size_t>(c1 - b0) * 4);
      const i64 z0 = std::max(b0, used);
      if (z0 < b1) clear_to_zero(dst + z0, b1 - z0);
    }
  });
  host_tick(timing, t, "dec.write_back");
  filled = n0 + 1;
  return true;
}

}  // namespace deruzo::transformer::host::transformer_decode_host
