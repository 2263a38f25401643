/*
 * Computes the hidden rows of one token sequence on the CPU with AVX2 and FMA, from an embedding
 * lookup through a stack of attention and gated MLP blocks. hidden_fast drives the path: norm,
 * packed products, rotary step, then scores, softmax and value sum per query head, then the MLP,
 * with a residual sum after both halves. The kernels share no mutable state and pass dense
 * row-major buffers; the packed weights of gemm_w are the exception to that layout. Subnormals are
 * flushed after nearly every arithmetic step, and vector loops repeat the step order of their
 * scalar tails, so the order of operations is part of the result. Undersized operands are refused
 * before they are read.
 */
#include "training/byte_lm_host_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/host_lanes.hpp"
#include "core/lane_masks.hpp"
#include "core/mxcsr.hpp"
#include "core/uninit_list.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"
#include "transformer/checks/transformer_fixture.hpp"

namespace deruzo::training::byte_lm_host_kernels {

namespace nm = deruzo::checks::numerics;
using i64 = std::int64_t;

namespace {

constexpr float kNormEps = std::bit_cast<float>(0x358637bdu);  // 1e-6
constexpr float kMaskAdd = std::bit_cast<float>(0xff7fffffu);  // the most negative finite float32
inline float qnan() { return std::bit_cast<float>(0x7fc00000u); }
// A negative extent becomes zero, so a buffer sized with it is empty instead of enormous after the
// unsigned cast.
inline std::size_t sz(i64 n) { return static_cast<std::size_t>(n > 0 ? n : 0); }
// Expects a ≥ 0 and b > 0. 33 columns in panels of 32 give (33 + 31) / 32 = 2 panels.
inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

// Callers pass the last index of a range to cover the whole range with one test. An empty list
// reports the range 0 to -1.
void check_index(i64 index, std::size_t size) {
  if (index < 0 || static_cast<std::size_t>(index) >= size) {
    DERUZO_ABORT("index " + std::to_string(index) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<i64>(size) - 1));
  }
}

// Rows [first, end) of x, each value flushed, as a dense block of K-value rows.
core::FloatList flushed_rows(std::span<const float> x, i64 K, i64 first, i64 end) {
  // The copy is indexed from 0, so its row r is row first + r of x; callers then work on rows 0 to
  // end - first.
  core::FloatList a(sz((end - first) * K));
  const float* src = x.data() + first * K;
  const i64 n = (end - first) * K;
  i64 i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(a.data() + i, flush8(_mm256_loadu_ps(src + i)));
  for (; i < n; ++i) a[sz(i)] = flush(src[i]);
  return a;
}

// The unchecked preconditions of a kernel, refused instead of read past.
void need(bool ok, const char* what) {
  if (!ok) throw Refusal(std::string("byte LM host kernels: ") + what + " too short");
}
// Tests len ≥ a·b by division, so the product cannot overflow. For a = 3, b = 4, a length of 12
// gives 3 ≥ 3 and passes, while 10 gives 2 ≥ 3 and fails. A non-positive extent needs no values
// and passes.
inline bool holds(std::size_t len, i64 a, i64 b) {
  return a <= 0 || b <= 0 || len / static_cast<std::size_t>(b) >= static_cast<std::size_t>(a);
}

void refuse_span(i64 N, i64 K, i64 first, i64 end, std::size_t out_len) {
  // The signs are tested first and end < first before the subtraction, because the casts below
  // would turn a negative number into a huge unsigned one.
  if (N < 0 || K < 0 || first < 0) throw Refusal("byte LM host kernels: negative GEMM extent");
  if (end < first || out_len < static_cast<std::size_t>(end - first) * static_cast<std::size_t>(N)) {
    throw Refusal("byte LM host kernels: GEMM output span too short");
  }
}

// Reciprocal root of the mean square plus eps, the norms' scale factor.
float inv_root(float v) {
  // A NaN goes through unchanged and a negative input gives the fixed quiet NaN. The two ends are
  // answered without a division: a zero root gives infinity, an infinite root gives 0. In between,
  // 4 gives root 2 and result 0.5.
  if (std::isnan(v)) return v;
  if (v < 0.0f) return qnan();
  const float q = nm::portable_sqrtf(v);
  if (q == 0.0f) return std::numeric_limits<float>::infinity();
  if (std::isinf(q)) return 0.0f;
  return flush(1.0f / q);
}

// The value-sum chains of NV vectors of 8 columns for one row, one fma step per key, each
// step flushed (Flush) or not; the last value is flushed either way.
template <bool Flush, int NV>
[[gnu::noinline]] void value_chains(const float* p, const float* values, i64 hd, i64 n, float* dst) {
  // Accumulator v carries columns 8v to 8v + 7 through all n keys in ascending order, so a
  // column's rounding does not depend on NV. Rows of values lie hd apart although just 8·NV
  // columns are read; the caller has already moved the pointer to the first column. With n = 0
  // zeros are stored.
  __m256 acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
  for (i64 j = 0; j < n; ++j) {
    const __m256 pj = _mm256_set1_ps(p[j]);
    const float* row = values + j * hd;
    for (int v = 0; v < NV; ++v) {
      acc[v] = _mm256_fmadd_ps(pj, _mm256_loadu_ps(row + 8 * v), acc[v]);
      if constexpr (Flush) acc[v] = flush8(acc[v]);
    }
  }
  for (int v = 0; v < NV; ++v) _mm256_storeu_ps(dst + 8 * v, flush8(acc[v]));
}

// Without a subnormal running value the per-step flush changes nothing, and feeding one to
// the next step raises the denormal-operand flag (as does a subnormal operand, which only
// costs the recomputation): the unflushed pass stands unless the flag rose. The flag is put
// down first: the flushed steps before may have read a subnormal operand.
template <int NV>
void value_block(const float* p, const float* values, i64 hd, i64 n, float* dst, bool fast, unsigned clean) {
  if (fast) core::write_csr(clean);
  // Both passes start from zero accumulators and overwrite the same 8·NV floats without reading
  // them, so running the second after the first leaves no trace of the first.
  core::unflushed_else_flushed(
      clean, fast, [&] { value_chains<false, NV>(p, values, hd, n, dst); },
      [&] { value_chains<true, NV>(p, values, hd, n, dst); });
}

// The largest of t[0, n), +0 above −0; the NaN 0x7fc00000 when any is NaN; flushed. Only
// a tie of zeros depends on order in a sequential scan, and there +0 wins wherever it lies.
float row_max(const float* t, i64 n) {
  // The vector maximum returns its second operand when either one is NaN or when both are zeros. A
  // NaN could therefore vanish at the next step and the sign of a zero would depend on order, so
  // both facts are collected in separate masks.
  __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 unord = _mm256_setzero_ps(), pos_zero = _mm256_setzero_ps();
  const __m256 zero = _mm256_setzero_ps();
  i64 k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(t + k);
    unord = _mm256_or_ps(unord, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    // The integer comparison matches the all-zero bit pattern, which is +0 alone; a float
    // comparison would accept −0 too.
    pos_zero = _mm256_or_ps(pos_zero, _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(v),
                                                                               _mm256_castps_si256(zero))));
    m = _mm256_max_ps(m, v);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float mu = -std::numeric_limits<float>::infinity();
  // A NaN lane fails v > mu and is skipped here; the unord mask still reports it.
  for (float v : lanes) mu = v > mu ? v : mu;
  bool nan = _mm256_movemask_ps(unord) != 0;
  bool pz = _mm256_movemask_ps(pos_zero) != 0;
  for (; k < n; ++k) {
    if (std::isnan(t[k])) nan = true;
    else if (t[k] > mu) mu = t[k];
    if (std::bit_cast<std::uint32_t>(t[k]) == 0u) pz = true;
  }
  if (nan) return qnan();
  // The comparison holds for both zeros, so the sign is chosen from pz: {−0, +0, −3} gives +0,
  // {−0, −3} gives −0.
  if (mu == 0.0f) mu = pz ? 0.0f : -0.0f;
  return flush(mu);
}

}  // namespace

