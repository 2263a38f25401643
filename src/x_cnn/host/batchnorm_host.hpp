#pragma once
// Per-channel batch normalisation of float32 NCHW tensors, training and evaluation modes.
// Statistics are reduced in blocks of 1024 channel positions (groups of 4 summed left to
// right, then a halving tree over the 256 groups), the block sums added in block order; the
// order depends on the shape alone, so every worker count gives the same bits. Every
// result is flushed; x, dy and the running statistics are flushed on read.
//
// shape = [N, C, HW], all >= 1; T = N·C·HW elements, element (n, c, s) at (n·C + c)·HW + s.
// running: 2C values (means, then variances). workspace: 2 + 7C values: eps, momentum,
// then C values each of mean, variance, invstd, dbeta, dgamma, gamma, beta.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::x_cnn::host::batchnorm_host {

// Writes y and the workspace's mean, variance and invstd. Training: batch statistics
// (biased variance from deviations), then the running update with the unbiased variance
// (needs N·HW > 1, which the caller checks). Evaluation: the running statistics.
void batchnorm_forward_into(const float* x, float* running, float* workspace, float* y, const std::int32_t* shape,
                            bool training);
// Its footprint for `count` = T elements and C channels: y[i] comes from x[i] in the last
// pass, after every other read of x, so y exactly over x runs in place; the running
// statistics are read and, in training, written channel by channel; the workspace is
// written whole.
struct BatchnormForwardFootprint {
  core::ReadExtent x;
  core::WriteExtent running, workspace, y;
};
inline BatchnormForwardFootprint batchnorm_forward_footprint(std::int64_t count, std::int64_t C, bool training) {
  const std::int64_t stats = core::host_sat_mul(2, C);
  return {.x = core::lane_reads(count),
          .running = core::stored_when(training, core::writes(stats), core::reads(stats)),
          .workspace = core::writes(core::host_sat_add(2, core::host_sat_mul(7, C))),
          .y = core::lane_writes(count)};
}

// Writes the workspace's dbeta and dgamma (block sums of dy and dy·x̂) and dx, from the
// mean, invstd and gamma the forward call left; evaluation-mode dx does not read x.
void batchnorm_backward_into(const float* x, const float* dy, float* workspace, float* dx, const std::int32_t* shape,
                             bool training);
// Its footprint: dx[i] comes from x[i] and dy[i] in the last pass, after every other read of
// them, so dx exactly over either runs in place; the workspace is written whole.
struct BatchnormBackwardFootprint {
  core::ReadExtent x, dy;
  core::WriteExtent workspace, dx;
};
inline BatchnormBackwardFootprint batchnorm_backward_footprint(std::int64_t count, std::int64_t C) {
  return {.x = core::lane_reads(count),
          .dy = core::lane_reads(count),
          .workspace = core::writes(core::host_sat_add(2, core::host_sat_mul(7, C))),
          .dx = core::lane_writes(count)};
}

}  // namespace deruzo::x_cnn::host::batchnorm_host
