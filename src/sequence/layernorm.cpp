/*
 * Normalises rows to zero mean and unit scale, with optional weight and bias, and computes the
 * matching gradients. The forward step stores each row's mean and reciprocal deviation, and both
 * backward kernels read them back instead of recomputing them. Row sums go through 32 running
 * lanes folded in a fixed order, so vector and scalar code together follow one rounding sequence.
 * Weight and bias gradients sum over rows instead, split into slabs whose size depends on the row
 * count alone, and a second launch adds the slabs up.
 */
#include "sequence/layernorm.hpp"

#include <immintrin.h>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/exec.hpp"

namespace deruzo::sequence::layernorm {


namespace {

// 32 lanes as four registers: lane k of the row lives in register k / 8, position k % 8.
struct Lanes32 {
  __m256 r[4];
  Lanes32() { r[0] = r[1] = r[2] = r[3] = _mm256_setzero_ps(); }
  // flush(L[k] + L[k + h]) for h = 16, 8, 4, 2, 1.
  float fold() const {
    // The halving order is part of the result, since float addition is not associative. For a row
    // shorter than 32 the unused lanes simply contribute zeros.
    alignas(32) float L[32];
    for (int q = 0; q < 4; ++q) _mm256_store_ps(L + 8 * q, r[q]);
    for (int h = 16; h >= 1; h /= 2) {
      for (int k = 0; k < h; ++k) L[k] = flush(L[k] + L[k + h]);
    }
    return L[0];
  }
};

// The lanes as an array for the scalar tail of a row (columns past the last full 32).
struct Tail {
  alignas(32) float L[32];
  explicit Tail(const Lanes32& l) {
    for (int q = 0; q < 4; ++q) _mm256_store_ps(L + 8 * q, l.r[q]);
  }
  Lanes32 back() const {
    Lanes32 l;
    for (int q = 0; q < 4; ++q) l.r[q] = _mm256_load_ps(L + 8 * q);
    return l;
  }
};

}  // namespace

// Takes two passes for the statistics, mean first and then squared deviations from it, and a third
// to write the output.
void op_ln_fwd(std::int64_t i, const Args& a) {
  const auto ln = ops::slots_of<LnFwdSlots>(a);
  const std::int64_t D = ln.i.cols;
  const float* x = ln.p.x + i * D;
  const float* w = ln.p.weight;
  const float* bias = ln.p.bias;
  float* y = ln.p.y + i * D;
  const float fd = static_cast<float>(D);
  // Columns up to the last multiple of 32 go through the registers, the rest one by one into lanes
  // 0 upwards. D = 70 gives full = 64, and columns 64 to 69 land in lanes 0 to 5.
  const std::int64_t full = D / 32 * 32;
  Lanes32 L;
  for (std::int64_t c = 0; c < full; c += 32) {
    for (int q = 0; q < 4; ++q) L.r[q] = flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(x + c + 8 * q)), L.r[q]));
  }
  Tail t(L);
  for (std::int64_t c = full; c < D; ++c) t.L[c - full] = flush(flush(x[c]) + t.L[c - full]);
  const float mean = flush(flush(t.back().fold()) / fd);
  const __m256 vm = _mm256_set1_ps(mean);
  Lanes32 V;
  for (std::int64_t c = 0; c < full; c += 32) {
    for (int q = 0; q < 4; ++q) {
      const __m256 d = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + c + 8 * q)), vm));
      V.r[q] = flush8(_mm256_fmadd_ps(d, d, V.r[q]));
    }
  }
  Tail tv(V);
  for (std::int64_t c = full; c < D; ++c) {
    const float d = flush(flush(x[c]) - mean);
    tv.L[c - full] = flush(std::fma(d, d, tv.L[c - full]));
  }
  const float var = flush(flush(tv.back().fold()) / fd);
  // Eps is added before the root, so with a positive eps a constant row, whose variance is 0, does
  // not divide by zero.
  const float v = flush(ln.f.eps + var);
  const float rstd = flush(1.0f / checks::numerics::portable_sqrtf(v));
  ln.p.mean[i] = mean;
  ln.p.rstd[i] = rstd;
  const bool hw = ln.i.has_weight != 0, hb = ln.i.has_bias != 0;
  const __m256 vr = _mm256_set1_ps(rstd);
  std::int64_t c = 0;
  // Output elements are independent of each other, so plain steps of 8 do here without the 32-lane
  // grouping. Weight and bias are read only when their flags are set.
  for (; c + 8 <= D; c += 8) {
    const __m256 d = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + c)), vm));
    __m256 o = flush8(_mm256_mul_ps(d, vr));
    if (hw) o = flush8(_mm256_mul_ps(o, flush8(_mm256_loadu_ps(w + c))));
    if (hb) o = flush8(_mm256_add_ps(o, flush8(_mm256_loadu_ps(bias + c))));
    _mm256_storeu_ps(y + c, o);
  }
  for (; c < D; ++c) {
    float o = flush(flush(flush(x[c]) - mean) * rstd);
    if (hw) o = flush(o * flush(w[c]));
    if (hb) o = flush(o + flush(bias[c]));
    y[c] = o;
  }
}

