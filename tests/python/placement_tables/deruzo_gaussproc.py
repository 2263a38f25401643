"""Placement sizes of deruzo_gaussproc."""

MODULE = "deruzo_gaussproc"

# The factor goes back to the caller in pieces of 65536 floats over tasks: 363 x 363 is the
# smallest factor of three pieces.
SIZES = {"cholesky_factor": {"n": 363}, "gpr_fit": {"nt": 363}}

SKIP = {}
