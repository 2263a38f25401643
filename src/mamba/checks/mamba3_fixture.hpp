#pragma once
// The dimensions and weights of one Mamba-3 block.
#include <cstdint>
#include <vector>

namespace deruzo::mamba::checks {

// d_inner = 2·d_model = 64·nheads. An input-projection row (width in_proj_width()) holds z
// [d_inner], x [d_inner], B [128], C [128], dt [nheads], a [nheads], trap [nheads] and the
// 32 rotary angle inputs, in this order.
struct Mamba3Dims {
  std::int64_t d_model;
  std::int64_t d_inner;
  std::int64_t nheads;
  std::int64_t in_proj_width() const { return 2 * d_inner + 256 + 3 * nheads + 32; }
};

// Row-major tensors with exactly these lengths (the entries build them).
struct Mamba3Weights {
  Mamba3Dims dims;
  std::vector<float> norm_weight;      // [d_model]
  std::vector<float> in_proj_weight;   // [in_proj_width, d_model]
  std::vector<float> dt_bias;          // [nheads]
  std::vector<float> B_norm_weight;    // [128]
  std::vector<float> C_norm_weight;    // [128]
  std::vector<float> B_bias;           // [nheads, 128]
  std::vector<float> C_bias;           // [nheads, 128]
  std::vector<float> D;                // [nheads]
  std::vector<float> out_proj_weight;  // [d_model, d_inner]
};

}  // namespace deruzo::mamba::checks
