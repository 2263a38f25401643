#include "x_prep/gram_blocked.hpp"

#include <immintrin.h>

#include <vector>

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

// acc[t] = flush(acc[t] + flush(s · flush(x[t]))) for t < len, s already flushed.
void axpy_chain(float* acc, const float* x, float s, int64_t len) {
  int64_t t = 0;
  const __m256 vs = _mm256_set1_ps(s);
  for (; t + 8 <= len; t += 8) {
    const __m256 prod = flush8(_mm256_mul_ps(vs, flush8(_mm256_loadu_ps(x + t))));
    _mm256_storeu_ps(acc + t, flush8(_mm256_add_ps(_mm256_loadu_ps(acc + t), prod)));
  }
  for (; t < len; ++t) acc[t] = flush(acc[t] + flush(s * flush(x[t])));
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

// Cells (b, r, c0 .. c1 - 1) of one block and row, c0 >= r: the Gram chains.
void gram_run(float* a, const int32_t* p, int64_t b, int64_t r, int64_t c0, int64_t c1) {
  const int64_t N = p[1], d = p[2];
  const auto [lo, hi] = block_of(b, N, p[5]);
  std::vector<float> acc(static_cast<size_t>(c1 - c0), 0.0f);
  for (int64_t row = lo; row < hi; ++row) {
    const float* x = a + int64_t{p[0]} + row * d;
    axpy_chain(acc.data(), x + c0, flush(x[r]), c1 - c0);
  }
  float* out = a + int64_t{p[3]} + (b * d + r) * d;
  for (int64_t c = c0; c < c1; ++c) out[c] = acc[c - c0];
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

void gb_part_unit(int64_t i, float* a, const int32_t* p) { runs<gram_run>(i, i + 1, a, p); }
void gb_part_range(int64_t begin, int64_t end, float* a, const int32_t* p) { runs<gram_run>(begin, end, a, p); }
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
