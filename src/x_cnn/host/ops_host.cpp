#include "x_cnn/host/ops_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/float_buffer.hpp"
#include "core/lane_masks.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/conv_implicit.hpp"
#include "x_cnn/host/gemm_host.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo::x_cnn::host::ops_host {
namespace {

using gemm_host::gemm_host_into;
using ops::stored_nan;
using ops::stored_nan8;

float* mut(const float* p) { return const_cast<float*>(p); }

}  // namespace

std::int64_t run_tasks(std::int64_t N, std::int64_t grain) {
  if (N < 2) return 1;
  return core::host_task_count(std::max<std::int64_t>(1, N / grain), 1024);
}

std::int64_t stage_tasks(std::int64_t items, std::int64_t work) {
  if (work < 2) return 1;
  const std::int64_t n = core::host_task_count(std::max<std::int64_t>(1, work / 16384), 1024);
  return std::min(n, std::max<std::int64_t>(1, items));
}

// ---- Dense layer and loss -------------------------------------------------------------------

void linear_forward_into(const float* x, const float* W, const float* b, float* y, std::int64_t rows,
                         std::int64_t in, std::int64_t out, bool bias_in_order) {
  const std::int64_t count = rows * out;
  core::FloatBuffer T = core::alloc_floats(std::max<std::int64_t>(1, count));
  gemm_host_into(x, W, T.get(), 1, rows, out, in);
  const float* t = T.get();
  const core::PlacedScope scope(bias_in_order);
  core::parallel_split(count, run_tasks(count), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) y[i] = stored_nan(flush(flush(t[i]) + flush(b[i % out])));
  });
}

void linear_backward_into(const float* x, const float* W, const float* dy, float* dx, float* dW, float* db,
                          std::int64_t rows, std::int64_t in, std::int64_t out) {
  gemm_host_into(dy, x, dW, 2, out, in, rows);
  std::vector<float> ones(static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)), 1.0f);
  gemm_host_into(dy, ones.data(), db, 2, out, 1, rows);
  gemm_host_into(dy, W, dx, 0, rows, in, out);
}

float mean_loss(std::vector<float> level, std::int64_t rows) {
  const float R = flush(static_cast<float>(rows));
  auto block_sum = [&](std::size_t lo, std::size_t hi) {
    float acc = 0.0f;
    for (std::size_t j = lo; j < hi; ++j) acc = flush(acc + flush(level[j]));
    return acc;
  };
  while (level.size() > 32) {
    std::vector<float> next;
    next.reserve(level.size() / 32 + 1);
    for (std::size_t lo = 0; lo < level.size(); lo += 32)
      next.push_back(stored_nan(block_sum(lo, std::min(level.size(), lo + 32))));
    level.swap(next);
  }
  const float S = block_sum(0, level.size());
  return stored_nan(flush(flush(S) / R));
}

float softmax_xent_into(const float* logits, const std::int32_t* labels, float* grad, float* probs,
                        std::int64_t rows, std::int64_t classes) {
  std::vector<float> row_loss(static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)), 0.0f);
  if (rows < 1) return stored_nan(flush(0.0f / flush(static_cast<float>(rows))));
  core::parallel_split(rows, run_tasks(rows), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) ops::softmax_xent_row(r, logits, grad, probs, row_loss.data(), labels, rows, classes);
  });
  return mean_loss(std::move(row_loss), rows);
}

float softmax_xent_in_order(const float* logits, const std::int32_t* labels, float* grad, float* probs,
                            std::int64_t rows, std::int64_t classes) {
  std::vector<float> row_loss(static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)), 0.0f);
  if (rows < 1) return stored_nan(flush(0.0f / flush(static_cast<float>(rows))));
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int32_t label = labels[r];
    if (label >= classes) throw Refusal("x_cnn softmax: a label is not a class index");
    const std::int64_t at = r * classes;
    ops::softmax_xent_row(0, logits + at, grad + at, probs + at, row_loss.data() + r, &label, rows, classes);
  }
  return mean_loss(std::move(row_loss), rows);
}

// ---- Convolution ---------------------------------------------------------------------------

namespace {

using conv_implicit::Conv;

void im2col_rows(const float* x, float* cols, const Conv& c, std::int64_t m0, std::int64_t m1, bool apart) {
  const std::int64_t K = c.K(), ohw = c.OH * c.OW;
  // At unit dilation a kernel row's cells lie side by side: one masked vector each. Only
  // where the columns lie apart from x: over x, each cell is read after the cells before it
  // in the row are stored.
  const bool vec = apart && c.DW == 1 && c.KW <= 8;
  const __m256i kw_lanes = core::first_lanes8(static_cast<int>(std::min<std::int64_t>(c.KW, 8)));
  const __m256i width_w = _mm256_set1_epi32(static_cast<int>(c.W));
  std::int64_t n = m0 / ohw, q = m0 % ohw, oh = q / c.OW, ow = q % c.OW;
  for (std::int64_t m = m0; m < m1; ++m) {
    float* row = cols + m * K;
    const std::int64_t iw0 = ow * c.SW - c.PW;
    const __m256i iw = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(iw0)), core::lane_index8());
    const __m256i in = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), iw),
                                           _mm256_and_si256(_mm256_cmpgt_epi32(width_w, iw), kw_lanes));
    for (std::int64_t ci = 0; ci < c.Ci; ++ci) {
      const float* plane = x + (n * c.Ci + ci) * c.H * c.W;
      for (std::int64_t kh = 0; kh < c.KH; ++kh) {
        float* dst = row + (ci * c.KH + kh) * c.KW;
        const std::int64_t ih = oh * c.SH + kh * c.DH - c.PH;
        if (ih < 0 || ih >= c.H) {
          std::fill(dst, dst + c.KW, 0.0f);
          continue;
        }
        const float* src = plane + ih * c.W;
        if (vec) {
          _mm256_maskstore_ps(dst, kw_lanes, flush8(_mm256_maskload_ps(src + iw0, in)));
          continue;
        }
        for (std::int64_t kw = 0; kw < c.KW; ++kw) {
          const std::int64_t iw = ow * c.SW + kw * c.DW - c.PW;
          dst[kw] = (iw >= 0 && iw < c.W) ? flush(src[iw]) : 0.0f;
        }
      }
    }
    if (++ow == c.OW) {
      ow = 0;
      if (++oh == c.OH) {
        oh = 0;
        ++n;
      }
    }
  }
}

}  // namespace

