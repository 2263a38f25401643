#include "x_prep/host/target.hpp"

#include <immintrin.h>

#include <vector>

#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_prep/target_enc.hpp"

namespace deruzo::x_prep::host::target {

using x_prep::target::CatStats;
using x_prep::target::TeEncSlots;

namespace {

// One column's rows in category order (ascending rows within a category): their fold
// numbers (-1 for a code that matches no fold: negative, NaN or past int32) and the
// targets of components c0 .. c1 - 1, `grouped` cells each.
struct ColumnGroups {
  int64_t Kp = 0;
  int64_t grouped = 0;
  int64_t c0 = 0;
  std::vector<int64_t> start;
  std::vector<int32_t> fold;
  std::vector<float> y;
};

int32_t fold_number(float x) {
  const int64_t f = fcode(x);
  return f >= 0 && f <= INT32_MAX ? static_cast<int32_t>(f) : -1;
}

// Adds the values v[q] (squared deviations from `mean` when `sq`) of the positions q in
// [0, len) whose fold is not f into lane q mod 256; returns their number. Eight
// consecutive positions are eight distinct lanes, so each lane still takes its values in
// ascending position order: the bits of the one-by-one fold.
int64_t fold_lanes(const int32_t* fold, const float* v, int64_t len, int32_t f, bool sq, float mean,
                   idn_fold::Lanes& lanes) {
  int64_t n = 0, q = 0;
  const __m256i vf = _mm256_set1_epi32(f);
  const __m256 vm = _mm256_set1_ps(mean);
  for (; q + 8 <= len; q += 8) {
    const __m256i fo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fold + q));
    const __m256 keep = _mm256_castsi256_ps(
        _mm256_xor_si256(_mm256_cmpeq_epi32(fo, vf), _mm256_set1_epi32(-1)));
    n += lanes.add8(q, v + q, _mm256_movemask_ps(keep), keep, sq, vm);
  }
  for (; q < len; ++q) {
    if (fold[q] == f) continue;
    ++n;
    float x = flush(v[q]);
    if (sq) {
      const float d = flush(x - mean);
      x = d * d;
    }
    lanes.add(q, x);
  }
  return n;
}

ColumnGroups group_column(const float* a, const int32_t* p, int64_t j, int64_t c0, int64_t c1) {
  const auto rec = core::slots_of<TeEncSlots>(p);
  const int64_t N = rec.rows > 0 ? rec.rows : 0, C = rec.cols, M = rec.components, K = rec.categories;
  ColumnGroups g;
  const int64_t ncat = fcode(a[int64_t{rec.category_counts} + j]);
  g.Kp = ncat < K ? ncat : K;
  g.c0 = c0;
  if (g.Kp <= 0) return g;
  const int64_t codes = int64_t{rec.codes} + j, folds = rec.folds, Y = rec.y;
  g.start.assign(static_cast<size_t>(g.Kp) + 1, 0);
  for (int64_t r = 0; r < N; ++r) {
    const int64_t k = fcode(a[codes + r * C]);
    if (k >= 0 && k < g.Kp) ++g.start[k + 1];
  }
  for (int64_t k = 1; k <= g.Kp; ++k) g.start[k] += g.start[k - 1];
  g.grouped = g.start[g.Kp];
  std::vector<int64_t> next(g.start.begin(), g.start.end() - 1);
  g.fold.resize(static_cast<size_t>(g.grouped));
  g.y.resize(static_cast<size_t>((c1 - c0) * g.grouped));
  for (int64_t r = 0; r < N; ++r) {
    const int64_t k = fcode(a[codes + r * C]);
    if (k < 0 || k >= g.Kp) continue;
    const int64_t q = next[k]++;
    g.fold[q] = fold_number(a[folds + r]);
    for (int64_t c = c0; c < c1; ++c) g.y[(c - c0) * g.grouped + q] = a[Y + r * M + c];
  }
  return g;
}

// The K' encodings of (fold f, column j, component c) from the column's grouping; a fold
// number past int32 matches no listed row.
void encode_group(float* a, const int32_t* p, const ColumnGroups& g, int64_t f, int64_t j, int64_t c) {
  const auto rec = core::slots_of<TeEncSlots>(p);
  if (g.Kp <= 0) return;
  const int64_t C = rec.cols, M = rec.components, K = rec.categories;
  const int64_t gs = int64_t{rec.global_stats} + 2 * (f * M + c);
  const float s = a[rec.smoothing], mean_g = a[gs], var_g = a[gs + 1];
  const int64_t out = int64_t{rec.out} + (f * C + j) * K * M + c;
  const float* y = g.y.data() + (c - g.c0) * g.grouped;
  const int32_t f32 = f >= 0 && f <= INT32_MAX ? static_cast<int32_t>(f) : -2;
  idn_fold::Lanes lanes;
  for (int64_t k = 0; k < g.Kp; ++k) {
    const int64_t b = g.start[k], len = g.start[k + 1] - b;
    lanes.reset();
    CatStats st{fold_lanes(g.fold.data() + b, y + b, len, f32, false, 0.0f, lanes), 0.0f, 0.0f, 0.0f};
    st.S = lanes.sum();
    if (x_prep::target::automatic(s) && st.n > 0) {
      st.mean = flush(flush(st.S) / static_cast<float>(st.n));
      lanes.reset();
      fold_lanes(g.fold.data() + b, y + b, len, f32, true, st.mean, lanes);
      st.SS = lanes.sum();
    }
    a[out + k * M] = x_prep::target::te_encode(st, mean_g, var_g, s);
  }
}

}  // namespace

void te_enc_host_group(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeEncSlots>(p);
  const int64_t C = rec.cols, M = rec.components;
  const auto [u, c] = split(i, M);
  const auto [f, j] = split(u, C);
  encode_group(a, p, group_column(a, p, j, c, c + 1), f, j, c);
}

void te_enc_host_groups_shared(int64_t groups, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeEncSlots>(p);
  const int64_t C = rec.cols, M = rec.components;
  if (groups < 1 || C <= 0 || M <= 0) return;
  // Columns some group reads; each is grouped once with all M components.
  std::vector<char> needed(static_cast<size_t>(C), 0);
  for (int64_t g = 0; g < groups && g < C * M; ++g) needed[split(split(g, M).first, C).second] = 1;
  std::vector<int64_t> cols;
  for (int64_t j = 0; j < C; ++j)
    if (needed[j]) cols.push_back(j);
  std::vector<ColumnGroups> col(static_cast<size_t>(C));
  const int64_t nc = static_cast<int64_t>(cols.size());
  core::parallel_split(nc, core::host_task_count(nc), [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) col[cols[t]] = group_column(a, p, cols[t], 0, M);
  });
  core::parallel_split(groups, core::host_task_count(groups), [&](int64_t b, int64_t e) {
    for (int64_t g = b; g < e; ++g) {
      const auto [u, c] = split(g, M);
      const auto [f, j] = split(u, C);
      encode_group(a, p, col[j], f, j, c);
    }
  });
}

}  // namespace deruzo::x_prep::host::target
