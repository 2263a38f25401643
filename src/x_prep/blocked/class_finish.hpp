#pragma once
// Later passes of the class-blocked column statistics, over the (block, class, column)
// partial planes of the first passes (cell (b·K + k)·C + c): the fold into class totals and
// means, the squared deviations from the class means per block (one cell per item, or all
// classes of a (block, column) in one scan, with the same bits), and the biased variance.
// Every sum is one chain in block or row order, flushed at every step. A row's class is its
// flushed label truncated toward zero; labels outside [0, K) (NaN too) belong to no class.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/blocked/class_blocked.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::blocked::class_blocked {

// The slots of an op 130 record, p0 first.
struct CsbFoldSlots {
  std::int32_t sums;              // B partial planes of K·C cells
  std::int32_t counts;            // B partial planes of K·C cells (counts or weights)
  std::int32_t blocks;            // B
  std::int32_t classes;           // K
  std::int32_t cols;              // C
  std::int32_t weight_out;        // cell i's weight at weight_out + i
  std::int32_t class_weight_out;  // class k's weight at class_weight_out + k, or negative: none
  std::int32_t mean_out;          // cell i's mean (+0 for a zero weight), or negative: none
  std::int32_t sum_out;           // cell i's sum, or negative: none
  std::int32_t weighted;          // negative: whole counts added as int64, else weights as floats
};

// Op 130, item i = k·C + c (slots: CsbFoldSlots): the B partials of sums and counts or
// weights added in block order; the class weight from the c = 0 item.
inline void csb_fold_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsbFoldSlots>(p);
  const int64_t B = rec.blocks, stride = int64_t{rec.classes} * int64_t{rec.cols};
  const bool weighted = rec.weighted >= 0;
  float S = 0.0f, W = 0.0f;
  std::uint64_t count = 0;  // wraps instead of overflowing on nonsense counts
  for (int64_t b = 0; b < B; ++b) {
    const float s = flush(a[int64_t{rec.sums} + i + b * stride]), q = flush(a[int64_t{rec.counts} + i + b * stride]);
    S = flush(flush(S) + s);
    if (weighted)
      W = flush(flush(W) + q);
    else
      count += static_cast<std::uint64_t>(code_of(q));
  }
  if (!weighted) W = static_cast<float>(static_cast<int64_t>(count));
  S = flush(S);
  W = flush(W);
  const float mean = W == 0.0f ? 0.0f : flush(S / W);
  a[int64_t{rec.weight_out} + i] = W;
  if (rec.class_weight_out >= 0 && split(i, rec.cols).second == 0)
    a[int64_t{rec.class_weight_out} + split(i, rec.cols).first] = W;
  if (rec.mean_out >= 0) a[int64_t{rec.mean_out} + i] = mean;
  if (rec.sum_out >= 0) a[int64_t{rec.sum_out} + i] = S;
}

// The slots of an op 131 or 165 record, p0 first.
struct CsbSsSlots {
  std::int32_t x;            // N × C, row-major
  std::int32_t rows;         // N
  std::int32_t cols;         // C
  std::int32_t labels;       // row r's label at labels + r
  std::int32_t classes;      // K
  std::int32_t means;        // cell (k, c) at means + k·C + c
  std::int32_t weights;      // cell (k, c)'s weight at weights + k·C + c
  std::int32_t out;          // the (block, class, column) plane
  std::int32_t unused;       // not read
  std::int32_t row_weights;  // row r's weight at row_weights + r, or negative: none
};

namespace detail {

// A class whose flushed cell weight is zero keeps +0 partials.
inline bool live_weight(float v) { return flush(v) != 0.0f; }

// The squared-deviation term of row r of column c from mean m (weighted when there are row
// weights).
inline float sq_term(const float* a, const CsbSsSlots& rec, int64_t r, int64_t c, float m) {
  const float d = flush(flush(a[int64_t{rec.x} + r * int64_t{rec.cols} + c]) - m);
  const float dd = flush(d * d);
  return rec.row_weights < 0 ? dd : flush(flush(a[int64_t{rec.row_weights} + r]) * dd);
}

}  // namespace detail

