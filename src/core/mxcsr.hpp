#pragma once
// MXCSR bits the kernels read to run a chain without its per-step flushes first: where the
// denormal-operand exception is masked, its flag shows afterwards whether a subnormal fed
// any step, and only then is the chain run again with every step flushed.
namespace deruzo::core {

inline constexpr unsigned kDenormalFlag = 0x0002;  // a denormal operand was seen
inline constexpr unsigned kDenormalMask = 0x0100;  // that exception is masked

}  // namespace deruzo::core
