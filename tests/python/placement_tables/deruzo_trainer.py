"""Placement sizes of the deruzo_trainer entries."""

MODULE = "deruzo_trainer"

# Large enough that every parallel stage splits into several tasks at 3 workers: element
# loops from 131072 units of work (the optimizer's 24 per element), row loops from 32768
# values, products the engine splits, while each call stays well under a second.
_FLAT = {"nt": 2048}
_ROWS = {"m": 256, "dm": 256}
_LINEAR = {"m": 256, "n": 128, "k": 128}
_TOKENS = {"T": 2048, "V": 64, "d": 64}
_HEAD = {"r": 128, "vo": 2048, "w": 64}

SIZES = {
    "optimizer_step": _FLAT,
    "clip_grad_norm": {"nt": 8192},
    "ce_loss": {"n": 512, "v": 512},
    "accumulate": {"n": 131072, "A": 4},
    "embedding_forward": _TOKENS,
    "embedding_backward": _TOKENS,
    "rms_norm_forward": _ROWS,
    "rms_norm_backward": _ROWS,
    "linear_forward": _LINEAR,
    "linear_backward": _LINEAR,
    "neural_gemm": _LINEAR,
    "neural_rng": {"n": 200000},
    "chunked_lm_head_v2_loss": _HEAD,
    "chunked_lm_head_v2_train": _HEAD,
    "mlp_sessions": {"s": 256, "i": 64, "h": 64, "o": 32},
}

SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "mlp_sessions": {"s": 256, "i": 64, "h": 128, "o": 32},
})

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "mlp_sum_rows": (
        "the column sum loop of src/training/host/mlp_oracle.cpp runs on the calling thread, and the block's copies "
        "stay there too: blocks are at most 256 x 64 = 16384 values, below the 65536 from which the copies split",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "residual_dropout": (
        "the finiteness checks, then the keyed mask and residual sum with the output check (forward in "
        "src/training/residual_dropout_host.cpp), run in order on the calling thread",
        "steps in order: each step starts from the state the one before left"),
    "residual_dropout_backward": (
        "the finiteness checks, then the keyed mask (backward in src/training/residual_dropout_host.cpp), run in "
        "order on the calling thread before two plain copies",
        "steps in order: each step starts from the state the one before left"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "mlp_bias_activation": (
        "the bias and activation loop of src/training/host/mlp_oracle.cpp runs on the calling thread, and the "
        "block's copies stay there too: blocks are at most 256 x 64 = 16384 values, below the 65536 from which the "
        "copies split"),
    "mlp_relu_backward": (
        "the ReLU mask loop of src/training/host/mlp_oracle.cpp runs on the calling thread, and the block's copies "
        "stay there too: blocks are at most 256 x 64 = 16384 values, below the 65536 from which the copies split"),
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "accumulate": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in accumulate_binding "
        "(src/bindings/deruzo_trainer/layers.cpp)")},
    "ce_loss": {((0,), (3,), "start"): (
        "output [0] over input [3]: read first, call.reads_first() in ce_loss_binding "
        "(src/bindings/deruzo_trainer/loss.cpp)")},
    "chunked_lm_head_v2_loss": {
        ((0, 0), (0, 3), "start"): (
            "output [0][0] over input [0][3]: read first, call.reads_first() in run "
            "(src/bindings/deruzo_trainer/lm_head.cpp)")},
    "chunked_lm_head_v2_train": {
        ((0, 0), (0, 5), "start"): (
            "output [0][0] over input [0][5]: read first, call.reads_first() in run "
            "(src/bindings/deruzo_trainer/lm_head.cpp)")},
    "clip_grad_norm": {((0,), (1,), "start"): (
        "output [0] over input [1]: read first, call.reads_first() in clip_grad_norm_binding "
        "(src/bindings/deruzo_trainer/optimizer.cpp)")},
    "embedding_backward": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in embedding_backward_binding "
        "(src/bindings/deruzo_embed/module.cpp)")},
    "embedding_forward": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in embedding_forward_binding "
        "(src/bindings/deruzo_trainer/layers.cpp)")},
    "linear_backward": {((0, 0), (0, 2), "start"): (
        "output [0][0] over input [0][2]: read first, call.reads_first() in linear_backward_binding "
        "(src/bindings/deruzo_trainer/layers.cpp)")},
    "linear_forward": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in linear_forward_binding "
        "(src/bindings/deruzo_trainer/layers.cpp)")},
    "mlp_bias_activation": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in mlp_bias_activation_binding "
        "(src/bindings/deruzo_trainer/mlp.cpp)")},
    "mlp_relu_backward": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in mlp_relu_backward_binding "
        "(src/bindings/deruzo_trainer/mlp.cpp)")},
    "mlp_sessions": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in mlp_sessions_binding "
        "(src/bindings/deruzo_trainer/mlp.cpp)")},
    "mlp_sum_rows": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in mlp_sum_rows_binding "
        "(src/bindings/deruzo_trainer/mlp.cpp)")},
    "neural_rng": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in neural_rng_binding "
        "(src/bindings/deruzo_trainer/rng.cpp)")},
    "rms_norm_backward": {((0, 0), (0, 3), "start"): (
        "output [0][0] exactly over input [0][3]: row lanes of the footprint record RmsNormBackwardFootprint "
        "(rms_norm_backward_footprint, src/training/host/samba_ops_oracle.hpp)")},
    "rms_norm_forward": {((0, 0), (0, 1), "start"): (
        "output [0][0] exactly over input [0][1]: row lanes of the footprint record RmsNormForwardFootprint "
        "(rms_norm_forward_footprint, src/training/host/samba_ops_oracle.hpp)")},
}
