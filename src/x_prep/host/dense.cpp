#include "x_prep/host/dense.hpp"

#include <immintrin.h>

#include <vector>

#include "core/isa.hpp"
#include "core/lane_masks.hpp"
#include "core/prefetch.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/common.hpp"
#include "x_prep/host/class_pass.hpp"
#include "x_prep/prims/class_stats.hpp"

namespace deruzo::x_prep::host::dense {

namespace {

// Sixteen running sums over k = 0 .. inner-1 of flush(acc + flush(flush(a_k) · flush(b_k))),
// b_k the sixteen cells at b + k·bs: two eight-lane registers, every lane its own chain.
void chain16(const float* arow, int64_t as, int64_t inner, const float* b, int64_t bs, float* acc) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  for (int64_t k = 0; k < inner; ++k) {
    const __m256 x = _mm256_set1_ps(flush(arow[k * as]));
    const float* brow = b + k * bs;
    const __m256 p0 = flush8(_mm256_mul_ps(x, flush8(_mm256_loadu_ps(brow))));
    const __m256 p1 = flush8(_mm256_mul_ps(x, flush8(_mm256_loadu_ps(brow + 8))));
    s0 = flush8(_mm256_add_ps(s0, p0));
    s1 = flush8(_mm256_add_ps(s1, p1));
  }
  _mm256_storeu_ps(acc, s0);
  _mm256_storeu_ps(acc + 8, s1);
}

using prims::class_stats::MatmulSlots;

// The w <= 16 sums of row r's block at column c0: the scale, then the bias, then the store.
void finish_block(int64_t r, int64_t c0, int64_t w, const float* acc, float* a, const MatmulSlots& rec) {
  const int64_t out = int64_t{rec.out} + r * rec.cols + c0;
  const float scale = rec.scale >= 0 ? flush(a[rec.scale]) : 1.0f;
  for (int64_t c = 0; c < w; ++c) {
    float v = acc[c];
    if (rec.scale >= 0) v = flush(v * scale);
    if (rec.bias >= 0) v = flush(v + flush(a[int64_t{rec.bias} + c0 + c]));
    a[out + c] = v;
  }
}

// One block of w <= 16 output columns starting at c0 of row r: every cell is
// flush(acc + flush(flush(a) · flush(b))) over k in order, then scale and bias.
void product_block(int64_t r, int64_t c0, int64_t w, float* a, const MatmulSlots& rec) {
  const int64_t ar = int64_t{rec.lhs} + r * rec.lhs_row_step, as = rec.lhs_inner_step;
  const int64_t b0 = int64_t{rec.rhs} + c0 * rec.rhs_col_step, bs = rec.rhs_inner_step, bc = rec.rhs_col_step;
  const int64_t inner = rec.inner;
  alignas(32) float acc[16] = {};
  if (w == 16 && bc == 1) {
    chain16(a + ar, as, inner, a + b0, bs, acc);
  } else {
    for (int64_t k = 0; k < inner; ++k) {
      const float x = flush(a[ar + k * as]);
      const float* brow = a + b0 + k * bs;
      for (int64_t c = 0; c < w; ++c) acc[c] = flush(acc[c] + flush(x * flush(brow[c * bc])));
    }
  }
  finish_block(r, c0, w, acc, a, rec);
}

// Row r, block after block.
void product_row(int64_t r, float* a, const MatmulSlots& rec) {
  const int64_t cols = rec.cols;
  for (int64_t c0 = 0; c0 < cols; c0 += 16) product_block(r, c0, cols - c0 < 16 ? cols - c0 : 16, a, rec);
}

// The largest B copy (in cells) that a range of rows packs for itself.
constexpr int64_t kPanelCells = int64_t{1} << 16;

}  // namespace

void matmul_host_row(int64_t r, float* a, const int32_t* p) { product_row(r, a, core::slots_of<MatmulSlots>(p)); }

void matmul_host_rows(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MatmulSlots>(p);
  const int64_t cols = rec.cols, inner = rec.inner;
  const int64_t blocks = cols > 0 ? (cols + 15) / 16 : 0;
  // Strided or narrow B blocks are copied once per range, flushed, as rows of sixteen lanes
  // (lanes past the last column zero), so every row runs the sixteen-lane chains; each cell
  // keeps its operands and order, and the spare lanes are dropped.
  const bool packed = inner > 0 && blocks > 0 && !(cols % 16 == 0 && rec.rhs_col_step == 1) &&
                      end - begin > 1 && blocks * inner * 16 <= kPanelCells;
  if (!packed) {
    for (int64_t r = begin; r < end; ++r) product_row(r, a, rec);
    return;
  }
  std::vector<float> panel(static_cast<std::size_t>(blocks * inner * 16), 0.0f);
  for (int64_t q = 0; q < blocks; ++q)
    for (int64_t k = 0; k < inner; ++k)
      for (int64_t c = q * 16; c < cols && c < q * 16 + 16; ++c)
        panel[static_cast<std::size_t>((q * inner + k) * 16 + c - q * 16)] =
            flush(a[int64_t{rec.rhs} + c * rec.rhs_col_step + k * rec.rhs_inner_step]);
  alignas(32) float acc[16];
  for (int64_t r = begin; r < end; ++r) {
    const float* arow = a + int64_t{rec.lhs} + r * rec.lhs_row_step;
    for (int64_t q = 0; q < blocks; ++q) {
      chain16(arow, rec.lhs_inner_step, inner, panel.data() + q * inner * 16, 16, acc);
      finish_block(r, q * 16, cols - q * 16 < 16 ? cols - q * 16 : 16, acc, a, rec);
    }
  }
}

