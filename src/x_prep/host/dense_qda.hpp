#pragma once
// Host kernels of the quadratic discriminant ops: one covariance row of every class per
// item (one pass over the rows instead of one per cell), and the decision of one (row,
// class) pair. Both give the bits of the per-cell forms.
#include <cstdint>

namespace deruzo::x_prep::host::dense {

// Op 40's grouped form, item a (row a of every class's D×D covariance, K = n div D·D):
// the slots of the per-cell unit (naive_bayes::da::QdaCovSlots).
void qda_cov_host_row(std::int64_t a_row, std::int64_t n, float* a, const std::int32_t* p);

// Op 42, item i = (row i div K, class i mod K), K = p6, D = p2: const (p5 + k) - 0.5·‖(x -
// μ_k)ᵀ W_k‖² with rows p0, means p3, whitening stack p4; to p7 + i.
void qda_dec_host_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::dense
