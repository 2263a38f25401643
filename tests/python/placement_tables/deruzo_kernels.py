"""Placement sizes of deruzo_kernels."""

MODULE = "deruzo_kernels"

# The random Fourier transform writes blocks of 128 output rows over tasks: three blocks of
# 32 features over 16 inputs make three tasks.
SIZES = {"rbf_sampler_transform": {"n": 384, "d": 16, "k": 32}}

SKIP = {}