void im2col_host(const float* x, float* cols, const std::vector<std::int32_t>& rec) {
  const Conv c(rec);
  const std::int64_t M = c.M();
  // The placement rule's own test of the two spans: the row copy's vector form reads a
  // kernel row before storing it, which shows only where the columns meet x.
  const auto span = [](const float* p, std::int64_t n, core::Use use) {
    return core::PlacedBuffer{reinterpret_cast<std::uintptr_t>(p), static_cast<std::uint64_t>(n) * sizeof(float), 0,
                              use};
  };
  const bool apart = !core::buffers_meet(span(x, c.N * c.Ci * c.H * c.W, core::Use::read),
                                         span(cols, M * c.K(), core::Use::write));
  core::parallel_split(M, stage_tasks(M, core::host_sat_mul(M, c.K())),
                       [&](std::int64_t m0, std::int64_t m1) { im2col_rows(x, cols, c, m0, m1, apart); });
}

namespace {

// Output positions a task transposes at a time between the position-major product rows and
// the channel planes, so that both sides stay in cache.
constexpr std::int64_t kTransposeBlock = 64;

}  // namespace

void conv_out_host(const float* Y, const float* b, float* y, const std::vector<std::int32_t>& rec) {
  const Conv c(rec);
  const std::int64_t planes = c.N * c.Co, ohw = c.OH * c.OW;
  core::parallel_split(planes, stage_tasks(planes, core::host_sat_mul(planes, ohw)),
                       [&](std::int64_t p0, std::int64_t p1) {
    for (std::int64_t p = p0; p < p1;) {
      const std::int64_t n = p / c.Co, co0 = p % c.Co;
      const std::int64_t co1 = std::min(c.Co, co0 + (p1 - p));
      for (std::int64_t qb = 0; qb < ohw; qb += kTransposeBlock) {
        const std::int64_t qe = std::min(ohw, qb + kTransposeBlock);
        for (std::int64_t co = co0; co < co1; ++co) {
          const float bias = c.bias ? flush(b[co]) : 0.0f;
          float* dst = y + (n * c.Co + co) * ohw;
          for (std::int64_t q = qb; q < qe; ++q) {
            float v = flush(Y[(n * ohw + q) * c.Co + co]);
            if (c.bias) v = flush(bias + v);
            dst[q] = stored_nan(v);
          }
        }
      }
      p += co1 - co0;
    }
  });
}

void dout_rows_host(const float* dout, float* drows, const std::vector<std::int32_t>& rec) {
  const Conv c(rec);
  const std::int64_t ohw = c.OH * c.OW;
  core::parallel_split(c.N, stage_tasks(c.N, core::host_sat_mul(c.N * c.Co, ohw)),
                       [&](std::int64_t n0, std::int64_t n1) {
    for (std::int64_t n = n0; n < n1; ++n)
      for (std::int64_t qb = 0; qb < ohw; qb += kTransposeBlock) {
        const std::int64_t qe = std::min(ohw, qb + kTransposeBlock);
        for (std::int64_t co = 0; co < c.Co; ++co) {
          const float* src = dout + (n * c.Co + co) * ohw;
          for (std::int64_t q = qb; q < qe; ++q) drows[(n * ohw + q) * c.Co + co] = flush(src[q]);
        }
      }
  });
}

void col2im_host(const float* dcols, float* dx, const std::vector<std::int32_t>& rec) {
  const Conv c(rec);
  using conv_implicit::gather_table;
  const std::vector<std::int32_t> po = gather_table(c.KH, c.H, c.PH, c.DH, c.SH, c.OH, c.ascending);
  const std::vector<std::int32_t> pw = gather_table(c.KW, c.W, c.PW, c.DW, c.SW, c.OW, false);
  const std::int64_t planes = c.N * c.Ci, K = c.K();
  const std::int64_t work = core::host_sat_mul(
      core::host_sat_mul(core::host_sat_mul(planes, c.H), c.KH), core::host_sat_mul(c.W, c.KW));
  core::parallel_split(planes, stage_tasks(planes, work), [&](std::int64_t p0, std::int64_t p1) {
    for (std::int64_t p = p0; p < p1; ++p) {
      const std::int64_t n = p / c.Ci, ci = p % c.Ci;
      float* out = dx + p * c.H * c.W;
      for (std::int64_t ih = 0; ih < c.H; ++ih)
        for (std::int64_t iw = 0; iw < c.W; ++iw) {
          float sum = 0.0f;
          for (std::int64_t k = 0; k < c.KH; ++k) {
            const std::int64_t oh = po[k * c.H + ih];
            if (oh < 0) continue;
            const std::int64_t kr = c.ascending ? c.KH - 1 - k : k;
            for (std::int64_t kw = 0; kw < c.KW; ++kw) {
              const std::int64_t ow = pw[kw * c.W + iw];
              if (ow < 0) continue;
              const std::int64_t m = (n * c.OH + oh) * c.OW + ow;
              sum = flush(sum + flush(dcols[m * K + (ci * c.KH + kr) * c.KW + kw]));
            }
          }
          out[ih * c.W + iw] = sum;
        }
    }
  });
}

