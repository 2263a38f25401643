#pragma once
// Spectral embedding on the host: the k-NN connectivity graph, the (normalised) graph
// Laplacian and its kernels, the Ritz solve, the thick-restart Lanczos iteration, and the
// embedding pipelines behind the Python entries.
//
// Everything is float32 with fixed fold orders and subnormal results flushed on the bits,
// so an embedding has the same bits on every host and for every worker count. The products
// of the Lanczos basis with a vector run on the reproducible GEMM (gemm_host_rows), whose
// cells are bit for bit host_dot; the per-row kernels (host_spmv, degrees, the
// symmetrisation) and the element-wise updates split over the workers by rows, each row
// computed whole by one task. The restart loop itself is serial.
#include <cstdint>
#include <span>
#include <vector>

#include "spectral/impl/sparse/coo.hpp"
#include "spectral/impl/spectral_predict_common.hpp"

namespace deruzo::spectral::host {

using impl::sparse::CooGraph;

// Refuses a graph whose entry count does not fit the int32 node ids, row pointers and sort
// permutations: "spectral embedding: the graph would hold <entries> entries, past the int32
// range; refused by name" when entries > 2^31 - 1.
void host_refuse_past_int32(std::int64_t entries);

// The symmetric k-NN affinity graph of X (n_samples × n_features, row-major): the directed
// graph of each row's n_neighbors nearest rows by Euclidean distance (itself included, as a
// rule), then 0.5 · (A + Aᵀ). Sorted by (row, col), no zero weight; weights 1 (mutual pair
// or self loop) or 0.5. Refuses, in order: n_samples or n_features < 1, X.size() other than
// n_samples · n_features, n_neighbors outside [1, n_samples], the first non-finite value
// of X, then a graph past the int32 range (2 · n_samples · n_neighbors slots).
CooGraph host_create_connectivity_graph(std::span<const float> X, std::int64_t n_samples, std::int64_t n_features,
                                        std::int64_t n_neighbors);

// The stored operator M = -L (plain) or -(I - D^-1/2 A D^-1/2) on the graph's pattern
// (normalised), in CSR form with one diagonal entry per node. degree_sqrt holds the n
// square roots of the Laplacian diagonal (1.0 where that root is 0) when normalised, else
// nothing.
struct HostLaplacian {
  std::int64_t n = 0;
  std::vector<std::int32_t> rows;
  std::vector<std::int32_t> cols;
  std::vector<float> vals;
  std::vector<std::int32_t> row_ptr;
  std::vector<float> degree_sqrt;
};

// Builds the operator from a screened graph (indices in [0, n), weights finite and not
// negative): completes the diagonal with (v, v, 0) where a node has none, sorts, and refuses
// a repeated (row, col) pair ("connectivity_graph: repeated (row, col) pair (r, c) --
// refused by name (DEVIATION 775)") or a completed graph past the int32 range.
HostLaplacian host_laplacian(const CooGraph& graph, bool normalized);

// y = M·x (n values): per row a 32-lane flushed fma fold over its entries, the lanes folded
// by strides 16 .. 1. x must hold at least n values.
std::vector<float> host_spmv(const HostLaplacian& L, std::span<const float> x);

// The dot product of the first n elements: blocks of the GEMM's standard leaf length (n up
// to 128, then 128, then ceil(n / 1024)), each a flushed fma chain over flushed inputs,
// the block partials folded pairwise. Bit for bit gemm_oracle_cell(x, y, op 1, 0, 0, 1, 1,
// n, standard leaf). +0 for n < 1.
float host_dot(std::span<const float> x, std::span<const float> y, std::int64_t n);

// Row r of a row-major matrix with n columns, copied; empty for n <= 0.
std::vector<float> _row(std::span<const float> M, std::int64_t r, std::int64_t n);

// The Ritz solve: T (ncv × ncv) with alpha on the diagonal, beta[0 .. ncv-2] beside it and,
// with has_beta_k, beta_k[j] at (k, j) and (j, k); its symmetric Jacobi decomposition
// (input scaling, round-robin sweeps, sign convention, ascending order, unscaled values).
// Keeps the k largest (which 0) or smallest (which 2) pairs: w (k, ascending) and s
// (ncv × k, column j the vector of w[j]). Refuses an unconverged decomposition ("eigh: the
// round-robin Jacobi did not converge in 60 sweeps at n = <ncv>. ...") and, after it, any
// other which ("oracle: which not implemented").
struct RitzSolve {
  std::int64_t sweeps = 0;
  std::vector<float> w;
  std::vector<float> s;
};
RitzSolve _host_solve_ritz(std::span<const float> alpha, std::span<const float> beta, std::span<const float> beta_k,
                           bool has_beta_k, std::int64_t k, std::int64_t which, std::int64_t ncv);

// x = sᵀ·V (k × n): x[j][t] is host_dot(column j of s, column t of V, ncv).
std::vector<float> _host_ritz_vectors(std::span<const float> s, std::span<const float> V, std::int64_t k,
                                      std::int64_t n, std::int64_t ncv);

// beta_k[j] = flush(fma(beta_last, s[ncv-1][j], +0)) and res = the flushed root of
// host_dot(beta_k, beta_k, k).
struct Residual {
  std::vector<float> beta_k;
  float res = 0.0f;
};
Residual _host_residual(std::span<const float> s, std::int64_t k, std::int64_t ncv, float beta_last);

struct OracleResult {
  std::vector<float> alpha_history;
  std::vector<float> beta_history;
  std::vector<float> residual_history;
  std::vector<float> ritz_value_history;
  std::vector<std::int32_t> sweep_history;
  std::vector<float> eigenvalues;   // k operator eigenvalues, ascending
  std::vector<float> ritz_vectors;  // k × n, not rescaled
  std::vector<float> embedding;     // n × embedding_cols, row-major
  std::int64_t embedding_cols = 0;
  std::int64_t restarts = 0;
  bool converged = false;           // tol >= the last residual; reaching maxiter is no failure
  std::vector<float> start_vector;
  std::vector<float> degree_sqrt;
};

// Lanczos steps start .. end-1 on V (ncv × n), u, alpha and beta (ncv each): product,
// three-term update, one full classical Gram-Schmidt pass, thresholds, next basis row.
// Appends every alpha and beta stored to the histories. Never refuses.
void _host_lanczos_aux(const HostLaplacian& L, std::vector<float>& V, std::vector<float>& u, std::vector<float>& alpha,
                       std::vector<float>& beta, std::int64_t start, std::int64_t end, std::int64_t ncv,
                       OracleResult& result);

// The n_components (k) eigenvectors of the largest eigenvalues of M by thick-restart
// Lanczos with ncv = min(max(2k + 1, 20), n - k) vectors from a seeded start vector,
// restarting while the residual exceeds tol and fewer than 10·n steps ran. Embedding row i
// is (X[m-1][i], .., X[0][i]) with X the Ritz vectors (divided by degree_sqrt when
// normalised) and m = k - 1 with drop_first, else k. Preconditions (the screen
// host_validate_connectivity_coo checks them): indices in [0, n), weights finite and not
// negative, 1 <= k and k + 1 < ncv when k < n. Refuses, in order: k >= n ("Please set
// `ncv` to a value in (0, n_samples)"), the operator's refusals, an unconverged Ritz solve,
// a zero beta[k] at a restart ("oracle: restart breakdown, beta[k] == 0 (DEVIATION 774)").
OracleResult oracle_embedding(const CooGraph& graph, std::int64_t n_components, bool normalized, bool drop_first,
                              float tol, std::uint64_t seed);

// oracle_embedding; on success `embedding` receives the n × m embedding and m is returned.
std::int64_t _host_embedding_from_graph(const CooGraph& graph, std::int64_t n_components, bool normalized,
                                        bool drop_first, std::uint64_t seed, std::vector<float>& embedding,
                                        float eigen_tol);

// The k-NN graph of X, screened for the eigen-solver sizes, then embedded with its self
// loops.
std::int64_t host_spectral_embedding_dataset(std::span<const float> X, std::int64_t n_samples,
                                             std::int64_t n_features, std::int64_t n_components,
                                             std::int64_t n_neighbors, bool normalized, bool drop_first,
                                             std::uint64_t seed, std::vector<float>& embedding, float eigen_tol);

// The caller's graph: refuses n_samples < 1, no entries, lists of different lengths, a
// graph past the int32 range (entries + n_samples), the screen's refusals, and a graph of
// self loops only; then embeds it without its self loops.
std::int64_t host_spectral_embedding_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                         std::span<const float> vals, std::int64_t n_samples,
                                         std::int64_t n_components, bool normalized, bool drop_first,
                                         std::uint64_t seed, std::vector<float>& embedding, float eigen_tol);