// Places all tensors in one allocation and keeps a view of each in lists_. Sizes are rounded up to
// 16 floats (64 bytes), so 5 takes 16 and 17 takes 32, and every tensor starts a multiple of 64
// bytes from the base. The views keep the true sizes, without the padding.
FastTensors::FastTensors(const std::vector<std::int64_t>& sizes) {
  i64 total = 0;
  for (i64 n : sizes) total += (n + 15) / 16 * 16;
  storage_ = core::alloc_floats(total);
  lists_.reserve(sizes.size());
  i64 at = 0;
  for (i64 n : sizes) {
    lists_.emplace_back(storage_.get() + at, sz(n));
    // Must round exactly as the sum above does, or the last views would run past the allocation.
    at += (n + 15) / 16 * 16;
  }
}

// Multiplies rows [first, end) of x by a K by N weight stored in 32-column panels. x is addressed
// by absolute row, but out starts at row first, so a caller that splits the rows passes the full x
// and its own part of the output.
void gemm_w(std::span<const float> x, std::span<const float> w, std::int64_t N, std::int64_t K, std::int64_t first,
            std::int64_t end, std::span<float> out, bool reversed) {
  if (reversed) throw Refusal("byte LM host kernels: the reversed fold needs the legacy kernel");
  refuse_span(N, K, first, end, out.size());
  // An empty product returns before the operands are measured, so their spans may be empty too.
  if (N == 0 || first == end) return;
  if (x.size() < static_cast<std::size_t>(end) * static_cast<std::size_t>(K)) {
    throw Refusal("byte LM host kernels: GEMM left operand too short");
  }
  const i64 P = ceil_div(N, 32);
  // Panels are stored at full width: N = 48 needs 2 panels, or 64·K values, and a plain 48·K list
  // is refused. The test sees the size alone, so the layout itself is the caller's duty.
  if (w.size() < static_cast<std::size_t>(32 * P) * static_cast<std::size_t>(K)) {
    throw Refusal("byte LM host kernels: a weight packed for another kernel");
  }
  const core::FloatList a = flushed_rows(x, K, first, end);
  gemm::host::ghr_tile(a.data(), w.data(), out.data(), N, K, 0, end - first, 0, P, false, -1);
}