void conv2d_forward_cols(const float* x, const float* w, const float* b, float* y,
                         const std::vector<std::int32_t>& rec, float* cols) {
  const Conv c(rec);
  core::FloatBuffer Y = core::alloc_floats(std::max<std::int64_t>(1, c.M() * c.Co));
  im2col_host(x, cols, rec);
  gemm_host_into(cols, w, Y.get(), 1, c.M(), c.Co, c.K());
  conv_out_host(Y.get(), b, y, rec);
}

void conv2d_forward_into(const float* x, const float* w, const float* b, float* y,
                         const std::vector<std::int32_t>& rec, bool shared) {
  const Conv c(rec);
  if (shared) {
    // The columns are taken before y is stored, as the column path orders it.
    core::FloatBuffer cols = core::alloc_floats(std::max<std::int64_t>(1, c.M() * c.K()));
    conv2d_forward_cols(x, w, b, y, rec, cols.get());
    return;
  }
  conv_implicit::conv_forward(x, w, b, y, c);
}

void conv2d_backward_cols(const float* cols, const float* w, const float* dout, float* dx, float* dw,
                          float* db, const std::vector<std::int32_t>& rec, bool need_dx) {
  conv_implicit::conv_backward(nullptr, cols, w, dout, dx, dw, db, Conv(rec), need_dx);
}

void conv2d_backward_into(const float* x, const float* w, const float* dout, float* dx, float* dw, float* db,
                          const std::vector<std::int32_t>& rec, bool need_dx, bool over_input) {
  const Conv c(rec);
  if (!over_input) {
    conv_implicit::conv_backward(x, nullptr, w, dout, dx, dw, db, c, need_dx);
    return;
  }
  // The column path's order, where the columns and the gradient rows are taken before any
  // gradient is stored (the implicit products read x and dout again while they store). It
  // stores all of dw, then db, then dx, as the implicit path does, with the same values.
  const std::int64_t M = c.M(), K = c.K();
  core::FloatBuffer cols = core::alloc_floats(std::max<std::int64_t>(1, M * K));
  im2col_host(x, cols.get(), rec);
  core::FloatBuffer drows = core::alloc_floats(std::max<std::int64_t>(1, M * c.Co));
  dout_rows_host(dout, drows.get(), rec);
  const std::vector<float> ones(static_cast<std::size_t>(std::max<std::int64_t>(1, M)), 1.0f);
  gemm_host_into(drows.get(), cols.get(), dw, 2, c.Co, K, M);
  gemm_host_into(drows.get(), ones.data(), db, 2, c.Co, 1, M);
  if (!need_dx) return;
  core::FloatBuffer dcols = core::alloc_floats(std::max<std::int64_t>(1, M * K));
  gemm_host_into(drows.get(), w, dcols.get(), 0, M, K, c.Co);
  col2im_host(dcols.get(), dx, rec);
}

// ---- Pooling ---------------------------------------------------------------------------------

namespace {

struct Pool {
  std::int64_t N, C, H, W, KH, KW, SH, SW, PH, PW, DH, DW, OH, OW;
  explicit Pool(const std::vector<std::int32_t>& r)
      : N(r.at(0)), C(r.at(1)), H(r.at(2)), W(r.at(3)), KH(r.at(4)), KW(r.at(5)), SH(r.at(6)), SW(r.at(7)),
        PH(r.at(8)), PW(r.at(9)), DH(r.at(10)), DW(r.at(11)), OH(r.at(12)), OW(r.at(13)) {}
};

}  // namespace

std::pair<std::int64_t, std::int64_t> _pool_sizes(const std::vector<std::int32_t>& rec) {
  const Pool p(rec);
  return {p.N * p.C * p.H * p.W, p.N * p.C * p.OH * p.OW};
}

namespace {

// Windows that tile the input: stride equal to the kernel, no padding, no dilation, so every
// cell lies in at most one window (the one of output cell (r / KH, c / KW), when there is one).
bool tiling(const Pool& s) {
  return s.KH == s.SH && s.KW == s.SW && s.PH == 0 && s.PW == 0 && s.DH == 1 && s.DW == 1;
}

bool two_by_two(const Pool& s) { return tiling(s) && s.KH == 2 && s.KW == 2; }

}  // namespace

bool pooled_gate(bool has_pool, const std::vector<std::int32_t>& pool_rec) {
  return has_pool && two_by_two(Pool(pool_rec));
}

