/*
 * Each step rotates the loadings with the current R, builds B from the result and takes B's polar
 * factor as the next R; only R and the last singular-value sum carry over.
 */
#include "x_decomp/rotation.hpp"

#include <bit>
#include <cmath>

namespace deruzo::x_decomp::rotation {

using kit::Mat;

kit::Mat ortho_rotation(const Mat& A, bool varimax, double tol, std::int64_t max_iter) {
  const kit::Kit<> k;
  const std::int64_t p = A.rows, K = A.cols;
  Mat R = kit::mat_eye(K);
  double var = 0.0;
  const double tp = tol + 1.0;
  const double inv_p = static_cast<float>(1.0 / static_cast<double>(p));
  for (std::int64_t it = 0; it < max_iter; ++it) {
    const Mat C = k.mm(A, R, false, false);
    Mat D = k.ew1(27, C, 0.0);
    if (varimax) {
      const Mat q = k.ew1(14, k.colsum(k.ew1(8, C, 0.0)), inv_p);
      D = k.ew2(1, D, k.ew2(2, C, q));
    }
    Mat B = k.mm(A, D, true, false);
    // A power-of-two scale keeps BᵀB within float32 range.
    float mx = 0.0f;
    for (std::int64_t i = 0; i < B.size(); ++i) {
      const float v = std::fabs(B.data[i]);
      // NaN fails every comparison, so it is made sticky here; s then stays 0 and B goes on
      // unscaled.
      if (std::isnan(v) || std::isnan(mx))
        mx = std::nanf("");
      else if (v > mx)
        mx = v;
    }
    int s = 0;
    const double mxd = mx;
    if (mxd > 0.0 && std::isfinite(mxd)) {
      std::int64_t E = static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(mxd) >> 52) & 0x7FF);
      // Clamping keeps s within [-120, 120]. For mx = 8, E is 1026 and s is 4, so the largest
      // entry becomes 0.5.
      E = E < 902 ? 902 : E > 1142 ? 1142 : E;
      s = static_cast<int>(E - 1022);
    }
    if (s != 0) B = k.ew1(14, B, std::ldexp(1.0, -s));
    const Mat G = k.mm(B, B, true, false);
    Mat w(1, K), V(K, K);
    k.ex.eigh(G.cells(), w.cells(), V.cells(), K, 0);
    const Mat sigma = k.ew1(7, w, 0.0);
    const Mat U = k.ew2(3, k.mm(B, V, false, false), sigma);
    // Undoes the scale, since s can differ between steps and var must stay comparable.
    const double var_new = std::ldexp(k.total(sigma), s);
    R = k.mm(U, V, false, true);
    // R is already updated here, so stopping keeps the newest rotation.
    if (var != 0.0 && var_new < var * tp) break;
    var = var_new;
  }
  return kit::mat_t(k.mm(A, R, false, false));
}

}  // namespace deruzo::x_decomp::rotation
