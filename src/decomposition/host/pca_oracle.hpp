#pragma once
// PCA and truncated SVD through the covariance (or Gram) matrix, and the helpers they
// share: shape checks, column means and shifts, the split-k Gram product, the eigenvector
// sign convention and the ordering of the spectrum. Every float32 step is flushed where
// stated (a subnormal becomes the zero of its sign), so results are the same bits on
// every machine and for every worker count. Matrices are row-major.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::decomposition::host {

// The spectrum that PCA and truncated SVD report, n_components entries, largest first.
struct Spectrum {
  std::vector<double> components;                // n_components x n, row c = eigenvector c
  std::vector<double> explained_variance;        // eigenvalues
  std::vector<double> explained_variance_ratio;  // eigenvalue / sum of all eigenvalues
  std::vector<double> singular_values;           // sqrt(eigenvalue * scale_count)
  double noise_variance = 0.0;
};

struct PcaFit {
  std::vector<double> components;
  std::vector<double> explained_variance;
  std::vector<double> explained_variance_ratio;
  std::vector<double> singular_values;
  double noise_variance = 0.0;
  std::vector<float> mean;  // n_cols column means
};

// Refuses (deruzo::Refusal), in this order: n_cols < 2, n_rows < 2, n_components < 1,
// n_components > n_cols.
void host_pca_validate(std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_components);

// Sign convention, per column of the n x n list V: the first element of largest magnitude
// (NaN ignored) is made non-negative by flipping the sign bits of the whole column when it
// is below zero. A column of NaNs is left alone.
void host_sign_flip(std::span<float> V, std::int64_t n);
// The same rule for column j of an m x k row-major list (m rows scanned); the unit of
// host_sign_flip, also used on rectangular lists of eigenvector columns.
void host_sign_flip_column(float* U, std::int64_t m, std::int64_t k, std::int64_t j);

// New n_rows x n_cols list: element e = flush(fma(alpha, flush(v[e mod n_cols]), flush(X[e]))).
std::vector<float> host_shift_columns(std::span<const float> X, std::span<const float> v, float alpha,
                                      std::int64_t n_rows, std::int64_t n_cols);

// Sum of a power-of-two-length list by halving (copy[i] += copy[h + i], unflushed).
float host_halving_sum(std::span<const float> values);

// Column means over 128 row lanes (plain sums), halving sum flushed, then
// flush(total / float32(n_rows)). Empty for n_cols <= 0.
std::vector<float> host_column_mean(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols);

// X^T X (n_cols x n_cols, both triangles, exactly symmetric) of X (n_rows x n_cols),
// n_cols <= 128; with centre, of X minus mean. Rows fall into 128 chunk slots of
// ceil(n_rows / 128); each slot's cell is an unflushed fused chain, flushed at the end;
// slots are added in order. From 2^17 multiply-adds on the slots are split over up to 128
// tasks; the bits never depend on the split.
std::vector<float> host_gram_splitk(std::span<const float> X, std::span<const float> mean, bool centre,
                                    std::int64_t n_cols, std::int64_t n_rows);

// Uncentred X^T X: the split-k product up to 128 columns, above that the GEMM oracle's
// bits (op 2, the standard leaf length of n_rows), computed by tiles of the upper
// triangle in parallel tasks.
std::vector<float> host_gemm_tn(std::span<const float> X, std::int64_t n_cols, std::int64_t n_rows);

// The centred Gram product of the PCA fit: host_gram_splitk with centring up to 128
// columns; above that the GEMM oracle's bits (op 2, standard leaf length of n_rows) on
// host_shift_columns(X, mean, -1), computed by tiles of the upper triangle in parallel.
std::vector<float> host_centred_gram(std::span<const float> X, std::span<const float> mean, std::int64_t n_rows,
                                     std::int64_t n_cols);

// Orders eigenvalues (ev, n) descending by an exchange sort (ties: whatever that gives),
// keeps the first k eigenvector columns of V (n x n) as component rows and derives the
// spectrum in float64; noise = mean of the dropped eigenvalues unless k >= n or
// k > scale_count. k must not exceed n.
Spectrum host_order_truncate_spectrum(std::vector<double> eigenvalues, std::vector<double> eigenvectors,
                                      std::int64_t n, std::int64_t n_components, std::int64_t scale_count);

// Eigen-decomposition of the n x n matrix G (scaled, round-robin Jacobi with 60 sweeps and
// tolerance 1e-7, unscaled), sign convention, then host_order_truncate_spectrum. Refuses
// with the non-convergence message when the solver does not converge.
Spectrum host_eig_and_truncate(std::vector<float> G, std::int64_t n, std::int64_t n_components,
                               std::int64_t scale_count);

// PCA of X (n_rows x n_cols) through its covariance: shape checks, column means, centred
// Gram product, times float32(1 / (n_rows - 1)), host_eig_and_truncate(..., n_rows - 1).
PcaFit host_pca_fit(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_components);

// Population variance of every column of X (n_rows x n_cols): means, squared flushed
// deviations, their means.
std::vector<float> host_column_variance(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols);

// Explained variance and ratio of a truncated SVD: variances of X * C^T (n_rows x K, the
// shared row task of host_gemm_nt_into, row-parallel) over the float-float total of the
// column variances of X. X: n_rows x n_cols, C: K x n_cols, explained and ratio: K each.
// Refuses with the shape messages of host_pca_validate before reading anything.
void host_tsvd_explained(const float* X, const float* C, float* explained, float* ratio, std::int64_t n_rows,
                         std::int64_t n_cols, std::int64_t n_components);
// Both variances are computed into owned lists before either is stored.
inline constexpr bool host_tsvd_explained_reads_first = true;

}  // namespace deruzo::decomposition::host
