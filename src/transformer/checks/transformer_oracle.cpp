/*
 * Runs one decoder block forward on the host and returns the value of each intermediate stage, so
 * that another computation can be compared with it stage by stage. The input is normalised,
 * projected to queries, keys and values, rotated by position, joined with cached keys and values,
 * attended, then passed through the MLP with two residual additions. Work is split over tasks
 * along ranges where each output element has one writer and a fixed order of operations, so the
 * task count does not change the result. The KV cache is the state carried between calls: the
 * block reads its window from it first and appends the new rows afterwards. Score plants overwrite
 * chosen scores or masked scores with given bit patterns between two steps.
 */
#include "transformer/checks/transformer_oracle.hpp"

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
#include "gemm/host/gemm_int15_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::transformer::checks::transformer_oracle {

namespace nm = deruzo::checks::numerics;
using core::host_span_task_count;
using core::parallel_split;

namespace {

// One fixed quiet NaN pattern, so that a NaN produced here has the same bits wherever it arises.
constexpr std::uint32_t kQuietNaN = 0x7FC00000u;
inline float qnan() { return std::bit_cast<float>(kQuietNaN); }
// Negative counts become 0, so a negative size gives an empty list instead of wrapping to a huge
// unsigned value. An index passed through it must already be non-negative, since a negative one
// would turn into element 0.
inline std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }
std::string d(std::int64_t v) { return std::to_string(v); }

// Runs body(begin, end) over [0, items) by the span task-count rule.
template <class Body>
void split_weighted(std::int64_t items, std::int64_t weight, Body&& body) {
  // An empty or negative range never reaches the body. The body may run on several threads at
  // once, so it must write only what belongs to its own [begin, end).
  if (items < 1) return;
  parallel_split(items, host_span_task_count(items, weight), body);
}

// Reciprocal root of a flushed value, as the norms use it.
float recip_root(float v) {
  // A NaN input is returned with its own bits, while a negative input gives the fixed NaN. For
  // example, 4 gives 1/2 = 0.5.
  if (std::isnan(v)) return v;
  if (v < 0.0f) return qnan();
  const float s = nm::portable_sqrtf(v);
  // The test matches both signs of zero, so a root of -0 also gives plus infinity, which the plain
  // division would turn into minus infinity.
  if (s == 0.0f) return std::numeric_limits<float>::infinity();
  if (std::isinf(s)) return 0.0f;
  return flush(1.0f / s);
}

// Y = X·Wᵀ: X is m × k, W is n × k.
std::vector<float> linear(std::span<const float> X, std::span<const float> W, std::int64_t m, std::int64_t n,
                          std::int64_t k, bool int15) {
  // Both branches return an m × n list in row order. W is stored output-major, so each row of W is
  // dotted with each row of X and no transposed copy is needed here.
  if (int15) return gemm::host::gemm_int15_from_f32_oracle(X, W, m, n, k);
  return gemm::host::gemm_host_rows(X, W, 1, m, n, k, false);
}

}  // namespace

// ---- rotary table ------------------------------------------------------------------------

RopeTable build_rope_table_opts(const TransformerDims& dims, const BlockOptions& o) {
  // The full table is the row range [0, rope_positions), so a partial table and a full one share
  // the same per-row arithmetic.
  return build_rope_table_rows(dims, o, 0, dims.rope_positions);
}

// Returns one inverse frequency per rotated column pair, theta^(-2i/rd) before scaling, computed
// as 1 / exp(e · ln theta). With rd = 8 and theta = 10000, pair i = 1 has e = 2/8 = 0.25, p = 10
// and a frequency of 0.1. The table's length and its largest angle are both checked before a
// caller can build rows from the result.
std::vector<float> rope_inv_freq(const TransformerDims& dims, const BlockOptions& o) {
  TransformerDims::validate(dims);
  BlockOptions::validate(o, dims.head_dim);
  // A rope_dim of 0 or less means that the whole head is rotated.
  const std::int64_t rd = o.rope_dim > 0 ? o.rope_dim : dims.head_dim;
  const std::int64_t half = rd / 2;
  const std::int64_t P = dims.rope_positions;
  if (P > o.max_positions) {
    throw Refusal("transformer: rope table of " + d(P) + " positions exceeds the model's declared max_positions " +
                  d(o.max_positions) + " REFUSED (DEVIATION 2933)");
  }
  if (rd <= 0 || rd % 2 != 0) throw Refusal("transformer: rope needs an even positive rope_dim");
  const float theta = o.rope_theta;
  // Computed once for all pairs. The branches in the loop catch NaN, negative and zero theta
  // before this logarithm is used, so its value for those inputs does not matter.
  const float l_theta = nm::portable_logf(theta);
  const float factor = flush(o.rope_factor);
  const float low = flush(o.rope_low_freq_factor);
  const float high = flush(o.rope_high_freq_factor);
  const float diff = flush(high - low);
  const float orig = flush(static_cast<float>(o.original_max_position_embeddings));
  // The two wavelength limits, like diff, are read only when rope_scaling is 2. For other kinds a
  // division by a zero factor here has no effect on the result.
  const float low_wavelen = flush(orig / low);
  const float high_wavelen = flush(orig / high);
  const float R = flush(static_cast<float>(rd));
  std::vector<float> inv_freq;
  inv_freq.reserve(sz(half));
  for (std::int64_t i = 0; i < half; ++i) {
    const float e = flush(flush(static_cast<float>(2 * i)) / R);
    float p;
    // Pair 0 has exponent 0 and gets exactly 1 whatever theta is, even NaN. This test therefore
    // has to come before the theta tests.
    if (e == 0.0f) {
      p = 1.0f;
    } else if (std::isnan(theta) || std::isnan(e) || theta < 0.0f) {
      p = qnan();
    } else if (theta == 0.0f) {
      p = e > 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
    } else {
      const float arg = e * l_theta;
      p = nm::portable_expf(arg);
    }
    float inv = flush(1.0f / flush(p));
    // Kind 1 slows every pair by the same factor. With a factor of 4, a frequency of 0.1 becomes
    // 0.025, so position 40 gets the angle that position 10 had.
    if (o.rope_scaling == 1) {
      inv = flush(inv / factor);
    } else if (o.rope_scaling == 2) {
      const float wavelen = flush(std::bit_cast<float>(0x40C90FDBu) / inv);
      // Long wavelengths (low frequencies) are divided by the full factor. With orig = 8192, low =
      // 1 and high = 4 the limits are 8192 and 2048, so this branch takes wavelengths above 8192
      // and the next one leaves those below 2048 alone.
      if (wavelen > low_wavelen) {
        inv = flush(inv / factor);
      } else if (high_wavelen > wavelen) {
        // high-frequency pairs keep their frequency
      } else {
        // Between the limits the two treatments are blended: s is 0 at low_wavelen (fully divided)
        // and 1 at high_wavelen (unchanged), so the pieces meet at both ends. With the limits
        // above and factor 8, a wavelength of 4096 gives s = (2 - 1) / 3 = 0.333, and the
        // frequency is multiplied by 0.333 + 0.667 / 8 = 0.417.
        const float s = flush(flush(flush(orig / wavelen) - low) / diff);
        const float tt = flush(flush(inv * flush(1.0f - s)) / factor);
        inv = flush(flush(inv * s) + tt);
      }
    }
    inv_freq.push_back(inv);
  }
  // The last position has the largest angle in each column, so testing P - 1 alone covers the
  // whole table. With a frequency of 1.0 in column 0, 8192 positions give 8191 and pass, while
  // 8193 positions give 8192 and are refused.
  const float A = static_cast<float>(P - 1);
  float best = 0.0f;
  std::int64_t best_i = 0;
  for (std::int64_t i = 0; i < half; ++i) {
    const float a = flush(inv_freq[sz(i)] * A);
    // The strict comparison reports the first column when several tie, and a NaN angle never
    // becomes the maximum.
    if (a > best) {
      best = a;
      best_i = i;
    }
  }
  if (best >= 8192.0f) {
    throw Refusal("transformer: a rotary table of " + d(P) + " positions puts the RoPE angle at column " +
                  d(best_i) + " at " + fmt_f32(best) +
                  ", at or beyond the Cody-Waite domain of _cephes_sincosf_core (8192.0; DEVIATION 812 restated "
                  "as DEVIATION 2933). Fewer positions, a rope_scaling factor, or a wider reduction in "
                  "checks/numerics are the exits; a clamped angle is a wrong answer that looks like a right one");
  }
  return inv_freq;
}

