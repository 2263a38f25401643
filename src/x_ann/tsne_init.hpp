#pragma once
// The starting layout of a t-SNE fit: n rows of two float32 coordinates, row-major.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::x_ann {

// mode 0: a copy of `values`; mode 1: 2n SplitMix64 draws from state `seed`, uniform on
// [-0.00005, 0.00005] (none when n <= 0); mode 2: the caller's two-column projection
// (`values`, 2n) with both columns divided by the standard deviation of the first (exact
// float64 mean and variance) and scaled to 0.0001. Refuses "deruzo TSNE: unknown init mode
// <mode>" and, in mode 2, "deruzo TSNE: init='pca' gave a constant first component; pass
// init='random'" when the variance is not positive or the first column is not finite.
std::vector<float> tsne_init_y0(std::int64_t mode, std::span<const float> values, std::int64_t n,
                                std::uint64_t seed);

// The correctly rounded sum of finite float64 values (+0.0 for none).
double fsum(std::span<const double> values);

}  // namespace deruzo::x_ann
