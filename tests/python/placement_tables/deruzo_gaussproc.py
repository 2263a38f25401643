"""Placement sizes of deruzo_gaussproc."""

MODULE = "deruzo_gaussproc"

# The factor goes back to the caller in pieces of 65536 floats over tasks: a 400 x 400
# factor makes three pieces.
SIZES = {"cholesky_factor": {"n": 400}, "gpr_fit": {"nt": 400}}

SKIP = {}
