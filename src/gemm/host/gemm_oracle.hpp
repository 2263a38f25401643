#pragma once
// The reference float32 GEMM: the one summation order of every reproducible product in
// the system, computed one output element at a time. It is also a production path (the
// estimators call it directly, and gemm_host_rows falls back to it).
//
// Operands are row-major float32 lists; C is m × n, element (i, j) at C[i·n + j].
//   op 0: C = A·B    A stored m × k, A(i, p) = A[i·k + p];  B stored k × n, B(p, j) = B[p·n + j]
//   op 1: C = A·Bᵀ   A stored m × k;                         B stored n × k, B(p, j) = B[j·k + p]
//   op 2: C = Aᵀ·B   A stored k × m, A(i, p) = A[p·m + i];  B stored k × n
//   any other op reads like op 0.
// Element (i, j): the inner positions 0..k-1 are cut into leaves of `leaf` consecutive
// positions (the last one may be shorter). Each leaf partial is the chain
// z = flush(fma(flush(A(i, p)), flush(B(p, j)), z)) from z = +0.0 in ascending p; the
// partials are combined by fold_balanced_tree. Flush turns a subnormal into the zero of
// its sign (on the bits). Infinities and NaNs follow IEEE arithmetic; which NaN payload
// survives when several operands are NaN is not part of the contract.
//
// Nothing here refuses. Every element read is bounds-checked against its list: a read at
// or past the end is an internal error that ends the process ("ABORT:").
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gemm::host {

// The standard leaf length of an inner dimension k: max(k, 1) for k <= 128, 128 while
// that gives at most 1024 leaves (k <= 131072), otherwise ceil(k / 1024). Every caller of
// the reproducible GEMM passes this, so an element never has more than 1024 leaves.
std::int64_t standard_leaf_length(std::int64_t k);

// Number of leaves of length `leaf` (below 2 taken as 1) over k >= 1 positions.
std::int64_t leaf_count(std::int64_t k, std::int64_t leaf);

// A(i, p) and B(p, j) as read by op (see the table above), not flushed.
float _a_at(std::span<const float> A, std::int64_t op, std::int64_t i, std::int64_t p,
            std::int64_t m, std::int64_t k);
float _b_at(std::span<const float> B, std::int64_t op, std::int64_t p, std::int64_t j,
            std::int64_t n, std::int64_t k);

// The balanced pairwise tree over the partials in list order: level by level, adjacent
// pairs give flush(flush(left) + flush(right)) and an odd last value moves up unchanged;
// the last value is returned flushed. Empty gives +0.0. Three partials give
// (P0 + P1) + P2, five ((P0 + P1) + (P2 + P3)) + P4.
float fold_balanced_tree(std::span<const float> partials);

// The leaf partial of element (i, j) over inner positions [lo, hi): the flushed fma chain
// from +0.0 described above (lo >= hi gives +0.0). m is read only by op 2, n only by
// ops other than 1; k is the row length of A (ops other than 2) and of B (op 1).
float oracle_leaf_partial(std::span<const float> A, std::span<const float> B, std::int64_t op,
                          std::int64_t i, std::int64_t j, std::int64_t m, std::int64_t n,
                          std::int64_t k, std::int64_t lo, std::int64_t hi);

// Element (i, j) of the product with leaves of length `leaf` (below 2 taken as 1): the one
// leaf's chain when a single leaf covers k, else the balanced fold of the leaf partials;
// k < 1 gives +0.0. Bit for bit the element gemm_oracle_at_leaf writes at (i, j).
float gemm_oracle_cell(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t i,
                       std::int64_t j, std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t leaf);

// The product with leaves of length `leaf` (below 2 taken as 1): a new list of m·n values.
// m <= 0 or n <= 0 gives an empty list; k <= 0 gives m·n values +0.0.
std::vector<float> gemm_oracle_at_leaf(std::span<const float> A, std::span<const float> B,
                                       std::int64_t op, std::int64_t m, std::int64_t n,
                                       std::int64_t k, std::int64_t leaf);

// The product over k inner positions of which only the first real_k carry data, with the
// standard leaf length and leaves of the full k: positions at or past real_k are never
// read; a leaf with at least one such position has its partial replaced by
// flush(partial + 0.0) (so -0.0 becomes +0.0), and a leaf wholly past real_k is +0.0.
// real_k outside [0, k] means all k positions. Equals the plain product when both
// operands hold +0.0 at the padded positions. Empty list for m <= 0 or n <= 0.
std::vector<float> gemm_oracle_right_zero_padded(std::span<const float> A, std::span<const float> B,
                                                 std::int64_t op, std::int64_t m, std::int64_t n,
                                                 std::int64_t k, std::int64_t real_k);

}  // namespace deruzo::gemm::host
