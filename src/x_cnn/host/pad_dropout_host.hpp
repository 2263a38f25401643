#pragma once
// Channel dropout (one Philox4x32-10 draw per (sample, channel) plane decides the whole
// plane) and 2-D padding in four modes with its gather backward. Every value is flushed;
// NaN payloads pass through. Any worker count gives the same bits.
#include <cstdint>
#include <vector>

#include "core/footprint.hpp"

namespace deruzo::x_cnn::host::pad_dropout_host {

// ints = [N, C, HW, key0, key1, threshold_hi, threshold_lo] (32-bit words), p the drop
// probability: a plane q is dropped when word 0 of Philox(counter (q, 0, 0, 0), key) is
// below (threshold_hi << 16) | threshold_lo. mask[i] = 0 or flush(1 / flush(1 - p)),
// out[i] = flush(mask[i] · flush(x[i])) over the n = N·C·HW elements.
void dropout2d_into(const float* x, float* out, float* mask, const std::vector<std::int32_t>& ints, float p,
                    std::int64_t n);
// Its footprint: element i of the mask and the output from element i of x alone. Element i
// stores its mask value before it reads x[i], so the output exactly over x runs in place and
// the mask exactly over x gives out[i] = flush(mask[i] · mask[i]), the steps' own order.
struct Dropout2dFootprint {
  core::ReadExtent x;
  core::WriteExtent out, mask;
};
inline Dropout2dFootprint dropout2d_footprint(std::int64_t n) {
  return {.x = core::lane_reads(n), .out = core::lane_writes(n), .mask = core::lane_writes(n)};
}

// Source index of output coordinate o along an axis of length L with leading pad P, or -1
// (zero padding outside the input). mode 0 zero, 1 reflect, 2 replicate, 3 circular.
std::int64_t pad_source(std::int64_t o, std::int64_t P, std::int64_t L, std::int64_t mode);

// prm = [N, C, H, W, top, bottom, left, right, mode]. Forward: N·C·Hout·Wout outputs from
// N·C·H·W inputs; backward: every input position sums the output gradients whose source it
// is, in ascending output order, from +0.0.
std::vector<float> pad2d_forward(const std::vector<float>& in, const std::vector<std::int32_t>& prm);
std::vector<float> pad2d_backward(const std::vector<float>& dout, const std::vector<std::int32_t>& prm);

}  // namespace deruzo::x_cnn::host::pad_dropout_host
