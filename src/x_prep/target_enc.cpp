/*
 * Builds cross-fitted target encodings in stages that pass results through the arena `a`, integer
 * tables being int32 bit patterns in its float cells. te_global_lt must run first, since te_enc_lt
 * and te_apply_unit both read its statistics. Rows are grouped by te_bucket_unit, or by
 * te_hist_unit and te_hscatter_unit with the scans of target.hpp between them. te_enc_lt then
 * turns the groups, or a plain scan of the codes, into encodings that te_apply_unit looks up. Each
 * grouping keeps rows in ascending order, so a row has the same position in its category, and thus
 * the same lane, on every path.
 */
#include "x_prep/target_enc.hpp"

#include <immintrin.h>

#include <array>
#include <bit>

namespace deruzo::x_prep::target {

namespace {

// Rows r in [0, N) whose fold code is not f add y[r] (or the squared deviation from mean)
// to lane r mod 256; returns their count. One target component (contiguous targets) and
// f < 2^23, where code(x) == f is the float test f <= x < f + 1 (-1 < x < 1 for f = 0):
// eight rows at a time go to eight distinct lanes, the bits of the row-by-row fold.
int64_t global_pass_contiguous(const float* y, const float* folds, int64_t N, int64_t f, bool sq, float mean,
                               idn_fold::Lanes& lanes) {
  const float lo = f == 0 ? -1.0f : static_cast<float>(f), hi = static_cast<float>(f + 1);
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi), vm = _mm256_set1_ps(mean);
  int64_t n = 0, r = 0;
  for (; r + 8 <= N; r += 8) {
    const __m256 x = _mm256_loadu_ps(folds + r);
    const __m256 above = f == 0 ? _mm256_cmp_ps(x, vlo, _CMP_GT_OQ) : _mm256_cmp_ps(x, vlo, _CMP_GE_OQ);
    const __m256 in = _mm256_and_ps(above, _mm256_cmp_ps(x, vhi, _CMP_LT_OQ));
    // Inverting the ordered compares keeps NaN fold codes: they fail both tests, so their rows
    // count as outside the fold, as in the scalar tail.
    const __m256 keep = _mm256_xor_ps(in, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    n += lanes.add8(r, y + r, _mm256_movemask_ps(keep), keep, sq, vm);
  }
  // The tail goes on from the same r, so lanes stay tied to row numbers: with N = 20 the blocks
  // take rows 0 to 15 and this loop rows 16 to 19.
  for (; r < N; ++r) {
    if (fcode(folds[r]) == f) continue;
    ++n;
    if (sq) {
      const float d = flush(flush(y[r]) - mean);
      lanes.add(r, d * d);
    } else {
      lanes.add(r, y[r]);
    }
  }
  return n;
}

}  // namespace

void te_global_lt(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeGlobalSlots>(p);
  const int64_t N = rec.rows, M = rec.components, Y = rec.y, folds = rec.folds;
  const auto [f, c] = split(i, M);
  // Eight targets can be loaded at once only when M is 1, as otherwise the components are
  // interleaved. The bound on f keeps f and f + 1 exact as floats.
  const bool contiguous = M == 1 && f >= 0 && f < (int64_t{1} << 23);
  idn_fold::Lanes lanes;
  int64_t n = 0;
  if (contiguous) {
    n = global_pass_contiguous(a + Y, a + folds, N, f, false, 0.0f, lanes);
  } else {
    for (int64_t r = 0; r < N; ++r) {
      if (fcode(a[folds + r]) == f) continue;
      lanes.add(r, a[Y + r * M + c]);
      ++n;
    }
  }
  const int64_t out = int64_t{rec.out} + 2 * i;
  // No row lies outside the fold, for example when all rows carry code f; returning here avoids 0
  // / 0.
  if (n == 0) {
    a[out] = 0.0f;
    a[out + 1] = 0.0f;
    return;
  }
  const float D = static_cast<float>(n);
  const float mean = flush(flush(lanes.sum()) / D);
  lanes.reset();
  // The second pass selects the same rows as the first, so its count is ignored and D still holds.
  if (contiguous) {
    global_pass_contiguous(a + Y, a + folds, N, f, true, mean, lanes);
  } else {
    for (int64_t r = 0; r < N; ++r) {
      if (fcode(a[folds + r]) == f) continue;
      const float d = flush(flush(a[Y + r * M + c]) - mean);
      lanes.add(r, d * d);
    }
  }
  a[out] = mean;
  a[out + 1] = flush(flush(lanes.sum()) / D);
}

namespace {

// K <= 256: private counters; the starts are copied out before the rows are placed.
void _te_bucket_reg(int64_t j, float* a, int64_t N, int64_t s, int64_t K, int64_t codes, int64_t starts,
                    int64_t rows) {
  // Category g is counted in cell g + 1, so the running sum turns counts into starts in place.
  // Codes 0, 2, 0, 1 with K = 3 give 0, 2, 1, 1 and then starts 0, 2, 3, 4; the placed rows are 0,
  // 2, 3, 1.
  std::array<std::uint32_t, 257> cnt{};
  for (int64_t r = 0; r < N; ++r) {
    const int64_t g = fcode(a[codes + j + r * s]);
    if (g >= 0 && g < K) ++cnt[g + 1];
  }
  for (int64_t g = 1; g <= K; ++g) cnt[g] += cnt[g - 1];
  for (int64_t g = 0; g <= K; ++g) seti(a, starts + g, static_cast<int32_t>(cnt[g]));
  for (int64_t r = 0; r < N; ++r) {
    const int64_t g = fcode(a[codes + j + r * s]);
    if (g >= 0 && g < K) seti(a, rows + cnt[g]++, static_cast<int32_t>(r));
  }
}

}  // namespace

// Larger K: the column's K + 1 start cells are the counters.
void te_bucket_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeBucketSlots>(p);
  const int64_t N = rec.rows > 0 ? rec.rows : 0, s = rec.stride, K = rec.categories > 0 ? rec.categories : 0;
  const int64_t codes = rec.codes;
  const int64_t starts = int64_t{rec.starts} + j * (K + 1), rows = int64_t{rec.bucket_rows} + j * N;
  if (K <= 256) {
    _te_bucket_reg(j, a, N, s, K, codes, starts, rows);
    return;
  }
  // Returns the value before the increment, so one helper serves both for counting and as the
  // write cursor.
  const auto bump = [&](int64_t g) {
    const std::uint32_t v = getu(a, starts + g);
    seti(a, starts + g, static_cast<int32_t>(v + 1));
    return v;
  };
  for (int64_t g = 0; g <= K; ++g) seti(a, starts + g, 0);
  for (int64_t r = 0; r < N; ++r) {
    const int64_t g = fcode(a[codes + j + r * s]);
    if (g >= 0 && g < K) bump(g + 1);
  }
  for (int64_t g = 1; g <= K; ++g)
    seti(a, starts + g, static_cast<int32_t>(getu(a, starts + g) + getu(a, starts + g - 1)));
  for (int64_t r = 0; r < N; ++r) {
    const int64_t g = fcode(a[codes + j + r * s]);
    if (g >= 0 && g < K) seti(a, rows + bump(g), static_cast<int32_t>(r));
  }
  // Each counter now holds the next category's start: shift up by one.
  for (int64_t g = K; g >= 1; --g) seti(a, starts + g, geti(a, starts + g - 1));
  // Placement moved each counter to its category's end: starts 0, 2, 3, 4 became 2, 3, 4, 4. The
  // downward shift reads each cell before overwriting it and gives 2, 2, 3, 4; this zero restores
  // the first start.
  seti(a, starts, 0);
}

