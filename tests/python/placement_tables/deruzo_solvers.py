"""Placement sizes of deruzo_solvers."""

MODULE = "deruzo_solvers"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "cd_fit": {"n": 160, "p": 20},
    "linkage_fit": {"n": 30, "d": 12288},
}

SKIP = {}

# Run on the calling thread at any size (entry -> the loop, and where it is).
SERIAL = {
    "cd_predict": "the product X · coef (gemm_oracle_at_leaf, src/gemm/host/gemm_oracle.cpp) runs cell by cell "
                  "on the calling thread, then the intercept loop and one copy",
}
