/*
 * Builds extended knot rows for each column and turns matrix elements into B-spline basis values.
 * The knot pass must run first, since the apply pass reads its rows from the same arena. For each
 * element the apply pass finds the knot interval, evaluates the k + 1 splines that overlap it, and
 * writes them to the column's output cells. Elements outside the base knots are wrapped, continued
 * or evaluated at the nearest boundary, depending on the mode.
 */
#include "x_prep/spline.hpp"

#include <cmath>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::spline {

namespace {

struct Knots {
  const float* t;
  float operator[](int64_t k) const { return flush(t[k]); }
};

// The interval of v: the smallest m in k+1 .. c+k-2 with v < t[m] gives m - 1, none gives
// c + k - 2; a NaN counts as below every knot.
inline int64_t interval_of(Knots t, int64_t k, int64_t c, float v) {
  // The result stays within k .. c + k - 2, so values outside the base knots get the first or last
  // interval, and the last knot itself belongs to the last interval. With k = 1 and knots -1, 0,
  // 1, 2, 3, v = 0.5 gives 1 and v = 2 gives 2.
  for (int64_t m = k + 1; m <= c + k - 2; ++m)
    if (!(v >= t[m])) return m - 1;
  return c + k - 2;
}

std::array<float, 8> bsplvb(Knots t, int64_t left, int64_t k, float x, const std::array<float, 8>& work) {
  std::array<float, 8> b = work;
  b[0] = 1.0f;
  x = flush(x);
  float R[8] = {}, L[8] = {};
  // Pass j raises the degree from j - 1 to j in place; saved carries the share of b[r] that
  // belongs to the next spline. A quarter of the way through a unit interval, degree 1 gives 0.75
  // and 0.25.
  for (int64_t j = 1; j <= k; ++j) {
    R[j] = flush(t[left + j] - x);
    L[j] = flush(x - t[left + 1 - j]);
    float saved = 0.0f;
    for (int64_t r = 0; r < j; ++r) {
      const float den = flush(R[r + 1] + L[j - r]);
      // Coinciding knots make den zero; the term is then dropped instead of dividing by zero.
      const float term = den == 0.0f ? 0.0f : flush(b[r] / den);
      b[r] = flush(saved + flush(term * R[r + 1]));
      saved = flush(term * L[j - r]);
    }
    b[j] = saved;
  }
  return b;
}

constexpr std::array<float, 8> kZeros{};

struct Shape {
  int64_t c, k, ns, h;
  int32_t mode;
};

inline void apply_item(int64_t i, float* a, const SplineApplySlots& rec, const Shape& s) {
  const int64_t d = rec.cols;
  const auto [r, col] = split(i, d);
  const float x = flush(a[int64_t{rec.x} + i]);
  if (x != x) return;
  const int64_t c = s.c, k = s.k, ns = s.ns, h = s.h;
  const Knots t{a + int64_t{rec.knots} + col * (c + 2 * k)};
  // The base knots start after the k added ones, so these are the first and last base knots.
  const float xmin = t[k], xmax = t[k + c - 1];
  float* out = a + int64_t{rec.out} + r * rec.out_stride + col * h;
  if (s.mode == 3) {
    const float P = flush(xmax - xmin);
    float w = 0.0f;
    if (P > 0.0f) {
      const float D = flush(x - xmin);
      float rem = std::fmod(D, P);
      // fmod keeps the sign of D, so negative remainders move up one period: on [0, 4], x = -1
      // gives rem = 3, and x = 9.5 gives 1.5.
      if (rem < 0.0f) rem = flush(P + rem);
      w = flush(xmin + rem);
    }
    const int64_t left = interval_of(t, k, c, w);
    const auto b = bsplvb(t, left, k, w, kZeros);
    for (int64_t m = 0; m <= k; ++m) {
      int64_t j = left - k + m;
      if (j >= ns) j -= ns;
      // Adds because two splines can wrap to one cell: with c = 4, k = 3 and left = 3, j runs 0,
      // 1, 2, 3 and the last becomes 0 again. The output must therefore start cleared.
      if (j < h) out[j] = flush(flush(out[j]) + flush(b[m]));
    }
    return;
  }
  if (s.mode == 1 || (xmin <= x && x <= xmax)) {
    const int64_t left = interval_of(t, k, c, x);
    const auto b = bsplvb(t, left, k, x, kZeros);
    for (int64_t m = 0; m <= k; ++m) {
      const int64_t j = left - k + m;
      if (j < h) out[j] = flush(b[m]);
    }
    return;
  }
  const bool below = x < xmin;
  const float xb = below ? xmin : xmax;
  const int64_t left = interval_of(t, k, c, xb);
  const auto f = bsplvb(t, left, k, xb, kZeros);
  if (s.mode == 0) {
    for (int64_t m = 0; m <= k; ++m) {
      const int64_t j = left - k + m;
      // The spline left out here is the one that is zero at the boundary knot.
      if ((below ? j < k : j >= ns - k) && j < h) out[j] = flush(f[m]);
    }
    return;
  }
  // At degree 1 the spline that is zero at the boundary still has a slope there, so one more is
  // kept than in constant mode; from degree 2 its slope is zero too.
  const int64_t K = k >= 2 ? k : k + 1;
  const float dx = flush(x - xb);
  std::array<float, 8> g{};
  // The slope of a degree k spline is a difference of two degree k - 1 splines; g[m - 1] and g[m]
  // are those starting at knots j and j + 1.
  if (k >= 1) g = bsplvb(t, left, k - 1, xb, kZeros);
  for (int64_t m = 0; m <= k; ++m) {
    const int64_t j = left - k + m;
    float slope = 0.0f;
    if (k >= 1) {
      float term1 = 0.0f, term2 = 0.0f;
      if (m >= 1) {
        const float den = flush(t[j + k] - t[j]);
        if (den != 0.0f) term1 = flush(g[m - 1] / den);
      }
      if (m < k) {
        const float den = flush(t[j + k + 1] - t[j + 1]);
        if (den != 0.0f) term2 = flush(g[m] / den);
      }
      slope = flush(static_cast<float>(k) * flush(term1 - term2));
    }
    // With k = 1, unit spacing, xmin = 0 and x = -0.5, values 1 and 0 with slopes -1 and 1 give
    // 1.5 and -0.5, which still sum to 1.
    if ((below ? j < K : j >= ns - K) && j < h) out[j] = flush(flush(f[m]) + flush(dx * slope));
  }
}

inline Shape shape_of(const SplineApplySlots& rec) {
  Shape s{rec.n_knots, rec.degree, 0, 0, rec.mode};
  // For c = 5 and k = 3 this gives 7 splines, or 4 when periodic, as the last k wrap onto the
  // first.
  s.ns = s.mode == 3 ? s.c - 1 : s.c + s.k - 1;
  s.h = rec.bias != 0 ? s.ns : s.ns - 1;
  return s;
}

}  // namespace

