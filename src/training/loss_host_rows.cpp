/*
 * Computes cross-entropy row losses and logit gradients, with the rows split among parallel tasks.
 * Both entry points take a row's maximum, exponentiate the shifted logits, sum them with a
 * leaf-and-tree fold and derive loss and gradient from that sum. ce_rows_into finishes each row
 * before the next with one row of scratch per task, while ce_host_rows keeps all the exponentials
 * and runs separate passes for loss and gradient. Tasks write only their own rows, and the row
 * losses are folded after the tasks end. Vector loops and scalar tails must round and flush in the
 * same order, or the bits would depend on a column's position.
 */
#include "training/loss_host_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "training/checks/gemm_fold.hpp"
#include "training/checks/loss_oracle.hpp"

namespace deruzo::training::loss_host_rows {

namespace lc = checks::loss_contract;
namespace lo = checks::loss_oracle;
using deruzo::checks::numerics::portable_expf;
using deruzo::checks::numerics::portable_logf;

namespace {

// Flips the sign bit alone, so +0 becomes -0; a subtraction from zero would give +0 there and
// change the bits.
inline float neg(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

// expo[j] = E(flush(flush(x[j]) - m)) for j < v, eight columns at a time.
void expo_row(const float* x, float m, float* e, std::int64_t v) {
  std::int64_t j = 0;
  const __m256 mm = _mm256_set1_ps(m);
  for (; j + 8 <= v; j += 8) {
    // m is the row's maximum, so with finite logits the difference is at most 0 and the
    // exponential at most about 1: large logits cannot overflow here.
    const __m256 s = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + j)), mm));
    _mm256_storeu_ps(e + j, deruzo::checks::numerics::portable_expf8(s));
  }
  // The last v mod 8 columns take the same flushes in the same order as the lanes, which needs
  // portable_expf to agree with portable_expf8 bit for bit.
  for (; j < v; ++j) e[j] = portable_expf(flush(flush(x[j]) - m));
}

// out[j] = flush(flush(flush(flush(e[j]) / h) - w) / d) for j < v, eight at a time.
void grad_row(const float* e, float h, float w, float d, float* out, std::int64_t v) {
  std::int64_t j = 0;
  const __m256 hh = _mm256_set1_ps(h), ww = _mm256_set1_ps(w), dd = _mm256_set1_ps(d);
  for (; j + 8 <= v; j += 8) {
    const __m256 p = flush8(_mm256_div_ps(flush8(_mm256_loadu_ps(e + j)), hh));
    _mm256_storeu_ps(out + j, flush8(_mm256_div_ps(flush8(_mm256_sub_ps(p, ww)), dd)));
  }
  // Every column gets the same weight w here, the target's too; the caller overwrites that one
  // column afterwards.
  for (; j < v; ++j) out[j] = flush(flush(flush(flush(e[j]) / h) - w) / d);
}

// Gradient stores from this many values of a call on go past the cache.
constexpr std::int64_t kStreamFrom = std::int64_t{1} << 22;

