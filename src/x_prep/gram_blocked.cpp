#include "x_prep/gram_blocked.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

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

// The same with centred terms: flush(s · flush(flush(x[t]) - flush(m[t]))).
void centred_chain(float* acc, const float* x, const float* m, float s, int64_t len) {
  int64_t t = 0;
  const __m256 vs = _mm256_set1_ps(s);
  for (; t + 8 <= len; t += 8) {
    const __m256 dx = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + t)), flush8(_mm256_loadu_ps(m + t))));
    const __m256 prod = flush8(_mm256_mul_ps(vs, dx));
    _mm256_storeu_ps(acc + t, flush8(_mm256_add_ps(_mm256_loadu_ps(acc + t), prod)));
  }
  for (; t < len; ++t) acc[t] = flush(acc[t] + flush(s * flush(flush(x[t]) - flush(m[t]))));
}

// A Gram cell is one chain over the block's rows in order, each step
// flush(flush(x_r · x_c) + z): the engine's unfused steps, one chain, operands flushed.
constexpr gemm::host::ChainPolicy kGramPolicy{0, gemm::host::ChainFold::InOrder, false,
                                              gemm::host::ChainStep::Unfused};
// Rows of C per engine call: the lower cells of a panel are computed and dropped, so taller
// panels waste more, shorter ones pack the columns more often.
constexpr int64_t kGramPanel = 48;

// Cells (b, r, c) for rows r in [r0, r1) and columns c in [max(r, c0), c1), c0 <= c1: per
// panel of rows from s, their products with the columns from max(s, c0) on, through a
// scratch whose upper cells are copied out.
void gram_cells(float* a, const int32_t* p, int64_t b, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                std::vector<float>& scratch) {
  const int64_t N = p[1], d = p[2];
  const auto [lo, hi] = block_of(b, N, p[5]);
  const float* X = a + int64_t{p[0]} + lo * d;
  float* out = a + int64_t{p[3]} + b * d * d;
  for (int64_t s = r0; s < r1; s += kGramPanel) {
    const int64_t e = s + kGramPanel < r1 ? s + kGramPanel : r1;
    const int64_t f = s > c0 ? s : c0;
    const int64_t m = e - s, n = c1 - f;
    if (n <= 0) continue;
    scratch.resize(static_cast<size_t>(m * n));
    // A(i, t) = x[lo + t][s + i], B(t, j) = x[lo + t][f + j].
    gemm::host::engine_gemm(kGramPolicy, m, n, hi - lo, {X + s, 1, d}, {X + f, d, 1}, {scratch.data(), n, 1}, {});
    for (int64_t r = s; r < e; ++r)
      for (int64_t c = r > f ? r : f; c < c1; ++c) out[r * d + c] = scratch[static_cast<size_t>((r - s) * n + c - f)];
  }
}

// Items [begin, end) of op 236: whole rows of a block from their diagonal together, a row
// cut by the range's ends on its own; lower-triangle cells are skipped.
void gram_items(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const int64_t d = p[2];
  if (d <= 0) return;
  std::vector<float> scratch;
  for (int64_t i = begin; i < end;) {
    const Cell x = cell_of(i, d);
    const int64_t rows = x.c == 0 ? std::min((end - i) / d, d - x.r) : 0;
    if (rows > 0) {
      gram_cells(a, p, x.b, x.r, x.r + rows, x.r, d, scratch);
      i += rows * d;
      continue;
    }
    const int64_t stop = i + (d - x.c) < end ? i + (d - x.c) : end;
    const int64_t c1 = x.c + (stop - i);
    const int64_t c0 = x.c > x.r ? x.c : x.r;
    if (c0 < c1) gram_cells(a, p, x.b, x.r, x.r + 1, c0, c1, scratch);
    i = stop;
  }
}

void scatter_run(float* a, const int32_t* p, int64_t b, int64_t r, int64_t c0, int64_t c1) {
  const int64_t N = p[1], d = p[2], K = p[4];
  if (K < 1) return;
  const int64_t len = c1 - c0;
  const auto [lo, hi] = block_of(b, N, p[8]);
  std::vector<float> acc(static_cast<size_t>(K * len), 0.0f);
  for (int64_t row = lo; row < hi; ++row) {
    const int64_t k = fcode(a[int64_t{p[3]} + row]);
    if (k < 0 || k >= K) continue;
    const float* x = a + int64_t{p[0]} + row * d;
    const float* m = a + int64_t{p[5]} + k * d;
    centred_chain(acc.data() + k * len, x + c0, m + c0, flush(flush(x[r]) - flush(m[r])), len);
  }
  for (int64_t k = 0; k < K; ++k) {
    float* out = a + int64_t{p[6]} + ((b * K + k) * d + r) * d;
    for (int64_t c = c0; c < c1; ++c) out[c] = acc[k * len + c - c0];
  }
}

// Items [begin, end) as runs of one (block, row); lower-triangle cells are skipped.
template <void (*Run)(float*, const int32_t*, int64_t, int64_t, int64_t, int64_t)>
void runs(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const int64_t d = p[2];
  if (d <= 0) return;
  for (int64_t i = begin; i < end;) {
    const Cell x = cell_of(i, d);
    const int64_t stop = i + (d - x.c) < end ? i + (d - x.c) : end;
    const int64_t c1 = x.c + (stop - i);
    const int64_t c0 = x.c > x.r ? x.c : x.r;
    if (c0 < c1) Run(a, p, x.b, x.r, c0, c1);
    i = stop;
  }
}

}  // namespace

void gb_part_unit(int64_t i, float* a, const int32_t* p) { gram_items(i, i + 1, a, p); }
void gb_part_range(int64_t begin, int64_t end, float* a, const int32_t* p) { gram_items(begin, end, a, p); }
void qcb_part_unit(int64_t i, float* a, const int32_t* p) { runs<scatter_run>(i, i + 1, a, p); }
void qcb_part_range(int64_t begin, int64_t end, float* a, const int32_t* p) { runs<scatter_run>(begin, end, a, p); }

void gb_fold_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t d = p[2];
  const auto [r, c] = split(i, d);
  const int64_t lo = r < c ? r : c, hi = r < c ? c : r;
  float acc = 0.0f;
  for (int64_t b = 0; b < p[1]; ++b) acc = flush(flush(acc) + flush(a[int64_t{p[0]} + (b * d + lo) * d + hi]));
  a[int64_t{p[3]} + i] = flush(acc);
}

void qcb_fold_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t K = p[2], d = p[3];
  const auto [kr, c] = split(i, d);
  const auto [k, r] = split(kr, d);
  const int64_t lo = r < c ? r : c, hi = r < c ? c : r;
  float acc = 0.0f;
  for (int64_t b = 0; b < p[1]; ++b)
    acc = flush(flush(acc) + flush(a[int64_t{p[0]} + ((b * K + k) * d + lo) * d + hi]));
  a[int64_t{p[5]} + i] = flush(flush(acc) / flush(a[int64_t{p[4]} + k]));
}

}  // namespace deruzo::x_prep::gram_blocked
