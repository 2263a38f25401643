#pragma once
// MXCSR bits the kernels read to run a chain without its per-step flushes: where the
// denormal-operand exception is masked, its flag shows afterwards whether a subnormal fed
// any step, and only then is the chain run again with every step flushed; or the chain runs
// with denormals-are-zero, where every operation reads a subnormal operand as the zero of its
// sign, as the flush on the bits would give it.
#include <immintrin.h>

namespace deruzo::core {

inline constexpr unsigned kDenormalFlag = 0x0002;  // a denormal operand was seen
inline constexpr unsigned kDenormalMask = 0x0100;  // that exception is masked
inline constexpr unsigned kDenormalsAreZero = 0x0040;  // subnormal operands read as signed zeros

// Runs f with denormals-are-zero set. Afterwards the mode is the caller's again, with the
// status flags f raised (none of them for a subnormal operand, which it reads as zero). f's
// kernels must be calls, so that their work stays between the two mode changes.
template <class F>
void with_denormals_as_zero(F&& f) {
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | kDenormalsAreZero);
  f();
  _mm_setcsr((_mm_getcsr() & ~kDenormalsAreZero) | (csr & kDenormalsAreZero));
}

// with_denormals_as_zero(f) when `on`, else f() in the mode as it is.
template <class F>
void with_denormals_as_zero_if(bool on, F&& f) {
  if (on)
    with_denormals_as_zero(f);
  else
    f();
}

}  // namespace deruzo::core
