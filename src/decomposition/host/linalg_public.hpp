#pragma once
// Ordering of a symmetric eigen-decomposition's results by ascending eigenvalue.
#include <cstdint>
#include <vector>

namespace deruzo::decomposition::host {

struct EighOrdered {
  std::vector<float> values;   // n, ascending
  std::vector<float> vectors;  // n × n row-major, column p belongs to values[p]
  bool converged;
  std::int64_t sweeps;
};

// values (n) and vectors (n × n, column i belongs to values[i]) reordered by a counting
// rank on the values' order keys (-0 as +0; NaN with a clear sign bit above +inf, with a
// set sign bit below -inf): ascending, and among equal values the larger original index
// first. converged and sweeps are carried through. Lists shorter than n, n × n abort.
EighOrdered eigh_ascending(const std::vector<float>& values, const std::vector<float>& vectors, std::int64_t n,
                           bool converged, std::int64_t sweeps);

// eigh_ascending in two steps, for a caller that writes the vectors straight to their
// destination: the ordered values and, for each position p, the index of the value (and
// column) it takes; then the columns of `vectors` (n × n) gathered into `to` in that order.
struct AscendingOrder {
  std::vector<float> values;         // n, ascending
  std::vector<std::int64_t> source;  // position p holds value and column source[p]
};
AscendingOrder ascending_order(const std::vector<float>& values, std::int64_t n);
void gather_columns(const float* vectors, const std::vector<std::int64_t>& source, std::int64_t n, float* to);

}  // namespace deruzo::decomposition::host
