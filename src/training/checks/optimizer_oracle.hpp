#pragma once
// The reference optimizer: one SGD, Adam or AdamW step over a flat float32 buffer of tensors
// laid back to back, with optional global gradient-norm clipping. It is the production path
// of the trainer's optimizer_step. Every element is independent, so the element loops may
// run as parallel tasks with unchanged bits.
#include <cstdint>
#include <span>
#include <vector>

#include "training/checks/optimizer_contract.hpp"

namespace deruzo::training::checks::optimizer_oracle {

using optimizer_contract::OptimizerConfig;
using optimizer_contract::StepScalars;

// One Adam (kind 1) or AdamW (kind 2) element.
struct AdamElement {
  float param, m, v, denom, update;
};
AdamElement adam_element_oracle(float param, float grad, float m, float v, const OptimizerConfig& cfg,
                                const StepScalars& sc);

// The recorded intermediates of one step. With `record` false only the three clip lists
// are filled (the binding reads clip_totals alone); with it set, every list the step
// produces is filled in index order.
struct OptimizerStages {
  bool record = false;
  std::vector<float> clip_group_sumsq, clip_group_norms, clip_totals, clipped_grad, scalars;
  std::vector<float> adam_m, adam_v, adam_denom, adam_ratio, sgd_buf, sgd_dir, param_out;
};

// values[start, start + count); empty for count < 1.
std::vector<float> _slice(std::span<const float> values, std::int64_t start, std::int64_t count);

// Scales grads in place by min(max_norm / (total norm + 1e-6), 1) (flushed; the pass also
// flushes subnormal gradients) and appends the per-tensor sums of squares and norms and
// [total sum of squares, total norm, factor]. The total norm is the root of the fold of the
// squared per-tensor norms. Refuses a non-finite total norm ("clip.total_norm") before
// anything changes. With fewer than two offsets nothing happens and the factor is 0.
float clip_grad_norm_oracle(std::span<float> grads, std::span<const std::int64_t> offsets, float max_norm,
                            std::vector<float>& group_sumsq, std::vector<float>& group_norms,
                            std::vector<float>& totals);

// Step t (one-based) in place. param, grad, m, v: one length, offsets[last]; momentum_ready:
// one flag per tensor; offsets: 0, strictly ascending. Refuses, before anything changes: a
// NaN or infinity in "input.param", "input.grad", "state.m", "state.v"; a non-finite total
// norm when clipping (max_norm > 0); a non-finite new parameter, moment or momentum buffer
// ("output.param", "output.m", "output.v": an update that would store one is not a step).
// grad receives the clipped gradient when clipping ran.
void optimizer_step_oracle(std::span<float> param, std::span<float> grad, std::span<float> m, std::span<float> v,
                           std::vector<std::uint8_t>& momentum_ready,
                           std::span<const std::int64_t> offsets, const OptimizerConfig& cfg, std::int64_t t,
                           OptimizerStages& stages);

// The first non-finite new parameter, moment and second moment one task of an update loop
// met (index and NaN or infinity), so the lowest over the tasks is refused after the loop.
struct OutputFaults {
  struct First {
    std::int64_t index = -1;
    bool is_nan = false;
    void mark(std::int64_t i, float x);
  };
  First p, m, v;
};
// Refuses the lowest fault of "output.param", then "output.m", then "output.v" over the
// tasks (given in range order); returns when there is none.
void refuse_output_faults(std::span<const OutputFaults> per_task);

// Tasks of an element loop over n elements: 1 below 5462 elements (24 units each, 64K units
// per task), else the workers (DERUZO_CPU_THREADS or physical cores) capped by n, 24n/65536
// and 1024.
std::int64_t element_tasks(std::int64_t n);

}  // namespace deruzo::training::checks::optimizer_oracle