// Fills one table row from the position alone, without reading any other row, which is what lets
// rows be built in any order or on any task. Both outputs must have room for inv_freq.size()
// floats.
void rope_row(std::span<const float> inv_freq, std::int64_t position, float* cos_out, float* sin_out) {
  const float fp = static_cast<float>(position);
  for (std::size_t i = 0; i < inv_freq.size(); ++i) {
    const float a = flush(inv_freq[i] * fp);
    float c, s;
    // An infinite or NaN angle has no defined sine or cosine, so both become the fixed NaN and the
    // reduction core is not called.
    if (!std::isfinite(a)) {
      c = s = qnan();
    } else {
      // The core is given the magnitude and a sign to apply. Cosine is even, so its sign is always
      // 1; sine is odd, so it takes the sign of the angle.
      const float m = std::fabs(a);
      c = flush(nm::_cephes_sincosf_core(m, 1.0f, true));
      s = flush(nm::_cephes_sincosf_core(m, std::signbit(a) ? -1.0f : 1.0f, false));
    }
    cos_out[i] = c;
    sin_out[i] = s;
  }
}

// Allocates the full table of P rows but fills only [row_begin, row_end). The other rows stay zero
// in both lists, which is not a rotation, so a partially built table may only be used for the
// positions it was built for.
RopeTable build_rope_table_rows(const TransformerDims& dims, const BlockOptions& o, std::int64_t row_begin,
                                std::int64_t row_end) {
  RopeTable t;
  t.inv_freq = rope_inv_freq(dims, o);
  const std::int64_t half = static_cast<std::int64_t>(t.inv_freq.size());
  const std::int64_t P = dims.rope_positions;
  t.head_dim = dims.head_dim;
  t.positions = P;
  t.rope_dim = 2 * half;
  t.cos.assign(sz(P * half), 0.0f);
  t.sin.assign(sz(P * half), 0.0f);
  // The range is cut to the table, and the lower bound of the second clamp is r0, so a reversed
  // range becomes empty. With P = 100, rows 90 to 120 become 90 to 100, and rows 30 to 20 become
  // 30 to 30.
  const std::int64_t r0 = std::clamp<std::int64_t>(row_begin, 0, P);
  const std::int64_t r1 = std::clamp<std::int64_t>(row_end, r0, P);
  // Every entry has its own chain, so the positions split freely over tasks.
  split_weighted(r1 - r0, core::host_sat_mul(r1 - r0, 24 * half), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t p = r0 + b; p < r0 + e; ++p)
      rope_row(t.inv_freq, p, t.cos.data() + p * half, t.sin.data() + p * half);
  });
  return t;
}

std::vector<float> apply_rope_into(std::span<const float> x, std::int64_t n_heads, std::int64_t head_dim,
                                   std::int64_t B, std::int64_t L, std::int64_t pos0, const RopeTable& table) {
  // The input holds B·L rows of n_heads·head_dim floats, sequence after sequence; that length is
  // the caller's duty. The result is a new list, so the unrotated input remains available as a
  // stage of its own.
  const std::int64_t rd = table.rope_dim;
  const std::int64_t half = rd / 2;
  if (rd <= 0 || rd > head_dim || rd % 2 != 0) {
    throw Refusal("transformer: the rotary table's rope_dim " + d(rd) + " does not fit head_dim " + d(head_dim) +
                  " REFUSED");
  }
  if (L != 0) {
    // Positions pos0 .. pos0 + L - 1 repeat for every sequence; the first bad one in row order.
    const std::int64_t rows = B * L;
    // One pass over L positions is enough because later sequences repeat them. With pos0 = 1020, L
    // = 8 and a table of 1024, r = 4 reaches position 1024 and is refused before anything is
    // allocated.
    for (std::int64_t r = 0; r < rows && r < L; ++r) {
      const std::int64_t q = pos0 + r;
      if (q < 0 || q >= table.positions) {
        throw Refusal("transformer: absolute position " + d(q) + " outside the rotary table of " +
                      d(table.positions) +
                      " positions REFUSED (DEVIATION 1002: the table is a configuration quantity, so a call that "
                      "overruns it is a misconfiguration and not something to grow into)");
      }
    }
  }
  const std::int64_t rows = B * L;
  const std::int64_t width = n_heads * head_dim;
  std::vector<float> out(sz(rows > 0 ? rows * width : 0));
  if (rows <= 0 || width <= 0) return out;
  const std::int64_t work = core::host_sat_mul(rows, std::max<std::int64_t>(6 * width, 1));
  split_weighted(rows, work, [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      // The remainder removes the sequence index: with L = 4 and pos0 = 10, row 5 is the second
      // token of the second sequence, and 5 % 4 = 1 gives position 11.
      const std::int64_t q = pos0 + r % L;
      const float* cs = table.cos.data() + q * half;
      const float* sn = table.sin.data() + q * half;
      rope_rotate_row(x.data() + r * width, out.data() + r * width, n_heads, head_dim, rd, cs, sn);
    }
  });
  return out;
}

