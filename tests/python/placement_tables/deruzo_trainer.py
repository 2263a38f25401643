"""Placement sizes of the deruzo_trainer entries."""

MODULE = "deruzo_trainer"

# Large enough that every parallel stage splits into several tasks at 3 workers: element
# loops from 131072 units of work (the optimizer's 24 per element), row loops from 32768
# values, products the engine splits, while each call stays well under a second.
_FLAT = {"nt": 2048}
_ROWS = {"m": 256, "dm": 256}
_LINEAR = {"m": 256, "n": 128, "k": 128}
_TOKENS = {"T": 2048, "V": 64, "d": 64}
_ELEMENTS = {"n": 200000}
_MLP = {"r": 256, "c": 64}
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
    "residual_dropout": _ELEMENTS,
    "residual_dropout_backward": _ELEMENTS,
    "neural_rng": _ELEMENTS,
    "chunked_lm_head_v2_loss": _HEAD,
    "chunked_lm_head_v2_train": _HEAD,
    "mlp_bias_activation": _MLP,
    "mlp_relu_backward": _MLP,
    "mlp_sum_rows": _MLP,
    "mlp_sessions": {"s": 256, "i": 64, "h": 64, "o": 32},
}

SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "mlp_sessions": {"s": 256, "i": 64, "h": 128, "o": 32},
})
