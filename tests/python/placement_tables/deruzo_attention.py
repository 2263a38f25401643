"""Placement sizes of the deruzo_attention entries."""

MODULE = "deruzo_attention"

# Two rows over two KV heads of 32: the decode step's attention and cache write-back split
# into tasks, and the forward and backward blocks run eight positions, while each call
# stays well under a second. The taped session calls keep the tape's own sizes.
_BLOCK = {"B": 2, "L": 8, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256, "T": 16, "w": 0}

SIZES = {
    "transformer_forward": _BLOCK,
    "transformer_forward_fresh": _BLOCK,
    "transformer_decode_step": dict(_BLOCK, T=64),
    "transformer_backward": _BLOCK,
    "transformer_session_forward_tape": _BLOCK,
}

SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "transformer_backward": {"B": 4, "L": 8, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256, "T": 16, "w": 0},
    "transformer_forward": {"B": 2, "L": 16, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256, "T": 16, "w": 0},
    "transformer_forward_fresh": {"B": 4, "L": 8, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256, "T": 16, "w": 0},
    "transformer_session_forward_tape": {"B": 4, "L": 8, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256, "T": 16, "w": 0},
    # The taped backward is transformer_backward's on a tape of these sizes (the fuzz table makes the
    # tape for them; its own are B = 1, L = 3, d = 8, at which nothing splits).
    "transformer_session_backward_tape": {"B": 4, "L": 8, "d": 128, "H": 4, "Hkv": 2, "hd": 32, "I": 256},
})

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "transformer_backward": {
        ((0, 11), (0, 0), "start"): (
            "output [0][11] over input [0][0]: read first, call.reads_first() in write_gradients "
            "(src/bindings/deruzo_attention/backward.cpp)")},
    "transformer_decode_step": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _run_forward "
            "(src/bindings/deruzo_attention/forward.cpp)")},
    "transformer_forward": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _run_forward "
            "(src/bindings/deruzo_attention/forward.cpp)")},
    "transformer_forward_fresh": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _run_forward "
            "(src/bindings/deruzo_attention/forward.cpp)")},
    "transformer_session_backward_tape": {
        ((1, 1), (1, 0), "start"): (
            "output [1][1] over input [1][0]: read first, call.reads_first() in write_gradients "
            "(src/bindings/deruzo_attention/backward.cpp)")},
    "transformer_session_forward_tape": {
        ((1, 10), (1, 0), "start"): (
            "output [1][10] over input [1][0]: read first, call.reads_first() in "
            "transformer_session_forward_tape_binding (src/bindings/deruzo_attention/session.cpp)")},
}
