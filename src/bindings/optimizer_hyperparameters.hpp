#pragma once
// The refusal of an optimizer settings record that no step may run with, shared by the
// optimizer binding of deruzo_trainer and the training step of deruzo_charmodel.
#include "training/checks/optimizer_contract.hpp"

namespace deruzo::bindings {

// Refuses, in this order: a NaN or infinity in lr, beta1, beta2, eps, weight_decay,
// momentum, dampening, max_norm (optimizer contract texts, flat index 0); for Adam and
// AdamW, beta1 or beta2 outside [0, 1) and eps < 0. SGD skips the range checks.
void _host_refuse_hyperparameters(const training::checks::optimizer_contract::OptimizerConfig& cfg);

}  // namespace deruzo::bindings