namespace {

// The eight-lane forms of the row passes (class_pass.hpp), V registers of lanes.

// The row ahead's lines: one prefetch per 64 bytes and one for the last vector's end.
template <int64_t V>
[[gnu::always_inline]] inline void ask_ahead8(const float* ahead) {
  core::each_lane_vec<V>([&](int64_t q) {
    if (q % 2 == 0) core::prefetch_t0(reinterpret_cast<const char*>(ahead + 8 * q));
  });
  core::prefetch_t0(reinterpret_cast<const char*>(ahead + 8 * V - 1));
}

template <int64_t V>
void sums8(const ClassPass& pass, int64_t w, float* sums, int64_t* counts) {
  __m256i mask[V];
  core::each_lane_vec<V>([&](int64_t q) { mask[q] = core::first_lanes8(static_cast<int>(w - 8 * q)); });
  const float* const x = pass.x;
  const float* const labels = pass.labels;
  const int64_t n = pass.rows, s = pass.stride, C = pass.C, P = pass.P, d = col_lanes::prefetch_ahead(s, w);
  for (int64_t r = 0; r < n; ++r) {
    ask_ahead8<V>(x + r * s + d);
    const int64_t k = fcode(labels[r]);
    if (k < 0 || k >= C) continue;
    ++counts[k];
    const float* row = x + r * s;
    float* cell = sums + k * P;
    core::each_lane_vec<V>([&](int64_t q) {
      const __m256 v = flush8(_mm256_maskload_ps(row + 8 * q, mask[q]));
      _mm256_storeu_ps(cell + 8 * q, col_lanes::add8(_mm256_loadu_ps(cell + 8 * q), v));
    });
  }
}

template <int64_t V>
void devs8(const ClassPass& pass, int64_t w, const float* means, float* devs) {
  __m256i mask[V];
  core::each_lane_vec<V>([&](int64_t q) { mask[q] = core::first_lanes8(static_cast<int>(w - 8 * q)); });
  const __m256i expo = _mm256_set1_epi32(0x7f800000);
  const __m256 tiny = _mm256_set1_ps(0x1p-126f);
  const float* const x = pass.x;
  const float* const labels = pass.labels;
  const int64_t n = pass.rows, s = pass.stride, C = pass.C, P = pass.P, d = col_lanes::prefetch_ahead(s, w);
  for (int64_t r = 0; r < n; ++r) {
    ask_ahead8<V>(x + r * s + d);
    const int64_t k = fcode(labels[r]);
    if (k < 0 || k >= C) continue;
    const float* row = x + r * s;
    const float* m = means + k * P;
    float* cell = devs + k * P;
    core::each_lane_vec<V>([&](int64_t q) {
      const __m256 v = _mm256_maskload_ps(row + 8 * q, mask[q]);
      // A value with a zero exponent is flushed; its sign cannot reach the square. A
      // subnormal d squares to +0; the square and the sum are +0, at least 2^-126, or NaN,
      // so the sum's flush never fires.
      const __m256i zero_exp = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), expo), _mm256_setzero_si256());
      const __m256 d = _mm256_sub_ps(_mm256_andnot_ps(_mm256_castsi256_ps(zero_exp), v), _mm256_loadu_ps(m + 8 * q));
      const __m256 t = _mm256_mul_ps(d, d);
      _mm256_storeu_ps(cell + 8 * q, _mm256_add_ps(_mm256_loadu_ps(cell + 8 * q), _mm256_and_ps(t, _mm256_cmp_ps(t, tiny, _CMP_NLT_UQ))));
    });
  }
}

template <int64_t V>
void class_passes8(const ClassPass& pass, int64_t w, float* sums, int64_t* counts, const float* means, float* devs) {
  if (means == nullptr)
    sums8<V>(pass, w, sums, counts);
  else
    devs8<V>(pass, w, means, devs);
}

