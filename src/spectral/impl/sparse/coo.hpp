#pragma once
// A graph in coordinate form, the one way graphs travel through the spectral package, and
// the screen every caller-given graph passes before it is embedded.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::spectral::impl::sparse {

// n nodes; entry t is (rows[t], cols[t], vals[t]) for t < vals.size(). The type enforces
// nothing: the screen below, coo_sort and the k-NN builder state what they guarantee.
// Repeated (row, col) pairs are kept by every operation.
struct CooGraph {
  std::int64_t n = 0;
  std::vector<std::int32_t> rows;
  std::vector<std::int32_t> cols;
  std::vector<float> vals;
};

// The Krylov size of an embedding of n nodes with k pairs sought:
// min(max(2k + 1, 20), n - k). Precondition 1 <= k < n; formed without overflow for any
// such pair.
std::int64_t host_ncv(std::int64_t n, std::int64_t k);

// The eigen-solver sizes of the screen: when n_components < n, refuses n_components < 1
// ("lanczos: need 1 <= n_components < n, got <k> for n=<n>") and then a Krylov size outside
// (n_components + 1, n] ("lanczos: need n_components + 1 < ncv <= n, got ncv=<ncv>
// n_components=<k> n=<n>"); n_components >= n is left to the embedding's own refusal.
void host_check_eigen_sizes(std::int64_t n, std::int64_t n_components);

// Screens a caller's graph (rows, cols: int32; vals: float32, each of vals.size() entries)
// in this order: every weight finite, then not negative (-0 passes); every index in
// [0, n); then, when n_components < n, 1 <= n_components and
// n_components + 1 < ncv <= n. Refuses with the first failure's message; reads only.
void host_validate_connectivity_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                    std::span<const float> vals, std::int64_t n, std::int64_t n_components);

}  // namespace deruzo::spectral::impl::sparse
