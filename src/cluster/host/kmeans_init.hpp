#pragma once
// Initialisations of the k-means package: the replayable random stream, random rows and
// greedy k-means++. Matrices are row-major float32; x is n × d, centroids k × d.
#include <cstdint>
#include <span>

namespace deruzo::cluster::host {

// The replayable SplitMix64 stream of the initialisations.
struct HostRngReplay {
  std::uint64_t state = 0;
  std::uint64_t next();
  // next() mod m (unsigned) for m >= 1, 0 for m = 0; one draw either way.
  std::int64_t index(std::int64_t m);
  // (next() >> 11)·2^-53 rounded to float32 (may round to 1.0).
  float uniform();
};

// The float64 logarithm that sizes the methods (defined for x > 0).
double host_init_log(double x);
// Local trials of greedy k-means++: 2 + ceil(log k).
std::int64_t host_local_trials(std::int64_t k);

// k distinct random rows of x (n × d), in draw order, into centroid rows 0..k-1.
// Precondition: k <= n.
void host_init_random(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t k,
                      std::span<float> centroids, HostRngReplay& rng);

// Greedy k-means++ with 2 + ceil(log k) local trials per centre, into centroid rows
// 0..k-1. x_norm: squared norms of x. Products run in parallel (same bits for any split).
// Preconditions: 1 <= k <= n.
void host_kmeans_plus_plus(std::span<const float> x, std::span<const float> x_norm, std::int64_t n,
                           std::int64_t d, std::int64_t k, bool take_sqrt, std::span<float> centroids,
                           HostRngReplay& rng);

}  // namespace deruzo::cluster::host
