#include "x_prep/gram_blocked.hpp"

#include <algorithm>
#include <vector>

#include "core/record_slots.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::gram_blocked {

namespace {

struct Cell {
  int64_t b, r, c;
};
Cell cell_of(int64_t i, int64_t d) {
  const auto [br, c] = split(i, d);
  const auto [b, r] = split(br, d);
  return {b, r, c};
}

// A Gram cell is one chain over the rows in order, each step flush(flush(z_r · z_c) + acc):
// the engine's unfused steps, one chain, operands flushed.
constexpr gemm::host::ChainPolicy kGramPolicy{0, gemm::host::ChainFold::InOrder, false,
                                              gemm::host::ChainStep::Unfused};
// Rows of C per engine call: the lower cells of a panel are computed and dropped, so taller
// panels waste more, shorter ones pack the columns more often.
constexpr int64_t kGramPanel = 48;

// Cells (r, c), r in [r0, r1) and c in [max(r, c0), c1), of the Gram of `rows` rows of d
// values (row t at Z + t·d), to out (d × d, row-major): per panel of rows from s, their
// products with the columns from max(s, c0) on, through a scratch whose upper cells are
// copied out. No rows give +0.0.
void gram_cells(const float* Z, int64_t rows, int64_t d, float* out, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                std::vector<float>& scratch) {
  for (int64_t s = r0; s < r1; s += kGramPanel) {
    const int64_t e = s + kGramPanel < r1 ? s + kGramPanel : r1;
    const int64_t f = s > c0 ? s : c0;
    const int64_t m = e - s, n = c1 - f;
    if (n <= 0) continue;
    scratch.resize(static_cast<size_t>(m * n));
    // A(i, t) = z[t][s + i], B(t, j) = z[t][f + j].
    gemm::host::engine_gemm(kGramPolicy, m, n, rows, {Z + s, 1, d}, {Z + f, d, 1}, {scratch.data(), n, 1}, {});
    for (int64_t r = s; r < e; ++r)
      for (int64_t c = r > f ? r : f; c < c1; ++c) out[r * d + c] = scratch[static_cast<size_t>((r - s) * n + c - f)];
  }
}

// Items [begin, end) of a blocked op, item (b, r, c) = (i div d², (i div d) mod d, i mod d),
// as cells(b, r0, r1, c0, c1): whole rows of a block from their diagonal together, a row cut
// by the range's ends on its own; lower-triangle cells are skipped.
template <class Cells>
void walk(int64_t begin, int64_t end, int64_t d, Cells&& cells) {
  if (d <= 0) return;
  for (int64_t i = begin; i < end;) {
    const Cell x = cell_of(i, d);
    const int64_t rows = x.c == 0 ? std::min((end - i) / d, d - x.r) : 0;
    if (rows > 0) {
      cells(x.b, x.r, x.r + rows, x.r, d);
      i += rows * d;
      continue;
    }
    const int64_t stop = i + (d - x.c) < end ? i + (d - x.c) : end;
    const int64_t c1 = x.c + (stop - i);
    const int64_t c0 = x.c > x.r ? x.c : x.r;
    if (c0 < c1) cells(x.b, x.r, x.r + 1, c0, c1);
    i = stop;
  }
}

void gram_items(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GbPartSlots>(p);
  const int64_t N = rec.rows, d = rec.dim;
  std::vector<float> scratch;
  walk(begin, end, d, [&](int64_t b, int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
    const auto [lo, hi] = block_of(b, N, rec.block_rows);
    gram_cells(a + int64_t{rec.x} + lo * d, hi - lo, d, a + int64_t{rec.partials} + b * d * d, r0, r1, c0, c1,
               scratch);
  });
}

// One block of op 239: its rows of each class in row order, each value centred on the
// class mean, flush(flush(x) - flush(m)); class k's rows from row start[k] of z.
struct ClassRows {
  int64_t b = -1;
  std::vector<float> z;
  std::vector<int64_t> start;
};

void gather_block(const float* a, const int32_t* p, int64_t b, ClassRows& cr) {
  const auto rec = core::slots_of<QcbPartSlots>(p);
  const int64_t N = rec.rows, d = rec.dim, K = rec.classes;
  const auto [lo, hi] = block_of(b, N, rec.block_rows);
  std::vector<int64_t> code(static_cast<size_t>(hi - lo));
  cr.start.assign(static_cast<size_t>(K + 1), 0);
  for (int64_t row = lo; row < hi; ++row) {
    const int64_t k = fcode(a[int64_t{rec.labels} + row]);
    code[row - lo] = k >= 0 && k < K ? k : -1;
    if (code[row - lo] >= 0) ++cr.start[k + 1];
  }
  for (int64_t k = 0; k < K; ++k) cr.start[k + 1] += cr.start[k];
  cr.z.resize(static_cast<size_t>(cr.start[K] * d));
  std::vector<int64_t> at(cr.start.begin(), cr.start.end() - 1);
  for (int64_t row = lo; row < hi; ++row) {
    const int64_t k = code[row - lo];
    if (k < 0) continue;
    const float* x = a + int64_t{rec.x} + row * d;
    const float* m = a + int64_t{rec.means} + k * d;
    float* dst = cr.z.data() + at[k]++ * d;
    for (int64_t c = 0; c < d; ++c) dst[c] = flush(flush(x[c]) - flush(m[c]));
  }
  cr.b = b;
}

void scatter_items(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QcbPartSlots>(p);
  const int64_t d = rec.dim, K = rec.classes;
  if (K < 1) return;
  ClassRows cr;
  std::vector<float> scratch;
  walk(begin, end, d, [&](int64_t b, int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
    if (cr.b != b) gather_block(a, p, b, cr);
    for (int64_t k = 0; k < K; ++k) {
      const int64_t n = cr.start[k + 1] - cr.start[k];
      gram_cells(cr.z.data() + cr.start[k] * d, n, d, a + int64_t{rec.partials} + (b * K + k) * d * d, r0, r1, c0,
                 c1, scratch);
    }
  });
}

}  // namespace

