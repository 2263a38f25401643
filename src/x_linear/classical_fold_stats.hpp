#pragma once
// Ridge cross-validation from per-fold sufficient statistics (estimator kind 13): the
// unshuffled k-fold split, each training set pooled from the other folds' counts, means
// and centred cross-products, each penalty solved by the float32 Cholesky factor when
// trusted and by the float-float ridge path otherwise, scored by held-out R^2.
#include <cstdint>

namespace deruzo::x_linear {

// A fold block of B = (d + 1)^2 + d + 2 floats: the row count, d + 1 column means (the
// target last), then the (d + 1) x (d + 1) centred cross-products.
inline std::int64_t fold_block_size(std::int64_t d) { return (d + 1) * (d + 1) + d + 2; }

// Mean of column j (0 .. d) over every fold but h, from k fold blocks at `stats`.
float retained_mean(const float* stats, std::int64_t d, std::int64_t k, std::int64_t h, std::int64_t j);
// Pooled centred cross-product of columns i and j over every fold but h.
float retained_cross(const float* stats, std::int64_t d, std::int64_t k, std::int64_t h, std::int64_t i,
                     std::int64_t j);

// X: n x d, y: n targets. ip: [k folds >= 0, fit_intercept, m]; fp: m penalties;
// out: m mean held-out R^2 values; fwork: 1 + 2d + 2d^2 + m(d + q + 3) values, q = n div k.
// The caller has checked every length and k >= 0, m >= 0.
void ridge_fold_cv_fit(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                       const float* fp, float* out, float* fwork);

}  // namespace deruzo::x_linear