// ---------------------------------------------------------------------------------------
// Spectral clustering: the embedding (normalised, leading eigenvector kept) clustered by
// the shared k-means (k-means++, 300 iterations, tol 1e-4, squared Euclidean, int32
// fixed-point sums, trace tag prefix "spectral." when DERUZO_IDENTITY_TRACE is set and not
// empty). Each pipeline returns the embedding's column count m (= n_components), replaces
// `labels` (n values in [0, n_clusters), the final assignment to the returned centroids)
// and `embedding` (n × m), and with `keep` fills `state` (theta largest first, the
// undivided eigenvector entries, degree_sqrt, the centroids); without it `state` is left
// as given. Nothing the caller passed is changed on a refusal.

// Refuses, in order: n_init < 1 ("spectral clustering: n_init must be at least 1, got
// <v>"), n_neighbors < 1 ("... n_neighbors must be at least 1, got <v>"), eigen_tol not
// above 0 or NaN ("... eigen_tol must be positive, got <v>").
void host_spectral_config_validate(std::int64_t n_init, std::int64_t n_neighbors, float eigen_tol);

// The caller's graph. Refuses, in order: n_clusters outside [1, n] ("spectral clustering:
// n_clusters=<c> must satisfy 1 <= n_clusters <= n_samples"), the eigen-solver sizes of the
// screen (host_check_eigen_sizes), then the refusals of the embedding, the scale plans and
// the k-means fit.
std::int64_t host_spectral_fit_predict_graph_keep(const CooGraph& graph, std::int64_t n_clusters,
                                                  std::int64_t n_components, std::int64_t n_init, float eigen_tol,
                                                  std::uint64_t seed, std::vector<std::int32_t>& labels,
                                                  std::vector<float>& embedding,
                                                  impl::SpectralPredictionState& state, bool keep);

