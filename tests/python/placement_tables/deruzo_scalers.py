"""Placement sizes of deruzo_scalers."""

MODULE = "deruzo_scalers"

# The transforms copy X in, check it and write the result back in pieces of 65536 floats
# over tasks: 1024 x 192 floats make three pieces.
_SPLIT = {"n": 1024, "d": 192}
SIZES = {"standard_transform": _SPLIT, "minmax_transform": _SPLIT}

SKIP = {}
