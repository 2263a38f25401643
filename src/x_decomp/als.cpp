/*
 * Alternates two half-steps, each solving the rows of one factor while the other is held fixed,
 * and can score the result after each round. als_fit hands R to the first half-step and its
 * transpose to the second, so one row solver serves both factors. U and V are replaced in place; V
 * must hold starting factors on entry because the first solve reads it, and with use_cg the
 * incoming U is read as well.
 */
#include "x_decomp/als.hpp"

#include "x_decomp/host_ew.hpp"

namespace deruzo::x_decomp::als {

Mat als_half(const Kit& kit, const Mat& R, double reg, const Mat& V) {
  // VᵀV (k × k) is formed once and shared by the rows, so a row solve only has to correct it for
  // its own observed entries.
  const Mat G = kit.mm(V, V, true, false);
  Mat X(R.rows, V.cols);
  if (R.rows >= 1) {
    std::vector<float> flags(static_cast<std::size_t>(R.rows));
    kit.ex.als_rows(R.cells(), V.cells(), G.cells(), X.cells(), flags.data(), R.rows, R.cols, V.cols,
                    static_cast<float>(reg));
  }
  return X;
}

Mat als_cg_half(const Kit& kit, const Mat& R, double reg, const Mat& V, const Mat& X0, std::int64_t cg_steps) {
  const Mat G = kit.mm(V, V, true, false);
  // The solver reads X as its starting point and overwrites it, hence the copy of X0.
  Mat X = X0;
  if (R.rows >= 1) {
    std::vector<float> steps(static_cast<std::size_t>(R.rows));
    kit.ex.als_cg_rows(R.cells(), V.cells(), G.cells(), X.cells(), steps.data(), R.rows, R.cols, V.cols,
                       static_cast<float>(reg), cg_steps);
  }
  return X;
}

double als_loss(const Kit& kit, const Mat& R, const Mat& U, const Mat& V, double reg) {
  const Mat P = kit.mm(U, V, false, true);
  const Mat mask = kit.ew1(23, kit.ew1(13, R, 0.0), 0.0);
  const Mat hit = kit.ew2(2, kit.ew1(8, kit.ew1(22, kit.ew1(14, P, -1.0), 1.0), 0.0), R);
  const Mat e = kit.ew3(35, mask, hit, kit.ew1(8, P, 0.0), 0.5);
  const float s = static_cast<float>(kit.total(e));
  const float su = static_cast<float>(kit.total(kit.ew1(8, U, 0.0)));
  const float sv = static_cast<float>(kit.total(kit.ew1(8, V, 0.0)));
  const float penalty = cells::ew_cell(14, cells::ew_cell(0, su, sv, 0.0f, 0.0f), 0.0f, 0.0f, static_cast<float>(reg));
  const double numerator = cells::ew_cell(0, s, penalty, 0.0f, 0.0f);
  const double n_obs = kit.total(mask), s_r = kit.total(kit.ew2(2, R, mask));
  // With a 2 × 3 R, n_obs = 2 and s_r = 7, the divisor is (6 - 2) + 7 = 11: an unobserved cell
  // counts as 1.
  return numerator / ((static_cast<double>(R.rows * R.cols) - n_obs) + s_r);
}

void als_fit(const Mat& R, Mat& U, Mat& V, const AlsArgs& a, std::vector<double>& history) {
  const Kit kit;
  const Mat Rt = kit::mat_t(R);
  for (std::int64_t it = 0; it < a.n_iter; ++it) {
    if (a.use_cg) {
      U = als_cg_half(kit, R, a.reg, V, U, a.cg_steps);
      // This solve must follow the one above, as it fits V to the U just computed.
      V = als_cg_half(kit, Rt, a.reg, U, V, a.cg_steps);
    } else {
      U = als_half(kit, R, a.reg, V);
      V = als_half(kit, Rt, a.reg, U);
    }
    if (a.track_loss) history.push_back(als_loss(kit, R, U, V, a.reg));
  }
}

}  // namespace deruzo::x_decomp::als
