#pragma once
// PageRank on a dense transition matrix the caller has already normalised, as a direct host
// loop: every vertex's update is one fixed-order flushed fma chain, so vertices may run on
// any number of workers and the ranks keep their bits.
#include <cstdint>

namespace deruzo::x_neighbors::pr_host {

// M: n × n float32, M[j·n + i] the probability of moving from j to i; ranks (n, in/out);
// pers, dang (n); dang_flags (n int32, not 0 = dangling); info (2 int32) = [updates,
// converged]. Each update: Y[i] = alpha·(Σ_j X[j]·M[j][i] + dang[i]·DM) + (1 - alpha)·pers[i],
// DM the flushed sum of X over dangling vertices; stops when the L1 change (float64) is
// below the tolerance with bits tol_high·2^32 + tol_low, or after max_iter updates.
// Refuses nothing; ranks and info are written once at the end.
void op_pr_iterate(const float* M, float* ranks, const float* pers, const float* dang, const std::int32_t* dang_flags,
                   std::int32_t* info, std::int64_t n, std::int64_t max_iter, std::int64_t tol_high,
                   std::int64_t tol_low, float alpha);
// The iterations run on a copy of the ranks and read the other inputs only before the ranks
// and info are stored, last.
inline constexpr bool op_pr_iterate_reads_first = true;

}  // namespace deruzo::x_neighbors::pr_host
