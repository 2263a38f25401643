#pragma once
// The label step of spectral clustering (entry 12), float64 throughout.
#include <cstdint>
#include <vector>

#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::embedding_labels {

// One-sided Jacobi SVD of the n × n row-major a: a = u · diag(s) · wᵀ, singular values in
// column order (unsorted), at most 80 sweeps (no error past them). Left vectors of zero
// singular values are completed from unit vectors; refuses when none completes one
// ("jacobi_svd: no basis vector completes u").
void jacobi_svd(const std::vector<double>& a, std::int64_t n, std::vector<double>& u, std::vector<double>& s,
                std::vector<double>& w);

// a · bᵀ of two n × n row-major matrices, each entry summed from 0 in increasing t.
std::vector<double> _polar(const std::vector<double>& a, const std::vector<double>& b, std::int64_t n);

// Sum over the n rows of a (n × n) of a[r][p] * a[r][q], in row order.
double _dot_cols(const std::vector<double>& a, std::int64_t n, std::int64_t p, std::int64_t q);

// Entry 12: ints = [n, k, method(, seed, restarts, n_iter_max)], x = the n × k embedding
// (exactly n·k values). Method 0 discretises (labels, [iterations]); method 1 assigns by a
// pivoted QR (labels, [0]). Refuses a wrong shape, an unknown method, method 1 with n < k,
// method 0 on an all-zero column or row or with restarts <= 0, and SVD failures.
out::ClusterOut spectral_assign_entry(const std::vector<float>& embedding, const std::vector<std::int64_t>& ints);

}  // namespace deruzo::x_cluster::embedding_labels