void gemm_nt_rows(std::span<const float> x, std::span<const float> w, std::int64_t N, std::int64_t K,
                  std::int64_t first, std::int64_t end, std::span<float> out, bool reversed, bool strict) {
  if (N < 0 || first < 0) throw Refusal("byte LM host kernels: negative GEMM extent");
  // K is passed as 0 because a non-positive K is legal here and means an empty sum; the output
  // length is still checked before the fill below.
  refuse_span(N, 0, first, end, out.size());
  const i64 rows = end - first;
  if (K <= 0) {
    std::fill(out.begin(), out.begin() + rows * N, 0.0f);
    return;
  }
  // A leaf holds at most 128 steps. Within one leaf, reversing is a plain descending chain; beyond
  // it the order of the tree would matter as well.
  if (reversed && K > 128) throw Refusal("byte LM host kernels: the reversed fold is admitted at one leaf only");
  if (rows == 0 || N == 0) return;
  need(holds(x.size(), end, K), "GEMM left operand");
  need(holds(w.size(), K, N), "GEMM right operand");
  const core::FloatList a = flushed_rows(x, K, first, end);
  if (reversed) {
    // One leaf, k from K − 1 down to 0; no caller on the hot path asks for it.
    for (i64 r = 0; r < rows; ++r) {
      for (i64 n = 0; n < N; ++n) {
        float acc = 0.0f;
        // The weight is row-major K by N, so consecutive k are N values apart. It is read without
        // a flush, as on the forward path.
        for (i64 k = K - 1; k >= 0; --k) acc = flush(std::fma(a[sz(r * K + k)], w[sz(k * N + n)], acc));
        out[sz(r * N + n)] = acc;
      }
    }
    return;
  }
  // The leaf fold of the GEMM engine, the weight taken as read (the rows are flushed here).
  gemm::host::EngineOptions opt;
  opt.strict = strict;
  // The left rows were flushed in the copy above, and the right operand must arrive flushed;
  // hidden_fast does so while it fills Kt.
  opt.flush_operands = false;
  const gemm::host::ChainPolicy policy{gemm::host::standard_leaf_length(K), gemm::host::ChainFold::Tree, false};
  gemm::host::engine_gemm(policy, rows, N, K, {a.data(), K, 1}, {w.data(), N, 1}, {out.data(), N, 1}, opt);
}

