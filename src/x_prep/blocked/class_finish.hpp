#pragma once
// Later passes of the class-blocked column statistics, over the (block, class, column)
// partial planes of the first passes (cell (b·K + k)·C + c): the fold into class totals and
// means, the squared deviations from the class means per block (one cell per item, or all
// classes of a (block, column) in one scan, with the same bits), and the biased variance.
// Every sum is one chain in block or row order, flushed at every step. A row's class is its
// flushed label truncated toward zero; labels outside [0, K) (NaN too) belong to no class.
#include <cmath>

#include "x_prep/blocked/class_blocked.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::blocked::class_blocked {

// Op 130, item i = k·C + c (K = p3, C = p4): the B = p2 partials of sums (p0) and counts or
// weights (p1) added in block order. Cell weight at p5 + i; class weight at p6 + k from the
// c = 0 item (p6 >= 0); mean at p7 + i (p7 >= 0, +0 for a zero weight); sum at p8 + i
// (p8 >= 0). p9 < 0: the counts are whole numbers added as int64; else weights added as floats.
inline void csb_fold_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t B = p[2], stride = int64_t{p[3]} * int64_t{p[4]};
  const bool weighted = p[9] >= 0;
  float S = 0.0f, W = 0.0f;
  std::uint64_t count = 0;  // wraps instead of overflowing on nonsense counts
  for (int64_t b = 0; b < B; ++b) {
    const float s = flush(a[int64_t{p[0]} + i + b * stride]), q = flush(a[int64_t{p[1]} + i + b * stride]);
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
  a[int64_t{p[5]} + i] = W;
  if (p[6] >= 0 && split(i, p[4]).second == 0) a[int64_t{p[6]} + split(i, p[4]).first] = W;
  if (p[7] >= 0) a[int64_t{p[7]} + i] = mean;
  if (p[8] >= 0) a[int64_t{p[8]} + i] = S;
}

namespace detail {

// A class whose flushed cell weight is zero keeps +0 partials.
inline bool live_weight(float v) { return flush(v) != 0.0f; }

// The squared-deviation term of row r of column c from mean m (weighted when wb >= 0).
inline float sq_term(const float* a, const int32_t* p, int64_t r, int64_t c, float m) {
  const float d = flush(flush(a[int64_t{p[0]} + r * int64_t{p[2]} + c]) - m);
  const float dd = flush(d * d);
  return p[9] < 0 ? dd : flush(flush(a[int64_t{p[9]} + r]) * dd);
}

}  // namespace detail

// Op 131, item i = (b·K + k)·C + c (C = p2, K = p4): over block b's rows of class k, the sum
// of squared deviations of column c of X (p0, N = p1 rows) from the mean at p5 + k·C + c,
// times the row weight at p9 + r when p9 >= 0, to p7 + i; +0 when the cell weight at
// p6 + k·C + c is zero or subnormal.
inline void csb_ss_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t C = p[2], K = p[4];
  const auto [q, c] = split(i, C);
  const auto [b, k] = split(q, K);
  float acc = 0.0f;
  if (detail::live_weight(a[int64_t{p[6]} + k * C + c])) {
    const float m = flush(a[int64_t{p[5]} + k * C + c]);
    const auto [r0, r1] = block_of(b, p[1], col_stats::kBlockRows);
    for (int64_t r = r0; r < r1; ++r)
      if (fcode(a[int64_t{p[3]} + r]) == k) acc = flush(flush(acc) + detail::sq_term(a, p, r, c, m));
  }
  a[int64_t{p[7]} + i] = flush(acc);
}

// Op 165, item i = b·C + c: the K cells (b, k, c) of op 131 in one scan of block b's rows.
// Up to eight classes keep their sums in locals, more in their own output cells.
inline void csb1_ss_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t C = p[2], K = p[4];
  if (K <= 0) return;
  const auto [b, c] = split(i, C);
  const auto [r0, r1] = block_of(b, p[1], col_stats::kBlockRows);
  float* out = a + int64_t{p[7]} + b * K * C + c;
  const auto scan = [&](auto&& sum_of, auto&& live, auto&& mean) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t k = fcode(a[int64_t{p[3]} + r]);
      if (k < 0 || k >= K || !live(k)) continue;
      float& s = sum_of(k);
      s = flush(flush(s) + detail::sq_term(a, p, r, c, mean(k)));
    }
  };
  if (K <= 8) {
    float m[8], s[8] = {};
    bool on[8];
    for (int64_t k = 0; k < K; ++k) {
      on[k] = detail::live_weight(a[int64_t{p[6]} + k * C + c]);
      m[k] = flush(a[int64_t{p[5]} + k * C + c]);
    }
    scan([&](int64_t k) -> float& { return s[k]; }, [&](int64_t k) { return on[k]; }, [&](int64_t k) { return m[k]; });
    for (int64_t k = 0; k < K; ++k) out[k * C] = on[k] ? flush(s[k]) : 0.0f;
  } else {
    for (int64_t k = 0; k < K; ++k) out[k * C] = 0.0f;
    scan([&](int64_t k) -> float& { return out[k * C]; },
         [&](int64_t k) { return detail::live_weight(a[int64_t{p[6]} + k * C + c]); },
         [&](int64_t k) { return flush(a[int64_t{p[5]} + k * C + c]); });
  }
}

// Op 132, item i = k·C + c: the B = p1 squared-deviation partials at p0 (blocks p2·p3 cells
// apart) added in block order, divided by the cell weight at p4 + i, to p5 + i; +0 when that
// weight is zero or subnormal.
inline void csb_var_unit(int64_t i, float* a, const int32_t* p) {
  const float v = flush(a[int64_t{p[4]} + i]);
  float var = 0.0f;
  if (v != 0.0f) {
    const int64_t stride = int64_t{p[2]} * int64_t{p[3]};
    float acc = 0.0f;
    for (int64_t b = 0; b < p[1]; ++b) acc = flush(flush(acc) + flush(a[int64_t{p[0]} + i + b * stride]));
    var = flush(flush(acc) / v);
  }
  a[int64_t{p[5]} + i] = var;
}

}  // namespace deruzo::x_prep::blocked::class_blocked
