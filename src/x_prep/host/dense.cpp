#include "x_prep/host/dense.hpp"

#include <immintrin.h>

#include <vector>

#include "x_prep/col_lanes.hpp"
#include "x_prep/common.hpp"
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

// Columns [j0, j0 + w) of X, w <= 8·V, one lane each in V eight-lane registers: every lane
// keeps its own column's chains in row order, so the bits do not depend on the width.
template <int64_t V>
void class_stats_group(int64_t j0, int64_t w, bool first, float* a, const prims::class_stats::ClassStatsSlots& rec) {
  const int64_t rows = rec.rows, cols = rec.cols, labels = rec.labels, C = rec.classes;
  const float* x = a + int64_t{rec.x} + j0;
  __m256i mask[V];
  for (int64_t q = 0; q < V; ++q) mask[q] = core::first_lanes8(static_cast<int>(w - 8 * q));
  struct Cell {
    __m256 v[V];
  };
  Cell z;
  for (int64_t q = 0; q < V; ++q) z.v[q] = _mm256_setzero_ps();
  std::vector<Cell> sums(static_cast<std::size_t>(C), z), means(sums), vars(sums);
  std::vector<int64_t> counts(static_cast<std::size_t>(C), 0);
  const auto load = [&](int64_t r, __m256 (&v)[V]) {
    for (int64_t q = 0; q < V; ++q) v[q] = flush8(_mm256_maskload_ps(x + r * cols + 8 * q, mask[q]));
  };
  __m256 v[V];
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t k = fcode(a[labels + r]);
    if (k < 0 || k >= C) continue;
    ++counts[k];
    load(r, v);
    for (int64_t q = 0; q < V; ++q) sums[k].v[q] = col_lanes::add8(sums[k].v[q], v[q]);
  }
  for (int64_t k = 0; k < C; ++k)
    if (counts[k] > 0)
      for (int64_t q = 0; q < V; ++q)
        means[k].v[q] = flush8(_mm256_div_ps(sums[k].v[q], _mm256_set1_ps(static_cast<float>(counts[k]))));
  if (rec.vars >= 0) {
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t k = fcode(a[labels + r]);
      if (k < 0 || k >= C) continue;
      load(r, v);
      for (int64_t q = 0; q < V; ++q) {
        const __m256 d = flush8(_mm256_sub_ps(v[q], means[k].v[q]));
        vars[k].v[q] = col_lanes::add8(vars[k].v[q], flush8(_mm256_mul_ps(d, d)));
      }
    }
    for (int64_t k = 0; k < C; ++k)
      if (counts[k] > 0)
        for (int64_t q = 0; q < V; ++q)
          vars[k].v[q] = flush8(_mm256_div_ps(vars[k].v[q], _mm256_set1_ps(static_cast<float>(counts[k]))));
  }
  float ms[8 * V], vs[8 * V], ss[8 * V];
  for (int64_t k = 0; k < C; ++k) {
    if (rec.counts >= 0 && first) a[int64_t{rec.counts} + k] = static_cast<float>(counts[k]);
    for (int64_t q = 0; q < V; ++q) {
      _mm256_storeu_ps(ms + 8 * q, means[k].v[q]);
      _mm256_storeu_ps(vs + 8 * q, vars[k].v[q]);
      _mm256_storeu_ps(ss + 8 * q, sums[k].v[q]);
    }
    for (int64_t j = 0; j < w; ++j) {
      const int64_t cell = k * cols + j0 + j;
      if (rec.means >= 0) a[int64_t{rec.means} + cell] = ms[j];
      if (rec.vars >= 0) a[int64_t{rec.vars} + cell] = vs[j];
      if (rec.sums >= 0) a[int64_t{rec.sums} + cell] = ss[j];
    }
  }
}

// Below this many cells a call keeps groups of one 64-byte line; above it, groups of four
// columns give the workers four times the items for the same row stream.
constexpr int64_t kNarrowCells = int64_t{1} << 20;
constexpr int64_t kNarrowCols = 4;

int64_t class_stats_width(const prims::class_stats::ClassStatsSlots& rec) {
  return int64_t{rec.rows} * rec.cols >= kNarrowCells ? kNarrowCols : col_lanes::kCols;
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
  constexpr int64_t kPass = 64;
  for (int64_t j0 = begin * width; j0 < j1; j0 += kPass) {
    const int64_t w = j1 - j0 < kPass ? j1 - j0 : kPass;
    if (w <= 8)
      class_stats_group<1>(j0, w, j0 == 0, a, rec);
    else if (w <= 16)
      class_stats_group<2>(j0, w, j0 == 0, a, rec);
    else if (w <= 32)
      class_stats_group<4>(j0, w, j0 == 0, a, rec);
    else
      class_stats_group<8>(j0, w, j0 == 0, a, rec);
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
