"""Placement sizes of the deruzo_nets entries."""

MODULE = "deruzo_nets"

# The transformer block: two rows over two KV heads of 32 (the decode step's attention and
# cache write-back split into tasks); the Mamba blocks as in deruzo_statespace's table; the
# layers with row loops from 32768 values and products the engine splits. Each call stays
# well under a second.
_BLOCK = {"B": 2, "L": 8, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256, "T": 16, "w": 0}
_DECODE = {"B": 2, "L": 1, "dm": 64}
_ROWS = {"B": 2, "L": 16, "dm": 64}

SIZES = {
    "embedding_forward": {"T": 2048, "V": 64, "d": 64},
    "rms_norm_forward": {"m": 256, "dm": 256},
    "linear_forward": {"m": 256, "n": 128, "k": 128},
    "transformer_forward": _BLOCK,
    "transformer_forward_int15": _BLOCK,
    "transformer_forward_fresh": _BLOCK,
    "transformer_decode_step": dict(_BLOCK, T=64),
    "mamba1_forward": {"B": 2, "L": 16, "dm": 32},
    # d_model 128: the non-finite scan of in_proj.weight, 4 x 128 x 128 = 2 x 32768 values
    # (first_nonfinite, src/core/nonfinite_scan.cpp), splits in two; the block stays serial.
    "mamba1_decode_step": {"B": 2, "L": 1, "dm": 128},
    "mamba1_forward_fresh": {"B": 2, "L": 16, "dm": 32},
    "mamba2_forward": _ROWS,
    "mamba2_decode_step": _DECODE,
    "mamba2_forward_fresh": _ROWS,
    "mamba3_forward": _ROWS,
    "mamba3_decode_step": _DECODE,
    "mamba3_forward_fresh": _ROWS,
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "mlp_forward_logits": (
        "rows past 256 are refused: the two products (at most 256 x 16 x 8 multiply-adds, below the 2^20 from which "
        "gemm_host_rows splits, src/gemm/host/gemm_host_rows.cpp) and the bias loops of "
        "src/training/host/mlp_oracle.cpp stay on the calling thread"),
}
