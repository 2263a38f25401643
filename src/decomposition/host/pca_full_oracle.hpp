#pragma once
// PCA from the SVD of the centred data (tall or square data only): Householder QR in up
// to 64 row slices, a second QR of the stacked triangles, a one-sided Jacobi SVD of the
// n_cols x n_cols triangle, then the ordering and sign convention of the covariance route.
// Every float32 step is flushed; large inputs run the row slices of the first QR in
// parallel tasks, with the same bits for any worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "decomposition/host/pca_oracle.hpp"

namespace deruzo::decomposition::host {

// Refuses (deruzo::Refusal), in this order: n_cols < 2, n_rows < 2, n_components < 1,
// n_components > n_cols, then for n_rows < n_cols the min(n_samples, n_features) message
// when n_components > n_rows and otherwise the wide-route refusal naming the shape.
void host_pca_full_validate(std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_components);

// The six fit fields (as host_pca_fit). Refuses the shapes above, and refuses with the
// non-convergence message when the SVD still rotates after 15 sweeps.
PcaFit host_pca_fit_full(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols,
                         std::int64_t n_components);

// Householder QR of slice f of P (1 <= P <= 64) of A (n_rows x n_cols, in place: the
// reflectors are left below the diagonal); writes the upper-triangular n_cols x n_cols
// block f of T (rows f*n_cols ..). With tasks > 1 a slice at least 16 times as tall as wide
// is factored by up to 16 tasks that own residues of its rows, a squarer one by that many
// tasks owning column blocks with look-ahead (same bits either way); 1 keeps it on the
// calling thread, as slices that already run in parallel want.
void host_qr_panel_slice(std::span<float> A, std::span<float> T, std::int64_t n_rows, std::int64_t n_cols,
                         std::int64_t P, std::int64_t f, std::int64_t tasks = 1);

// host_qr_panel_slice of the whole of A (one slice) into T, on the tasks that pay: from 257
// columns, unless the slice is of the row parts, its panels' column blocks are spread over
// the workers (the same bits as one task, NaNs as on the route of the worker count).
void host_qr_whole_slice(std::span<float> A, std::span<float> T, std::int64_t n_rows, std::int64_t n_cols);

// Tasks for one slice QR of rows x n_cols: 1 for small ones, else the worker count.
std::int64_t host_qr_slice_tasks(std::int64_t rows, std::int64_t n_cols);

}  // namespace deruzo::decomposition::host
