"""Placements of deruzo_nets entries that keep their workers (the scope counter stays at 0 and
the call still splits at four workers)."""

import os
import runpy

MODULE = "deruzo_nets"

KEEPS = {
    # Row lanes: row r of y from row r of x and the weight.
    "rms_norm_forward": {((0, 0), (0, 1), "start"): "y exactly over x: a row loop's row lane"},
    # The step reads the token rows, the weights and the cache it attends over before it stores.
    "transformer_decode_step": {((0, 12), (0, 0), "start"): (
        "y over x: the step reads every input first, call.reads_first() in transformer_decode_step_binding "
        "(src/bindings/deruzo_nets/transformer.cpp)")},
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS.update({
    "embedding_forward": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in write_listed "
        "(src/bindings/deruzo_nets/layers.cpp)")},
    "linear_forward": {((0, 0), (0, 1), "start"): (
        "output [0][0] over input [0][1]: read first, call.reads_first() in write_listed "
        "(src/bindings/deruzo_nets/layers.cpp)")},
    "mamba1_forward_fresh": {
        ((0, 11), (0, 0), "start"): (
            "output [0][11] over input [0][0]: read first, call.reads_first() in mamba1_forward_fresh_binding "
            "(src/bindings/deruzo_nets/mamba.cpp)")},
    "mamba2_forward_fresh": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in mamba2_forward_fresh_binding "
            "(src/bindings/deruzo_nets/mamba.cpp)")},
    "mlp_forward_logits": {((0, 5), (0, 0), "start"): (
        "output [0][5] over input [0][0]: read first, call.reads_first() in write_listed "
        "(src/bindings/deruzo_nets/layers.cpp)")},
    "transformer_forward": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _run_forward "
            "(src/bindings/deruzo_nets/transformer.cpp)")},
    "transformer_forward_fresh": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in transformer_forward_fresh_binding "
            "(src/bindings/deruzo_nets/transformer.cpp)")},
    "transformer_forward_int15": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _run_forward "
            "(src/bindings/deruzo_nets/transformer.cpp)")},
})
# The rows of the entries it shares with deruzo_statespace, as there.
_STATESPACE = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_statespace.py"))
KEEPS.update({name: _STATESPACE["KEEPS"][name] for name in (
    "mamba1_decode_step",
    "mamba1_forward",
    "mamba2_decode_step",
    "mamba2_forward",
    "mamba3_decode_step",
    "mamba3_forward",
    "mamba3_forward_fresh",
)})