void rope_rotate_row(const float* x, float* out, std::int64_t n_heads, std::int64_t head_dim, std::int64_t rope_dim,
                     const float* cos_row, const float* sin_row) {
  // Column j is paired with column j + half, not with its neighbour, so table column j serves both
  // halves. With head_dim = 8 and rope_dim = 4, the pairs are (0, 2) and (1, 3), and columns 4 to
  // 7 go through unrotated.
  const std::int64_t half = rope_dim / 2;
  for (std::int64_t h = 0; h < n_heads; ++h) {
    const float* xr = x + h * head_dim;
    float* o = out + h * head_dim;
    for (std::int64_t j = 0; j < half; ++j) {
      const float c = flush(cos_row[j]), s = flush(sin_row[j]);
      rope_rotate_pair(flush(xr[j]), flush(xr[j + half]), c, s, o[j], o[j + half]);
    }
    for (std::int64_t j = rope_dim; j < head_dim; ++j) o[j] = flush(xr[j]);
  }
}

// ---- spans -------------------------------------------------------------------------------

namespace {

// One body serves addition and multiplication, with the choice made at compile time. The vector
// loop and the scalar tail must apply the same flushes to inputs and result, because the start of
// a task's range decides which elements fall into the tail. For a range of 0 to 19, two vector
// steps take 0 to 15 and the tail takes 16 to 18.
template <bool kMul>
void span_binary(const float* a, const float* b, float* dst, std::int64_t begin, std::int64_t end) {
  std::int64_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256 x = flush8(_mm256_loadu_ps(a + i));
    const __m256 y = flush8(_mm256_loadu_ps(b + i));
    const __m256 r = kMul ? _mm256_mul_ps(x, y) : _mm256_add_ps(x, y);
    _mm256_storeu_ps(dst + i, flush8(r));
  }
  for (; i < end; ++i) dst[i] = flush(kMul ? flush(a[i]) * flush(b[i]) : flush(a[i]) + flush(b[i]));
}

}  // namespace

// The three lists must hold at least count elements; the lengths are not compared here, as the
// spans are reduced to raw pointers.
void _span_add_par(std::span<const float> a, std::span<const float> b, std::int64_t count, std::span<float> dst) {
  split_weighted(count, count, [&](std::int64_t s, std::int64_t e) {
    span_binary<false>(a.data(), b.data(), dst.data(), s, e);
  });
}

// Has the same length requirement as the addition. The block uses it to multiply the activated
// gate by the up projection.
void _span_mul_par(std::span<const float> a, std::span<const float> b, std::int64_t count, std::span<float> dst) {
  split_weighted(count, count, [&](std::int64_t s, std::int64_t e) {
    span_binary<true>(a.data(), b.data(), dst.data(), s, e);
  });
}

// The weight of 8 per element tells the task-count rule that this costs more than a plain
// addition, for which the weight is 1.
void _span_silu_par(std::span<const float> a, std::int64_t n, std::span<float> dst) {
  split_weighted(n, core::host_sat_mul(n, 8), [&](std::int64_t s, std::int64_t e) {
    core::host_lanes::span_silu(a, s, e - s, dst, s);
  });
}

void mlp_activation(std::int64_t mlp_kind, std::span<const float> gate, std::span<const float> up, std::int64_t n,
                    std::span<float> act) {
  // Kind 0 is SiLU on the gate, so the gate list must have been filled. The multiplication by the
  // up projection is not done here; for gated kinds the caller does it afterwards.
  if (mlp_kind == 0) {
    _span_silu_par(gate, n, act);
    return;
  }
  // Kinds 3 and 4 take their input from the gate, and the remaining ones from the up projection.
  // Kinds 2 and 4 use the tanh form of GELU, the others the erf form; a kind not named in these
  // tests therefore means erf on the up projection.
  const float* src = (mlp_kind == 3 || mlp_kind == 4) ? gate.data() : up.data();
  const bool tanh_form = mlp_kind == 2 || mlp_kind == 4;
  // Each element has its own chain, so the split leaves the bits alone.
  split_weighted(n, core::host_sat_mul(n, 32), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float v = flush(src[i]);
      act[sz(i)] = flush(tanh_form ? nm::portable_gelu_tanh(v) : nm::portable_gelu_erf(v));
    }
  });
}

// ---- norms and biases --------------------------------------------------------------------

void norm_into(std::span<const float> src, std::span<const float> wnorm, std::span<const float> bnorm,
               std::int64_t rows, std::int64_t d_, float eps, std::int64_t kind, bool norm_bias,
               std::vector<float>& sp, std::vector<float>& op) {
  // Kind 1 is LayerNorm, the only one that may carry a bias. Kinds 0 and 2 are RMSNorm, and they
  // differ only in how the weight is applied.
  if (kind != 1) {
    if (kind != 0 && kind != 2) throw Refusal("transformer: norm kind " + d(kind) + " is not spelled");
    if (norm_bias) throw Refusal("transformer: an RMSNorm carries no bias (norm_bias needs layernorm)");
  }
  const std::int64_t n = rows > 0 ? rows : 0;
  const std::int64_t width = d_ > 0 ? d_ : 0;
  // The row loop indexes through raw pointers, so the lengths are settled here first. The bias is
  // checked only when it will be read, which lets callers pass an empty list otherwise.
  if (src.size() < sz(n * width) || wnorm.size() < sz(width) ||
      (kind == 1 && norm_bias && bnorm.size() < sz(width))) {
    DERUZO_ABORT("norm_into: a list is shorter than rows x d");
  }
  // Both outputs are resized and zeroed before src is read. So src must not be a view of sp or op;
  // the query and key norms in the block write to separate lists for this reason.
  sp.assign(sz(n), 0.0f);
  op.assign(sz(n * width), 0.0f);
  norm_rows(src, wnorm, bnorm, rows, d_, eps, kind, norm_bias, sp, op);
}