// With g = dy·weight, the result is (g - mean(g) - xhat·mean(g·xhat))·rstd. For x = [1, 3], mean
// 2, rstd 1 and g = [1, 0], xhat is [-1, 1], the two means are 0.5 and -0.5, and dx is [0, 0].
void op_ln_bwd_x(std::int64_t i, const Args& a) {
  const auto ln = ops::slots_of<LnBwdXSlots>(a);
  const std::int64_t D = ln.i.cols;
  const float* dy = ln.p.dy + i * D;
  const float* x = ln.p.x + i * D;
  const float* w = ln.p.weight;
  float* dx = ln.p.dx + i * D;
  const float m = flush(ln.p.mean[i]);
  const float r = flush(ln.p.rstd[i]);
  const bool hw = ln.i.has_weight != 0;
  const float fd = static_cast<float>(D);
  const __m256 vm = _mm256_set1_ps(m), vr = _mm256_set1_ps(r);
  auto g8 = [&](std::int64_t c) {
    __m256 g = flush8(_mm256_loadu_ps(dy + c));
    if (hw) g = flush8(_mm256_mul_ps(g, flush8(_mm256_loadu_ps(w + c))));
    return g;
  };
  auto xhat8 = [&](std::int64_t c) {
    return flush8(_mm256_mul_ps(flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + c)), vm)), vr));
  };
  // The scalar forms must repeat the operations and flushes of g8 and xhat8 exactly, or a column's
  // rounding would depend on whether it falls in the tail.
  auto g1 = [&](std::int64_t c) { return hw ? flush(flush(dy[c]) * flush(w[c])) : flush(dy[c]); };
  auto xhat1 = [&](std::int64_t c) { return flush(flush(flush(x[c]) - m) * r); };
  const std::int64_t full = D / 32 * 32;
  Lanes32 A, B;
  for (std::int64_t c = 0; c < full; c += 32) {
    for (int q = 0; q < 4; ++q) {
      const __m256 g = g8(c + 8 * q), xh = xhat8(c + 8 * q);
      A.r[q] = flush8(_mm256_add_ps(g, A.r[q]));
      B.r[q] = flush8(_mm256_fmadd_ps(g, xh, B.r[q]));
    }
  }
  Tail ta(A), tb(B);
  for (std::int64_t c = full; c < D; ++c) {
    const float g = g1(c), xh = xhat1(c);
    ta.L[c - full] = flush(g + ta.L[c - full]);
    tb.L[c - full] = flush(std::fma(g, xh, tb.L[c - full]));
  }
  const float av = flush(flush(ta.back().fold()) / fd);
  const float bv = flush(flush(tb.back().fold()) / fd);
  const __m256 va = _mm256_set1_ps(av), vb = _mm256_set1_ps(bv);
  std::int64_t c = 0;
  for (; c + 8 <= D; c += 8) {
    const __m256 g = g8(c), xh = xhat8(c);
    const __m256 u = flush8(_mm256_sub_ps(flush8(_mm256_sub_ps(g, va)), flush8(_mm256_mul_ps(xh, vb))));
    _mm256_storeu_ps(dx + c, flush8(_mm256_mul_ps(u, vr)));
  }
  for (; c < D; ++c) {
    const float g = g1(c), xh = xhat1(c);
    dx[c] = flush(flush(flush(g - av) - flush(xh * bv)) * r);
  }
}

