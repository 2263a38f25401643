"""Placement sizes of deruzo_solvers."""

MODULE = "deruzo_solvers"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "cd_fit": {"n": 160, "p": 20},
    "linkage_fit": {"n": 30, "d": 12288},
}

SKIP = {}