// For each row, sp receives the sum of squares (around the mean for kind 1) and op the normalised
// values. Lengths are not checked, so the caller must supply full-sized lists, as norm_into does.
void norm_rows(std::span<const float> src, std::span<const float> wnorm, std::span<const float> bnorm,
               std::int64_t rows, std::int64_t d_, float eps, std::int64_t kind, bool norm_bias, std::span<float> sp,
               std::span<float> op) {
  const std::int64_t n = rows > 0 ? rows : 0;
  const std::int64_t width = d_ > 0 ? d_ : 0;
  const float df = flush(static_cast<float>(d_));
  const float* w = wnorm.data();
  const float* bb = bnorm.data();
  const std::int64_t weight = core::host_sat_mul(n, std::max<std::int64_t>(6 * width, 1));
  split_weighted(n, weight, [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      const float* xr = src.data() + r * width;
      float* o = op.data() + r * width;
      if (kind == 1) {
        float s = 0.0f;
        // The sum runs strictly from left to right with a flush after each step. Regrouping it,
        // for example into vector lanes, could change the rounding and so the resulting bits.
        for (std::int64_t j = 0; j < width; ++j) s = flush(flush(xr[j]) + s);
        const float mean = flush(flush(s) / df);
        float m2 = 0.0f;
        for (std::int64_t j = 0; j < width; ++j) {
          const float dl = flush(flush(xr[j]) - mean);
          // The fused step rounds once per element; a separate multiply and add would round twice
          // and could differ in the last bit.
          m2 = flush(std::fma(dl, dl, m2));
        }
        sp[sz(r)] = m2;
        const float var = flush(flush(m2) / df);
        // eps is added before the root, so with a positive eps a constant row, whose variance is
        // 0, still gets a finite scale. For the row [1, 3], the mean is 2, the squared deviations
        // sum to 2, the variance is 1, and with a negligible eps the row becomes [-1, 1] before
        // weight and bias.
        const float rstd = recip_root(flush(var + eps));
        for (std::int64_t j = 0; j < width; ++j) {
          const float dl = flush(flush(xr[j]) - mean);
          float y = flush(flush(rstd * dl) * flush(w[j]));
          if (norm_bias) y = flush(y + flush(bb[j]));
          o[j] = y;
        }
      } else {
        float a = 0.0f;
        for (std::int64_t j = 0; j < width; ++j) {
          const float v = flush(xr[j]);
          a = flush(std::fma(v, v, a));
        }
        sp[sz(r)] = a;
        // RMSNorm divides by the root of the mean square without subtracting the mean. For [3, 4],
        // a = 25 and ms = 12.5, so rstd is about 0.283 and the row becomes about [0.849, 1.131]
        // before the weight.
        const float ms = flush(flush(a) / df);
        const float rstd = recip_root(flush(ms + eps));
        for (std::int64_t j = 0; j < width; ++j) {
          const float p = flush(rstd * flush(xr[j]));
          const float wj = flush(w[j]);
          // For kind 2 the weight is an offset from 1, so a stored 0 leaves the column unscaled.
          // For kind 0 a stored 0 would clear it.
          o[j] = kind == 0 ? flush(p * wj) : flush(p * flush(wj + 1.0f));
        }
      }
    }
  });
}

void add_bias_into(std::span<float> x, std::span<const float> bias, std::int64_t rows, std::int64_t cols) {
  // The length must match exactly, and it is tested before the early return, so a wrong bias is
  // refused even when there are no rows. The addition is done in place on x, which must hold rows
  // · cols elements.
  if (static_cast<std::int64_t>(bias.size()) != cols) {
    throw Refusal("transformer: a bias of " + d(static_cast<std::int64_t>(bias.size())) +
                  " elements cannot be added across " + d(cols) + " columns");
  }
  if (rows <= 0 || cols <= 0) return;
  split_weighted(rows, core::host_sat_mul(rows, cols), [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      float* xr = x.data() + r * cols;
      for (std::int64_t j = 0; j < cols; ++j) xr[j] = flush(flush(xr[j]) + flush(bias[sz(j)]));
    }
  });
}

// ---- score plant -------------------------------------------------------------------------

namespace {

void plant_miss(std::int64_t index, std::int64_t size) {
  throw Refusal("transformer: score plant index " + d(index) + " outside a buffer of " + d(size) +
                " REFUSED (a plant that misses is worse than no plant: the gate goes green and proves nothing)");
}

// The bits are read at the same position as the index, so there must be at least one per index.
// Surplus bits are ignored.
void require_paired(const ScorePlant& plant) {
  if (plant.bits.size() < plant.indices.size()) DERUZO_ABORT("score plant: fewer bits than indices");
}

}  // namespace

// Checks the indices without writing anything. The tile path needs it because its row-wise
// planting skips indices outside the current row and so cannot tell a miss from another row's
// index.
void _plant_refuse(std::int64_t size, const ScorePlant& plant, std::int64_t stage) {
  if (plant.stage != stage) return;
  require_paired(plant);
  for (const std::int64_t i : plant.indices) {
    if (i < 0 || i >= size) plant_miss(i, size);
  }
}

// Checks and writes in list order: if an index occurs twice, the later bits win, and a bad index
// is refused only after the entries before it have been written. A plant for another stage does
// nothing.
void _apply_plant(std::span<float> buffer, const ScorePlant& plant, std::int64_t stage) {
  if (plant.stage != stage) return;
  require_paired(plant);
  const auto size = static_cast<std::int64_t>(buffer.size());
  for (std::size_t k = 0; k < plant.indices.size(); ++k) {
    const std::int64_t i = plant.indices[k];
    if (i < 0 || i >= size) plant_miss(i, size);
    buffer[sz(i)] = std::bit_cast<float>(plant.bits[k]);
  }
}

void _apply_plant_row(std::span<float> buffer, std::span<const std::int64_t> indices,
                      std::span<const std::uint32_t> bits, std::int64_t plant_stage, std::int64_t stage,
                      std::int64_t row_start, std::int64_t row_len) {
  if (plant_stage != stage) return;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::int64_t i = indices[k];
    // Indices count from the start of the whole buffer, and only those in this row are written,
    // since other rows may belong to other tasks. With row_start = 20 and row_len = 10, index 25
    // is written and index 30 is left to the next row.
    if (i >= row_start && i - row_start < row_len) buffer[sz(i)] = std::bit_cast<float>(bits[k]);
  }
}

// ---- attention ---------------------------------------------------------------------------

float attn_exp(float x) { return nm::portable_expf(x); }

// Adds the sum over j of rows[j] · coef[j] to acc, column by column. Columns are taken in blocks
// of 32, then 8, then singly: hd = 44 gives one block of 32, one of 8 and four single columns. In
// all three loops a column sees the rows in the same order with one fused step and one flush each,
// so its result must not depend on the block it falls in. A count of 0 leaves the values of acc as
// they are.
void attn_fma_rows(float* acc, const float* rows, std::int64_t stride, const float* coef, std::int64_t cstride,
              std::int64_t count, std::int64_t hd) {
  std::int64_t c = 0;
  for (; c + 32 <= hd; c += 32) {
    __m256 a0 = _mm256_loadu_ps(acc + c), a1 = _mm256_loadu_ps(acc + c + 8), a2 = _mm256_loadu_ps(acc + c + 16),
           a3 = _mm256_loadu_ps(acc + c + 24);
    // The four accumulators stay in registers over all rows and are stored once at the end, so acc
    // is not reloaded for each row.
    for (std::int64_t j = 0; j < count; ++j) {
      const __m256 w = _mm256_set1_ps(flush(coef[j * cstride]));
      const float* r = rows + j * stride + c;
      a0 = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(r)), w, a0));
      a1 = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(r + 8)), w, a1));
      a2 = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(r + 16)), w, a2));
      a3 = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(r + 24)), w, a3));
    }
    _mm256_storeu_ps(acc + c, a0);
    _mm256_storeu_ps(acc + c + 8, a1);
    _mm256_storeu_ps(acc + c + 16, a2);
    _mm256_storeu_ps(acc + c + 24, a3);
  }
  for (; c + 8 <= hd; c += 8) {
    __m256 a = _mm256_loadu_ps(acc + c);
    for (std::int64_t j = 0; j < count; ++j) {
      a = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(rows + j * stride + c)), _mm256_set1_ps(flush(coef[j * cstride])),
                                 a));
    }
    _mm256_storeu_ps(acc + c, a);
  }
  for (; c < hd; ++c) {
    float a = acc[c];
    // std::fma matches the single rounding of the vector instruction above; a plain product and
    // sum could give different bits in the tail columns.
    for (std::int64_t j = 0; j < count; ++j) a = flush(std::fma(flush(rows[j * stride + c]), flush(coef[j * cstride]), a));
    acc[c] = a;
  }
}