namespace {

// The chains of columns [c0, c1) over rows [r0, r1) into dW and dB (both reset first).
void column_chains(const Args& a, std::int64_t c0, std::int64_t c1, std::int64_t r0, std::int64_t r1, float* dW,
                   float* dB) {
  const auto ln = ops::slots_of<LnBwdWSlots>(a);
  const std::int64_t D = ln.i.cols;
  const float* dy = ln.p.dy;
  const float* x = ln.p.x;
  const float* mean = ln.p.mean;
  const float* rstd = ln.p.rstd;
  const std::int64_t w = c1 - c0;
  for (std::int64_t j = 0; j < w; ++j) dW[j] = dB[j] = 0.0f;
  // Rows form the outer loop, so each column accumulates in row order however the columns are
  // grouped into spans. The split of a launch over workers thus leaves the bits alone.
  for (std::int64_t r = r0; r < r1; ++r) {
    const float m = flush(mean[r]), s = flush(rstd[r]);
    const __m256 vm = _mm256_set1_ps(m), vs = _mm256_set1_ps(s);
    const float* dyr = dy + r * D + c0;
    const float* xr = x + r * D + c0;
    std::int64_t j = 0;
    for (; j + 8 <= w; j += 8) {
      const __m256 g = flush8(_mm256_loadu_ps(dyr + j));
      const __m256 xh = flush8(_mm256_mul_ps(flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(xr + j)), vm)), vs));
      _mm256_storeu_ps(dB + j, flush8(_mm256_add_ps(_mm256_loadu_ps(dB + j), g)));
      _mm256_storeu_ps(dW + j, flush8(_mm256_fmadd_ps(g, xh, _mm256_loadu_ps(dW + j))));
    }
    for (; j < w; ++j) {
      const float g = flush(dyr[j]);
      const float xh = flush(flush(flush(xr[j]) - m) * s);
      dB[j] = flush(dB[j] + g);
      dW[j] = flush(std::fma(g, xh, dW[j]));
    }
  }
}

// Size of the stack buffers below, and so the most columns one column_chains call may receive.
constexpr std::int64_t kSpan = 256;

}  // namespace

void op_ln_bwd_w(std::int64_t item, const Args& a) { op_ln_bwd_w_range(item, item + 1, a); }