// Row r's gradient from its exponentials e: flush(flush(flush(flush(e)/s) - w)/d) with w the
// target weight in column t and the spread elsewhere, +0 on an ignored row; stored with
// non-temporal stores when `stream` (after up to seven values that align them).
void grad_row_into(const float* e, float s, float w_other, float w_target, float d, std::int64_t t, bool ignored,
                   float* out, std::int64_t v, bool stream) {
  // The scalar form of one column, used for the lead, the tail and the target. With exponentials
  // 1, 0.3679 and 0.1353, s = 1.5032, target weight 1 and d = 2, the target in column 0 gets
  // (0.6652 - 1) / 2 = -0.1674. An ignored row returns before e is read.
  const auto one = [&](std::int64_t c) {
    return ignored ? 0.0f : flush(flush(flush(flush(e[c]) / s) - (c == t ? w_target : w_other)) / d);
  };
  std::int64_t c = 0;
  if (stream) {
    // The offset from a 32-byte boundary, in floats. An address 12 bytes past one gives mis = 3
    // and lead = 5; an aligned address gives 8 & 7 = 0. The cap at v keeps a short row from being
    // overrun.
    const auto mis = static_cast<std::int64_t>((reinterpret_cast<std::uintptr_t>(out) & 31u) / sizeof(float));
    const std::int64_t lead = std::min<std::int64_t>((8 - mis) & 7, v);
    for (; c < lead; ++c) out[c] = one(c);
  }
  const __m256 ss = _mm256_set1_ps(s), ww = _mm256_set1_ps(w_other), dd = _mm256_set1_ps(d);
  for (; c + 8 <= v; c += 8) {
    __m256 o = _mm256_setzero_ps();
    if (!ignored) {
      const __m256 p = flush8(_mm256_div_ps(flush8(_mm256_loadu_ps(e + c)), ss));
      o = flush8(_mm256_div_ps(flush8(_mm256_sub_ps(p, ww)), dd));
      // The unsigned cast folds both bounds into one test, since a negative t - c wraps to a huge
      // value. For t = 13, the block at c = 8 gives 5 and matches, while c = 16 gives -3 and does
      // not.
      if (static_cast<std::uint64_t>(t - c) < 8u) [[unlikely]] {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, o);
        // Only the target's lane is recomputed, with w_target in place of w_other, before the
        // block is stored; a streamed block is thus written once and never read back.
        lanes[t - c] = one(t);
        o = _mm256_load_ps(lanes);
      }
    }
    // _mm256_stream_ps faults on an address that is not 32-byte aligned, so this branch depends on
    // the scalar lead above.
    if (stream)
      _mm256_stream_ps(out + c, o);
    else
      _mm256_storeu_ps(out + c, o);
  }
  for (; c < v; ++c) out[c] = one(c);
}

// r[q] lane j <- r[j] lane q.
[[gnu::always_inline]] inline void transpose8(__m256 r[8]) {
  // Interleaves neighbouring rows: each 128-bit half of t0 holds two columns of rows 0 and 1. AVX
  // unpacks and shuffles stay within a half, which is why a cross-half step must come last.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  // 0x44 joins the low pairs and 0xEE the high pairs, so u0 holds column 0 of rows 0 to 3 in its
  // low half and column 4 in its high half.
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // 0x20 joins the two low halves and 0x31 the two high halves, so u0 and u4 yield the full
  // columns 0 and 4.
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20), r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20), r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20), r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20), r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The chains of 8·G whole leaves of length `leaf` (a multiple of 8) from `base`, lane j of
// group g holding leaf 8g + j: eight values of each leaf transposed into eight vectors, then
// added to the chains in column order.
template <int G>
void leaf_chains8(const float* base, std::int64_t leaf, float* out) {
  const __m256 ones = _mm256_set1_ps(1.0f);
  // One accumulator per group keeps the groups' dependency chains independent, so their additions
  // can overlap in the processor. With G = 4, lane 3 of group 2 carries leaf 19.
  __m256 z[G];
  for (int g = 0; g < G; ++g) z[g] = _mm256_setzero_ps();
  for (std::int64_t p = 0; p < leaf; p += 8) {
    for (int g = 0; g < G; ++g) {
      __m256 r[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(base + (8 * g + j) * leaf + p);
      transpose8(r);
      // After the transpose r[q] holds value p + q of eight leaves. Adding q in ascending order
      // keeps each leaf's own sequence of roundings; multiplying by one makes the fma a plain
      // addition rounded once.
      for (int q = 0; q < 8; ++q) z[g] = flush8(_mm256_fmadd_ps(flush8(r[q]), ones, z[g]));
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, z[g]);
}

}  // namespace

float row_max_lanes(const float* values, std::int64_t n) {
  const __m256i exp_bits = _mm256_set1_epi32(0x7f800000), mag_bits = _mm256_set1_epi32(0x7fffffff);
  // Starts from the key of negative infinity, the lowest of the non-NaN values, which is also what
  // an empty input returns.
  const __m256i start = order_key8(_mm256_set1_epi32(static_cast<int>(0xff800000u)));
  __m256i k0 = start, k1 = start, nan = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_castps_si256(flush8(_mm256_loadu_ps(values + i)));
    const __m256i b = _mm256_castps_si256(flush8(_mm256_loadu_ps(values + i + 8)));
    // With the sign masked off, a NaN is exactly a bit pattern above that of infinity. NaNs are
    // gathered in a separate mask because the integer maximum would not reliably surface them, a
    // negative NaN ranking below everything.
    nan = _mm256_or_si256(nan, _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_and_si256(a, mag_bits), exp_bits),
                                               _mm256_cmpgt_epi32(_mm256_and_si256(b, mag_bits), exp_bits)));
    k0 = _mm256_max_epi32(k0, order_key8(a));
    k1 = _mm256_max_epi32(k1, order_key8(b));
  }
  k0 = _mm256_max_epi32(k0, k1);
  alignas(32) std::int32_t keys[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(keys), k0);
  bool any_nan = _mm256_movemask_epi8(nan) != 0;
  std::int32_t best = keys[0];
  for (int j = 1; j < 8; ++j) best = std::max(best, keys[j]);
  for (; i < n; ++i) {
    const auto b = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(flush(values[i])));
    any_nan |= (b & 0x7fffffff) > 0x7f800000;
    // Negative patterns get their lower 31 bits inverted, so signed integer order follows float
    // order: -1 becomes 0xc07fffff and -2 becomes 0xbfffffff, which is smaller. The key of -0 is
    // -1 and that of +0 is 0, so +0 wins whichever comes first.
    best = std::max(best, b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1));
  }
  // Any NaN in the row yields this one pattern, so neither its payload nor its position shows in
  // the result.
  if (any_nan) return std::bit_cast<float>(0x7fc00000u);
  // The key map is its own inverse.
  return std::bit_cast<float>(static_cast<std::uint32_t>(best ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(best >> 31) >> 1)));
}

