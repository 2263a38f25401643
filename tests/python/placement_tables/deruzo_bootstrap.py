"""Placement sizes of deruzo_bootstrap."""

MODULE = "deruzo_bootstrap"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "resample_indices": {"rows": 2000, "ns": 1200},
}

SKIP = {}