// Handles three launches of the same kernel: adding up slabs (combine), one partial sum per slab
// and column, or direct sums over all rows. With slabs, an item number means slab item / D and
// column item % D.
void op_ln_bwd_w_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  const auto ln = ops::slots_of<LnBwdWSlots>(a);
  const std::int64_t D = ln.i.cols, M = ln.i.rows;
  if (ln.i.combine != 0) {
    const float* pw = ln.p.part_w;
    const float* pb = ln.p.part_b;
    // Slabs are added in ascending order for each column, which keeps the rounding fixed.
    for (std::int64_t c = lo; c < hi; ++c) {
      float dW = 0.0f, dB = 0.0f;
      for (std::int64_t k = 0; k < ln.i.slabs; ++k) {
        dB = flush(dB + flush(pb[k * D + c]));
        dW = flush(dW + flush(pw[k * D + c]));
      }
      ln.p.dweight[c] = dW;
      ln.p.dbias[c] = dB;
    }
    return;
  }
  alignas(32) float dW[kSpan];
  alignas(32) float dB[kSpan];
  const bool slabs = ln.i.slabs >= 1;
  std::int64_t item = lo;
  while (item < hi) {
    const std::int64_t s = slabs ? item / D : 0;
    const std::int64_t c0 = item - s * D;
    std::int64_t c1 = D < c0 + kSpan ? D : c0 + kSpan;
    // A span ends at 256 columns, the end of the row or the end of the range, whichever comes
    // first, so it never crosses into another slab. For D = 300, the range [250, 600) is handled
    // as 50, 256 and 44 columns.
    if (c1 - c0 > hi - item) c1 = c0 + (hi - item);
    const std::int64_t r0 = slabs ? s * ln.i.slab_rows : 0;
    // The last slab may have fewer rows.
    const std::int64_t r1 = slabs ? (M < r0 + ln.i.slab_rows ? M : r0 + ln.i.slab_rows) : M;
    column_chains(a, c0, c1, r0, r1, dW, dB);
    float* outw = slabs ? ln.p.part_w + s * D : ln.p.dweight;
    float* outb = slabs ? ln.p.part_b + s * D : ln.p.dbias;
    for (std::int64_t c = c0; c < c1; ++c) {
      outw[c] = dW[c - c0];
      outb[c] = dB[c - c0];
    }
    item += c1 - c0;
  }
}

// Returns the smallest 64·2^j whose square is at least M: 64 up to M = 4096, and 128 for M = 5000.
// That keeps the slab count from exceeding the slab size.
std::int64_t ln_slab_rows(std::int64_t M) {
  std::int64_t R = 64;
  while (R * R < M) R *= 2;
  return R;
}

// Expects mean and rstd as the forward step stored them. It runs the input gradient over rows
// first, then the weight and bias gradients over columns.
void layer_norm_bwd_core(exec::HostExec& ex, float* x, float* weight, float* dy, float* dx, float* dweight,
                         float* dbias, float* mean, float* rstd, std::int64_t M, std::int64_t D, bool has_weight) {
  const LnBwdXSlots sx{.p = {.dy = dy, .x = x, .weight = weight, .dx = dx, .mean = mean, .rstd = rstd},
                       .i = {.cols = D, .has_weight = has_weight ? 1 : 0}};
  ex.launch<kernel::ln_bwd_x>(ops::record_of(sx, x), M);

  const std::int64_t R = ln_slab_rows(M);
  const std::int64_t P = (M + R - 1) / R;
  // The part pointers are only placeholders here; with slabs and combine at 0 the kernel does not
  // touch them.
  LnBwdWSlots sw{.p = {.dy = dy, .x = x, .dweight = dweight, .dbias = dbias, .mean = mean, .rstd = rstd,
                       .part_w = x, .part_b = x},
                 .i = {.cols = D, .rows = M, .slabs = 0, .slab_rows = 0, .combine = 0}};
  // With at most 64 rows there is a single slab, so the sums go straight to the outputs without
  // partial buffers. M = 100 gives R = 64 and P = 2, with rows 0 to 63 and 64 to 99.
  if (P < 2) {
    ex.launch<kernel::ln_bwd_w>(ops::record_of(sw, x), D);
    return;
  }
  // The executor owns these buffers until it is destroyed, so nothing is freed here.
  sw.p.part_w = ex.alloc(P * D);
  sw.p.part_b = ex.alloc(P * D);
  sw.i.slabs = P;
  sw.i.slab_rows = R;
  ex.launch<kernel::ln_bwd_w>(ops::record_of(sw, x), P * D);
  // The combining launch reads what the previous one wrote, so it has to come after it.
  sw.i.combine = 1;
  ex.launch<kernel::ln_bwd_w>(ops::record_of(sw, x), D);
}

}  // namespace deruzo::sequence::layernorm