void attn_value_sum_lanes(const float* weights, std::int64_t w_off, const float* values, std::int64_t v_off,
                          float* out, std::int64_t o_off, std::int64_t count, std::int64_t hd) {
  // The output is cleared first because attn_fma_rows accumulates into it. The value rows lie hd
  // floats apart and the weights one float apart, so row j of the values pairs with weight j.
  std::fill(out + o_off, out + o_off + hd, 0.0f);
  attn_fma_rows(out + o_off, values + v_off, hd, weights + w_off, 1, count, hd);
}

namespace {

// The mask value is finite, not minus infinity, so that adding an ordinary score to it leaves a
// finite number.
constexpr float kNeg = -3.4028235e38f;

// Gives the inclusive range of keys, counted from the start of the gathered window, that query l
// may see. The query's own key sits at qoff + l, which is the upper end, so later tokens are
// excluded. With window = 4, qoff = 3 and l = 2, the own key is 5 and the range is 2 to 5; a
// window below 1 means no lower limit.
struct RowGeometry {
  std::int64_t S, qoff, window;
  std::int64_t lo(std::int64_t l) const {
    const std::int64_t qi = qoff + l;
    return window >= 1 ? std::max<std::int64_t>(0, qi - window + 1) : 0;
  }
  std::int64_t hi(std::int64_t l) const { return qoff + l; }
};

// -0 orders below +0; the caller handles NaN.
inline bool above(float a, float b) { return a > b || (a == b && std::signbit(b) && !std::signbit(a)); }

}  // namespace

// Scaled (and soft-capped) score of one raw product.
float Scorer::operator()(float raw) const {
  // With a cap the score becomes cap · tanh(s / cap), which stays close to s when it is small and
  // flattens towards ±cap. With cap = 50, a score of 100 becomes 50 · tanh(2), about 48.2.
  const float s = flush(scale * flush(raw));
  if (!capped) return s;
  const float t = nm::portable_tanhf(flush(s / cap));
  return flush(cap * flush(t));
}

void mask_row(const float* s, float* m, std::int64_t S, std::int64_t lo, std::int64_t hi) {
  for (std::int64_t j = 0; j < S; ++j) {
    const float v = flush(s[j]);
    // The mask is added, not assigned, so a NaN score in a hidden cell remains NaN and still
    // reaches the maximum taken over the whole row. For visible cells, adding 0 turns -0 into +0.
    m[j] = (j < lo || j > hi) ? flush(kNeg + v) : flush(0.0f + v);
  }
}

void softmax_row(const float* m, float* ex, float* w, std::int64_t S, std::int64_t lo, std::int64_t hi, float& mx,
                 float& sum) {
  // The maximum is taken over all S cells, masked ones included, so S must be at least 1. The
  // result goes out through mx as a stage of its own.
  float M = flush(m[0]);
  bool nan = std::isnan(M);
  for (std::int64_t j = 1; j < S; ++j) {
    const float v = flush(m[j]);
    if (std::isnan(v)) nan = true;
    if (above(v, M)) M = v;
  }
  // A NaN anywhere in a longer row replaces the maximum with the fixed NaN, and every visible
  // weight then becomes NaN. A single-cell row keeps the bits of its own value.
  if (nan && S >= 2) M = qnan();
  M = flush(M);
  mx = M;
  // Hidden cells get exact zeros instead of the exponential of a huge negative number; this also
  // means that sum covers only lo to hi.
  for (std::int64_t j = 0; j < lo; ++j) ex[j] = w[j] = 0.0f;
  for (std::int64_t j = hi + 1; j < S; ++j) ex[j] = w[j] = 0.0f;
  float sigma = 0.0f;
  for (std::int64_t j = lo; j <= hi; ++j) {
    // Subtracting the maximum makes the largest exponent 0, which keeps the exponential from
    // overflowing on large scores. For [1, 3], the exponentials are about 0.135 and 1, the sum is
    // 1.135, and the weights are about 0.119 and 0.881.
    const float e = flush(attn_exp(flush(flush(m[j]) - M)));
    ex[j] = e;
    sigma = flush(sigma + e);
  }
  sum = sigma;
  const float fs = flush(sigma);
  // The division needs the finished sum, hence the second loop. It reads the stored exponentials,
  // so the recorded stages and the weights agree.
  for (std::int64_t j = lo; j <= hi; ++j) w[j] = flush(flush(ex[j]) / fs);
}

