#pragma once
// The dimensions and weights of one Mamba-2 block.
#include <cstdint>
#include <vector>

namespace deruzo::mamba::checks {

// d_inner = 2·d_model, nheads = d_inner / 64 (d_model a multiple of 32). Columns of a
// convolution row (conv_dim = d_inner + 256): x, then B (128), then C (128); columns of an
// input-projection row (d_proj = 2·d_inner + 256 + nheads): z, xBC, raw step size per head.
struct Mamba2Dims {
  std::int64_t d_model;
  std::int64_t d_inner;
  std::int64_t nheads;
  std::int64_t conv_dim() const { return d_inner + 256; }
  std::int64_t d_proj() const { return 2 * d_inner + 256 + nheads; }
};

// Row-major tensors with exactly these lengths (the entries build them).
struct Mamba2Weights {
  Mamba2Dims dims;
  std::vector<float> norm_weight;        // [d_model]
  std::vector<float> in_proj_weight;     // [d_proj, d_model]
  std::vector<float> conv1d_weight;      // [conv_dim, 4], tap 3 on the current row
  std::vector<float> conv1d_bias;        // [conv_dim]
  std::vector<float> dt_bias;            // [nheads]
  std::vector<float> A_log;              // [nheads]
  std::vector<float> D;                  // [nheads]
  std::vector<float> norm_gated_weight;  // [d_inner]
  std::vector<float> out_proj_weight;    // [d_model, d_inner]
};

}  // namespace deruzo::mamba::checks
