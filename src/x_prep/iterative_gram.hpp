#pragma once
// The iterative imputer's centring means, centred Gram products and predictor sub-matrix
// for one target column t, over the training rows (those where t is observed). Every sum
// runs in a fixed order, so the bits do not depend on the number of workers.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/block_fold.hpp"
#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::iterative {

// A mask, flag or stop cell is set when it is NaN or its flushed value is non-zero.
inline bool is_set(float v) { return std::isnan(v) || flush(v) != 0.0f; }

// Whether column j is a predictor of target t: its flag (cell flags1 - 1 + j) is set when
// flags1 != 0, else every column but t.
inline bool is_predictor(const float* a, int64_t j, int64_t t, int64_t flags1) {
  return flags1 != 0 ? is_set(a[flags1 - 1 + j]) : j != t;
}

// The slots of an op 53 record, p0 first.
struct IiMeanSlots {
  std::int32_t x;          // n × d, row-major
  std::int32_t rows;       // n
  std::int32_t cols;       // d, the stride of X and of the mask
  std::int32_t mask;       // n × d, set where X is missing
  std::int32_t target;     // the target column t
  std::int32_t means_out;  // column i's mean at means_out + i
  std::int32_t count_out;  // the training count
  std::int32_t stop;       // the stop cell
};

// Op 53, item = column i of X (slots: IiMeanSlots): the flushed sequential sum of X[r][i]
// over the rows with M[r][t] clear, divided by their count (+0 when none); item 0 also
// stores the count. Nothing is written while the stop cell is set.
inline void ii_mean_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiMeanSlots>(p);
  if (is_set(a[rec.stop])) return;
  const int64_t n = rec.rows, d = rec.cols;
  const float* X = a + rec.x + i;
  const float* M = a + rec.mask + rec.target;
  float s = 0.0f;
  int64_t c = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (is_set(M[r * d])) continue;
    s = flush(s + flush(X[r * d]));
    ++c;
  }
  const float cf = static_cast<float>(c);
  a[int64_t{rec.means_out} + i] = c < 1 ? 0.0f : flush(flush(s) / cf);
  if (i == 0) a[rec.count_out] = cf;
}

inline constexpr int64_t kGramBlock = 512;

// The slots of an op 54 record, p0 first.
struct IiGramSlots {
  std::int32_t x;       // n × d, row-major
  std::int32_t rows;    // n
  std::int32_t cols;    // d, the stride of X and of the mask
  std::int32_t mask;    // n × d, set where X is missing
  std::int32_t target;  // the target column t
  std::int32_t means;   // d centring means
  std::int32_t out;     // the d × d matrix
};

// Op 54, item = entry (r, c) = split(a, d) of the d × d centred Gram matrix over the
// training rows of t (slots: IiGramSlots), at out + a. Each 512-row block's chain joins
// slot b mod 256, and the slots fold pairwise; the entry is computed from (min, max) of
// its indices, so G is symmetric bit for bit. Unguarded.
inline void ii_gram_lt(int64_t item, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiGramSlots>(p);
  const int64_t n = rec.rows, d = rec.cols;
  const auto [r, c] = split(item, d);
  const int64_t lo = r < c ? r : c, hi = r < c ? c : r;
  const float m_lo = flush(a[int64_t{rec.means} + lo]), m_hi = flush(a[int64_t{rec.means} + hi]);
  const float* X = a + rec.x;
  const float* M = a + rec.mask + rec.target;
  float slot[core::kFoldLanes] = {};
  const int64_t nb = n > kGramBlock ? (n + kGramBlock - 1) / kGramBlock : 1;
  for (int64_t b = 0; b < nb; ++b) {
    const int64_t end = std::min(n, (b + 1) * kGramBlock);
    float part = 0.0f;
    for (int64_t row = b * kGramBlock; row < end; ++row) {
      if (is_set(M[row * d])) continue;
      const float e_lo = flush(flush(X[row * d + lo]) - m_lo);
      const float e_hi = flush(flush(X[row * d + hi]) - m_hi);
      part = flush(part + flush(e_lo * e_hi));
    }
    float& s = slot[b % core::kFoldLanes];
    s = flush(part + s);
  }
  a[int64_t{rec.out} + item] = flush(core::host_fold_lanes(slot));
}

