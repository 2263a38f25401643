MODULE = "deruzo_seqmodel"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (an executor launch of n items of weight w splits once n * w >= 2 * 32768; a copy in or
# out of the executor once it passes one piece of 65536 floats).
# epoch_schedule splits its epochs from epochs * n = 2 * 32768 on (three workers here).
SIZES = {"optimizer_step": {"n": 100000}, "lamb_step": {"N": 200000},
         "epoch_schedule": {"n": 5000, "e": 20, "bs": 32},
         # R rows from 256 on: the row statistics (af_row, weight 256 a row) split.
         "adafactor_step": {"R": 256, "C": 5},
         # B x h forecasts from 32768 on: the fill and the level scaling (weight 2) split.
         "croston_forecast": {"B": 32, "h": 1024},
         # M rows from 256 on: the forward rows (ln_fwd, weight 256 a row) split.
         "layer_norm": {"M": 256, "D": 9},
         # batches of 256 rows: the row losses (mlp_rowloss, weight 256 a row) split.
         "mlp_fit": {"N": 256, "batch": 256},
         # chunks of 512 rows x 64 hidden units: the hidden layer's epilogue (weight 2 a cell,
         # 32768 cells) splits.
         "mlp_predict": {"N": 512, "chunk": 512, "h": 64},
         # T tokens from 256 on: the routing (moe_route, weight 256 a token) splits.
         "moe_forward": {"T": 256},
         # (ns + 1) x N feature items from 32768 on: the feature kernel (weight 2) splits.
         "prophet_features": {"N": 2048, "ns": 15},
         # batches of 256 rows: the cross-entropy rows (weight 256 a row) split.
         "rnn_fit": {"N": 256, "B": 256},
         # chunks of 256 rows: the class softmax (weight 256 a row) splits.
         "rnn_predict": {"N": 256, "chunk": 256},
         # (kt + K p) x (n - p) design cells past 32768: the design kernel (weight 2) splits.
         "var_fit": {"n": 4684},
         # K x h forecasts past 65536 floats: the copy out splits into two pieces (the
         # forecast recursion itself is one item on the calling thread).
         "var_forecast": {"h": 21846}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}

# Buffers the call never reads or writes at the table's values (argument path -> why).
UNREAD = {"optimizer_step": {(0, 4): "the third state vector: the table's Adam rule keeps two"}}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "prophet_days": (
        "the day conversion (days_from_ns, or the binding's memmove), then the summary scan of days_info "
        "(src/sequence/prophet_prep.cpp) run on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "prophet_changepoints": (
        "the changepoint loops of user_changepoints (a sort) and auto_changepoints (src/sequence/prophet_prep.cpp) "
        "run on the calling thread",
        "steps in order: each step starts from the state the one before left"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "adafactor_step": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in adafactor_step_binding "
        "(src/bindings/deruzo_seqmodel/optim.cpp)")},
    "croston": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in croston_binding "
        "(src/bindings/deruzo_seqmodel/croston_binding.cpp)")},
    "croston_forecast": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in croston_forecast_binding "
        "(src/bindings/deruzo_seqmodel/croston_binding.cpp)")},
    "ets": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in ets_binding "
        "(src/bindings/deruzo_seqmodel/ets_binding.cpp)")},
    "garch": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in garch_binding "
        "(src/bindings/deruzo_seqmodel/garch_var_binding.cpp)")},
    "layer_norm": {((0, 3), (0, 0), "start"): (
        "output [0][3] over input [0][0]: read first, call.reads_first() in layer_norm_binding "
        "(src/bindings/deruzo_seqmodel/layernorm.cpp)")},
    "mlp_fit": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in mlp_fit_binding "
        "(src/bindings/deruzo_seqmodel/mlp_fit.cpp)")},
    "mlp_predict": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in mlp_predict_binding "
        "(src/bindings/deruzo_seqmodel/mlp.cpp)")},
    "moe_forward": {((0, 4), (0, 0), "start"): (
        "output [0][4] over input [0][0]: read first, call.reads_first() in moe_forward_binding "
        "(src/bindings/deruzo_seqmodel/mlp.cpp)")},
    "prophet_days": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes listed by call.lane_read and call.lane_write in "
        "prophet_days_binding (src/bindings/deruzo_seqmodel/prophet_binding.cpp)")},
    "prophet_features": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in prophet_features_binding "
        "(src/bindings/deruzo_seqmodel/prophet_binding.cpp)")},
    "prophet_fit": {((0, 7), (0, 0), "start"): (
        "output [0][7] over input [0][0]: read first, call.reads_first() in prophet_fit_binding "
        "(src/bindings/deruzo_seqmodel/prophet_binding.cpp)")},
    "prophet_predict": {((0, 7), (0, 0), "start"): (
        "output [0][7] over input [0][0]: read first, call.reads_first() in prophet_predict_binding "
        "(src/bindings/deruzo_seqmodel/prophet_binding.cpp)")},
    "rnn_fit": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in rnn_fit_binding "
        "(src/bindings/deruzo_seqmodel/recurrent.cpp)")},
    "rnn_predict": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in rnn_predict_binding "
        "(src/bindings/deruzo_seqmodel/recurrent.cpp)")},
    "stl": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in stl_binding "
        "(src/bindings/deruzo_seqmodel/stl_binding.cpp)")},
    "theta": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in theta_binding "
        "(src/bindings/deruzo_seqmodel/theta_binding.cpp)")},
    "var_fit": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in var_fit_binding "
        "(src/bindings/deruzo_seqmodel/garch_var_binding.cpp)")},
    "var_forecast": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in var_forecast_binding "
        "(src/bindings/deruzo_seqmodel/garch_var_binding.cpp)")},
}