float fold_sum_lanes(const float* values, std::int64_t n) {
  if (n < 1) return 0.0f;
  const std::int64_t leaf = gemm::host::standard_leaf_length(n);
  const std::int64_t leaves = gemm::host::leaf_count(n, leaf);
  std::vector<float> partials(static_cast<std::size_t>(leaves));
  // One leaf in scalar form; the upper bound is clipped to n because the last leaf may be short.
  const auto chain = [&](std::int64_t l) {
    const std::int64_t lo = l * leaf, hi = std::min(n, lo + leaf);
    float z = 0.0f;
    for (std::int64_t p = lo; p < hi; ++p) z = flush(std::fma(flush(values[p]), 1.0f, z));
    return z;
  };
  // Eight whole leaves at once, lane j holding leaf l + j's chain in its own order.
  const std::int64_t whole = n / leaf;
  std::int64_t l = 0;
  if (leaf % 8 == 0) {
    for (; l + 32 <= whole; l += 32) leaf_chains8<4>(values + l * leaf, leaf, partials.data() + l);
    for (; l + 8 <= whole; l += 8) leaf_chains8<1>(values + l * leaf, leaf, partials.data() + l);
  } else if (leaf >= 8) {
    // Lane j reads j · leaf values further on, so a gather takes one value from each of eight
    // leaves. This serves lengths that blocks of eight would not divide evenly.
    const __m256i lane = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                            _mm256_set1_epi32(static_cast<int>(leaf)));
    const __m256 ones = _mm256_set1_ps(1.0f);
    for (; l + 8 <= whole; l += 8) {
      const float* b0 = values + l * leaf;
      __m256 z0 = _mm256_setzero_ps();
      for (std::int64_t p = 0; p < leaf; ++p)
        z0 = flush8(_mm256_fmadd_ps(flush8(_mm256_i32gather_ps(b0 + p, lane, 4)), ones, z0));
      _mm256_storeu_ps(partials.data() + l, z0);
    }
  }
  for (; l < leaves; ++l) partials[static_cast<std::size_t>(l)] = chain(l);
  // The partials stand in leaf order whichever loop filled them, so the tree pairs them the same
  // way every time.
  return leaves == 1 ? partials[0] : gemm::host::fold_balanced_tree(partials);
}

