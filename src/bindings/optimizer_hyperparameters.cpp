/*
 * Checks an optimizer settings record and throws at the first bad field: finite tests for every
 * kind, then range tests for kinds other than SGD.
 */
#include "bindings/optimizer_hyperparameters.hpp"

#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::bindings {

namespace oc = training::checks::optimizer_contract;

void _host_refuse_hyperparameters(const oc::OptimizerConfig& cfg) {
  oc::refuse_nonfinite_scalar("lr", cfg.lr);
  oc::refuse_nonfinite_scalar("beta1", cfg.beta1);
  oc::refuse_nonfinite_scalar("beta2", cfg.beta2);
  oc::refuse_nonfinite_scalar("eps", cfg.eps);
  oc::refuse_nonfinite_scalar("weight_decay", cfg.weight_decay);
  oc::refuse_nonfinite_scalar("momentum", cfg.momentum);
  oc::refuse_nonfinite_scalar("dampening", cfg.dampening);
  oc::refuse_nonfinite_scalar("max_norm", cfg.max_norm);
  // A finite beta1 of 1.5 is therefore accepted for SGD.
  if (cfg.kind == oc::KIND_SGD) return;
  // Relies on the finite tests above: a NaN makes both comparisons false and would pass as in
  // range. Zero is allowed, one is not.
  if (cfg.beta1 < 0.0f || cfg.beta1 >= 1.0f)
    throw Refusal("deruzo training: beta1 must be in [0, 1), got " + fmt_f32(cfg.beta1) +
                  " (at beta1 = 1 the bias correction 1 - beta1^t is exactly 0 and step_scalars divides by it)");
  if (cfg.beta2 < 0.0f || cfg.beta2 >= 1.0f)
    throw Refusal("deruzo training: beta2 must be in [0, 1), got " + fmt_f32(cfg.beta2));
  if (cfg.eps < 0.0f) throw Refusal("deruzo training: eps must be >= 0, got " + fmt_f32(cfg.eps));
}

}  // namespace deruzo::bindings