// Op 131, item i = (b·K + k)·C + c (slots: CsbSsSlots): over block b's rows of class k, the
// sum of squared deviations of column c of X from the cell's mean, times the row weight when
// there are row weights; +0 when the cell weight is zero or subnormal.
inline void csb_ss_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsbSsSlots>(p);
  const int64_t C = rec.cols, K = rec.classes;
  const auto [q, c] = split(i, C);
  const auto [b, k] = split(q, K);
  float acc = 0.0f;
  if (detail::live_weight(a[int64_t{rec.weights} + k * C + c])) {
    const float m = flush(a[int64_t{rec.means} + k * C + c]);
    const auto [r0, r1] = block_of(b, rec.rows, col_stats::kBlockRows);
    for (int64_t r = r0; r < r1; ++r)
      if (fcode(a[int64_t{rec.labels} + r]) == k) acc = flush(flush(acc) + detail::sq_term(a, rec, r, c, m));
  }
  a[int64_t{rec.out} + i] = flush(acc);
}

// Op 165, item i = b·C + c (slots: CsbSsSlots): the K cells (b, k, c) of op 131 in one scan
// of block b's rows.
// Up to eight classes keep their sums in locals, more in their own output cells.
inline void csb1_ss_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsbSsSlots>(p);
  const int64_t C = rec.cols, K = rec.classes;
  if (K <= 0) return;
  const auto [b, c] = split(i, C);
  const auto [r0, r1] = block_of(b, rec.rows, col_stats::kBlockRows);
  float* out = a + int64_t{rec.out} + b * K * C + c;
  const auto scan = [&](auto&& sum_of, auto&& live, auto&& mean) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t k = fcode(a[int64_t{rec.labels} + r]);
      if (k < 0 || k >= K || !live(k)) continue;
      float& s = sum_of(k);
      s = flush(flush(s) + detail::sq_term(a, rec, r, c, mean(k)));
    }
  };
  if (K <= 8) {
    float m[8], s[8] = {};
    bool on[8];
    for (int64_t k = 0; k < K; ++k) {
      on[k] = detail::live_weight(a[int64_t{rec.weights} + k * C + c]);
      m[k] = flush(a[int64_t{rec.means} + k * C + c]);
    }
    scan([&](int64_t k) -> float& { return s[k]; }, [&](int64_t k) { return on[k]; }, [&](int64_t k) { return m[k]; });
    for (int64_t k = 0; k < K; ++k) out[k * C] = on[k] ? flush(s[k]) : 0.0f;
  } else {
    for (int64_t k = 0; k < K; ++k) out[k * C] = 0.0f;
    scan([&](int64_t k) -> float& { return out[k * C]; },
         [&](int64_t k) { return detail::live_weight(a[int64_t{rec.weights} + k * C + c]); },
         [&](int64_t k) { return flush(a[int64_t{rec.means} + k * C + c]); });
  }
}

// The slots of an op 132 record, p0 first.
struct CsbVarSlots {
  std::int32_t partials;  // B squared-deviation planes, classes·cols cells apart
  std::int32_t blocks;    // B
  std::int32_t classes;   // K
  std::int32_t cols;      // C
  std::int32_t weights;   // cell i's weight at weights + i
  std::int32_t out;       // item i at out + i
};

// Op 132, item i = k·C + c (slots: CsbVarSlots): the B squared-deviation partials added in
// block order, divided by the cell weight; +0 when that weight is zero or subnormal.
inline void csb_var_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsbVarSlots>(p);
  const float v = flush(a[int64_t{rec.weights} + i]);
  float var = 0.0f;
  if (v != 0.0f) {
    const int64_t stride = int64_t{rec.classes} * int64_t{rec.cols};
    float acc = 0.0f;
    for (int64_t b = 0; b < rec.blocks; ++b) acc = flush(flush(acc) + flush(a[int64_t{rec.partials} + i + b * stride]));
    var = flush(flush(acc) / v);
  }
  a[int64_t{rec.out} + i] = var;
}

}  // namespace deruzo::x_prep::blocked::class_blocked
