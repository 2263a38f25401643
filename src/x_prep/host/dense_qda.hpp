#pragma once
// Host kernels of the quadratic discriminant ops: one covariance row of every class per
// item (one pass over the rows instead of one per cell), and the decision of one (row,
// class) pair. Both give the bits of the per-cell forms.
#include <cstdint>

namespace deruzo::x_prep::host::dense {

// Op 40's grouped form, item a (row a of every class's D×D covariance, K = n div D·D):
// the slots of the per-cell unit (naive_bayes::da::QdaCovSlots).
void qda_cov_host_row(std::int64_t a_row, std::int64_t n, float* a, const std::int32_t* p);

// The slots of an op 42 record, p0 first.
struct QdaDecSlots {
  std::int32_t x;          // the rows, D values each
  std::int32_t unused;     // not read
  std::int32_t dim;        // D
  std::int32_t means;      // class k's means at means + k·D
  std::int32_t whitening;  // class k's D × D whitening at whitening + k·D·D
  std::int32_t consts;     // class k's constant at consts + k
  std::int32_t classes;    // K
  std::int32_t out;        // the decisions (item i at out + i)
};

// Op 42, item i = (row i div K, class i mod K) (slots: QdaDecSlots): consts[k] - 0.5·‖(x -
// μ_k)ᵀ W_k‖², to out + i.
void qda_dec_host_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::dense