namespace {

// A cell as the pooling reads it: flushed, and with Relu through the ReLU first.
template <bool Relu>
inline float pool_read(float v) {
  v = flush(v);
  if constexpr (Relu) return v > 0.0f ? v : 0.0f;
  return v;
}

template <bool Relu>
inline __m256 pool_read8(__m256 v) {
  v = flush8(v);
  if constexpr (Relu) return _mm256_max_ps(v, _mm256_setzero_ps());  // v > 0 ? v : +0.0
  return v;
}

// Output cell (oh, ow) of one plane: the first cell in window order holding the largest
// value, or the last NaN. The plane's cell i is read at plane[i - origin].
template <bool Relu>
inline void max_cell(const float* plane, const Pool& s, std::int64_t oh, std::int64_t ow, float* yo,
                     std::int32_t* io, std::int64_t origin = 0) {
  const std::int64_t hs = oh * s.SH - s.PH, ws = ow * s.SW - s.PW;
  float best = 0.0f;
  std::int64_t bi = -1;
  for (std::int64_t kh = 0; kh < s.KH; ++kh) {
    const std::int64_t r = hs + kh * s.DH;
    if (r < 0 || r >= s.H) continue;
    for (std::int64_t kw = 0; kw < s.KW; ++kw) {
      const std::int64_t c = ws + kw * s.DW;
      if (c < 0 || c >= s.W) continue;
      const float v = pool_read<Relu>(plane[r * s.W + c - origin]);
      if (bi == -1 || v != v || best < v) {
        best = v;
        bi = r * s.W + c;
      }
    }
  }
  yo[oh * s.OW + ow] = best;
  io[oh * s.OW + ow] = static_cast<std::int32_t>(bi);
}

// Even and odd lanes of 2·n consecutive floats (n <= 8), reading nothing past them; lanes
// past n are +0.0.
inline void deinterleave(const float* p, int n, __m256& even, __m256& odd) {
  const __m256 lo = _mm256_maskload_ps(p, core::first_lanes8(std::min(2 * n, 8)));
  const __m256 hi = _mm256_maskload_ps(p + 8, core::first_lanes8(std::max(2 * n - 8, 0)));
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8));
}

// 2 × 2 windows, eight of a window row at a time (the candidates taken in window order);
// only windows cut by the input's edge (ceil mode) go one by one. The plane's cell i is read
// at plane[i - origin]: a band of rows from cell origin is all that windows oh0 … oh1 − 1 read.
template <bool Relu>
void max_plane_2x2(const float* plane, float* yo, std::int32_t* io, const Pool& s, std::int64_t oh0,
                   std::int64_t oh1, std::int64_t origin = 0) {
  const __m256i lane2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const std::int64_t inside = std::min(s.OW, s.W / 2);
  for (std::int64_t oh = oh0; oh < oh1; ++oh) {
    const std::int64_t r = 2 * oh;
    std::int64_t ow = 0;
    if (r + 1 < s.H) {
      for (; ow < inside; ow += 8) {
        const int n = static_cast<int>(std::min<std::int64_t>(8, inside - ow));
        const float* a = plane + (r * s.W + 2 * ow - origin);
        __m256 v[4];
        deinterleave(a, n, v[0], v[1]);
        deinterleave(a + s.W, n, v[2], v[3]);
        const __m256i base = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(r * s.W + 2 * ow)), lane2);
        const int off[4] = {0, 1, static_cast<int>(s.W), static_cast<int>(s.W) + 1};
        __m256 best = pool_read8<Relu>(v[0]);
        __m256i bi = base;
        for (int k = 1; k < 4; ++k) {
          const __m256 c = pool_read8<Relu>(v[k]);
          __m256 take = _mm256_cmp_ps(best, c, _CMP_LT_OQ);
          if constexpr (!Relu) take = _mm256_or_ps(take, _mm256_cmp_ps(c, c, _CMP_UNORD_Q));
          best = _mm256_blendv_ps(best, c, take);
          const __m256i at = _mm256_add_epi32(base, _mm256_set1_epi32(off[k]));
          bi = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bi), _mm256_castsi256_ps(at), take));
        }
        core::store_first8(yo + oh * s.OW + ow, best, n);
        core::store_first8(io + oh * s.OW + ow, bi, n);
      }
      ow = inside;
    }
    for (; ow < s.OW; ++ow) max_cell<Relu>(plane, s, oh, ow, yo, io, origin);
  }
}

template <bool Relu>
void maxpool_fwd_planes(const float* x, float* y, std::int32_t* indices, const Pool& s, bool general) {
  const std::int64_t P = s.N * s.C;
  const std::int64_t work = core::host_sat_mul(core::host_sat_mul(P, s.OH * s.OW), s.KH * s.KW);
  const bool fast = !general && two_by_two(s);
  core::parallel_split(P, stage_tasks(P, work), [&](std::int64_t p0, std::int64_t p1) {
    for (std::int64_t p = p0; p < p1; ++p) {
      const float* plane = x + p * s.H * s.W;
      float* yo = y + p * s.OH * s.OW;
      std::int32_t* io = indices + p * s.OH * s.OW;
      if (fast) {
        max_plane_2x2<Relu>(plane, yo, io, s, 0, s.OH);
        continue;
      }
      for (std::int64_t oh = 0; oh < s.OH; ++oh)
        for (std::int64_t ow = 0; ow < s.OW; ++ow) max_cell<Relu>(plane, s, oh, ow, yo, io);
    }
  });
}

// What gates the pooled gradient through the ReLU: nothing (no ReLU), the pre-activation at
// each cell, or the pooled output at each window. A pooled value is the ReLU of its window's
// recorded cell, so a window's gradient passes exactly where that cell's flushed
// pre-activation is above 0, and any other cell takes +0.0 either way.
enum class Gate { none, pre, pooled };

// The gradient of one cell: with the pre-activation's gate, +0.0 where the flushed
// pre-activation is not above 0.
template <Gate G>
inline float relu_gate(float sum, const float* pre, std::int64_t cell) {
  if constexpr (G == Gate::pre) return flush(pre[cell]) > 0.0f ? sum : 0.0f;
  return sum;
}

// Whether window o's gradient may pass: with the pooled output's gate, where it is above 0.
template <Gate G>
inline bool window_passes(const float* pooled, std::int64_t o) {
  if constexpr (G == Gate::pooled) return pooled[o] > 0.0f;
  return true;
}

