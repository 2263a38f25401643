#pragma once
// Internal to the k-means units: the 16-lane form of the panel dot chains
// (kmeans_dots_wide.cpp), for hosts where core::wide_kernels() holds. Not a public interface.
#include <cstdint>

namespace deruzo::cluster::host {

// dots[r·kp + c] = the fma chain over the d features of flushed row r (row r at xf + r·d,
// r < rows <= 4) against panel column c (ct: d × kp, kp a multiple of 8), from +0 in feature
// order, flushed after every step when flush_steps: the bits of the 8-lane dot chains.
void wide_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                     float* dots);

}  // namespace deruzo::cluster::host