void gb_part_unit(int64_t i, float* a, const int32_t* p) { gram_items(i, i + 1, a, p); }
void gb_part_range(int64_t begin, int64_t end, float* a, const int32_t* p) { gram_items(begin, end, a, p); }
void qcb_part_unit(int64_t i, float* a, const int32_t* p) { scatter_items(i, i + 1, a, p); }
void qcb_part_range(int64_t begin, int64_t end, float* a, const int32_t* p) { scatter_items(begin, end, a, p); }

void gb_fold_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GbFoldSlots>(p);
  const int64_t d = rec.dim;
  const auto [r, c] = split(i, d);
  const int64_t lo = r < c ? r : c, hi = r < c ? c : r;
  float acc = 0.0f;
  for (int64_t b = 0; b < rec.blocks; ++b)
    acc = flush(flush(acc) + flush(a[int64_t{rec.partials} + (b * d + lo) * d + hi]));
  a[int64_t{rec.out} + i] = flush(acc);
}

void qcb_fold_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QcbFoldSlots>(p);
  const int64_t K = rec.classes, d = rec.dim;
  const auto [kr, c] = split(i, d);
  const auto [k, r] = split(kr, d);
  const int64_t lo = r < c ? r : c, hi = r < c ? c : r;
  float acc = 0.0f;
  for (int64_t b = 0; b < rec.blocks; ++b)
    acc = flush(flush(acc) + flush(a[int64_t{rec.partials} + ((b * K + k) * d + lo) * d + hi]));
  a[int64_t{rec.out} + i] = flush(flush(acc) / flush(a[int64_t{rec.divisors} + k]));
}

}  // namespace deruzo::x_prep::gram_blocked