namespace {

// Rows [begin, end) of chunk k among E chunks of N rows.
std::pair<int64_t, int64_t> chunk_rows(int64_t k, int64_t N, int64_t E) {
  if (N <= 0 || E <= 0) return {0, 0};
  // Rounded up, so the last chunks may be short or empty: N = 5 and E = 4 give L = 2 and chunks
  // [0, 2), [2, 4), [4, 5), [5, 5).
  const int64_t L = (N + E - 1) / E;
  const int64_t b = k * L < N ? k * L : N;
  const int64_t e = b + L < N ? b + L : N;
  return {b, e};
}

}  // namespace

void te_hist_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeChunkSlots>(p);
  const int64_t N = rec.rows, s = rec.stride, K = rec.categories, E = rec.chunks;
  const auto [j, k] = split(i, E);
  // Each item owns K cells, laid out as te_chunk_scan_unit expects them; clearing them first
  // leaves valid zeros for an empty chunk.
  const int64_t out = int64_t{rec.cursors} + i * K;
  for (int64_t g = 0; g < K; ++g) seti(a, out + g, 0);
  const auto [b, e] = chunk_rows(k, N, E);
  for (int64_t r = b; r < e; ++r) {
    const int64_t g = fcode(a[int64_t{rec.codes} + j + r * s]);
    if (g >= 0 && g < K) seti(a, out + g, static_cast<int32_t>(getu(a, out + g) + 1));
  }
}