// X: n_samples × n_features. Refuses, in order: a non-positive size, X shorter than its
// shape, the configuration, the k-NN graph's refusals, then as the graph pipeline.
std::int64_t host_spectral_fit_predict_dataset_keep(std::span<const float> X, std::int64_t n_samples,
                                                    std::int64_t n_features, std::int64_t n_clusters,
                                                    std::int64_t n_components, std::int64_t n_init,
                                                    std::int64_t n_neighbors, float eigen_tol, std::uint64_t seed,
                                                    std::vector<std::int32_t>& labels, std::vector<float>& embedding,
                                                    impl::SpectralPredictionState& state, bool keep);

// The caller's graph in coordinate form, self loops kept. Refuses, in order: n_samples < 1,
// no entries, lists of different lengths, a graph past the int32 range, the configuration
// (n_neighbors checked though unused), n_clusters outside [1, n_samples], the screen, then
// as the graph pipeline.
std::int64_t host_spectral_fit_predict_coo_keep(std::span<const std::int32_t> rows,
                                                std::span<const std::int32_t> cols, std::span<const float> vals,
                                                std::int64_t n_samples, std::int64_t n_clusters,
                                                std::int64_t n_components, std::int64_t n_init,
                                                std::int64_t n_neighbors, float eigen_tol, std::uint64_t seed,
                                                std::vector<std::int32_t>& labels, std::vector<float>& embedding,
                                                impl::SpectralPredictionState& state, bool keep);

}  // namespace deruzo::spectral::host