std::vector<float> rms_norm_fast(std::span<const float> x, std::span<const float> weight, std::int64_t rows,
                                 std::int64_t width) {
  need(holds(x.size(), rows, width) && static_cast<i64>(weight.size()) >= width, "norm operand");
  std::vector<float> y(sz(rows * width));
  const float fw = static_cast<float>(width);
  for (i64 r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * width;
    // One sequential chain over the row: summing in lanes would round differently and change the
    // bits. For {3, 4} s is 25, the mean 12.5 and the factor about 0.2828, so unit weights give
    // about 0.849 and 1.131.
    float s = 0.0f;
    for (i64 i = 0; i < width; ++i) {
      const float v = flush(xr[i]);
      s = flush(std::fma(v, v, s));
    }
    const float mean = flush(s / fw);
    const float inv = inv_root(flush(mean + kNormEps));
    float* yr = y.data() + r * width;
    const __m256 vinv = _mm256_set1_ps(inv);
    i64 i = 0;
    for (; i + 8 <= width; i += 8) {
      // The factor is applied before the weight, with a flush between, and the tail below keeps
      // that grouping; inv · (x · weight) could round differently. The weight is used as read.
      const __m256 t = flush8(_mm256_mul_ps(vinv, flush8(_mm256_loadu_ps(xr + i))));
      _mm256_storeu_ps(yr + i, flush8(_mm256_mul_ps(t, _mm256_loadu_ps(weight.data() + i))));
    }
    for (; i < width; ++i) yr[i] = flush(flush(inv * flush(xr[i])) * weight[sz(i)]);
  }
  return y;
}

std::vector<float> rope_rows(std::span<const float> x, std::int64_t heads, std::int64_t hd, std::int64_t first,
                             std::int64_t end, const RopeTable& table) {
  // Element j is rotated with element j + hd/2, so the head size must be even and the table must
  // cover exactly that many dimensions.
  if (table.rope_dim != hd || hd % 2 != 0) {
    throw Refusal("byte LM host kernels: the rotary table does not rotate the whole head");
  }
  if (first < 0 || end < first) throw Refusal("byte LM host kernels: bad rotary position range");
  if (end > table.positions) throw Refusal("byte LM host kernels: length exceeds the rotary table");
  const i64 half = hd / 2;
  const i64 width = heads * hd;
  need(holds(x.size(), end - first, width), "rotary input");
  std::vector<float> y(sz((end - first) * width));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (i64 p = first; p < end; ++p) {
    const float* cs = table.cos.data() + p * half;
    const float* sn = table.sin.data() + p * half;
    for (i64 h = 0; h < heads; ++h) {
      // x and the result start at position first, while the table is read at the absolute position
      // p. A chunk with first = 4 thus reads its own row 0 with the angles of position 4.
      const i64 base = (p - first) * width + h * hd;
      const float* xr = x.data() + base;
      float* o = y.data() + base;
      i64 j = 0;
      for (; j + 8 <= half; j += 8) {
        const __m256 c = flush8(_mm256_loadu_ps(cs + j));
        const __m256 s = flush8(_mm256_loadu_ps(sn + j));
        const __m256 a = flush8(_mm256_loadu_ps(xr + j));
        const __m256 b = flush8(_mm256_loadu_ps(xr + j + half));
        const __m256 nb = _mm256_xor_ps(b, sign);
        // Forms a·c − b·s here and b·c + a·s below. Products are flushed and rounded separately,
        // so a fused multiply-add would change the bits. With c = 0 and s = 1 the pair (1, 2)
        // becomes (−2, 1).
        _mm256_storeu_ps(o + j, flush8(_mm256_add_ps(flush8(_mm256_mul_ps(a, c)), flush8(_mm256_mul_ps(nb, s)))));
        _mm256_storeu_ps(o + j + half,
                         flush8(_mm256_add_ps(flush8(_mm256_mul_ps(b, c)), flush8(_mm256_mul_ps(a, s)))));
      }
      // Handles the pairs left when half is no multiple of 8: a head of 24 has 12 pairs, 8 in
      // lanes and 4 here.
      for (; j < half; ++j) {
        transformer::checks::transformer_oracle::rope_rotate_pair(flush(xr[j]), flush(xr[j + half]), flush(cs[j]),
                                                                  flush(sn[j]), o[j], o[j + half]);
      }
    }
  }
  return y;
}

std::vector<float> rope_fast(std::span<const float> x, std::int64_t heads, std::int64_t hd, std::int64_t L,
                             const RopeTable& table) {
  return rope_rows(x, heads, hd, 0, L, table);
}

