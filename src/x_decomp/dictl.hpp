#pragma once
// Dictionary learning on the Mat toolkit: X (n × f) ≈ C (n × k) · D (k × f) with a sparse
// code C. Sparse coding (lasso, least-angle regression, pursuit, threshold), the block
// coordinate atom update with replacement of unused atoms from counter-based draws
// (streams 40 + 2r and 41 + 2r for the r-th replacement), the batch fit and the mini-batch
// fit. Loops run on the calling thread over parallel toolkit kernels: fixed bits for any
// worker count. Refusals are deruzo::Refusal with their exact texts.
#include <cstdint>
#include <vector>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::dictl {

using kit::Mat;
using Kit = kit::Kit<>;

struct DlArgs {
  std::int64_t algorithm = 0;  // 1 lasso (warm), 2 LARS, 3 OMP, 4 threshold, other lasso from zero
  double alpha = 1.0;
  std::int64_t max_iter = 100;
  double tol = 1e-8;
  std::int64_t cd_max_iter = 1000;
  bool positive_dict = false, positive_code = false;
  std::int64_t seed = 0;
  std::int64_t n_nonzero = -1;  // negative: min(k, max(1, f / 10))
  std::int64_t max_no_improvement = 10;
};

// The code of X (n × f) against D (k × f), n × k. Refuses "x_decomp: lars_rows exceeds the
// Int32 index bound" for algorithm 2 when n·k·(k + 7) >= 2^31 (and n·k > 0).
Mat sparse_encode(const Kit& kit, const Mat& X, const Mat& D, std::int64_t algorithm, double alpha,
                  std::int64_t n_nonzero, const Mat& init, bool use_init, std::int64_t cd_max_iter, bool positive);

struct DictUpdate {
  std::int64_t t = 0;
  Mat dict;
  bool code_changed = false;
  Mat code;  // when code_changed: C with the replaced atoms' columns zero
};
// Atom by atom from A = CᵀC (k × k) and B = XᵀC (f × k); an unused atom is replaced by a noisy
// row of X (n >= 1), t counting the replacements of the whole fit.
DictUpdate update_dict(const Kit& kit, const Mat& D, const Mat& X, const Mat& C, const Mat& A, const Mat& B,
                       bool positive, std::int64_t seed, std::int64_t t);

// ½‖X − C·D‖² + alpha·‖C‖₁ from float32 sums, rounded once in float64.
double cost(const Kit& kit, const Mat& X, const Mat& C, const Mat& D, double alpha);

// The batch fit: C and D updated in place, one cost per iteration appended; returns the
// iterations run (stops once cost·tol > previous − cost).
std::int64_t dict_learning_loop(const Kit& kit, const Mat& X, Mat& C, Mat& D, const DlArgs& args,
                                std::vector<double>& costs);

// The mini-batch fit over consecutive batches of batch_size rows (n >= 1, batch_size >= 1):
// D updated in place; returns the steps run.
std::int64_t minibatch_loop(const Kit& kit, const Mat& X, Mat& D, const DlArgs& args, std::int64_t batch_size,
                            std::int64_t n_steps);

}  // namespace deruzo::x_decomp::dictl
