#pragma once
// The curve 1 / (1 + a·x^(2b)) of UMAP's low-dimensional similarity, fitted to min_dist
// and spread.
#include <utility>

namespace deruzo::umap {

// (a, b) from 64 Levenberg-Marquardt steps on 300 grid points over [0, 3·spread], in
// hardware float64 with explicit fused multiply-adds and the portable exp/log/pow, so every
// host gives the same bits. Refuses, in order: "UMAP curve min_dist and spread must be
// finite"; "UMAP curve requires 0 <= min_dist <= spread"; "UMAP curve fit normal equations
// are singular" (a determinant <= 0 or NaN in any step). Both results are positive.
std::pair<float, float> fit_umap_curve(float min_dist, float spread);

}  // namespace deruzo::umap