std::vector<float> _residual_add(std::span<const float> a, std::span<const float> b) {
  // The length of a decides the result; further values in b are ignored.
  need(b.size() >= a.size(), "second operand");
  const i64 n = static_cast<i64>(a.size());
  std::vector<float> y(a.size());
  i64 i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = _mm256_add_ps(flush8(_mm256_loadu_ps(a.data() + i)), flush8(_mm256_loadu_ps(b.data() + i)));
    _mm256_storeu_ps(y.data() + i, flush8(s));
  }
  for (; i < n; ++i) y[sz(i)] = flush(flush(a[sz(i)]) + flush(b[sz(i)]));
  return y;
}

void _softmax_head(std::span<const float> scores, std::span<const float> bias, std::int64_t rows,
                   std::int64_t width, float scale, std::span<float> out, std::int64_t offset) {
  if (rows <= 0 || width <= 0) return;
  // A negative offset selects the additive bias matrix. Otherwise the mask is computed from the
  // offset and bias may be empty, as hidden_fast passes it.
  need(holds(scores.size(), rows, width) && holds(out.size(), rows, width) &&
           (offset >= 0 || holds(bias.size(), rows, width)),
       "softmax operand");
  core::FloatList t(sz(width));
  const __m256 vscale = _mm256_set1_ps(scale);
  for (i64 i = 0; i < rows; ++i) {
    const float* s = scores.data() + i * width;
    // Number of keys row i may see in causal mode: its own position and all earlier ones, at most
    // width. Offset 4, row 2 and width 10 give 7.
    const i64 v = offset < 0 ? width : std::min(offset + i + 1, width);
    i64 k = 0;
    for (; k + 8 <= width; k += 8) {
      const __m256 st = flush8(_mm256_mul_ps(flush8(_mm256_loadu_ps(s + k)), vscale));
      __m256 add;
      if (offset < 0) {
        add = _mm256_loadu_ps(bias.data() + i * width + k);
      } else {
        // Lanes at or past the visible count get the mask value.
        const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(k)), core::lane_index8());
        // idx > v − 1 stands for idx ≥ v, as there is no such integer compare in AVX2. With v = 3
        // lanes 3 to 7 of the first block are hidden; the AND then leaves the mask value there and
        // +0 in visible lanes.
        const __m256i hidden = _mm256_cmpgt_epi32(idx, _mm256_set1_epi32(static_cast<int>(v - 1)));
        add = _mm256_and_ps(_mm256_castsi256_ps(hidden), _mm256_set1_ps(kMaskAdd));
      }
      _mm256_storeu_ps(t.data() + k, flush8(_mm256_add_ps(st, add)));
    }
    for (; k < width; ++k) {
      const float add = offset < 0 ? bias[sz(i * width + k)] : (k < v ? 0.0f : kMaskAdd);
      t[sz(k)] = flush(flush(flush(s[k]) * scale) + add);
    }
    // The maximum covers the full width, masked entries included, so a NaN score in a hidden
    // column reaches mu as well.
    const float mu = row_max(t.data(), width);
    float* o = out.data() + i * width;
    const __m256 vmu = _mm256_set1_ps(mu);
    for (k = 0; k + 8 <= v; k += 8) {
      // Subtracting the maximum keeps the exponents of a finite row at or below 0, so the
      // exponential cannot overflow. Visible values {1, 0} become exp(0) = 1 and exp(−1) ≈ 0.368,
      // and after division by 1.368 about 0.731 and 0.269.
      const __m256 d = flush8(_mm256_sub_ps(_mm256_loadu_ps(t.data() + k), vmu));
      _mm256_storeu_ps(o + k, flush8(deruzo::checks::numerics::portable_expf8(d)));
    }
    for (; k < v; ++k) o[k] = flush(nm::portable_expf(flush(t[sz(k)] - mu)));
    float S = 0.0f;
    // Summed one by one in key order, since a lane-wise sum would round differently.
    for (k = 0; k < v; ++k) S = flush(S + o[k]);
    const __m256 vS = _mm256_set1_ps(S);
    for (k = 0; k + 8 <= v; k += 8) _mm256_storeu_ps(o + k, flush8(_mm256_div_ps(_mm256_loadu_ps(o + k), vS)));
    for (; k < v; ++k) o[k] = flush(o[k] / S);
    // The loops above stop at v, so hidden cells must be written here; the caller's buffer may be
    // uninitialised.
    for (k = v; k < width; ++k) o[k] = 0.0f;
  }
}

