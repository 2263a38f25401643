#pragma once
// Round-robin two-sided Jacobi eigen-solver for symmetric float32 matrices. Every
// intermediate value is a flushed float32, so the result has the same bits on every
// machine and for every worker count.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace deruzo::x_decomp {

// Slot k of round r of the tournament over m (even) indices: (r, m - 1) for k = 0, else
// ((r + k) mod (m - 1), (r - k) mod (m - 1)), returned as (smaller, larger).
inline std::pair<std::int64_t, std::int64_t> rr_pair(std::int64_t r, std::int64_t k, std::int64_t m) {
  std::int64_t x = r, y = m - 1;
  if (k != 0) {
    x = (r + k) % (m - 1);
    y = ((r - k) % (m - 1) + (m - 1)) % (m - 1);
  }
  return x < y ? std::pair{x, y} : std::pair{y, x};
}

struct EighResult {
  bool ok;
  std::int64_t sweeps;     // sweeps performed
  std::vector<float> a;    // diagonal: eigenvalues in index order (unsorted); off-diagonal: residue
  std::vector<float> v;    // column j: unit eigenvector of a[j*n + j]
};

// a: n x n row-major, symmetric (not checked: each off-diagonal pair is first read from
// the row of its lower first-round slot), at least n*n values; v: at least
// n*n values, overwritten with the identity. Sweeps of m-1 rounds (m = n rounded up to
// even; the index m-1 of odd n pairs with nothing) in tournament order. Before every
// sweep and after the last, converged = off <= total * tol^2 (rr_off_fold). ok = converged
// and the squared Frobenius norm moved by at most 0.1 % of its first value; NaN gives
// ok = false. max_sweeps < 0 runs nothing and gives ok = false. Never refuses; a v
// shorter than n*n aborts. Large orders split each two rounds over the worker pool; the
// bits do not depend on the worker count.
EighResult host_eigh_rr(std::vector<float> a, std::vector<float> v, std::int64_t n,
                        std::int64_t max_sweeps, float tol);

struct OffFold {
  float off;   // sum of squares of the off-diagonal elements (both triangles)
  float diag;  // sum of squares of the diagonal elements
};

// The two sums of an n x n row-major matrix (at least n*n values, checked) in the device
// order: blocks of 256 rows, one lane per row (a flushed fused multiply-add chain over the
// columns), lanes folded by _rr_tree, block partials folded the same way.
OffFold rr_off_fold(std::span<const float> a, std::int64_t n);

// The part edges of a sweep's next step (edges: parts + 1 of them, from 0 to half, every
// part `least` slots or more): each inner edge moves by at most `move` slots toward the split
// whose part sizes are in proportion to 1 / cost of their task (cost: one per task, the
// parts dealt to the tasks in runs of `per`); then every part keeps `least` slots or more.
void _rr_move_edges(std::span<std::int64_t> edges, std::span<const std::int64_t> cost, std::int64_t per,
                    std::int64_t move, std::int64_t least = 2);

// For tests: with `on`, the sweeps move their part edges as far as the edge rules let them,
// at random, instead of by the workers' speeds (the bits must not change).
void _rr_jitter_edges(bool on);

// For tests: with `on` false, no sweep computes its blocks once (rr_kernels::RoundView::once);
// the bits must not change.
void _rr_once_form(bool on);

// True when one of the values is subnormal; the scan is split over the workers.
bool rr_holds_subnormal(std::span<const float> values);

// Flushed halving tree over 256 lanes, strides 128 .. 1, applied to both arrays; lane 0
// ends with each total.
void _rr_tree(std::array<float, 256>& lanes_a, std::array<float, 256>& lanes_b);

}  // namespace deruzo::x_decomp
