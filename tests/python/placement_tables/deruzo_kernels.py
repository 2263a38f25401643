"""Placement sizes of deruzo_kernels."""

MODULE = "deruzo_kernels"

# The random Fourier transform writes blocks of 128 output rows over tasks: three blocks of
# 32 features over 16 inputs make three tasks.
SIZES = {"rbf_sampler_transform": {"n": 384, "d": 16, "k": 32}}

SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "kernel_ridge_predict": {"n": 384, "d": 5, "r": 11, "t": 2},
    "nystroem_transform": {"n": 3072, "d": 5, "k": 2},
    "rbf_sampler_fit": {"n": 24, "d": 1280, "k": 2},
    # The k x k x k product of the normalization (gemm_host_rows) is split by the engine
    # from 2 x 2^20 multiply-adds: k = 128 components, drawn from 128 rows.
    "nystroem_fit": {"n": 128, "d": 5, "k": 128},
    # The limb sums run one task per block of 2^20 values: two blocks from 2^20 + 1.
    "scale_gamma_limbs": {"n": 1048577},
})

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "kernel_ridge_fit": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in kernel_ridge_fit_binding "
        "(src/bindings/deruzo_kernels/fits.cpp)")},
    "kernel_ridge_predict": {
        ((0, 3), (0, 0), "start"): (
            "output [0][3] over input [0][0]: read first, call.reads_first() in kernel_ridge_predict_entry "
            "(src/bindings/kernel_method_entries.cpp)")},
    "nystroem_fit": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in nystroem_fit_binding "
        "(src/bindings/deruzo_kernels/fits.cpp)")},
    "nystroem_transform": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in nystroem_transform_entry "
        "(src/bindings/kernel_method_entries.cpp)")},
    "rbf_sampler_transform": {
        ((0, 3), (0, 0), "start"): (
            "output [0][3] over input [0][0]: read first, call.reads_first() in rbf_sampler_transform_entry "
            "(src/bindings/kernel_method_entries.cpp)")},
    "scale_gamma_limbs": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in scale_gamma_limbs_host_binding "
        "(src/bindings/scale_gamma_binding.cpp)")},
}