void _value_sum_head(std::span<const float> probabilities, std::span<const float> values, std::int64_t rows,
                     std::int64_t width, std::int64_t hd, std::int64_t stride, std::int64_t head, std::span<float> out,
                     std::int64_t offset) {
  if (rows <= 0 || hd <= 0) return;
  {
    // The last row sees the most keys, so its count bounds the value rows read by all rows.
    const i64 keys = offset < 0 ? width : std::max<i64>(std::min(offset + rows, width), 0);
    // One past the last float written. With head 1, hd 8, stride 32 and 3 rows that is 8 + 64 + 8
    // = 80.
    const i64 last = head * hd + (rows - 1) * stride + hd;
    need(holds(probabilities.size(), rows, width) && holds(values.size(), keys, hd) && head >= 0 && stride >= 0 &&
             static_cast<i64>(out.size()) >= last,
         "value sum operand");
  }
  // Opened before its two settings are read and kept open through the loop, because value_block
  // writes the control register.
  const core::FloatModeScope scope;
  const unsigned clean = scope.clean();
  const bool fast = scope.unflushed_allowed();
  for (i64 i = 0; i < rows; ++i) {
    const i64 n = offset < 0 ? width : std::max<i64>(std::min(offset + i + 1, width), 0);
    const float* p = probabilities.data() + i * width;
    float* dst = out.data() + head * hd + i * stride;
    i64 d = 0;
    // Columns go in blocks of 64, then 8, then singly: hd = 76 is 64 + 8 + 4. All three run the
    // same ascending key chain, so the split does not affect the order of rounding.
    for (; d + 64 <= hd; d += 64) value_block<8>(p, values.data() + d, hd, n, dst + d, fast, clean);
    for (; d + 8 <= hd; d += 8) value_block<1>(p, values.data() + d, hd, n, dst + d, fast, clean);
    for (; d < hd; ++d) {
      float acc = 0.0f;
      for (i64 j = 0; j < n; ++j) acc = flush(std::fma(p[j], values[sz(j * hd + d)], acc));
      dst[d] = acc;
    }
  }
}

std::vector<float> _silu_gated(std::span<const float> gate, std::span<const float> up) {
  need(up.size() >= gate.size(), "second operand");
  const i64 n = static_cast<i64>(gate.size());
  std::vector<float> y(gate.size());
  // y first receives the activation of the gate and is then multiplied in place by up.
  core::host_lanes::span_silu(gate, 0, n, y, 0);
  i64 i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = flush8(_mm256_loadu_ps(y.data() + i));
    _mm256_storeu_ps(y.data() + i, flush8(_mm256_mul_ps(s, flush8(_mm256_loadu_ps(up.data() + i)))));
  }
  for (; i < n; ++i) y[sz(i)] = flush(flush(y[sz(i)]) * flush(up[sz(i)]));
  return y;
}

bool all_finite_span(std::span<const float> x, std::int64_t lo, std::int64_t hi) {
  i64 i = lo;
  // Infinities and NaNs are the floats whose exponent bits are all ones, so masking and comparing
  // integers finds both without floating-point arithmetic. The caller keeps lo and hi inside x; an
  // empty range counts as finite.
  const __m256i expm = _mm256_set1_epi32(0x7f800000);
  for (; i + 8 <= hi; i += 8) {
    const __m256i e = _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(x.data() + i)), expm);
    const __m256i all_ones = _mm256_cmpeq_epi32(e, expm);
    if (!_mm256_testz_si256(all_ones, all_ones)) return false;
  }
  for (; i < hi; ++i) {
    if (nonfinite(x[sz(i)])) return false;
  }
  return true;
}