CeRows ce_rows_into(std::span<const float> logits, std::span<const std::int32_t> targets, const lc::CeConfig& cfg,
                    float* grad) {
  const std::int64_t n = lc::ce_refuse_inputs(logits, targets, cfg);
  const std::int64_t v = cfg.vocab;
  CeRows out;
  out.count = lc::ce_count(targets, cfg.ignore_index);
  // Rows refuse nothing: the divisor's refusals (after the rows in the reference) and the
  // backward's come first here, before the first gradient row is stored.
  float divisor = 0.0f;
  if (cfg.reduction != lc::REDUCTION_NONE) divisor = lc::ce_divisor(cfg.reduction, out.count, cfg.num_items_in_batch);
  if (grad != nullptr && cfg.reduction == lc::REDUCTION_NONE)
    throw Refusal("ce: REDUCTION_NONE has no backward (contract section 11)");
  const lo::CeSmoothing sw = lo::ce_smoothing(cfg.label_smoothing, v);
  const bool smooth = sw.smooth;
  const float vf = static_cast<float>(v);
  const float ef = sw.e, t_other = sw.other, t_target = sw.target, keep_target = sw.keep;
  // For REDUCTION_NONE the divisor stays 0, but it is never used: a gradient has been refused and
  // no reduced loss is formed.
  const float d = flush(divisor), w_target = flush(t_target), w_other = flush(t_other);
  // The threshold is on the whole call: 4194304 floats, or 16 MiB. The alignment test matters
  // because a lead of whole floats can reach a 32-byte boundary only from a float-aligned address.
  const bool stream = grad != nullptr && n * v >= kStreamFrom && reinterpret_cast<std::uintptr_t>(grad) % sizeof(float) == 0;

  out.row_loss.assign(static_cast<std::size_t>(n), 0.0f);
  core::parallel_split(n, lo::ce_row_tasks(n, v), [&](std::int64_t r0, std::int64_t r1) {
    // Scratch is allocated once per task and overwritten for each row; lp stays empty without
    // smoothing.
    std::vector<float> e(static_cast<std::size_t>(v)), lp(smooth ? static_cast<std::size_t>(v) : 0);
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* x = logits.data() + r * v;
      const std::int64_t t = targets[static_cast<std::size_t>(r)];
      const bool ignored = t == cfg.ignore_index;
      // An ignored row's loss is 0 and its gradient +0 whatever its logits.
      if (ignored) {
        // The row must still be written, since nothing else here clears the caller's buffer. The
        // exponentials may be left over from an earlier row but are not read, and -1 matches no
        // column.
        if (grad != nullptr) grad_row_into(e.data(), 1.0f, 0.0f, 0.0f, 1.0f, -1, true, grad + r * v, v, stream);
        continue;
      }
      const float m = row_max_lanes(x, v);
      expo_row(x, m, e.data(), v);
      const float sum = fold_sum_lanes(e.data(), v);
      const float lsum = flush(portable_logf(flush(sum)));
      // Minus the target's log-probability. Logits 2, 1, 0 with target 0 give m = 2, a sum of
      // 1.5032 and lsum = 0.4076, so the loss is -((2 - 2) - 0.4076) = 0.4076.
      const float nll = neg(flush(flush(flush(x[t]) - m) - lsum));
      float loss = nll;
      if (smooth) {
        std::int64_t c = 0;
        const __m256 mm = _mm256_set1_ps(m), ll = _mm256_set1_ps(lsum);
        for (; c + 8 <= v; c += 8)
          _mm256_storeu_ps(lp.data() + c,
                           flush8(_mm256_sub_ps(flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + c)), mm)), ll)));
        for (; c < v; ++c) lp[static_cast<std::size_t>(c)] = flush(flush(flush(x[c]) - m) - lsum);
        // The smoothing term is minus the mean log-probability over all v columns, the target
        // included; it is then blended with the target's own loss.
        const float p_sum = fold_sum_lanes(lp.data(), v);
        const float sm = neg(flush(flush(p_sum) / vf));
        loss = flush(flush(nll * keep_target) + flush(ef * sm));
      }
      out.row_loss[static_cast<std::size_t>(r)] = loss;
      // Must follow expo_row and the fold of the same row, because e is shared by all the task's
      // rows and the next one overwrites it.
      if (grad != nullptr) grad_row_into(e.data(), flush(sum), w_other, w_target, d, t, false, grad + r * v, v, stream);
    }
    // Non-temporal stores are weakly ordered: drain them before the task reports done.
    if (stream) _mm_sfence();
  });
  if (cfg.reduction != lc::REDUCTION_NONE) {
    // Folding happens after the split has joined and in row order, so how the rows were divided
    // cannot alter the rounding.
    const float total = checks::gemm_fold::fold_sum(out.row_loss);
    out.loss = flush(flush(total) / d);
  }
  return out;
}

