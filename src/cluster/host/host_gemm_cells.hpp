#pragma once
// The reference float32 product of the k-means package in the system's fixed order: the
// inner dimension K is cut into standard leaves, each leaf partial is the flushed fma chain
// of oracle_leaf_partial, and a cell's partials are folded by the balanced tree. Same bits
// as gemm::host::gemm_oracle_at_leaf with the standard leaf; both entries run on the GEMM
// engine with that policy.
//
// Layouts (C is m × n, C[i·n + j]):
//   op 0: A m × K, B K × n;  op 1: A m × K, B n × K (transposed);  op 2: A K × m, B K × n.
//   Any other op reads like op 0.
// Nothing refuses; operands shorter than their layout end the process ("ABORT:").
#include <cstdint>
#include <span>
#include <vector>

#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::cluster::host {

using gemm::host::fold_balanced_tree;
using gemm::host::oracle_leaf_partial;

// Work item t (0 <= t < m · leaves) of host_gemm_oracle for ops 0 and 2 (and others read
// as 0): the n partials of row t mod m over leaf t / m, written to partials[t·n, t·n + n):
// one engine chain over that leaf, equal to oracle_leaf_partial.
void _leaf_row(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
               std::int64_t n, std::int64_t K, std::int64_t t, std::span<float> partials);

// The product as a new list of m·n values on the calling thread; m·n = 0 (or a negative
// extent) gives an empty list without reading A or B; K < 1 gives zeros.
std::vector<float> host_gemm_oracle(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                    std::int64_t m, std::int64_t n, std::int64_t K);

}  // namespace deruzo::cluster::host