// One of the two passes: the sums (means null) or the squared deviations from the means.
void class_pass(const ClassPass& pass, int64_t w, float* sums, int64_t* counts, const float* means, float* devs) {
  if (core::wide_kernels()) {
    if (means == nullptr)
      class_sums_wide(pass, w, sums, counts);
    else
      class_devs_wide(pass, w, means, devs);
  } else if (w <= 8) {
    class_passes8<1>(pass, w, sums, counts, means, devs);
  } else if (w <= 16) {
    class_passes8<2>(pass, w, sums, counts, means, devs);
  } else if (w <= 32) {
    class_passes8<4>(pass, w, sums, counts, means, devs);
  } else {
    class_passes8<8>(pass, w, sums, counts, means, devs);
  }
}

// Columns [j0, j0 + w) of X, 1 <= w <= 64, one lane each: every lane keeps its own column's
// chains in row order, so the bits do not depend on the width or the form. The pass with
// j0 = 0 writes the class counts.
void class_stats_group(int64_t j0, int64_t w, float* a, const prims::class_stats::ClassStatsSlots& rec) {
  const int64_t cols = rec.cols, C = rec.classes;
  const int64_t P = w <= 16 ? 16 : w <= 32 ? 32 : 64;
  const auto cells = static_cast<std::size_t>(C * P);
  std::vector<float> sums(cells, 0.0f), means(cells, 0.0f), vars(cells, 0.0f);
  std::vector<int64_t> counts(static_cast<std::size_t>(C), 0);
  const ClassPass pass{a + int64_t{rec.x} + j0, rec.rows, cols, a + int64_t{rec.labels}, C, P};
  class_pass(pass, w, sums.data(), counts.data(), nullptr, nullptr);
  for (int64_t k = 0; k < C; ++k)
    if (counts[k] > 0)
      for (int64_t j = 0; j < w; ++j) means[k * P + j] = flush(sums[k * P + j] / static_cast<float>(counts[k]));
  if (rec.vars >= 0) {
    class_pass(pass, w, nullptr, nullptr, means.data(), vars.data());
    for (int64_t k = 0; k < C; ++k)
      if (counts[k] > 0)
        for (int64_t j = 0; j < w; ++j) vars[k * P + j] = flush(vars[k * P + j] / static_cast<float>(counts[k]));
  }
  for (int64_t k = 0; k < C; ++k) {
    if (rec.counts >= 0 && j0 == 0) a[int64_t{rec.counts} + k] = static_cast<float>(counts[k]);
    for (int64_t j = 0; j < w; ++j) {
      const int64_t cell = k * cols + j0 + j, t = k * P + j;
      if (rec.means >= 0) a[int64_t{rec.means} + cell] = means[t];
      if (rec.vars >= 0) a[int64_t{rec.vars} + cell] = vars[t];
      if (rec.sums >= 0) a[int64_t{rec.sums} + cell] = sums[t];
    }
  }
}

// The widest pass: a 256-byte run of a row.
constexpr int64_t kClassPass = 64;
// Below this many cells a call keeps groups of one 64-byte line; from it, a group is a whole
// pass. Workers that each stream a few columns of every row (groups of 4 or 8 columns) all
// fetch the same lines and together ran slower than one worker streaming whole rows.
constexpr int64_t kWideCells = int64_t{1} << 20;

int64_t class_stats_width(const prims::class_stats::ClassStatsSlots& rec) {
  return int64_t{rec.rows} * rec.cols >= kWideCells ? kClassPass : col_lanes::kCols;
}

}  // namespace

void class_stats_host_cols(int64_t g, float* a, const int32_t* p) { class_stats_host_range(g, g + 1, a, p); }

void class_stats_host_range(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<prims::class_stats::ClassStatsSlots>(p);
  if (rec.classes <= 0) return;
  const int64_t width = class_stats_width(rec), cols = rec.cols;
  const int64_t j1 = end * width < cols ? end * width : cols;
  // Neighbouring groups of one range share a row stream, up to 64 lanes (a 256-byte run of
  // a row) at a time.
  for (int64_t j0 = begin * width; j0 < j1; j0 += kClassPass) {
    const int64_t w = j1 - j0 < kClassPass ? j1 - j0 : kClassPass;
    class_stats_group(j0, w, a, rec);
  }
}

int64_t matmul_host_items(int64_t n, const int32_t* p) {
  const auto rec = core::slots_of<prims::class_stats::MatmulSlots>(p);
  const int64_t w = rec.cols;
  if (w <= 0 || n <= 0 || n % w != 0) return -1;
  return n / w;
}

int64_t class_stats_host_items(int64_t n, const int32_t* p) {
  const auto rec = core::slots_of<prims::class_stats::ClassStatsSlots>(p);
  const int64_t cols = rec.cols;
  if (cols > 0 && cols * int64_t{rec.classes} == n) {
    const int64_t width = class_stats_width(rec);
    return (cols + width - 1) / width;
  }
  return -1;
}

}  // namespace deruzo::x_prep::host::dense
