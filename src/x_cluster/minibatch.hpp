#pragma once
// Mini-batch k-means: the fit of entry 2 and the re-seeding helpers it shares with the
// partial fit.
#include <cstdint>
#include <vector>

#include "x_cluster/bodies.hpp"
#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::minibatch {

struct MiniBatchParams {
  std::int64_t n_clusters;
  std::int64_t max_iter;
  std::int64_t batch_size;
  double tol;
  std::int64_t max_no_improvement;
  std::int64_t init_size;
  std::int64_t n_init;
  double reassignment_ratio;
  std::uint64_t seed;
  bool has_init;
  bool random_init;
};

struct MiniBatchResult {
  std::vector<float> centres;
  std::vector<std::int32_t> labels;
  std::vector<float> counts;
  double inertia;
  std::int64_t n_steps;
  std::int64_t n_iter;
};

// Fits k centres to n rows of d values (x holds n * d). Refuses, before adding any slot:
// weights with n <= 0 or a total that is not > 0 ("MiniBatchKMeans: sample_weight must have
// a positive sum"), a negative or NaN weight, k outside [1, n], batch_size < 1, a negative
// reassignment ratio, and no candidate (n_init < 1 without given centres).
MiniBatchResult minibatch_fit(host::host_ops::HostOps& ops, const std::vector<float>& x, std::int64_t n,
                              std::int64_t d, const MiniBatchParams& p, const std::vector<float>& init_centres,
                              const std::vector<float>& sample_weight);

// Centres whose count is below ratio * (largest count); at most floor(batch / 2) of them,
// those with the smallest counts (stable by index).
std::vector<bool> mb_reassign_marks(const std::vector<float>& counts, std::int64_t k, std::int64_t batch,
                                    double ratio);

// Re-seeds the marked centres from rows picked by a partial shuffle of the candidates;
// their counts become the smallest unmarked count (0 when all are marked). R draws.
void mb_reassign_apply(std::vector<float>& centres, std::vector<float>& counts, const std::vector<bool>& marks,
                       std::int64_t n_marks, const std::vector<float>& rows, const std::vector<std::int64_t>& row_numbers,
                       std::int64_t candidates, std::int64_t k, std::int64_t d, bodies::SplitMix64& g);

// Entry 2: ints = [n, d, k, max_iter, batch_size, max_no_improvement, init_size, n_init,
// has_init, seed(, random_init, has_sample_weight)], floats = [tol, reassignment_ratio];
// y = given centres (k * d) then weights (n). Returns [centres, counts], [labels],
// [inertia, n_steps, n_iter].
out::ClusterOut minibatch_entry(host::host_ops::HostOps& ops, const std::vector<float>& x,
                                const std::vector<float>& y, const std::vector<std::int64_t>& ints,
                                const std::vector<double>& floats);

// Entry 10, one incremental step with the state carried by the caller: ints = [n, d, k,
// first, init (2 given, 1 random rows, else k-means++), init_size, counter, increment,
// state high 32 bits, state low 32 bits, has_weights], floats = [reassignment_ratio];
// y = centres (state or given), counts (state), weights. Returns [centres, counts],
// [labels], [inertia, counter, state high, state low].
out::ClusterOut minibatch_partial_entry(host::host_ops::HostOps& ops, const std::vector<float>& x,
                                        const std::vector<float>& y, const std::vector<std::int64_t>& ints,
                                        const std::vector<double>& floats);

}  // namespace deruzo::x_cluster::minibatch
