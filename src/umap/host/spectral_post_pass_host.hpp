#pragma once
// Sign and scale of a spectral start layout.
#include <cstdint>
#include <vector>

namespace deruzo::umap::host {

// Each column j of the n × c list (row-major) scaled in place so that its largest-magnitude
// entry (first row on ties) becomes positive, about 10; products flushed. Refuses "UMAP
// spectral solver returned a non-finite value" and "UMAP spectral solver returned a zero
// component" (earlier columns are then already scaled). Checks values, not the length.
std::vector<float> host_spectral_post_pass(std::vector<float> embedding, std::int64_t n, std::int64_t c);

}  // namespace deruzo::umap::host
