/*
 * Computes schedule and power values in big-integer arithmetic and rounds them to float32 only at
 * the end. A rational result goes straight through rounded; a cosine or a long power is bracketed
 * from below and above and accepted once both ends give the same float32, otherwise retried with
 * more terms or bits. schedule_exact and onecycle_exact reduce a step to a fraction of its phase
 * and leave the cosine to _decide_cos. The only shared state is the constant pi enclosure, built
 * on first use.
 */
#include "sequence/lr_exact.hpp"

#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/refusal.hpp"

namespace deruzo::sequence {
namespace {

Rat small(std::int64_t n, std::int64_t d) { return Rat::frac(n, d); }

// Comparing bit patterns is stricter than ==, which would take +0.0 and -0.0 as equal.
std::uint32_t f32_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

LrOut rounded(const Rat& r) {
  const F32Round f = rat_f32(r);
  if (f.overflow) return {0.0f, 1};
  return {f.value, 0};
}

// floor(pi 10^60) and 10^60: pi lies strictly between P / 10^60 and (P + 1) / 10^60.
struct PiEnclosure {
  Nat p;
  Nat p1;
  Nat scale;
};

const PiEnclosure& pi_enclosure() {
  static const PiEnclosure e = [] {
    static const char* digits = "3141592653589793238462643383279502884197169399375105820974944";
    PiEnclosure r;
    const Nat ten = nat_of_u64(10);
    for (const char* c = digits; *c != 0; ++c) r.p = nadd(nmul(r.p, ten), nat_of_u64(static_cast<std::uint64_t>(*c - '0')));
    r.p1 = nadd(r.p, nat_of_u64(1));
    Nat result = nat_of_u64(1), base = ten;
    // Square and multiply: 60 = 4 + 8 + 16 + 32, so the result picks up 10^4, 10^8, 10^16 and
    // 10^32 in turn; the k > 1 test skips a last squaring that nothing would use.
    for (unsigned k = 60; k != 0; k >>= 1) {
      if ((k & 1u) != 0) result = nmul(result, base);
      if (k > 1) base = nmul(base, base);
    }
    r.scale = std::move(result);
    return r;
  }();
  return e;
}

// Rounds the ends of an enclosure of one value: both ends must give the same float32.
// Returns status 0 with the value, 1 on overflow, or -1 when the ends round apart.
LrOut round_enclosure(const Rat& u, const Rat& w) {
  // The ends may arrive in either order: a negative amp in _decide_cos, as in a rising cosine
  // phase, turns the lower cosine bound into the upper value.
  const bool u_first = rcmp(u, w) <= 0;
  const Rat& smaller = u_first ? u : w;
  const Rat& larger = u_first ? w : u;
  const F32Round a = rat_f32(smaller);
  if (a.overflow) return {0.0f, 1};
  const F32Round b = rat_f32(larger);
  if (b.overflow) return {0.0f, 1};
  if (f32_bits(a.value) == f32_bits(b.value)) return {a.value, 0};
  return {0.0f, -1};
}

// A float64 magnitude as odd significand * 2^exponent (x nonzero).
struct OddSplit {
  Nat m;
  Wide e = 0;
};

// The sign is dropped, so callers track it themselves. Zero must be kept out, since shifting a
// 64-bit word by its 64 trailing zeros is undefined. Example: 12.0 has significand 3 * 2^51 and e
// = 1026 - 1075 = -49; dropping 51 zeros leaves 3 * 2^2.
OddSplit odd_split(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const std::int64_t biased = static_cast<std::int64_t>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint64_t sig = biased != 0 ? fraction | (std::uint64_t{1} << 52) : fraction;
  // 1075 is the exponent bias 1023 plus the 52 fraction bits; subnormals have no implicit leading
  // bit and share the exponent -1074.
  Wide e = biased != 0 ? biased - 1075 : -1074;
  const int tz = std::countr_zero(sig);
  sig >>= tz;
  e += tz;
  return {nat_of_u64(sig), e};
}

// (m / d) 2^e rounded once to float32 (positive). Values whose size alone settles the
// answer (past 2^128, or below 2^-127) are answered without forming 2^|e|.
F32Round dyadic_quotient_f32(const Nat& m, const Nat& d, Wide e) {
  if (nzero(m)) return {false, 0.0f};
  const Wide l = static_cast<Wide>(bitlen(m)) - bitlen(d);  // 2^(l-1) < m/d < 2^(l+1)
  // Example: m = 5, d = 1 gives l = 2, so the quotient lies between 2 and 8; with e = 127 the
  // value is already past 2^128.
  if (l - 1 + e >= 128) return {true, 0.0f};
  if (l + 1 + e <= -127) return {false, 0.0f};
  // The two size tests above tie e to the operand lengths, so the narrowing loses nothing and the
  // shifts below stay proportionate to m and d.
  const std::int64_t shift = static_cast<std::int64_t>(e);
  if (shift >= 0) return nat_f32(nshl(m, shift), d, false);
  return nat_f32(m, nshl(d, -shift), false);
}

}  // namespace

// Puts every term over the common denominator den^(2K-2) (2K-2)!, so only integers are summed:
// A[j] = num^(2j), B[j] = den^(2j), F[j] = (2K-2)! / (2j)!. For x = 1 and K = 3, F is 24, 12, 1
// and the sum is (24 - 12 + 1) / 24 = 13/24.
CosTaylor _cos_taylor(const Rat& x, int terms) {
  const std::size_t K = static_cast<std::size_t>(terms);
  const Nat nn = nmul(x.num, x.num);
  const Nat dd = nmul(x.den, x.den);
  std::vector<Nat> A(K), B(K), F(K);
  A[0] = nat_of_u64(1);
  B[0] = nat_of_u64(1);
  for (std::size_t i = 1; i < K; ++i) {
    A[i] = nmul(A[i - 1], nn);
    B[i] = nmul(B[i - 1], dd);
  }
  F[K - 1] = nat_of_u64(1);
  for (std::size_t j = K - 1; j-- > 0;) F[j] = nmul(F[j + 1], nat_of_u64((2 * j + 1) * (2 * j + 2)));

  // The running sum is a magnitude S with a separate sign, so nsub must get the larger operand
  // first; an exact cancellation resets the sign to positive.
  Nat S;
  bool s_neg = false;
  for (std::size_t j = 0; j < K; ++j) {
    const Nat term = nmul(nmul(A[j], B[K - 1 - j]), F[j]);
    const bool t_neg = (j % 2) == 1;
    if (t_neg == s_neg) {
      S = nadd(S, term);
      continue;
    }
    const int c = ncmp(S, term);
    if (c > 0) {
      S = nsub(S, term);
    } else if (c < 0) {
      S = nsub(term, S);
      s_neg = t_neg;
    } else {
      S = Nat{};
      s_neg = false;
    }
  }
  Nat fact = nat_of_u64(1);  // (2K - 2)!
  for (std::uint64_t i = 2; i <= 2 * K - 2; ++i) fact = nmul(fact, nat_of_u64(i));
  // (2K)!, the denominator of the first omitted term, which bounds the remainder; K = 3 gives 24 *
  // 5 * 6 = 720.
  const Nat fact2 = nmul(nmul(fact, nat_of_u64(2 * K - 1)), nat_of_u64(2 * K));

  CosTaylor r;
  r.sum.den = nmul(B[K - 1], fact);
  r.sum.neg = s_neg && !nzero(S);
  r.sum.num = std::move(S);
  r.bound.num = nmul(A[K - 1], nn);
  r.bound.den = nmul(nmul(B[K - 1], dd), fact2);
  return r;
}

LrOut _decide_cos(const Rat& base, const Rat& amp, const Rat& frac) {
  const Rat one = Rat::of(1);
  if (rnegative(frac) || rcmp(frac, one) > 0) return {0.0f, 3};

  auto value_at = [&](const Rat& c) { return radd(base, rmul(amp, radd(one, c))); };

  // Fractions whose cosine is rational.
  const std::pair<Rat, Rat> exact[] = {
      {small(1, 3), small(1, 2)}, {small(1, 2), Rat::of(0)}, {small(2, 3), small(-1, 2)}, {one, Rat::of(-1)}};
  // These cases must be settled exactly: a rational value can sit right on a tie between two
  // float32 values, and there the two ends of an enclosure could round apart at any precision.
  const Rat* c = nullptr;
  const Rat c_one = one;
  if (rzero(frac)) c = &c_one;
  for (const auto& [f, cv] : exact) {
    if (c == nullptr && rcmp(frac, f) == 0) c = &cv;
  }
  if (c != nullptr) {
    const Rat v = value_at(*c);
    const LrOut r = round_enclosure(v, v);
    return r.status < 0 ? LrOut{0.0f, 2} : r;
  }

  // cos(pi - y) = -cos(y): work on f in (0, 1/2) and mirror the enclosure.
  const bool reflect = rcmp(frac, small(1, 2)) > 0;
  const Rat f = reflect ? rsub(one, frac) : frac;
  const PiEnclosure& pi = pi_enclosure();
  Rat x_lo, x_hi;
  // f is positive, so x_lo < pi f < x_hi; both share one denominator.
  x_lo.num = nmul(pi.p, f.num);
  x_hi.num = nmul(pi.p1, f.num);
  x_lo.den = nmul(pi.scale, f.den);
  x_hi.den = x_lo.den;

  // More terms shrink only the series remainder. The width that comes from the 60 decimals of pi
  // stays, so a finer enclosure would also need more digits in pi_enclosure.
  for (const int terms : {24, 32, 48, 64}) {
    const CosTaylor at_hi = _cos_taylor(x_hi, terms);
    const CosTaylor at_lo = _cos_taylor(x_lo, terms);
    // Cosine falls on (0, pi/2), so the larger argument gives the lower bound and the smaller one
    // the upper bound.
    Rat lower = rsub(at_hi.sum, at_hi.bound);
    Rat upper = radd(at_lo.sum, at_lo.bound);
    if (reflect) {
      // Negation swaps the ends: [0.70, 0.71] becomes [-0.71, -0.70]. The new lower end is held
      // aside because upper is overwritten before lower is.
      Rat mirrored_lower = rneg(upper);
      upper = rneg(lower);
      lower = std::move(mirrored_lower);
    }
    const LrOut r = round_enclosure(value_at(lower), value_at(upper));
    if (r.status >= 0) return r;
  }
  return {0.0f, 2};
}

LrOut schedule_exact(std::int64_t kind, double base, double final, std::int64_t warmup, std::int64_t total,
                     std::int64_t step) {
  const Rat b = rat_of_f64(base);
  if (step <= warmup) {
    Rat q;
    if (warmup > 0) {
      q = Rat::frac(step, warmup);
    } else if (warmup == 0) {
      if (step == 0) return {0.0f, 0};
      throw Refusal("schedule_exact: negative step with a warm-up of 0 steps");
    } else {
      // step <= warmup < 0: the quotient of two negative counts.
      q.num = nat_of_u64(std::uint64_t{0} - static_cast<std::uint64_t>(step));
      // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64,
      // whose signed negation overflows. Step -6 with warm-up -2 gives 6/2, three times the base.
      q.den = nat_of_u64(std::uint64_t{0} - static_cast<std::uint64_t>(warmup));
    }
    return rounded(rmul(b, q));
  }
  if (total < 0) return rounded(b);
  const Rat fin = rat_of_f64(final);
  // This also catches total <= warmup, because step > warmup here; the denominator of t below is
  // therefore never zero.
  if (step >= total) return rounded(fin);
  // warmup < step < total: both differences are positive and fit 64 unsigned bits.
  Rat t;
  t.num = nat_of_u64(static_cast<std::uint64_t>(step) - static_cast<std::uint64_t>(warmup));
  t.den = nat_of_u64(static_cast<std::uint64_t>(total) - static_cast<std::uint64_t>(warmup));
  // With base 1, final 0 and t = 1/4 this is 0.5 (1 + cos(pi/4)), about 0.854; t near 0 gives the
  // base and t near 1 the final value.
  if (kind == 2) return _decide_cos(fin, rdiv(rsub(b, fin), Rat::of(2)), t);
  if (kind == 1) return rounded(radd(b, rmul(rsub(fin, b), t)));
  return rounded(b);
}

LrOut onecycle_exact(bool linear, bool three_phase, double max_lr, double div_factor, double final_div_factor,
                     double phase1_end, double phase2_end, std::int64_t total, std::int64_t step) {
  const Rat M = rat_of_f64(max_lr);
  const Rat I = rdiv(M, rat_of_f64(div_factor));
  const Rat F = rdiv(I, rat_of_f64(final_div_factor));
  const Rat last_end = rsub(Rat::of(total), Rat::of(1));
  // Parallel lists, one entry per phase: where it ends and the rates it runs between. Each phase
  // must push to all three. With two phases phase2_end is not read.
  std::vector<Rat> ends, starts, stops;
  ends.push_back(rat_of_f64(phase1_end));
  starts.push_back(I);
  stops.push_back(M);
  if (three_phase) {
    ends.push_back(rat_of_f64(phase2_end));
    starts.push_back(M);
    stops.push_back(I);
    ends.push_back(last_end);
    starts.push_back(I);
    stops.push_back(F);
  } else {
    ends.push_back(last_end);
    starts.push_back(M);
    stops.push_back(F);
  }

  const Rat x = Rat::of(step);
  Rat s = Rat::of(0);
  std::size_t phase = 0;
  // The comparison is strict, so a step exactly on a boundary still belongs to the earlier phase
  // and gets its stop value; steps past the last end stay in the last phase.
  while (phase + 1 < ends.size() && rcmp(x, ends[phase]) > 0) {
    s = ends[phase];
    ++phase;
  }
  const Rat& e = ends[phase];
  const Rat& a = starts[phase];
  const Rat& b = stops[phase];
  // An empty phase would divide by zero in pct, so it yields its stop value.
  if (rcmp(e, s) == 0) return rounded(b);
  Rat pct = rdiv(rsub(x, s), rsub(e, s));
  if (linear) return rounded(radd(a, rmul(rsub(b, a), pct)));
  const Rat zero = Rat::of(0);
  const Rat one = Rat::of(1);
  // Only the cosine form holds the start value here; the linear form has already returned and
  // extrapolates outside [0, 1].
  if (rcmp(pct, zero) <= 0) return rounded(a);
  const int against_one = rcmp(pct, one);
  if (against_one == 0) return rounded(b);
  // Example: 5/4 becomes 3/4, which has the same cosine. Past 2 the result is negative and
  // _decide_cos answers status 3.
  if (against_one > 0) pct = rsub(Rat::of(2), pct);  // mirrored about the phase end
  return _decide_cos(b, rdiv(rsub(a, b), Rat::of(2)), pct);
}

// Example: lo = hi = 45 with bits = 4 drops two bits, giving 11 and 12 with exp + 2, that is 44 to
// 48 around 45. Rounding up may carry into one extra bit.
DyadicInterval _trim(const Nat& lo, const Nat& hi, Wide exp, std::int64_t bits) {
  const std::int64_t s = bitlen(hi) - bits;
  if (s <= 0) return {lo, hi, exp};
  DyadicInterval r;
  r.lo = nshr(lo, s);
  r.hi = nshr(hi, s);
  if (low_bits_set(hi, s)) r.hi = nadd(r.hi, nat_of_u64(1));
  r.exp = exp + s;
  return r;
}

F32Round _dyadic_f32(const Nat& m, Wide e) { return dyadic_quotient_f32(m, nat_of_u64(1), e); }

LrOut pow_exact_wide(double scale, double ratio, Wide n) {
  // The order of these tests matters: n == 0 comes before the zero-ratio refusal, so a zero ratio
  // to the power 0 counts as 1, and odd_split later sees only nonzero values.
  if (scale == 0.0) return {0.0f, 0};
  if (ratio == 0.0 && n > 0) return {0.0f, 0};
  if (n == 0) return rounded(rat_of_f64(scale));
  if (ratio == 0.0) throw Refusal("pow_exact: zero ratio with a negative exponent");

  const bool inverse = n < 0;
  const unsigned __int128 k = inverse ? static_cast<unsigned __int128>(-n) : static_cast<unsigned __int128>(n);
  const bool negative = (scale < 0.0) != (ratio < 0.0 && (k & 1u) != 0);
  const OddSplit s0 = odd_split(scale);
  const OddSplit s1 = odd_split(ratio);
  const Wide kw = static_cast<Wide>(k);
  // scale ratio^n = m0 m1^k 2^(e0 + k e1), or m0 / m1^k 2^(e0 - k e1) for negative n.
  const Wide outer = inverse ? s0.e - kw * s1.e : s0.e + kw * s1.e;
  // An upper bound on the bits of m1^k, with 64 to spare. Once the budget passes it the power is
  // formed untrimmed, which guarantees that the loop ends, even on a rounding tie. A 53-bit m1
  // with k = 10 gives 594, so budgets 128 and 512 trim and 2048 is exact.
  const Wide exact_size = static_cast<Wide>(bitlen(s1.m)) * kw + 64;

  auto with_sign = [negative](float v) {
    if (negative && v != 0.0f) v = -v;
    return LrOut{v, 0};
  };

  for (Wide budget_bits = 128;; budget_bits *= 4) {
    const bool exact = budget_bits > exact_size;
    const std::int64_t budget = exact ? 0 : static_cast<std::int64_t>(budget_bits);
    // lo 2^x <= (m1^k built so far) <= hi 2^x; b_lo 2^bx <= (current square power) <= b_hi 2^bx.
    DyadicInterval acc{nat_of_u64(1), nat_of_u64(1), 0};
    DyadicInterval sq{s1.m, s1.m, 0};
    for (unsigned __int128 rest = k; rest != 0;) {
      if ((rest & 1u) != 0) {
        acc = DyadicInterval{nmul(acc.lo, sq.lo), nmul(acc.hi, sq.hi), acc.exp + sq.exp};
        if (budget != 0) acc = _trim(acc.lo, acc.hi, acc.exp, budget);
      }
      rest >>= 1;
      if (rest != 0) {
        sq = DyadicInterval{nmul(sq.lo, sq.lo), nmul(sq.hi, sq.hi), 2 * sq.exp};
        if (budget != 0) sq = _trim(sq.lo, sq.hi, sq.exp, budget);
      }
    }
    F32Round f_lo, f_hi;
    if (inverse) {
      // Dividing by the larger power gives the lower end, so hi and lo trade places and the
      // exponent is subtracted.
      f_lo = dyadic_quotient_f32(s0.m, acc.hi, outer - acc.exp);
      f_hi = dyadic_quotient_f32(s0.m, acc.lo, outer - acc.exp);
    } else {
      const Wide e = outer + acc.exp;
      f_lo = _dyadic_f32(nmul(s0.m, acc.lo), e);
      f_hi = _dyadic_f32(nmul(s0.m, acc.hi), e);
    }
    if (exact) return f_lo.overflow ? LrOut{0.0f, 1} : with_sign(f_lo.value);
    // The lower end already overflows: so does the exact value, at any precision.
    if (f_lo.overflow) return {0.0f, 1};
    // Only the upper end overflows, so the true value may lie on either side of the limit and
    // needs more bits.
    if (f_hi.overflow) continue;
    if (f32_bits(f_lo.value) == f32_bits(f_hi.value)) return with_sign(f_lo.value);
  }
}

}  // namespace deruzo::sequence
