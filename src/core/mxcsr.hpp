#pragma once
// MXCSR bits the kernels read to run a chain without its per-step flushes first: where the
// denormal-operand exception is masked, its flag shows afterwards whether a subnormal fed
// any step, and only then is the chain run again with every step flushed.
#include <immintrin.h>

namespace deruzo::core {

inline constexpr unsigned kDenormalFlag = 0x0002;  // a denormal operand was seen
inline constexpr unsigned kDenormalMask = 0x0100;  // that exception is masked
inline constexpr unsigned kDenormalsAreZero = 0x0040;  // subnormal operands read as signed zeros

// Runs f with the denormal flag clear; true when it rose. The mode, flags included, is as
// it was afterwards. f's kernels must be calls, so that the flag is read after their work.
template <class F>
bool denormal_flag_rises(F&& f) {
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr & ~kDenormalFlag);
  f();
  const bool rose = (_mm_getcsr() & kDenormalFlag) != 0;
  _mm_setcsr(csr);
  return rose;
}

}  // namespace deruzo::core
