#pragma once
// Which form of the hot kernels this process runs: the 16-lane AVX-512 forms where the
// processor has AVX-512 F, DQ, BW and VL and the operating system saves the opmask and
// upper ZMM state (XGETBV), else the 8-lane AVX2 forms of the build baseline. Both forms
// give the same bits for every input, so the choice is invisible to callers.
namespace deruzo::core {

// Decided once per process (the processor and operating-system check runs on first use).
bool wide_kernels_supported();

// True when the kernels take their AVX-512 forms: supported and not forced off.
bool wide_kernels();

// For tests only: true makes every kernel take its AVX2 form until called with false; returns
// the setting before. Set it between calls, never while a kernel runs.
bool _force_avx2_kernels(bool on);

}  // namespace deruzo::core
