"""Placement sizes of deruzo_invlists."""

MODULE = "deruzo_invlists"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "ivf_flat_build": {"n": 320, "dim": 24, "n_lists": 32},
}

SKIP = {}
