/*
 * Runs power iteration on a private copy of the ranks. Each round sums the dangling mass, fills Y
 * from X in parallel, measures the change and swaps the two vectors; Y is complete before its
 * error is read.
 */
#include "x_neighbors/pr_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_neighbors/items.hpp"

namespace deruzo::x_neighbors::pr_host {

void op_pr_iterate(const float* M, float* ranks, const float* pers, const float* dang, const std::int32_t* dang_flags,
                   std::int32_t* info, std::int64_t n, std::int64_t max_iter, std::int64_t tol_high,
                   std::int64_t tol_low, float alpha) {
  const std::size_t len = static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
  std::vector<float> X(len, 0.0f), Y(len, 0.0f);
  if (n > 0) std::memcpy(X.data(), ranks, static_cast<std::size_t>(n) * sizeof(float));
  // The two halves are joined as the bits of a double, so the tolerance arrives unrounded.
  const double tol = std::bit_cast<double>((static_cast<std::uint64_t>(tol_high) << 32) +
                                           static_cast<std::uint64_t>(tol_low));
  std::int64_t updates = 0;
  std::int32_t converged = 0;
  for (std::int64_t it = 1; it <= max_iter; ++it) {
    // The dangling mass depends on X alone: the same value for every vertex.
    float dm = 0.0f;
    // Summed serially in index order, which keeps its rounding independent of the worker count.
    for (std::int64_t j = 0; j < n; ++j)
      if (dang_flags[j] != 0) dm = flush(flush(dm) + flush(X[j]));
    core::parallel_work(n, n, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) items::pagerank_step_item(i, M, X.data(), pers, dang, Y.data(), n, alpha, dm);
    });
    float err = 0.0f;
    items::absdiff_sum_item(0, Y.data(), X.data(), &err, n);
    X.swap(Y);  // X is now the newest vector
    updates = it;
    // Strict: an error equal to the tolerance continues, and a NaN error never converges.
    if (tol > static_cast<double>(err)) {
      converged = 1;
      break;
    }
  }
  // With max_iter < 1 this stores the starting ranks back unchanged.
  if (n > 0) std::memcpy(ranks, X.data(), static_cast<std::size_t>(n) * sizeof(float));
  info[0] = static_cast<std::int32_t>(updates);
  info[1] = converged;
}

}  // namespace deruzo::x_neighbors::pr_host
