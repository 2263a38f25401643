"""Placement sizes of deruzo_embed."""

MODULE = "deruzo_embed"

# The gather writes the output rows in tasks of T·d / 32768 units: 2048 rows of 64 floats
# make four tasks (three at 3 workers).
SIZES = {"embedding_forward": {"V": 64, "d": 64, "T": 2048}}

SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "embedding_backward": {"V": 11, "d": 6, "T": 12800},
})

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "embedding_backward": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in embedding_backward_binding "
        "(src/bindings/deruzo_embed/module.cpp)")},
}
