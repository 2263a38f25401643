#pragma once
// The floating-point mode (MXCSR) around the kernels. Two uses: a chain run without its
// per-step flushes, where the denormal-operand exception is masked, and its flag shows
// afterwards whether a subnormal fed any step, and only then is the chain run again with
// every step flushed; or a chain run with denormals-are-zero, where every operation reads a
// subnormal operand as the zero of its sign, as the flush on the bits would give it.
//
// The status-flag rule, the same for every mode change below: when a FloatModeScope ends,
// the caller's whole MXCSR is back, its control bits and its status flags exactly as they
// were on entry. Flags raised inside are dropped (a flag the caller had up stays up), as
// host_parallelize drops those of its tasks, so what a caller reads afterwards never
// depends on the path a call took or on the worker count.
#include <immintrin.h>

namespace deruzo::core {

inline constexpr unsigned kStatusFlags = 0x003F;   // the six exception flags
inline constexpr unsigned kDenormalFlag = 0x0002;  // a denormal operand was seen
inline constexpr unsigned kUnderflowFlag = 0x0010;  // a result was tiny and inexact
inline constexpr unsigned kDenormalMask = 0x0100;  // that exception is masked
inline constexpr unsigned kDenormalsAreZero = 0x0040;  // subnormal operands read as signed zeros

// The mode, read and written as instructions of their own (kept in place among the calls
// around them).
inline unsigned read_csr() {
  unsigned v;
  asm volatile("vstmxcsr %0" : "=m"(v));
  return v;
}
inline void write_csr(unsigned v) { asm volatile("vldmxcsr %0" : : "m"(v)); }

// The caller's mode, put back whole when the scope ends (the rule above).
class FloatModeScope {
 public:
  FloatModeScope() : saved_(read_csr()) {}
  // The scope runs under `mode` (control bits and flags).
  explicit FloatModeScope(unsigned mode) : saved_(read_csr()) { write_csr(mode); }
  ~FloatModeScope() { write_csr(saved_); }
  FloatModeScope(const FloatModeScope&) = delete;
  FloatModeScope& operator=(const FloatModeScope&) = delete;

  unsigned saved() const { return saved_; }
  // The caller's mode with the denormal flag down: the mode of an unflushed pass.
  unsigned clean() const { return saved_ & ~kDenormalFlag; }
  // The caller's mode with every status flag down.
  unsigned unflagged() const { return saved_ & ~kStatusFlags; }
  // An unflushed pass may run: the denormal exception is masked (unmasked, it could trap).
  bool unflushed_allowed() const { return (saved_ & kDenormalMask) != 0; }

 private:
  unsigned saved_;
};

// One result by its cheap pass where that stands: with `unflushed` set, unflushed() runs
// (the denormal flag must be down, under the scope's clean mode) and, when it raised the
// flag, the mode goes back to `clean` and flushed() runs, its results replacing the first
// pass's; without, flushed() alone. True when the unflushed pass stood. Both passes start
// from the same inputs; their arithmetic must stay between the reads and writes of the
// mode (kernels that are calls, or results stored before the flag is read).
template <class Unflushed, class Flushed>
bool unflushed_else_flushed(unsigned clean, bool unflushed, Unflushed&& fast, Flushed&& slow) {
  if (unflushed) {
    fast();
    if ((read_csr() & kDenormalFlag) == 0) return true;
    write_csr(clean);
  }
  slow();
  return false;
}

// The same for a pass whose results stay in registers, where the flags alone cannot tell:
// the unflushed pass stands only when it raised neither the denormal nor the underflow flag
// and stands() holds (no subnormal left in its results). The flushed pass may round to tiny
// values before it flushes them, raising the underflow flag itself, so the mode goes back
// to `unflagged` (the caller's mode with every status flag down, FloatModeScope::unflagged())
// after it rather than before: the next pass starts with both flags down, as it must.
template <class Unflushed, class Stands, class Flushed>
bool unflushed_else_flushed_checked(unsigned unflagged, bool unflushed, Unflushed&& fast, Stands&& stands,
                                    Flushed&& slow) {
  if (unflushed) {
    fast();
    if ((read_csr() & (kDenormalFlag | kUnderflowFlag)) == 0 && stands()) return true;
  }
  slow();
  write_csr(unflagged);
  return false;
}

// Runs f with denormals-are-zero set, under the rule above. f's kernels must be calls, so
// that their work stays between the two mode changes.
template <class F>
void with_denormals_as_zero(F&& f) {
  const FloatModeScope scope(read_csr() | kDenormalsAreZero);
  f();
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