// Fills the score, mask, softmax and context stages from q_rot, k_window and v_window, which must
// be ready. Without staged, each task carries a tile of up to 32 queries of one head through all
// steps; with staged, each step finishes for all rows before the next begins. Only the staged path
// looks at int15, so a caller that wants int15 must also ask for staged.
void attention_rows(TransformerStages& st, std::int64_t B, std::int64_t L, std::int64_t H, std::int64_t Hkv,
                    std::int64_t hd, std::int64_t S, std::int64_t qoff, std::int64_t window, float scale,
                    float softcap, const ScorePlant& plant, bool int15, bool staged, bool timing,
                    std::int64_t& t0) {
  using core::host_lanes::host_tick;
  // Consecutive query heads share a key/value head, so Hkv must divide H. With H = 8 and Hkv = 2
  // the group is 4: heads 0 to 3 use key head 0, and heads 4 to 7 use key head 1.
  const std::int64_t group = H / Hkv;
  const std::int64_t rows = B * H * L;
  const std::int64_t cells = rows * S;
  // The score lists are rows × S each (64 MB apiece for a 1024-position prefill of 16
  // heads): zeroed by parallel ranges rather than serially.
  st.attn_scores = core::F32List::zeros(cells);
  st.attn_masked = core::F32List::zeros(cells);
  st.attn_max.assign(sz(rows), 0.0f);
  st.attn_exp = core::F32List::zeros(cells);
  st.attn_sum.assign(sz(rows), 0.0f);
  st.attn_weights = core::F32List::zeros(cells);
  // The context is laid out by token and then head, ready for the output projection, while the
  // score lists run by sequence, head, query and key.
  st.attn_ctx.assign(sz(B * L * H * hd), 0.0f);
  const RowGeometry geo{S, qoff, window};
  const bool capped = std::bit_cast<std::uint32_t>(softcap) != 0;
  const Scorer scorer{scale, flush(softcap), capped};
  const float* qrot = st.q_rot.data();
  const float* vwin = st.v_window.data();
  const std::int64_t qdim = H * hd;

  if (!staged) {
    // Both stages are checked before any task starts, so a misplaced plant is refused here on the
    // calling thread.
    _plant_refuse(cells, plant, 0);
    _plant_refuse(cells, plant, 1);
    // Keys are packed in tiles of 32, rounded up: S = 70 gives 3 tiles, the last holding 6 keys.
    // The buffer starts at zero, so the unused lanes of that tile hold zeros.
    const std::int64_t nt = (S + 31) / 32;
    const std::int64_t blk = nt * 32 * hd;
    std::vector<float> packed(sz(B * Hkv * blk), 0.0f);
    const std::int64_t n_pack = B * Hkv * nt;
    split_weighted(n_pack, core::host_sat_mul(n_pack, 32 * hd), [&](std::int64_t ib, std::int64_t ie) {
      for (std::int64_t i = ib; i < ie; ++i) {
        const std::int64_t t = i % nt, bk = i / nt;
        const float* kw = st.k_window.data() + bk * S * hd;
        float* dst = packed.data() + (bk * nt + t) * 32 * hd;
        const std::int64_t n_keys = std::min<std::int64_t>(32, S - t * 32);
        for (std::int64_t n = 0; n < n_keys; ++n) {
          const float* kr = kw + (t * 32 + n) * hd;
          // The tile is stored transposed: element e of all 32 keys lies side by side, so one
          // query element can be multiplied with 32 keys at once.
          for (std::int64_t e = 0; e < hd; ++e) dst[e * 32 + n] = flush(kr[e]);
        }
      }
    });
    const std::int64_t lt = (L + 31) / 32;
    const std::int64_t items = B * H * lt;
    const std::int64_t tasks =
        host_span_task_count(items, core::host_sat_mul(items, core::host_sat_mul((hd + 6) * 32, S)));
    const std::span<const std::int64_t> pidx(plant.indices);
    const std::span<const std::uint32_t> pbits(plant.bits);
    auto task = [&](std::int64_t t) {
      // The scratch tiles are local to the task, so tasks share no temporary storage. The last
      // query tile of a head may use only part of them.
      std::vector<float> qtile(sz(32 * hd));
      std::vector<float> stile(sz(32 * S));
      // Task t takes items t, t + tasks, t + 2 · tasks and so on. An item is one query tile of one
      // head, so no score row or context slice is written by two tasks.
      for (std::int64_t i = t; i < items; i += tasks) {
        const std::int64_t qt = i % lt, bh = i / lt;
        const std::int64_t b = bh / H, h = bh % H, kvh = h / group;
        const std::int64_t l0 = qt * 32, R = std::min<std::int64_t>(32, L - l0);
        for (std::int64_t r = 0; r < R; ++r) {
          const float* src = qrot + ((b * L + l0 + r) * H + h) * hd;
          // In q_rot the heads of one token lie next to each other, so the queries of a single
          // head are collected here into consecutive rows.
          for (std::int64_t e = 0; e < hd; ++e) qtile[sz(r * hd + e)] = flush(src[e]);
        }
        gemm::host::ghr_tile(qtile.data(), packed.data() + (b * Hkv + kvh) * blk, stile.data(), S, hd, 0, R, 0, nt,
                             false, -1);
        // The order within a row matters: a plant has to land after its stage is computed and
        // before the next step reads it, which gives the same sequence as the staged path.
        for (std::int64_t r = 0; r < R; ++r) {
          const std::int64_t l = l0 + r;
          const std::int64_t row = bh * L + l;
          const std::int64_t off = row * S;
          float* sc = st.attn_scores.data() + off;
          const float* raw = stile.data() + r * S;
          for (std::int64_t j = 0; j < S; ++j) sc[j] = scorer(raw[j]);
          _apply_plant_row(st.attn_scores, pidx, pbits, plant.stage, 0, off, S);
          const std::int64_t lo = geo.lo(l), hi = geo.hi(l);
          mask_row(sc, st.attn_masked.data() + off, S, lo, hi);
          _apply_plant_row(st.attn_masked, pidx, pbits, plant.stage, 1, off, S);
          softmax_row(st.attn_masked.data() + off, st.attn_exp.data() + off, st.attn_weights.data() + off, S, lo,
                      hi, st.attn_max[sz(row)], st.attn_sum[sz(row)]);
          // Weights and values both start at lo, so they stay aligned, and hidden keys are not
          // read at all. The count hi - lo + 1 follows from the range being inclusive.
          attn_value_sum_lanes(st.attn_weights.data(), off + lo, vwin, ((b * Hkv + kvh) * S + lo) * hd,
                               st.attn_ctx.data(), (b * L + l) * qdim + h * hd, hi - lo + 1, hd);
        }
      }
    };
    if (tasks <= 1) {
      task(0);
    } else {
      core::host_parallelize(task, tasks);
    }
    t0 = host_tick(timing, t0, "fwd.attention");
    return;
  }

  std::vector<float> Qh(sz(L * hd)), Kh(sz(S * hd));
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t h = 0; h < H; ++h) {
      const std::int64_t kvh = h / group;
      // One split covers two copies: the first L items are query rows and the remaining S are key
      // rows. With L = 3, item 4 copies key row 1.
      split_weighted(L + S, core::host_sat_mul(L + S, std::max<std::int64_t>(hd, 1)),
                     [&](std::int64_t ib, std::int64_t ie) {
                       for (std::int64_t i = ib; i < ie; ++i) {
                         if (i < L) {
                           std::memcpy(Qh.data() + i * hd, qrot + ((b * L + i) * H + h) * hd, sz(hd) * 4);
                         } else {
                           std::memcpy(Kh.data() + (i - L) * hd,
                                       st.k_window.data() + ((b * Hkv + kvh) * S + (i - L)) * hd, sz(hd) * 4);
                         }
                       }
                     });
      // The keys take the place of the weight matrix, so the product is the L × S table of
      // query-key dot products for one head.
      const std::vector<float> raw = linear(Qh, Kh, L, S, hd, int15);
      float* blkp = st.attn_scores.data() + S * L * (b * H + h);
      if (capped) {
        // Each score has its own chain (tanh included), so rows split freely over tasks.
        split_weighted(L, core::host_sat_mul(L, core::host_sat_mul(S, 24)), [&](std::int64_t rb, std::int64_t re) {
          for (std::int64_t i = rb * S; i < re * S; ++i) blkp[i] = scorer(raw[sz(i)]);
        });
      } else {
        split_weighted(L, core::host_sat_mul(L, std::max<std::int64_t>(S, 1)), [&](std::int64_t rb, std::int64_t re) {
          core::host_lanes::span_scale(raw, rb * S, (re - rb) * S, scale, std::span<float>(st.attn_scores),
                                       S * L * (b * H + h) + rb * S);
        });
      }
    }
  }
  // Planting waits until all heads are scored, because the indices refer to the whole list. The
  // mask step below then reads the planted values.
  _apply_plant(st.attn_scores, plant, 0);
  t0 = host_tick(timing, t0, "fwd.scores");
  split_weighted(rows, core::host_sat_mul(rows, std::max<std::int64_t>(3 * S, 1)),
                 [&](std::int64_t rb, std::int64_t re) {
                   for (std::int64_t r = rb; r < re; ++r) {
                     // Rows run by sequence, head and query, so the remainder by L is the query
                     // index that the visible range depends on.
                     const std::int64_t l = r % L;
                     mask_row(st.attn_scores.data() + r * S, st.attn_masked.data() + r * S, S, geo.lo(l), geo.hi(l));
                   }
                 });
  _apply_plant(st.attn_masked, plant, 1);
  t0 = host_tick(timing, t0, "fwd.mask");
  split_weighted(rows, core::host_sat_mul(rows, std::max<std::int64_t>(S, 1)), [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      const std::int64_t l = r % L, off = r * S;
      softmax_row(st.attn_masked.data() + off, st.attn_exp.data() + off, st.attn_weights.data() + off, S, geo.lo(l),
                  geo.hi(l), st.attn_max[sz(r)], st.attn_sum[sz(r)]);
    }
  });
  t0 = host_tick(timing, t0, "fwd.softmax");
  split_weighted(rows, core::host_sat_mul(rows, std::max<std::int64_t>(core::host_sat_mul(hd, S), 1)),
                 [&](std::int64_t rb, std::int64_t re) {
                   for (std::int64_t r = rb; r < re; ++r) {
                     // Splits the row number back into its parts. With H = 8, Hkv = 2 and L = 4,
                     // row 53 gives l = 1 and bh = 13, so sequence 1, head 5 and key head 1.
                     const std::int64_t l = r % L, bh = r / L, b = bh / H, h = bh % H, kvh = h / group;
                     const std::int64_t lo = geo.lo(l), hi = geo.hi(l);
                     attn_value_sum_lanes(st.attn_weights.data(), r * S + lo, vwin, ((b * Hkv + kvh) * S + lo) * hd,
                                          st.attn_ctx.data(), (b * L + l) * qdim + h * hd, hi - lo + 1, hd);
                   }
                 });
  t0 = host_tick(timing, t0, "fwd.value_sum");
}