// Input-gradient row r of one plane under tiling windows, into o_row: each cell receives the
// flushed gradient of its window when it is the window's recorded cell (summed from +0.0),
// else +0.0. `gate` is the plane's pre-activation or its pooled output, as G says.
template <Gate G>
void tiled_row(const float* g, const std::int32_t* ix, const float* gate, float* o_row, const Pool& s,
               std::int64_t r) {
  const std::int64_t oh = r / s.KH;
  if (oh >= s.OH) {
    std::fill(o_row, o_row + s.W, 0.0f);
    return;
  }
  std::int64_t c = 0;
  if (s.KW == 2) {
    // Eight windows (sixteen cells) at once, over the windows wholly inside the row.
    const __m256i lane2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const std::int64_t inside = std::min(s.OW, s.W / 2);
    for (std::int64_t ow = 0; ow < inside; ow += 8, c += 16) {
      const int n = static_cast<int>(std::min<std::int64_t>(8, inside - ow));
      const __m256i m = core::first_lanes8(n);
      const std::int64_t o = oh * s.OW + ow;
      __m256 gv = flush8(_mm256_add_ps(_mm256_setzero_ps(), flush8(_mm256_maskload_ps(g + o, m))));
      if constexpr (G == Gate::pooled)
        gv = _mm256_and_ps(_mm256_cmp_ps(_mm256_maskload_ps(gate + o, m), _mm256_setzero_ps(), _CMP_GT_OQ), gv);
      const __m256i iv = _mm256_maskload_epi32(ix + o, m);
      const __m256i even = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(r * s.W + c)), lane2);
      const __m256 ve = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(iv, even)), gv);
      const __m256 vo =
          _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(iv, _mm256_add_epi32(even, _mm256_set1_epi32(1)))),
                        gv);
      const __m256 lo = _mm256_unpacklo_ps(ve, vo), hi = _mm256_unpackhi_ps(ve, vo);
      __m256 cells[2] = {_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31)};
      for (int h = 0; h < 2; ++h) {
        const int lanes = std::clamp(2 * n - 8 * h, 0, 8);
        if constexpr (G == Gate::pre) {
          const __m256 v = flush8(_mm256_maskload_ps(gate + r * s.W + c + 8 * h, core::first_lanes8(lanes)));
          cells[h] = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ), cells[h]);
        }
        core::store_first8(o_row + c + 8 * h, cells[h], lanes);
      }
    }
    c = 2 * inside;
  }
  for (; c < s.W; ++c) {
    const std::int64_t ow = c / s.KW, cell = r * s.W + c;
    float sum = 0.0f;
    if (ow < s.OW) {
      const std::int64_t o = oh * s.OW + ow;
      if (ix[o] == cell && window_passes<G>(gate, o)) sum = flush(sum + flush(g[o]));
    }
    o_row[c] = relu_gate<G>(sum, gate, cell);
  }
}

// `gate`: the pre-activation (N·C·H·W) with Gate::pre.
template <Gate G>
void maxpool_bwd_planes(const float* dy, const std::int32_t* indices, const float* gate, float* dx,
                        const std::vector<std::int32_t>& rec, bool general) {
  const Pool s(rec);
  const bool ascending = rec.at(15) != 0;
  const bool tiled = !general && tiling(s);
  using conv_implicit::gather_table;
  std::vector<std::int32_t> po, pw;
  if (!tiled) {
    po = gather_table(s.KH, s.H, s.PH, s.DH, s.SH, s.OH, ascending);
    pw = gather_table(s.KW, s.W, s.PW, s.DW, s.SW, s.OW, false);
  }
  const std::int64_t P = s.N * s.C;
  const std::int64_t work = core::host_sat_mul(core::host_sat_mul(P, s.H * s.W), s.KH * s.KW);
  core::parallel_split(P, stage_tasks(P, work), [&](std::int64_t p0, std::int64_t p1) {
    for (std::int64_t p = p0; p < p1; ++p) {
      const float* g = dy + p * s.OH * s.OW;
      const std::int32_t* ix = indices + p * s.OH * s.OW;
      const float* pp = G == Gate::pre ? gate + p * s.H * s.W : nullptr;
      float* out = dx + p * s.H * s.W;
      if (tiled) {
        for (std::int64_t r = 0; r < s.H; ++r) tiled_row<G>(g, ix, pp, out + r * s.W, s, r);
        continue;
      }
      for (std::int64_t r = 0; r < s.H; ++r)
        for (std::int64_t c = 0; c < s.W; ++c) {
          const std::int64_t cell = r * s.W + c;
          float sum = 0.0f;
          for (std::int64_t k = 0; k < s.KH; ++k) {
            const std::int64_t oh = po[k * s.H + r];
            if (oh < 0) continue;
            for (std::int64_t k2 = 0; k2 < s.KW; ++k2) {
              const std::int64_t ow = pw[k2 * s.W + c];
              if (ow < 0) continue;
              const std::int64_t o = oh * s.OW + ow;
              if (ix[o] == cell) sum = flush(sum + flush(g[o]));
            }
          }
          out[cell] = relu_gate<G>(sum, pp, cell);
        }
    }
  });
}

}  // namespace

void maxpool_fwd_host(const float* x, float* y, std::int32_t* indices, const std::vector<std::int32_t>& rec,
                      bool general) {
  maxpool_fwd_planes<false>(x, y, indices, Pool(rec), general);
}

void relu_maxpool_fwd_host(const float* x, float* y, std::int32_t* indices, const std::vector<std::int32_t>& rec,
                           bool general) {
  maxpool_fwd_planes<true>(x, y, indices, Pool(rec), general);
}

void maxpool_bwd_host(const float* dy, const std::int32_t* indices, float* dx, const std::vector<std::int32_t>& rec,
                      bool general) {
  maxpool_bwd_planes<Gate::none>(dy, indices, nullptr, dx, rec, general);
}