// Op 54 over items [b, e), the same bits as ii_gram_lt item by item: the entries advance
// together row by row, so each training row is read once per group of entries rather than
// once per entry, and a row's centred values are formed once.
inline void ii_gram_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiGramSlots>(p);
  const int64_t n = rec.rows, d = rec.cols;
  if (d <= 0) {
    for (int64_t i = b; i < e; ++i) ii_gram_lt(i, a, p);
    return;
  }
  // Up to 1024 entries at a time: their 256 slots each stay within 1 MiB.
  constexpr int64_t kGroup = 1024;
  const float* X = a + rec.x;
  const float* M = a + rec.mask + rec.target;
  std::vector<float> mean(d), cen(d);
  for (int64_t j = 0; j < d; ++j) mean[j] = flush(a[int64_t{rec.means} + j]);
  const int64_t group = std::min(kGroup, e - b);
  std::vector<int64_t> lo(group), hi(group);
  std::vector<float> part(group), slots(group * core::kFoldLanes);
  const int64_t nb = n > kGramBlock ? (n + kGramBlock - 1) / kGramBlock : 1;
  for (int64_t g0 = b; g0 < e; g0 += group) {
    const int64_t m = std::min(group, e - g0);
    for (int64_t g = 0; g < m; ++g) {
      const auto [r, c] = split(g0 + g, d);
      lo[g] = std::min(r, c);
      hi[g] = std::max(r, c);
    }
    std::fill(slots.begin(), slots.begin() + m * core::kFoldLanes, 0.0f);
    for (int64_t blk = 0; blk < nb; ++blk) {
      std::fill(part.begin(), part.begin() + m, 0.0f);
      const int64_t end = std::min(n, (blk + 1) * kGramBlock);
      for (int64_t row = blk * kGramBlock; row < end; ++row) {
        if (is_set(M[row * d])) continue;
        const float* x = X + row * d;
        for (int64_t j = 0; j < d; ++j) cen[j] = flush(flush(x[j]) - mean[j]);
        for (int64_t g = 0; g < m; ++g) part[g] = flush(part[g] + flush(cen[lo[g]] * cen[hi[g]]));
      }
      const int64_t s = blk % core::kFoldLanes;
      for (int64_t g = 0; g < m; ++g) {
        float& slot = slots[g * core::kFoldLanes + s];
        slot = flush(part[g] + slot);
      }
    }
    for (int64_t g = 0; g < m; ++g) {
      a[int64_t{rec.out} + g0 + g] = flush(core::host_fold_lanes(slots.data() + g * core::kFoldLanes));
    }
  }
}

// The slots of an op 55 record, p0 first.
struct IiSubSlots {
  std::int32_t src;     // d × d
  std::int32_t cols;    // d
  std::int32_t target;  // the target column t
  std::int32_t out;     // the k × k sub-matrix
  std::int32_t stop;    // the stop cell
  std::int32_t flags1;  // column j's predictor flag at flags1 - 1 + j, or 0: every j != t
};

// Op 55, whole op (slots: IiSubSlots): the k × k sub-matrix of the d × d source on the
// predictors of t, flushed. Nothing is written while the stop cell is set or d <= 0.
inline void ii_sub_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiSubSlots>(p);
  const int64_t d = rec.cols;
  if (is_set(a[rec.stop]) || d <= 0) return;
  auto predictor = [&](int64_t j) { return is_predictor(a, j, rec.target, rec.flags1); };
  int64_t k = 0;
  for (int64_t j = 0; j < d; ++j) k += predictor(j);
  const float* src = a + rec.src;
  int64_t ir = 0;
  for (int64_t r = 0; r < d; ++r) {
    if (!predictor(r)) continue;
    int64_t ic = 0;
    for (int64_t c = 0; c < d; ++c) {
      if (!predictor(c)) continue;
      a[int64_t{rec.out} + ir * k + ic] = flush(src[r * d + c]);
      ++ic;
    }
    ++ir;
  }
}

}  // namespace deruzo::x_prep::iterative