std::array<float, 8> _bsplvb(const float* arena, int64_t row, int64_t left, int64_t k, float x,
                             const std::array<float, 8>& work) {
  return bsplvb(Knots{arena + row}, left, k, x, work);
}

void spline_knots_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SplineKnotsSlots>(p);
  const int64_t c = rec.n_knots, d = rec.cols, k = rec.per_side;
  float* B = a + int64_t{rec.base} + i * c;
  float* T = a + int64_t{rec.knots} + i * (c + 2 * k);
  if (rec.uniform != 0) {
    const float mn = flush(a[int64_t{rec.stats} + 3 * d + i]), mx = flush(a[int64_t{rec.stats} + 4 * d + i]);
    const float width = flush(flush(mx - mn) / flush(static_cast<float>(c - 1)));
    for (int64_t j = 0; j + 1 < c; ++j) B[j] = flush(mn + flush(width * flush(static_cast<float>(j))));
    // Set directly, because mn plus c - 1 rounded steps might miss the maximum.
    B[c - 1] = mx;
  }
  if (rec.periodic != 0) {
    // Needs c > k, as the left side reads back to B[c - 1 - k]. Base 0, 1, 3, 4 with k = 2 becomes
    // -3, -1, 0, 1, 3, 4, 5, 7.
    const float P = flush(flush(B[c - 1]) - flush(B[0]));
    for (int64_t j = 0; j < k; ++j) T[j] = flush(flush(B[c - 1 - k + j]) - P);
    for (int64_t j = 0; j < c; ++j) T[k + j] = flush(B[j]);
    for (int64_t j = 0; j < k; ++j) T[k + c + j] = flush(P + flush(B[1 + j]));
    return;
  }
  // Needs two base knots for a spacing. Base 0, 1, 3 with k = 2 becomes -2, -1, 0, 1, 3, 5, 7.
  const float dmin = flush(flush(B[1]) - flush(B[0])), dmax = flush(flush(B[c - 1]) - flush(B[c - 2]));
  for (int64_t j = 0; j < k; ++j) T[j] = flush(flush(B[0]) - flush(dmin * static_cast<float>(k - j)));
  for (int64_t j = 0; j < c; ++j) T[k + j] = flush(B[j]);
  for (int64_t j = 1; j <= k; ++j) T[k + c - 1 + j] = flush(flush(dmax * static_cast<float>(j)) + flush(B[c - 1]));
}

void spline_apply_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SplineApplySlots>(p);
  apply_item(i, a, rec, shape_of(rec));
}

void spline_apply_range(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SplineApplySlots>(p);
  const Shape s = shape_of(rec);
  for (int64_t i = begin; i < end; ++i) apply_item(i, a, rec, s);
}

}  // namespace deruzo::x_prep::spline
