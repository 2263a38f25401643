#pragma once
// Exact learning-rate values: each is the exact rational expression of its float64 and
// integer arguments rounded once to float32 (nearest, ties to even; below the smallest
// normal float32 gives +0.0), so every machine gives the same bits. Pure computations.
#include <cstdint>

#include "sequence/bigrat.hpp"

namespace deruzo::sequence {

// One exact value. status: 0 decided, 1 float32 overflow, 2 cosine undecided, 3 cosine
// fraction out of [0, 1]. value is 0.0 whenever status is not 0.
struct LrOut {
  float value = 0.0f;
  std::int64_t status = 0;
};

// Wide signed integer for power exponents and dyadic exponents, which outgrow int64 for
// the largest exponents a table can ask for.
using Wide = __int128;

// Taylor polynomial of cos x with `terms` terms (>= 1), exactly, and the non-negative
// remainder bound x^(2 terms) / (2 terms)!.
struct CosTaylor {
  Rat sum;
  Rat bound;
};
CosTaylor _cos_taylor(const Rat& x, int terms);

// The float32 nearest to base + amp (1 + cos(pi frac)) for frac in [0, 1], decided from a
// rigorous enclosure with 24, 32, 48 and then 64 Taylor terms; status 2 when the ends of
// the last enclosure still round apart. Never throws.
LrOut _decide_cos(const Rat& base, const Rat& amp, const Rat& frac);

// Warm-up to `base` over `warmup` steps, then decay to `final` at `total`: kind 1 linear,
// kind 2 cosine, other kinds constant; a negative total means no decay. A negative warm-up
// count is a signed quotient step/warmup. Throws deruzo::Refusal
// "schedule_exact: negative step with a warm-up of 0 steps" (that value is a division by
// zero).
LrOut schedule_exact(std::int64_t kind, double base, double final, std::int64_t warmup, std::int64_t total,
                     std::int64_t step);

// One-cycle schedule of two (up, down) or three (up, down, final decay) phases, linear or
// cosine inside each phase; the last phase ends at total - 1. Throws deruzo::Refusal
// "bigrat: division by zero" for a div_factor or final_div_factor of zero.
LrOut onecycle_exact(bool linear, bool three_phase, double max_lr, double div_factor, double final_div_factor,
                     double phase1_end, double phase2_end, std::int64_t total, std::int64_t step);

// The float32 nearest to scale * ratio^n; a negative n gives scale / ratio^|n|, for
// |n| <= 2^100 (the exponent sums are formed in 128 bits). Powers are
// bracketed with trimmed intervals of growing precision; a result whose lower end already
// overflows float32 is reported as overflow without the exact product. Throws
// deruzo::Refusal "pow_exact: zero ratio with a negative exponent" for a nonzero scale.
LrOut pow_exact_wide(double scale, double ratio, Wide n);

// [lo 2^exp, hi 2^exp] shortened to about `bits` significant bits, still containing the
// original interval (lo rounded down, hi rounded up).
struct DyadicInterval {
  Nat lo;
  Nat hi;
  Wide exp = 0;
};
DyadicInterval _trim(const Nat& lo, const Nat& hi, Wide exp, std::int64_t bits);

// m 2^e rounded once to float32 (positive).
F32Round _dyadic_f32(const Nat& m, Wide e);

}  // namespace deruzo::sequence
