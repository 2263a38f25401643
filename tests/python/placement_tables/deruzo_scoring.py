"""Placement sizes of deruzo_scoring."""

MODULE = "deruzo_scoring"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "confusion_matrix": {"n": 32768, "k": 4, "d": 3, "e": 2},
}

SKIP = {}
