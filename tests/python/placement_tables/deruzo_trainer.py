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

# The small MLP steps refuse blocks past 256 rows x 64 columns: their copies in and out
# (_read_f32 / _write_f32, parallel_work at one unit an element) would split only from
# 65536 values, four times the largest block.
_SMALL_MLP = ("the {} loop of src/training/host/mlp_oracle.cpp runs on the calling thread, and the "
              "block's copies stay there too: blocks are at most 256 x 64 = 16384 values, below the "
              "65536 from which the copies split")
SERIAL = {
    "mlp_bias_activation": _SMALL_MLP.format("bias and activation"),
    "mlp_relu_backward": _SMALL_MLP.format("ReLU mask"),
    "mlp_sum_rows": _SMALL_MLP.format("column sum"),
    "residual_dropout": "the finiteness checks, then the keyed mask and residual sum with the output check "
                        "(forward in src/training/residual_dropout_host.cpp), run in order on the calling thread",
    "residual_dropout_backward": "the finiteness checks, then the keyed mask (backward in "
                                 "src/training/residual_dropout_host.cpp), run in order on the calling thread "
                                 "before two plain copies",
}