void maxpool_relu_bwd_host(const float* dy, const std::int32_t* indices, const float* pre, float* dx,
                           const std::vector<std::int32_t>& rec, bool general) {
  maxpool_bwd_planes<Gate::pre>(dy, indices, pre, dx, rec, general);
}

namespace {

// maxpool_relu_bwd_host's rows of one sample under 2 × 2 tiling windows, the ReLU's gate read
// from the pooled output `pooled` (as relu_maxpool_fwd_host stored it with these indices), as
// the input gradient asks for them.
class PooledGradRows final : public conv_implicit::GradRows {
 public:
  PooledGradRows(const float* dy, const std::int32_t* indices, const float* pooled, const Pool& s)
      : dy_(dy), ix_(indices), pooled_(pooled), s_(s) {}
  void fill(std::int64_t n, std::int64_t oh0, std::int64_t oh1, float* dst) const override {
    const std::int64_t cells = s_.OH * s_.OW;
    for (std::int64_t ch = 0; ch < s_.C; ++ch) {
      const std::int64_t p = n * s_.C + ch;
      for (std::int64_t r = oh0; r < oh1; ++r)
        tiled_row<Gate::pooled>(dy_ + p * cells, ix_ + p * cells, pooled_ + p * cells,
                                dst + (ch * (oh1 - oh0) + r - oh0) * s_.W, s_, r);
    }
  }

 private:
  const float* dy_;
  const std::int32_t* ix_;
  const float* pooled_;
  const Pool& s_;
};

}  // namespace

void avgpool_fwd_host(const float* x, float* y, const std::vector<std::int32_t>& rec) {
  std::vector<std::int32_t> r = rec;
  run(ops::avgpool_fwd_at, mut(x), y, y, y, r.data(), r.data(), _pool_sizes(r).second);
}

void avgpool_bwd_host(const float* dy, float* dx, const std::vector<std::int32_t>& rec) {
  std::vector<std::int32_t> r = rec;
  run(ops::avgpool_bwd_at, mut(dy), dx, dx, dx, r.data(), r.data(), _pool_sizes(r).first);
}

// ---- Fused block --------------------------------------------------------------------------------

namespace {

// The convolution into y, its ReLU pooled 2 × 2 band by band as each band of output rows is
// stored (still in cache), the window rows of a band being whole. With y null, each band is
// pooled from its task's scratch and the convolution's output is never stored.
void conv_relu_pool_2x2(const float* x, const float* w, const float* b, float* y, float* out, std::int32_t* idx,
                        const Conv& c, const Pool& s) {
  const std::int64_t pair = 2 * s.W, plane = s.H * s.W, pooled = s.OH * s.OW;
  conv_implicit::conv_forward(x, w, b, y, c, pair, [&](const conv_implicit::Band& band) {
    const std::int64_t oh0 = band.q0 / pair, oh1 = band.q1 == plane ? s.OH : band.q1 / pair;
    for (std::int64_t ch = 0; ch < s.C; ++ch) {
      const std::int64_t p = band.n * s.C + ch;
      max_plane_2x2<true>(band.planes + ch * band.stride, out + p * pooled, idx + p * pooled, s, oh0, oh1, band.q0);
    }
  });
}

// The block step by step through the column matrix and full scratch buffers, for buffers
// that share memory: every stage reads what the stage before it stored.
void block_forward_through_cols(const float* x, const float* w, const float* b, float* out, std::int32_t* idx,
                                const std::vector<std::int32_t>& conv_rec, const std::vector<std::int32_t>& pool_rec,
                                bool has_pool, bool save, float* cols, float* conv_out) {
  const Conv c(conv_rec);
  const std::int64_t Z = c.Z();
  std::int32_t zeros[3] = {0, 0, 0};
  core::FloatBuffer column_scratch, conv_scratch;
  float* C = save ? cols : nullptr;
  if (C == nullptr) {
    column_scratch = core::alloc_floats(std::max<std::int64_t>(1, c.M() * c.K()));
    C = column_scratch.get();
  }
  float* V = save ? conv_out : out;
  if (!save && has_pool) {
    conv_scratch = core::alloc_floats(std::max<std::int64_t>(1, Z));
    V = conv_scratch.get();
  }
  conv2d_forward_cols(x, w, b, V, conv_rec, C);
  column_scratch.reset();
  if (!has_pool) {
    run(ops::relu_fwd_at, V, V, out, out, zeros, zeros, Z);
    return;
  }
  // The pooling reads the ReLU from a scratch, so that conv out keeps the pre-activation.
  core::FloatBuffer T;
  float* r = V;
  if (save) {
    T = core::alloc_floats(std::max<std::int64_t>(1, Z));
    r = T.get();
  }
  run(ops::relu_fwd_at, V, V, r, r, zeros, zeros, Z);
  maxpool_fwd_host(r, out, idx, pool_rec);
}

}  // namespace

BlockForwardFootprint block_forward_footprint(const std::vector<std::int32_t>& conv_rec,
                                              const std::vector<std::int32_t>& pool_rec, bool has_pool, bool save) {
  const Conv c(conv_rec);
  const std::int64_t Z = core::sat_product(c.N, c.Co, c.OH, c.OW), K = core::sat_product(c.Ci, c.KH, c.KW);
  const std::int64_t pooled = has_pool ? core::sat_product(pool_rec[0], pool_rec[1], pool_rec[12], pool_rec[13]) : Z;
  return {.x = core::reads(core::sat_product(c.N, c.Ci, c.H, c.W)),
          .w = core::reads(core::host_sat_mul(c.Co, K)),
          .b = core::reads(c.bias ? c.Co : 0),
          .out = core::writes(pooled),
          .idx = core::when(has_pool, core::writes(pooled)),
          .cols = core::when(save, core::writes(core::sat_product(c.N, c.OH, c.OW, K))),
          .conv_out = core::when(save, core::writes(Z))};
}