void te_hscatter_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeChunkSlots>(p);
  const int64_t N = rec.rows, s = rec.stride, K = rec.categories, E = rec.chunks;
  const auto [j, k] = split(i, E);
  const int64_t cur = int64_t{rec.cursors} + i * K, starts = int64_t{rec.starts} + j * (K + 1);
  const int64_t rows = int64_t{rec.bucket_rows} + j * (N > 0 ? N : 0);
  const auto [b, e] = chunk_rows(k, N, E);
  for (int64_t r = b; r < e; ++r) {
    const int64_t g = fcode(a[int64_t{rec.codes} + j + r * s]);
    if (g < 0 || g >= K) continue;
    const std::uint32_t u = getu(a, cur + g);
    // The cursor must already hold the count of this category's rows in earlier chunks. If
    // category g starts at 2 and chunk 0 held two of its rows, chunk 1 writes its first at 4, so
    // chunks fill disjoint cells in row order.
    seti(a, rows + geti(a, starts + g) + static_cast<int64_t>(u), static_cast<int32_t>(r));
    // Cursors are consumed in place, so repeating the scatter needs freshly counted and scanned
    // ones.
    seti(a, cur + g, static_cast<int32_t>(u + 1));
  }
}

void te_enc_lt(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeEncSlots>(p);
  const int64_t N = rec.rows, C = rec.cols, M = rec.components, K = rec.categories;
  const auto [u, c] = split(i, M);
  const auto [v, k] = split(u, K);
  const auto [f, j] = split(v, C);
  if (k >= fcode(a[int64_t{rec.category_counts} + j])) return;
  const int64_t g = int64_t{rec.global_stats} + 2 * (f * M + c);
  const float s = a[rec.smoothing];
  CatStats st;
  if (rec.bucket_starts > 0) {
    const int64_t starts = int64_t{rec.bucket_starts} - 1 + j * (K + 1);
    const int64_t list = int64_t{rec.bucket_rows} + j * N;
    const int64_t gfold = rec.gathered > 0 ? int64_t{rec.gathered} - 1 + j * N : -1;
    // The gathered buffer holds C columns of N fold codes, then C·M columns of N targets: with C =
    // 2 and M = 1, column 1 has its codes at N and its targets at 3N.
    const int64_t gtarget = rec.gathered > 0 ? int64_t{rec.gathered} - 1 + (C + j * M + c) * N : -1;
    st = te_enc_lt_fold(
        a, [&](int64_t q) { return int64_t{geti(a, list + q)}; }, gfold, gtarget, rec.y, s, M, c, rec.folds,
        geti(a, starts + k), geti(a, starts + k + 1), f);
  } else {
    // The scan: a row's position is the number of earlier rows of the category.
    idn_fold::Lanes lanes;
    const int64_t codes = rec.codes, folds = rec.folds, Y = rec.y;
    int64_t n = 0, q = 0;
    for (int64_t r = 0; r < N; ++r) {
      if (fcode(a[codes + r * C + j]) != k) continue;
      if (fcode(a[folds + r]) != f) {
        lanes.add(q, a[Y + r * M + c]);
        ++n;
      }
      // q advances for rows inside the fold too, matching q - start in te_enc_lt_fold. Counting
      // only the kept rows would change the lanes and could change the rounded sum.
      ++q;
    }
    st = {n, lanes.sum(), 0.0f, 0.0f};
    if (automatic(s) && n > 0) {
      st.mean = flush(flush(st.S) / static_cast<float>(n));
      lanes.reset();
      q = 0;
      for (int64_t r = 0; r < N; ++r) {
        if (fcode(a[codes + r * C + j]) != k) continue;
        if (fcode(a[folds + r]) != f) {
          const float d = flush(flush(a[Y + r * M + c]) - st.mean);
          lanes.add(q, d * d);
        }
        ++q;
      }
      st.SS = lanes.sum();
    }
  }
  a[int64_t{rec.out} + i] = te_encode(st, a[g], a[g + 1], s);
}

void te_apply_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeApplySlots>(p);
  const int64_t C = rec.cols, M = rec.components, K = rec.categories;
  const auto [u, c] = split(i, M);
  const auto [r, j] = split(u, C);
  int64_t f = rec.fold;
  if (rec.folds >= 0) {
    f = fcode(a[int64_t{rec.folds} + r]);
    if (f < 0) {
      a[int64_t{rec.out} + i] = std::bit_cast<float>(0x7FC00000u);
      return;
    }
  }
  const int64_t g = fcode(a[int64_t{rec.codes} + r * C + j]);
  // The index follows te_enc_lt's item order: f = 1, j = 0, g = 2 with C = 2, K = 3, M = 1 reads
  // cell 8. The range test comes first, so an unknown code never indexes the encodings.
  const float v = g >= 0 && g < K ? a[int64_t{rec.encodings} + ((f * C + j) * K + g) * M + c]
                                  : a[int64_t{rec.global_stats} + 2 * (f * M + c)];
  a[int64_t{rec.out} + i] = flush(v);
}

}  // namespace deruzo::x_prep::target