std::vector<float> hidden_fast(const FastTensors& tensors, const RopeTable& table,
                               std::span<const std::int32_t> ids, std::int64_t L, const TransformerDims& dims,
                               std::int64_t layers) {
  const i64 D = dims.d_model, H = dims.n_heads, KV = dims.n_kv_heads, hd = dims.head_dim;
  const i64 F = dims.intermediate_size;
  const i64 qw = H * hd, kw = KV * hd;
  // Query heads per key/value head: H = 8 and KV = 2 give 4, so query heads 0 to 3 read key/value
  // head 0 and 4 to 7 read head 1.
  const i64 n_rep = KV > 0 ? H / KV : 0;
  check_index(0, tensors.size());
  if (L > 0) check_index(L - 1, ids.size());
  const std::span<const float> emb = tensors[0];
  std::vector<float> x(sz(L * D));
  for (i64 t = 0; t < L; ++t) {
    const i64 id = ids[sz(t)];
    // Tests the last float of the embedding row, which covers the whole row: id 2 with D = 4
    // checks index 11. A negative id gives a negative index and is stopped as well.
    check_index((id + 1) * D - 1, emb.size());
    std::copy_n(emb.data() + id * D, D, x.data() + t * D);
  }
  for (i64 b = 0; b < layers; ++b) {
    // Tensor 0 is the embedding and block b owns tensors 9b + 1 to 9b + 9, so j runs from 1 to 9
    // and block 1 uses 10 to 18. Testing the last index covers the block.
    check_index(9 * b + 9, tensors.size());
    auto T = [&](i64 j) { return tensors[sz(9 * b + j)]; };
    if (static_cast<i64>(x.size()) != L * D) throw Refusal("byte LM host kernels: block input has the wrong length");
    // Runs at the start of a block, so a non-finite value made by one block is refused by the
    // next; the result of the last block is returned without this test.
    transformer::checks::transformer_fixture::refuse_nonfinite("x", x);
    const std::vector<float> h = rms_norm_fast(x, T(1), L, D);
    // Every product below writes its whole output, so no buffer needs zeros first.
    core::FloatList q(sz(L * qw)), k(sz(L * kw)), v(sz(L * kw));
    gemm_w(h, T(2), qw, D, 0, L, q, false);
    gemm_w(h, T(3), kw, D, 0, L, k, false);
    gemm_w(h, T(4), kw, D, 0, L, v, false);
    // Queries and keys are rotated by position; values are not.
    const std::vector<float> qr = rope_fast(q, H, hd, L, table);
    const std::vector<float> kr = rope_fast(k, KV, hd, L, table);
    const float scale = transformer::block_options::attention_scale(hd);
    // Scratch for one head, overwritten by the next. Kt holds the keys transposed, hd by L, so Q
    // times Kt is the L by L score matrix.
    core::FloatList Q(sz(L * hd)), Kt(sz(hd * L)), V(sz(L * hd));
    core::FloatList scores(sz(L * L)), probs(sz(L * L)), context(sz(L * qw));
    for (i64 g = 0; g < H; ++g) {
      const i64 u = n_rep > 0 ? g / n_rep : 0;
      for (i64 t = 0; t < L; ++t) {
        std::copy_n(qr.data() + t * qw + g * hd, hd, Q.data() + t * hd);
        for (i64 d = 0; d < hd; ++d) {
          // Flushed while copying, because gemm_nt_rows takes its right operand as read; V is
          // flushed for the value chains for the same reason.
          Kt[sz(d * L + t)] = flush(kr[sz(t * kw + u * hd + d)]);
          V[sz(t * hd + d)] = flush(v[sz(t * kw + u * hd + d)]);
        }
      }
      gemm_nt_rows(Q, Kt, L, hd, 0, L, scores, false, false);
      _softmax_head(scores, {}, L, L, scale, probs, 0);
      // Head g fills columns g·hd to g·hd + hd − 1 of every context row. The buffer is complete
      // once all H heads have run, so the output projection must stay after the loop.
      _value_sum_head(probs, V, L, L, hd, qw, g, context, 0);
    }
    core::FloatList a(sz(L * D));
    gemm_w(context, T(5), D, qw, 0, L, a, false);
    const std::vector<float> x1 = _residual_add(x, a);
    const std::vector<float> h2 = rms_norm_fast(x1, T(6), L, D);
    core::FloatList gate(sz(L * F)), up(sz(L * F));
    gemm_w(h2, T(7), F, D, 0, L, gate, false);
    gemm_w(h2, T(8), F, D, 0, L, up, false);
    const std::vector<float> m = _silu_gated(gate, up);
    core::FloatList down(sz(L * D));
    gemm_w(m, T(9), D, F, 0, L, down, false);
    // The MLP result is added to x1, the sum after attention, not to the block input. The new x
    // feeds the next block; with zero layers the embedding rows are returned.
    x = _residual_add(x1, down);
  }
  return x;
}

}  // namespace deruzo::training::byte_lm_host_kernels
