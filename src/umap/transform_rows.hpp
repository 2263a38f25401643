#pragma once
// The per-query stages of the UMAP transform: memberships from neighbour distances, the
// membership-weighted placement and the refinement against the fixed training embedding.
// Queries are independent (the random draws depend on the seed, the epoch, the query's own
// neighbour list and the edge's place in it), so the stages run over worker ranges and a
// query gets the same bits alone or in any batch, for every worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::umap {

// Error codes of the transform: 0..9 select the fixed messages below, -1 is no error, any
// other code is "UMAP transform returned non-finite coordinates".
inline constexpr int kTrNoError = -1;
// Throws deruzo::Refusal with the code's message; nothing for -1.
void tr_raise(int code);

// distances: n_query × k float32, each row ascending. Memberships exp(-d / sigma) with
// sigma from a bandwidth search on log2(k) (1 for a zero distance). Refuses "UMAP transform
// neighbor shape mismatch", then the smallest row code of 3 (non-finite or negative
// distance), 4 (unsorted), 5 (no positive membership).
std::vector<float> host_transform_memberships(std::span<const float> distances, std::int64_t n_query, std::int64_t k);

// Each query at the membership-weighted mean of its neighbours' embedded rows (or on its
// first neighbour of membership 1). indices (uint32) and memberships: n_query × k;
// E_train: n_train × n_components. Refuses "UMAP transform initialization dimensions are
// unsupported", "... initialization shape mismatch", "UMAP transform training embedding
// must be finite", then the smallest row code of 5, 6, 7.
std::vector<float> host_initialize_transform(std::span<const std::uint32_t> indices, std::span<const float> memberships,
                                             std::span<const float> E_train, std::int64_t n_query,
                                             std::int64_t n_train, std::int64_t k, std::int64_t n_components);

// n_epochs of gradient steps that move only the queries: attraction to each sampled
// neighbour, repulsion from SplitMix64-drawn training rows. Refuses the parameter and
// shape checks, the placement's messages (run as a check), "UMAP transform refinement
// initialization must be finite", codes 5, 8, 9 and "UMAP transform returned non-finite
// coordinates". Returns a new list; the inputs are not changed.
std::vector<float> host_refine_transform(std::span<const float> initial, std::span<const float> E_train,
                                         std::span<const std::uint32_t> indices, std::span<const float> memberships,
                                         std::int64_t n_query, std::int64_t n_train, std::int64_t k,
                                         std::int64_t n_components, std::int64_t n_epochs, float a, float b,
                                         std::uint64_t seed, float learning_rate, float repulsion_strength,
                                         std::int64_t negative_sample_rate);

}  // namespace deruzo::umap