BlockBackwardFootprint block_backward_footprint(const std::vector<std::int32_t>& conv_rec,
                                                const std::vector<std::int32_t>& pool_rec, bool has_pool,
                                                bool need_dx, bool saved) {
  const Conv c(conv_rec);
  const std::int64_t image = core::sat_product(c.N, c.Ci, c.H, c.W);
  const std::int64_t Z = core::sat_product(c.N, c.Co, c.OH, c.OW), K = core::sat_product(c.Ci, c.KH, c.KW);
  const std::int64_t grads = has_pool ? core::sat_product(pool_rec[0], pool_rec[1], pool_rec[12], pool_rec[13]) : Z;
  return {.x = core::reads(image),
          .w = core::reads(core::host_sat_mul(c.Co, K)),
          .b = core::reads(c.Co),
          .gout = core::reads(grads),
          .idx = core::when(has_pool, core::reads(grads)),
          .cols = core::when(saved, core::reads(core::sat_product(c.N, c.OH, c.OW, K))),
          .conv_out = core::when(saved, core::reads(Z)),
          .dx = core::when(need_dx, core::writes(image)),
          .dw = core::writes(core::host_sat_mul(c.Co, K)),
          .db = core::writes(c.Co)};
}

void conv_block_forward_into(const float* x, const float* w, const float* b, float* out, std::int32_t* idx,
                             const std::vector<std::int32_t>& conv_rec, const std::vector<std::int32_t>& pool_rec,
                             bool has_pool, bool save, float* cols, float* conv_out, bool shared) {
  // The fused stages read x while they store: when a written buffer meets another, the block
  // runs stage by stage, each stage reading what the one before stored.
  if (shared) {
    block_forward_through_cols(x, w, b, out, idx, conv_rec, pool_rec, has_pool, save, cols, conv_out);
    return;
  }
  const Conv c(conv_rec);
  const std::int64_t Z = c.Z();
  std::int32_t zeros[3] = {0, 0, 0};
  const bool fused = pooled_gate(has_pool, pool_rec);
  if (save) {
    if (cols != nullptr) im2col_host(x, cols, conv_rec);
    if (fused) {
      conv_relu_pool_2x2(x, w, b, conv_out, out, idx, c, Pool(pool_rec));
      return;
    }
    conv_implicit::conv_forward(x, w, b, conv_out, c);
    if (!has_pool) {
      run(ops::relu_fwd_at, conv_out, conv_out, out, out, zeros, zeros, Z);
      return;
    }
    relu_maxpool_fwd_host(conv_out, out, idx, pool_rec);
    return;
  }
  if (fused) {
    conv_relu_pool_2x2(x, w, b, nullptr, out, idx, c, Pool(pool_rec));
    return;
  }
  core::FloatBuffer D;
  float* dst = out;
  if (has_pool) {
    D = core::alloc_floats(std::max<std::int64_t>(1, Z));
    dst = D.get();
  }
  conv_implicit::conv_forward(x, w, b, dst, c);
  if (has_pool) {
    relu_maxpool_fwd_host(dst, out, idx, pool_rec);
    return;
  }
  run(ops::relu_fwd_at, dst, dst, dst, dst, zeros, zeros, Z);
}

void conv_block_backward_into(const float* x, const float* w, const float* b, const float* gout,
                              const std::int32_t* idx, float* dx, float* dw, float* db,
                              const std::vector<std::int32_t>& conv_rec, const std::vector<std::int32_t>& pool_rec,
                              bool has_pool, bool need_dx, bool saved, const float* cols, const float* conv_out,
                              const float* pooled) {
  const Conv c(conv_rec);
  const std::int64_t Z = c.Z();
  std::int32_t zeros[3] = {0, 0, 0};
  if (!pooled_gate(has_pool, pool_rec)) pooled = nullptr;
  core::FloatBuffer Vs;
  const float* V = conv_out;
  if (!saved && pooled == nullptr) {
    Vs = core::alloc_floats(std::max<std::int64_t>(1, Z));
    conv_implicit::conv_forward(x, w, b, Vs.get(), c);
    V = Vs.get();
  }
  if ((has_pool && !need_dx && two_by_two(Pool(pool_rec))) || pooled != nullptr) {
    // The pooled gradient through the ReLU is read where the products pack it (the input
    // gradient's a band's rows at a time), never stored whole.
    const Pool s(pool_rec);
    const PooledGradRows rows(gout, idx, pooled, s);
    conv_implicit::conv_backward_pooled(x, saved ? cols : nullptr, w, gout, idx, pooled != nullptr ? pooled : V,
                                        pooled != nullptr, need_dx ? &rows : nullptr, dx, dw, db, c, s.OH, s.OW);
    return;
  }
  core::FloatBuffer G = core::alloc_floats(std::max<std::int64_t>(1, Z));
  if (has_pool) {
    maxpool_relu_bwd_host(gout, idx, V, G.get(), pool_rec);
  } else {
    run(ops::relu_bwd_at, mut(V), mut(gout), G.get(), G.get(), zeros, zeros, Z);
  }
  Vs.reset();
  conv_implicit::conv_backward(x, saved ? cols : nullptr, w, G.get(), dx, dw, db, c, need_dx);
}

// ---- Optimizers ---------------------------------------------------------------------------------

