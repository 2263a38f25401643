#pragma once
// The interpreter's own fold-preparation units: tail threshold flags, lower-key weights
// and the code bound test.
#include "x_prep/common.hpp"

namespace deruzo::x_prep::cpu2_prep {

// Op 242, item = row i of p2 values at p0: 1.0 at p4 + i when flush(threshold at p3) <
// flush(last entry), else 0.0 (NaN on either side gives 0.0).
inline void c2_tail_above_unit(int64_t i, float* a, const int32_t* p) {
  const float last = flush(a[int64_t{p[0]} + i * p[2] + p[2] - 1]);
  const float t = flush(a[p[3]]);
  a[int64_t{p[4]} + i] = t < last ? 1.0f : 0.0f;
}

// Op 244, item i: over the active items j != i among max(p3, 0) (weight I[p1 + j] != 0)
// whose key I[p2 + I[p0 + j]] is below item i's, the wrapping int32 weight sum and count,
// at p4 + 2i and p4 + 2i + 1; an inactive item gets (0, -1).
inline void c2_lower_weight_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t out = int64_t{p[4]} + 2 * i;
  if (geti(a, int64_t{p[1]} + i) == 0) {
    seti(a, out, 0);
    seti(a, out + 1, -1);
    return;
  }
  const int64_t m = p[3] > 0 ? p[3] : 0;
  const int32_t v = geti(a, int64_t{p[2]} + geti(a, int64_t{p[0]} + i));
  std::uint32_t S = 0;
  int32_t C = 0;
  for (int64_t j = 0; j < m; ++j) {
    if (j == i) continue;
    const int32_t w = geti(a, int64_t{p[1]} + j);
    if (w != 0 && geti(a, int64_t{p[2]} + geti(a, int64_t{p[0]} + j)) < v) {
      S += static_cast<std::uint32_t>(w);
      ++C;
    }
  }
  seti(a, out, static_cast<int32_t>(S));
  seti(a, out + 1, C);
}

// Op 245, whole op: 1.0 at p3 when every positive int32 code among the p1 at p0 is below
// p2, else 0.0.
inline void c2_code_bound_unit(float* a, const int32_t* p) {
  bool ok = true;
  for (int64_t k = 0; k < p[1] && ok; ++k) {
    const int32_t c = geti(a, int64_t{p[0]} + k);
    if (c > 0) ok = c < p[2];
  }
  a[p[3]] = ok ? 1.0f : 0.0f;
}

}  // namespace deruzo::x_prep::cpu2_prep