// ---- block forward -----------------------------------------------------------------------

TransformerStages transformer_block_oracle(const TransformerWeights& weights, std::span<const float> x,
                                           std::int64_t B, std::int64_t L, TransformerKVCache& cache,
                                           const RopeTable& rope, const ScorePlant& plant, bool int15) {
  using core::host_lanes::host_tick;
  // Shapes, options, finiteness and cache room are all checked before the cache is written, so a
  // call refused on those grounds leaves it as it was. After the append, the cache has advanced by
  // L positions.
  const TransformerDims& dm = weights.dims;
  const BlockOptions& o = weights.options;
  TransformerDims::validate(dm);
  if (B < 1 || L < 1) throw Refusal("transformer: B and L must be positive");
  const std::int64_t dmod = dm.d_model, H = dm.n_heads, Hkv = dm.n_kv_heads, hd = dm.head_dim,
                     I = dm.intermediate_size;
  // The product is formed in 128 bits, so large dimensions cannot wrap around and happen to match
  // the length of x.
  const __int128 want_x = static_cast<__int128>(B) * L * dmod;
  if (static_cast<__int128>(x.size()) != want_x) {
    throw Refusal("transformer: x has " + d(static_cast<std::int64_t>(x.size())) +
                  " elements and the shape [B, L, d_model] wants " + fmt_i128(want_x));
  }
  if (cache.B != B || cache.n_kv_heads != Hkv || cache.head_dim != hd) {
    throw Refusal("transformer: the KV cache does not match the config");
  }
  if (rope.head_dim != hd) throw Refusal("transformer: the rotary table does not match head_dim");
  BlockOptions::validate(o, hd);
  const std::int64_t rd = o.effective_rope_dim(hd);
  // The table is built separately from this call, so its rotated width is compared with the
  // options; a different width would pair the wrong columns.
  if (rope.rope_dim != rd) {
    throw Refusal("transformer: the rotary table rotates " + d(rope.rope_dim) + " columns but the options say rope_dim " +
                  d(rd) + " REFUSED");
  }
  transformer_fixture::refuse_nonfinite("x", x);
  transformer_fixture::refuse_bad_weights(weights);
  transformer_fixture::refuse_nonfinite("k_cache", cache.k_cache);
  transformer_fixture::refuse_nonfinite("v_cache", cache.v_cache);
  const std::int64_t filled = cache.filled;
  if (filled + L > cache.capacity) {
    throw Refusal("transformer: this call would use " + fmt_i128(static_cast<__int128>(filled) + L) +
                  " KV slots and the cache holds " + d(cache.capacity) + " REFUSED");
  }
  if (filled + L > o.max_positions) {
    throw Refusal("transformer: absolute position " + d(filled + L - 1) + " is at or beyond the model's max_positions " +
                  d(o.max_positions) + " (DEVIATION 2933; DEVIATION 812's 8192 at the default)");
  }
  const std::int64_t window = cache.window;
  // The first key that the first new query may see. With filled = 10, L = 2 and window = 4, start
  // is 7, S is 5 (positions 7 to 11) and qoff is 3, so the query at position 10 sees 7 to 10 and
  // the one at 11 sees 8 to 11.
  const std::int64_t start = window >= 1 ? std::max<std::int64_t>(0, filled - window + 1) : 0;
  const std::int64_t S = filled + L - start;
  const std::int64_t qoff = filled - start;
  const std::int64_t M = B * L;
  const std::int64_t qdim = H * hd, kvdim = Hkv * hd;
  const bool timing = core::host_lanes::host_block_timing_on();
  std::int64_t t = core::host_lanes::host_now();

  TransformerStages st;
  st.x.resize(x.size());
  core::host_lanes::host_f32_copy(st.x.data(), x.data(), static_cast<std::int64_t>(x.size()));
  norm_into(st.x, weights.input_layernorm_weight, weights.input_layernorm_bias, M, dmod, o.norm_eps, o.norm_kind,
            o.norm_bias, st.norm1_sumsq, st.norm1_out);
  t = host_tick(timing, t, "fwd.norm1");

  st.q = linear(st.norm1_out, weights.q_proj_weight, M, qdim, dmod, int15);
  st.k = linear(st.norm1_out, weights.k_proj_weight, M, kvdim, dmod, int15);
  st.v = linear(st.norm1_out, weights.v_proj_weight, M, kvdim, dmod, int15);
  t = host_tick(timing, t, "fwd.qkv_proj");

  if (o.qkv_bias) {
    add_bias_into(st.q, weights.q_proj_bias, M, qdim);
    add_bias_into(st.k, weights.k_proj_bias, M, kvdim);
    add_bias_into(st.v, weights.v_proj_bias, M, kvdim);
  }
  if (o.qk_norm) {
    // Query and key norms are always RMSNorm: a LayerNorm block uses kind 0 here, and kind 2 is
    // kept. Each head of each token is a row of its own, hence M · H rows of hd columns. The sums
    // of squares in stat are not kept as a stage.
    const std::int64_t kind = o.norm_kind == 2 ? 2 : 0;
    std::vector<float> stat, outq, outk;
    norm_into(st.q, weights.q_norm_weight, {}, M * H, hd, o.norm_eps, kind, false, stat, outq);
    norm_into(st.k, weights.k_norm_weight, {}, M * Hkv, hd, o.norm_eps, kind, false, stat, outk);
    // From here on the q and k stages hold the values after bias and norm, which are also what the
    // rotation reads.
    st.q = std::move(outq);
    st.k = std::move(outk);
  }
  st.rope_inv_freq = rope.inv_freq;
  st.rope_cos = rope.cos;
  st.rope_sin = rope.sin;
  // Positions start at filled, so new tokens continue after the cached ones. Values are not
  // rotated, and the cache receives keys that are already rotated, so the gather can use them as
  // they are.
  st.q_rot = apply_rope_into(st.q, H, hd, B, L, filled, rope);
  st.k_rot = apply_rope_into(st.k, Hkv, hd, B, L, filled, rope);
  t = host_tick(timing, t, "fwd.rope");

  // Gather the key window first: the append below may overwrite ring slots it reads.
  // Every value is written by the gather below, by the task that owns its range.
  st.k_window = core::F32List::uninitialised(B * Hkv * S * hd);
  st.v_window = core::F32List::uninitialised(B * Hkv * S * hd);
  const std::int64_t n_gather = B * Hkv * S;
  split_weighted(n_gather, core::host_sat_mul(n_gather, 2 * hd), [&](std::int64_t ib, std::int64_t ie) {
    for (std::int64_t i = ib; i < ie; ++i) {
      const std::int64_t j = i % S, bk = i / S, b = bk / Hkv, kvh = bk % Hkv;
      const std::int64_t p = start + j;
      const float *ks, *vs;
      // Positions before filled come from the cache and the rest from this call. The layouts
      // differ: the cache runs by sequence and head and then slot, the new rows by token and then
      // head. With start = 7, filled = 10 and L = 2, j = 0 to 2 read the cache, and j = 3 and 4
      // read the new rows.
      if (p < filled) {
        const std::int64_t at = (bk * cache.slots + cache.slot_of(p)) * hd;
        ks = cache.k_cache.data() + at;
        vs = cache.v_cache.data() + at;
      } else {
        const std::int64_t at = (b * L + (p - filled)) * kvdim + kvh * hd;
        ks = st.k_rot.data() + at;
        vs = st.v.data() + at;
      }
      std::memcpy(st.k_window.data() + i * hd, ks, sz(hd) * 4);
      std::memcpy(st.v_window.data() + i * hd, vs, sz(hd) * 4);
    }
  });
  // The split is by column, not by row. If two positions of one sequence fall on the same slot, a
  // single task writes both in ascending order, so the later one stays.
  split_weighted(kvdim, core::host_sat_mul(kvdim, 2 * M), [&](std::int64_t cb, std::int64_t ce) {
    for (std::int64_t c = cb; c < ce; ++c) {
      const std::int64_t kvh = c / hd, e = c % hd;
      for (std::int64_t r = 0; r < M; ++r) {
        const std::int64_t b = r / L, l = r % L;
        const std::int64_t at = ((b * Hkv + kvh) * cache.slots + cache.slot_of(filled + l)) * hd + e;
        cache.k_cache[sz(at)] = st.k_rot[sz(r * kvdim + c)];
        cache.v_cache[sz(at)] = st.v[sz(r * kvdim + c)];
      }
    }
  });
  cache.filled = filled + L;
  t = host_tick(timing, t, "fwd.kv_gather");

  // The cap is tested by its bits, the same test that attention_rows uses, so both agree on
  // whether it is on.
  const bool staged = int15 || std::bit_cast<std::uint32_t>(o.attn_softcap) != 0;
  attention_rows(st, B, L, H, Hkv, hd, S, qoff, window, block_options::attention_scale(hd), o.attn_softcap, plant,
                 int15, staged, timing, t);

  st.o_proj_out = linear(st.attn_ctx, weights.o_proj_weight, M, dmod, qdim, int15);
  t = host_tick(timing, t, "fwd.o_proj");
  if (o.o_bias) add_bias_into(st.o_proj_out, weights.o_proj_bias, M, dmod);

  st.residual1_out.assign(sz(M * dmod), 0.0f);
  // The residual adds the block's original input, not its normalised form, and the sum is what the
  // second norm reads.
  _span_add_par(x, st.o_proj_out, M * dmod, st.residual1_out);
  norm_into(st.residual1_out, weights.post_attention_layernorm_weight, weights.post_attention_layernorm_bias, M, dmod,
            o.norm_eps, o.norm_kind, o.norm_bias, st.norm2_sumsq, st.norm2_out);
  t = host_tick(timing, t, "fwd.residual1_norm2");

  const bool gated = o.gated();
  // Without a gated MLP the gate stage stays empty, so mlp_activation must then be given a kind
  // that reads the up projection.
  if (gated) {
    st.gate = linear(st.norm2_out, weights.gate_proj_weight, M, I, dmod, int15);
    if (o.mlp_bias) add_bias_into(st.gate, weights.gate_proj_bias, M, I);
  }
  st.up = linear(st.norm2_out, weights.up_proj_weight, M, I, dmod, int15);
  t = host_tick(timing, t, "fwd.gate_up_proj");
  if (o.mlp_bias) add_bias_into(st.up, weights.up_proj_bias, M, I);

  const std::int64_t n_act = M * I;
  st.act.assign(sz(n_act), 0.0f);
  mlp_activation(o.mlp_kind, st.gate, st.up, n_act, st.act);
  t = host_tick(timing, t, "fwd.silu");
  if (gated) {
    st.gated.assign(sz(n_act), 0.0f);
    // The activated gate scales the up projection element by element; only this product goes into
    // the down projection, while act remains available as its own stage.
    _span_mul_par(st.act, st.up, n_act, st.gated);
    st.down_out = linear(st.gated, weights.down_proj_weight, M, dmod, I, int15);
  } else {
    st.down_out = linear(st.act, weights.down_proj_weight, M, dmod, I, int15);
  }
  if (o.mlp_bias) add_bias_into(st.down_out, weights.down_proj_bias, M, dmod);
  st.residual2_out.assign(sz(M * dmod), 0.0f);
  // The second residual adds the output of the first, not the normalised MLP input.
  _span_add_par(st.residual1_out, st.down_out, M * dmod, st.residual2_out);
  host_tick(timing, t, "fwd.down_proj_residual2");
  return st;
}

}  // namespace deruzo::transformer::checks::transformer_oracle