std::pair<float, lo::FloatList> ce_host_rows(std::span<const float> logits,
                                                  std::span<const std::int32_t> targets,
                                                  const lc::CeConfig& cfg) {
  // Negative zero compares equal to zero and passes, while a NaN compares unequal and is refused.
  if (cfg.label_smoothing != 0.0f) throw Refusal("ce_host_rows: label smoothing takes the oracle path");
  if (cfg.reduction == lc::REDUCTION_NONE) throw Refusal("ce_host_rows: REDUCTION_NONE has no backward");
  const std::int64_t n = lc::ce_refuse_inputs(logits, targets, cfg);
  const std::int64_t v = cfg.vocab;
  // Refused above unless zero: the weights are +0 and 1.
  const lo::CeSmoothing sw = lo::ce_smoothing(cfg.label_smoothing, v);
  const float spread = sw.other, target_weight = sw.target;
  const std::int64_t tasks = lo::ce_row_tasks(n, v);

  std::vector<float> row_max(static_cast<std::size_t>(n), 0.0f);
  std::vector<float> row_sum(static_cast<std::size_t>(n), 0.0f);
  lo::FloatList expo(static_cast<std::size_t>(n * v));
  // Each row sum is the one-element GEMM fold of depth V over the row's exponentials,
  // formed in the task that wrote them.
  core::parallel_split(n, tasks, [&](std::int64_t r0, std::int64_t r1) {
    // Ignored rows are processed too; their maximum and sum are simply left unread by the later
    // passes.
    for (std::int64_t i = r0; i < r1; ++i) {
      const float m = row_max_lanes(logits.data() + i * v, v);
      row_max[static_cast<std::size_t>(i)] = m;
      float* e = expo.data() + i * v;
      expo_row(logits.data() + i * v, m, e, v);
      row_sum[static_cast<std::size_t>(i)] = fold_sum_lanes(e, v);
    }
  });
  const std::vector<float> ones(static_cast<std::size_t>(std::max(n, v)), 1.0f);
  std::vector<float> row_loss(static_cast<std::size_t>(n), 0.0f);
  core::parallel_split(n, tasks, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      const std::int64_t t = targets[static_cast<std::size_t>(i)];
      // Skipping leaves the 0 set at allocation, so an ignored row adds nothing to the total.
      if (t == cfg.ignore_index) continue;
      const float x = flush(logits[static_cast<std::size_t>(i * v + t)]);
      const float l = flush(portable_logf(flush(row_sum[static_cast<std::size_t>(i)])));
      row_loss[static_cast<std::size_t>(i)] = neg(flush(flush(x - flush(row_max[static_cast<std::size_t>(i)])) - l));
    }
  });
  row_max = {};
  const std::int64_t count = lc::ce_count(targets, cfg.ignore_index);
  const float total = flush(lo::ce_fold(row_loss, 0, n, ones));
  const float d = flush(lc::ce_divisor(cfg.reduction, count, cfg.num_items_in_batch));
  lo::FloatList dlogits(static_cast<std::size_t>(n * v));
  core::parallel_split(n, tasks, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      float* out = dlogits.data() + i * v;
      const std::int64_t t = targets[static_cast<std::size_t>(i)];
      if (t == cfg.ignore_index) {
        // Written out explicitly, so the +0 does not depend on what the list holds when it is
        // created.
        std::fill(out, out + v, 0.0f);
        continue;
      }
      const float h = flush(row_sum[static_cast<std::size_t>(i)]);
      const float* e = expo.data() + i * v;
      grad_row(e, h, flush(spread), d, out, v);
      // Has to come after grad_row, which stored the spread weight in this column; the
      // exponentials are still intact, so the target is computed afresh from e[t].
      out[t] = flush(flush(flush(flush(e[t]) / h) - flush(target_weight)) / d);
    }
  });
  return {flush(total / d), std::move(dlogits)};
}

}  // namespace deruzo::training::loss_host_rows
