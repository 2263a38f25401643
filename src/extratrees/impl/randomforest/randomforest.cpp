/*
 * Turns a requested per-tree row count into the one to use, where 0 stands for all rows.
 */
#include "extratrees/impl/randomforest/randomforest.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::extratrees::impl::randomforest {

std::int32_t resolve_n_sampled_rows(std::int32_t n_rows, bool bootstrap, std::int32_t n_sampled_rows) {
  if (bootstrap) {
    if (n_sampled_rows < 0) throw Refusal("n_sampled_rows must be >= 0; got " + std::to_string(n_sampled_rows));
    // There is no upper limit here: with 100 rows, a request for 250 stays 250.
    return n_sampled_rows == 0 ? n_rows : n_sampled_rows;
  }
  // A negative count matches neither case and is refused below as well.
  if (n_sampled_rows == 0 || n_sampled_rows == n_rows) return n_rows;
  throw Refusal("n_sampled_rows=" + std::to_string(n_sampled_rows) +
                " without bootstrap: the identity permutation (randomforest.cuh:69) is n_rows wide. sklearn "
                "refuses max_samples without bootstrap=True for the same reason (_forest.py:411).");
}

}  // namespace deruzo::extratrees::impl::randomforest