void sgd_run(float* param, const float* grad, float* buf, const float* hyper, std::int64_t n) {
  core::parallel_split(n, run_tasks(n), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) ops::sgd_step(i, param, grad, buf, hyper);
  });
}

namespace {

// adam_step on elements [i, i + 8), lane by lane the same operations (the stored NaN makes
// every NaN written the same, whichever operand it came from). Nearest: the thread rounds to
// nearest, where the hardware root has the portable root's bits.
template <bool Nearest>
inline void adam8(float* param, const float* grad, float* state, const float* h, std::int64_t n, std::int64_t i) {
  const float wd = h[6], decoupled = h[7];
  __m256 p = flush8(_mm256_loadu_ps(param + i));
  const __m256 g = flush8(_mm256_loadu_ps(grad + i));
  __m256 gp = g;
  if (decoupled == 0.0f && wd != 0.0f) gp = flush8(_mm256_add_ps(g, flush8(_mm256_mul_ps(_mm256_set1_ps(wd), p))));
  if (decoupled != 0.0f && wd != 0.0f) p = flush8(_mm256_mul_ps(p, _mm256_set1_ps(h[8])));
  const __m256 m = flush8(_mm256_loadu_ps(state + i));
  const __m256 v = flush8(_mm256_loadu_ps(state + n + i));
  const __m256 m2 = flush8(_mm256_add_ps(m, flush8(_mm256_mul_ps(_mm256_set1_ps(h[1]), flush8(_mm256_sub_ps(gp, m))))));
  const __m256 v2 = flush8(_mm256_add_ps(flush8(_mm256_mul_ps(_mm256_set1_ps(h[3]), flush8(_mm256_mul_ps(gp, gp)))),
                                         flush8(_mm256_mul_ps(_mm256_set1_ps(h[2]), v))));
  const __m256 r =
      flush8(Nearest ? checks::numerics::nearest_sqrtf8(v2) : checks::numerics::portable_sqrtf8(v2));
  const __m256 q = flush8(_mm256_div_ps(r, _mm256_set1_ps(flush(h[5]))));
  const __m256 den = flush8(_mm256_add_ps(_mm256_set1_ps(h[4]), q));
  const __m256 u = flush8(_mm256_mul_ps(_mm256_set1_ps(h[0]), flush8(_mm256_div_ps(m2, den))));
  _mm256_storeu_ps(state + i, stored_nan8(m2));
  _mm256_storeu_ps(state + n + i, stored_nan8(v2));
  _mm256_storeu_ps(param + i, stored_nan8(flush8(_mm256_sub_ps(p, u))));
}

}  // namespace

// Parameters per Adam task, at least: a step reads gradients that the backward's tasks left
// in other cores' caches, so it pays to split it finer than the compute-bound stages.
constexpr std::int64_t kAdamGrain = 2048;

void adam_run(float* param, const float* grad, float* state, const float* hyper, std::int64_t n, bool lanes_apart) {
  core::parallel_split(n, run_tasks(n, kAdamGrain), [&](std::int64_t lo, std::int64_t hi) {
    std::int64_t i = lo;
    // The mode read is this task's, the one its lanes compute under.
    if (lanes_apart && checks::numerics::nearest_rounding())
      for (; i + 8 <= hi; i += 8) adam8<true>(param, grad, state, hyper, n, i);
    else if (lanes_apart)
      for (; i + 8 <= hi; i += 8) adam8<false>(param, grad, state, hyper, n, i);
    for (; i < hi; ++i) ops::adam_step(i, param, grad, state, hyper, n);
  });
}

// ---- Adaptive pooling ----------------------------------------------------------------------------

std::pair<std::vector<float>, std::vector<std::int32_t>> adaptive_pool_host(
    std::vector<float> source, std::vector<std::int32_t> indices, std::vector<std::int32_t> dims,
    std::int64_t kind) {
  const std::int64_t N = dims.at(0), C = dims.at(1), H = dims.at(2), W = dims.at(3), OH = dims.at(4),
                     OW = dims.at(5);
  const std::int64_t in_count = N * C * H * W, out_count = N * C * OH * OW;
  float* src = source.data();
  std::int32_t* d = dims.data();
  std::int32_t* ix = indices.data();
  if (kind == 0) {
    std::vector<float> out(static_cast<std::size_t>(out_count));
    const ops::AdaptiveBlocks L = ops::adaptive_blocks(H, W, OH, OW);
    if (L.nblk < 2) {
      run(ops::adapt_avg_fwd_at, src, src, out.data(), out.data(), ix, d, out_count);
    } else {
      std::vector<float> partials(static_cast<std::size_t>(out_count * L.nblk), 0.0f);
      run(ops::adapt_avg_blk_at, src, src, partials.data(), partials.data(), ix, d, out_count * L.nblk);
      run(ops::adapt_avg_fin_at, partials.data(), partials.data(), out.data(), out.data(), ix, d, out_count);
    }
    return {std::move(out), std::move(indices)};
  }
  if (kind == 2) {
    std::vector<float> out(static_cast<std::size_t>(out_count));
    run(ops::adapt_max_fwd_at, src, src, out.data(), out.data(), ix, d, out_count);
    return {std::move(out), std::move(indices)};
  }
  std::vector<float> dx(static_cast<std::size_t>(in_count));
  if (kind == 1)
    run(ops::adapt_avg_bwd_at, src, src, dx.data(), dx.data(), ix, d, in_count);
  else
    run(ops::adapt_max_bwd_at, src, src, dx.data(), dx.data(), ix, d, in_count);
  return {std::move(dx), std::move(indices)};
}

}  // namespace deruzo::x_cnn::host::ops_host
