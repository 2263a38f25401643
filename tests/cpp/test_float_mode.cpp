// The floating-point mode scope: the caller's whole MXCSR (control bits and status flags)
// comes back however the scope changed it and whatever flags its work raised; the unflushed
// pass stands unless it raised the denormal flag, and the flushed pass then starts with the
// flag down; in the checked form the underflow flag and a check of the results count too.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <string>

#include "core/mxcsr.hpp"

namespace {

namespace core = deruzo::core;

constexpr unsigned kFlags = 0x3Fu;
constexpr unsigned kDefault = 0x1F80u;  // every exception masked, round to nearest

// Arithmetic the compiler cannot fold: a subnormal operand (the denormal flag, unless
// denormals-are-zero is on) and an inexact quotient.
void touch_subnormal() {
  volatile float tiny = 1e-40f, two = 2.0f;
  volatile float r = tiny * two;
  (void)r;
}
// A product of normal values that rounds into the subnormal range: the underflow flag.
void touch_underflow() {
  volatile float a = 1e-30f, b = 1.1e-10f;
  volatile float r = a * b;
  (void)r;
}
void touch_inexact() {
  volatile float one = 1.0f, three = 3.0f;
  volatile float r = one / three;
  (void)r;
}

// Entry modes: the default, caller flags up, flush-to-zero with rounding toward zero, and
// denormals-are-zero with the denormal flag up.
constexpr unsigned kEntries[] = {kDefault, kDefault | 0x02u | 0x20u, kDefault | 0x8000u | 0x6000u,
                                 kDefault | core::kDenormalsAreZero | 0x02u};

// Runs f under `entry` and returns the mode afterwards (the test's own mode restored).
template <class F>
unsigned mode_after(unsigned entry, F&& f) {
  const unsigned own = _mm_getcsr();
  _mm_setcsr(entry);
  f();
  const unsigned after = _mm_getcsr();
  _mm_setcsr(own);
  return after;
}

TEST(FloatModeScope, TheCallersWholeModeComesBack) {
  for (const unsigned entry : kEntries) {
    const std::string what = "entry " + std::to_string(entry);
    // Flags raised inside are dropped.
    EXPECT_EQ(mode_after(entry,
                         [] {
                           const core::FloatModeScope scope;
                           touch_subnormal();
                           touch_inexact();
                         }),
              entry)
        << what;
    // A mode of the scope's own, and the flags raised under it.
    EXPECT_EQ(mode_after(entry,
                         [&] {
                           const core::FloatModeScope scope(kDefault);
                           EXPECT_EQ(_mm_getcsr(), kDefault) << what;
                           touch_subnormal();
                         }),
              entry)
        << what;
    // Denormals-are-zero: on inside, and the same rule for the flags.
    EXPECT_EQ(mode_after(entry,
                         [&] {
                           core::with_denormals_as_zero([&] {
                             EXPECT_NE(_mm_getcsr() & core::kDenormalsAreZero, 0u) << what;
                             touch_inexact();
                           });
                         }),
              entry)
        << what;
  }
}

TEST(FloatModeScope, UnflushedPassStandsUnlessTheDenormalFlagRose) {
  struct Case {
    bool unflushed, subnormal;  // the unflushed pass may run; it meets a subnormal
    int fast_runs, slow_runs;
    bool stood;
  } cases[] = {{true, false, 1, 0, true}, {true, true, 1, 1, false}, {false, false, 0, 1, false},
               {false, true, 0, 1, false}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.unflushed ? "unflushed" : "strict") + (c.subnormal ? ", subnormal" : "");
    int fast = 0, slow = 0;
    unsigned slow_starts = 0;
    bool stood = false;
    const unsigned after = mode_after(kDefault | 0x02u, [&] {
      const core::FloatModeScope scope;
      EXPECT_TRUE(scope.unflushed_allowed());
      core::write_csr(scope.clean());
      stood = core::unflushed_else_flushed(
          scope.clean(), c.unflushed,
          [&] {
            ++fast;
            touch_inexact();
            if (c.subnormal) touch_subnormal();
          },
          [&] {
            ++slow;
            slow_starts = _mm_getcsr();
          });
    });
    EXPECT_EQ(fast, c.fast_runs) << what;
    EXPECT_EQ(slow, c.slow_runs) << what;
    EXPECT_EQ(stood, c.stood) << what;
    if (slow > 0) {
      EXPECT_EQ(slow_starts & (core::kDenormalFlag | ~kFlags), kDefault) << what;
    }
    EXPECT_EQ(after, kDefault | 0x02u) << what;
  }
  // With the denormal exception unmasked the unflushed pass is not allowed.
  mode_after(kDefault & ~core::kDenormalMask, [] { EXPECT_FALSE(core::FloatModeScope().unflushed_allowed()); });
}

// The checked form: the unflushed pass also falls to the underflow flag and to its own
// check of the results, and the next pass finds both flags down even when the flushed pass
// raised underflow itself.
TEST(FloatModeScope, CheckedUnflushedPassFallsToTinyFlagsOrItsCheck) {
  enum Meets { kNothing, kSubnormal, kUnderflow, kSubnormalLeft };
  struct Case {
    const char* what;
    bool unflushed;
    Meets meets;
    int fast_runs, slow_runs;
    bool stood;
  } cases[] = {{"clean", true, kNothing, 1, 0, true},
               {"subnormal operand", true, kSubnormal, 1, 1, false},
               {"underflow", true, kUnderflow, 1, 1, false},
               {"subnormal left in the results", true, kSubnormalLeft, 1, 1, false},
               {"strict", false, kNothing, 0, 1, false}};
  const unsigned entry = kDefault | 0x02u | 0x10u | 0x20u;
  for (const Case& c : cases) {
    int fast = 0, slow = 0;
    unsigned slow_starts = 0, next_starts = 0;
    bool stood = false;
    const unsigned after = mode_after(entry, [&] {
      const core::FloatModeScope scope;
      EXPECT_EQ(scope.unflagged(), kDefault) << c.what;
      core::write_csr(scope.unflagged());
      stood = core::unflushed_else_flushed_checked(
          scope.unflagged(), c.unflushed,
          [&] {
            ++fast;
            touch_inexact();
            if (c.meets == kSubnormal) touch_subnormal();
            if (c.meets == kUnderflow) touch_underflow();
          },
          [&] { return c.meets != kSubnormalLeft; },
          [&] {
            ++slow;
            slow_starts = _mm_getcsr();
            touch_underflow();
          });
      next_starts = _mm_getcsr();
    });
    EXPECT_EQ(fast, c.fast_runs) << c.what;
    EXPECT_EQ(slow, c.slow_runs) << c.what;
    EXPECT_EQ(stood, c.stood) << c.what;
    if (slow > 0) {
      EXPECT_EQ(slow_starts & ~kFlags, kDefault) << c.what;
      EXPECT_EQ(next_starts, kDefault) << c.what;
    }
    EXPECT_EQ(after, entry) << c.what;
  }
}

}  // namespace
