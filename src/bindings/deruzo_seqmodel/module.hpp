#pragma once
// The model entries of deruzo_seqmodel, defined in the family units of this folder.
// A call whose buffers meet by the placement rule runs as one worker, its indices read once
// (core/placement.hpp); the executor entries copy every input first, so only their outputs
// over each other meet.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/args.hpp"

#define DERUZO_SEQMODEL_ENTRIES(X)                                                                     \
  X(x_sequence_host_numeric_mode) X(x_sequence_host_vendor) X(x_sequence_host_column)                  \
  X(x_sequence_host_sabotage) X(x_sequence_numeric_mode, x_sequence_host_numeric_mode)                 \
  X(x_sequence_vendor, x_sequence_host_vendor) X(rnn_fit) X(rnn_predict) X(rnn_n_params)               \
  X(optimizer_step) X(stl) X(var_fit) X(var_forecast) X(mlp_fit) X(mlp_predict) X(adafactor_step)      \
  X(lamb_step) X(layer_norm) X(theta) X(croston) X(croston_forecast) X(ets) X(garch) X(epoch_schedule) \
  X(prophet_days) X(prophet_features) X(prophet_changepoints) X(prophet_fit) X(prophet_predict)        \
  X(moe_forward)

namespace deruzo_seqmodel {
DERUZO_SEQMODEL_ENTRIES(DERUZO_DECLARE_ENTRY)


}  // namespace deruzo_seqmodel
