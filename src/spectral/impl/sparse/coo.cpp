/*
 * Screens a coordinate graph and the solver sizes derived from it before an embedding starts. The
 * weights are checked first, then the indices, then the sizes through host_ncv, and the first
 * failure is thrown as a Refusal. Nothing is changed or returned, so passing the screen simply
 * means returning normally.
 */
#include "spectral/impl/sparse/coo.hpp"

#include <algorithm>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

using std::to_string;

namespace deruzo::spectral::impl::sparse {

// For n = 100, k = 4 the result is max(9, 20) = 20; for n = 10, k = 3 the floor of 20 is cut to n
// - k = 7.
std::int64_t host_ncv(std::int64_t n, std::int64_t k) {
  const std::int64_t rest = n - k;
  // k >= rest makes 2k + 1 > rest, so the minimum is rest; otherwise 2k < n, no overflow.
  if (k >= rest) return rest;
  return std::min(std::max<std::int64_t>(2 * k + 1, 20), rest);
}

void host_check_eigen_sizes(std::int64_t n, std::int64_t n_components) {
  if (n_components >= n) return;  // n - n_components <= 0: the embedding refuses it itself
  if (n_components < 1)
    throw Refusal("lanczos: need 1 <= n_components < n, got " + to_string(n_components) + " for n=" + to_string(n));
  const std::int64_t ncv = host_ncv(n, n_components);
  // This bites on small graphs: n = 3, k = 1 gives ncv = 2, and 2 < 2 fails, while n = 4, k = 1
  // gives ncv = 3 and passes.
  if (!(n_components + 1 < ncv && ncv <= n))
    throw Refusal("lanczos: need n_components + 1 < ncv <= n, got ncv=" + to_string(ncv) +
                  " n_components=" + to_string(n_components) + " n=" + to_string(n));
}

void host_validate_connectivity_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                    std::span<const float> vals, std::int64_t n, std::int64_t n_components) {
  const std::size_t m = vals.size();
  // Short index lists abort instead of refusing, and this must come first because the loops below
  // index rows and cols up to m.
  if (rows.size() < m || cols.size() < m) DERUZO_ABORT("host_validate_connectivity_coo: lists shorter than vals");
  for (std::size_t t = 0; t < m; ++t) {
    if (nonfinite(vals[t]))
      throw Refusal("spectral: connectivity_graph has a non-finite value at entry " + to_string(t) +
                    " -- refused by name");
    if (vals[t] < 0.0f)
      throw Refusal("spectral: connectivity_graph has a negative value at entry " + to_string(t) +
                    " -- refused by name (sqrt of a negative degree is NaN in theirs)");
  }
  // A separate pass, so a bad weight at a late entry is reported ahead of a bad index at an early
  // one.
  for (std::size_t t = 0; t < m; ++t) {
    if (rows[t] < 0 || rows[t] >= n || cols[t] < 0 || cols[t] >= n)
      throw Refusal("connectivity_graph: entry " + to_string(t) + " has (row, col) = (" + to_string(rows[t]) + ", " +
                    to_string(cols[t]) + ") outside [0, " + to_string(n) + ")");
  }
  host_check_eigen_sizes(n, n_components);
}

}  // namespace deruzo::spectral::impl::sparse
