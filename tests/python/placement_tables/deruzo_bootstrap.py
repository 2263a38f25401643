"""Placement sizes of deruzo_bootstrap."""

MODULE = "deruzo_bootstrap"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "resample_indices": {"rows": 2000, "ns": 1200},
}

SKIP = {}

# Run on the calling thread at any size (entry -> the loop, and where it is).
SERIAL = {
    "monte_carlo_integrate": "the draws are reduced 256 at a time and the chunk sums added left to right "
                             "(_mc_run, src/bindings/deruzo_bootstrap/resampling.cpp) on the calling thread: "
                             "that order defines the estimate",
}
