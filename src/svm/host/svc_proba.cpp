/*
 * Fits and applies the probability model of a pairwise classifier and does the row bookkeeping
 * around it, with binary64 arithmetic done in software on bit patterns. platt_solve finds the
 * sigmoid parameters of a pair by damped Newton steps; pair_epilogue turns the decision values of
 * all pairs into per-row votes, scores or probabilities, with rows split over tasks. The remaining
 * services run serially over rows, labels, weights and folds. svc_fold and svc_cv_assemble refuse
 * an out-of-range order entry before the caller's outputs change, and rehearse on a copy when an
 * output lies over the order.
 */
#include "svm/host/svc_proba.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <immintrin.h>
#include <vector>

#include "checks/soft_f64.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "core/shuffle_iterator.hpp"

namespace deruzo::svm::host {
namespace {

namespace sf = checks::soft_f64;
using u64 = std::uint64_t;

// Doubles travel through the solver as u64 bit patterns, so its constants are written in that form
// too.
constexpr u64 kOne = 0x3FF0000000000000ull;
constexpr u64 kTwo = 0x4000000000000000ull;
constexpr u64 kSigma = 0x3D719799812DEA11ull;    // 1e-12
constexpr u64 kEps = 0x3EE4F8B588E368F1ull;      // 1e-5
constexpr u64 kMinStep = 0x3DDB7CDFD9D7BDBAull;  // one unit below 1e-10
constexpr u64 kArmijo = 0x3F1A36E2EB1C432Dull;   // 0.0001
constexpr u64 kSignBit = 1ull << 63;

// Without the sign bit, infinity is exactly this pattern and the NaNs lie above it.
bool is_nan(u64 x) { return (x & ~kSignBit) > 0x7FF0000000000000ull; }
bool is_zero(u64 x) { return (x & ~kSignBit) == 0; }
// a < b in IEEE order on bit patterns (false with a NaN).
bool less(u64 a, u64 b) {
  if (is_nan(a) || is_nan(b)) return false;
  if (is_zero(a) && is_zero(b)) return false;
  const bool sa = (a >> 63) != 0, sb = (b >> 63) != 0;
  if (sa != sb) return sa;
  // Among negative values the larger pattern is the smaller number: -2 is 0xC000000000000000 and
  // -1 is 0xBFF0000000000000, so the comparison is reversed.
  return sa ? a > b : a < b;
}
bool greater(u64 a, u64 b) { return less(b, a); }

}  // namespace

// Minimises the objective that platt_sums evaluates: selector 0 yields the prior count, 1 the
// objective, and 2 the second derivatives and gradient. It returns the current A and B when the
// gradient is small, when no step is accepted, or after 100 rounds.
std::pair<u64, u64> platt_solve(const impl::PlattSums& sums, std::int64_t prior_total) {
  const u64 prior1 = sums.platt_sums(0, 0, 0, 0, 0)[0];
  const u64 prior0 = sf::sf64_sub(sf::sf64_from_int(prior_total), prior1);
  // Smoothed targets in place of 1 and 0. With prior1 = 3 and a total of 5, hi = 4/5, lo = 1/4 and
  // r = 3/4, so B starts at log(0.75).
  const u64 hi = sf::sf64_div(sf::sf64_add(prior1, kOne), sf::sf64_add(prior1, kTwo));
  const u64 lo = sf::sf64_div(kOne, sf::sf64_add(prior0, kTwo));
  const u64 r = sf::sf64_div(sf::sf64_add(prior0, kOne), sf::sf64_add(prior1, kOne));
  // Refuses a ratio whose logarithm is undefined. A NaN ratio is let through and carried on by the
  // arithmetic.
  if (!is_nan(r) && !greater(r, 0)) throw Refusal("math domain error");
  u64 B = sf::sf64_log(r), A = 0;
  u64 F = sums.platt_sums(1, A, B, hi, lo)[0];
  for (int it = 0; it < 100; ++it) {
    const impl::PlattSlots S = sums.platt_sums(2, A, B, hi, lo);
    // The small addition to both diagonal entries works against a singular matrix; the determinant
    // is tested for zero all the same.
    const u64 H11 = sf::sf64_add(kSigma, S[0]), H22 = sf::sf64_add(kSigma, S[1]);
    const u64 H21 = S[2], g1 = S[3], g2 = S[4];
    if (less(g1 & ~kSignBit, kEps) && less(g2 & ~kSignBit, kEps)) return {A, B};
    const u64 det = sf::sf64_sub(sf::sf64_mul(H11, H22), sf::sf64_mul(H21, H21));
    if (is_zero(det)) throw Refusal("float division by zero");
    // Newton direction -H^-1 g, with the 2 x 2 inverse written out; the xor with the sign bit
    // negates. The order of the operations determines the rounded bits.
    const u64 dA = sf::sf64_div(sf::sf64_sub(sf::sf64_mul(H22, g1), sf::sf64_mul(H21, g2)), det) ^ kSignBit;
    const u64 dB =
        sf::sf64_div(sf::sf64_add(sf::sf64_mul(H21 ^ kSignBit, g1), sf::sf64_mul(H11, g2)), det) ^ kSignBit;
    const u64 gd = sf::sf64_add(sf::sf64_mul(g1, dA), sf::sf64_mul(g2, dB));
    u64 step = kOne;
    bool accepted = false;
    while (true) {
      const u64 nA = sf::sf64_add(A, sf::sf64_mul(step, dA));
      const u64 nB = sf::sf64_add(B, sf::sf64_mul(step, dB));
      const u64 nF = sums.platt_sums(1, nA, nB, hi, lo)[0];
      // Accepts a step only if the objective falls by at least a small fraction of what the slope
      // gd predicts. A NaN objective compares false and so counts as a failed step.
      if (less(nF, sf::sf64_add(F, sf::sf64_mul(sf::sf64_mul(kArmijo, step), gd)))) {
        A = nA;
        B = nB;
        F = nF;
        accepted = true;
        break;
      }
      step = sf::sf64_div(step, kTwo);
      // The bound sits one unit below 1e-10, so the strict comparison still admits a step of
      // 1e-10. Halving from 1, the last step tried is 2^-33, about 1.16e-10.
      if (!greater(step, kMinStep)) break;
    }
    if (!accepted) return {A, B};
  }
  return {A, B};
}

// Each entry is computed from its index alone, with no state carried between iterations. Entries
// are narrowed to int32, so n has to fit that type.
void shuffle_perm(std::int64_t n, std::uint64_t seed, std::int32_t* out) {
  if (n <= 0) return;
  const core::ShuffleIterator shuffle(static_cast<std::uint64_t>(n), seed);
  for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(shuffle.walk(static_cast<std::uint64_t>(i)));
}

}  // namespace deruzo::svm::host

namespace deruzo::svm::host {
namespace {

namespace sf = checks::soft_f64;
using u64 = std::uint64_t;

// Reopened unnamed namespaces in one translation unit are the same namespace, so these constants
// need names different from kOne and kTwo above.
constexpr u64 kZero = 0;
constexpr u64 kOne64 = 0x3FF0000000000000ull;
constexpr u64 kTwo64 = 0x4000000000000000ull;
constexpr u64 kThree = 0x4008000000000000ull;
constexpr u64 kProbLo = 0x3E7AD7F29ABCAF48ull;  // 1e-7
constexpr u64 kProbHi = 0x3FEFFFFFCA501ACBull;  // 0.9999999
constexpr u64 kHalfPercent = 0x3F747AE147AE147Bull;  // 0.005
constexpr u64 kSign = 1ull << 63;

inline u64 add(u64 a, u64 b) { return sf::sf64_add(a, b); }
inline u64 sub(u64 a, u64 b) { return sf::sf64_sub(a, b); }
inline u64 mul(u64 a, u64 b) { return sf::sf64_mul(a, b); }
inline u64 dvd(u64 a, u64 b) { return sf::sf64_div(a, b); }
inline bool nan64(u64 a) { return (a & ~kSign) > 0x7FF0000000000000ull; }
inline bool zero64(u64 a) { return (a & ~kSign) == 0; }
// a >= 0: zeros and positive non-NaN values.
inline bool nonneg64(u64 a) { return !nan64(a) && ((a >> 63) == 0 || zero64(a)); }
inline bool lt64(u64 a, u64 b) {
  if (nan64(a) || nan64(b) || (zero64(a) && zero64(b))) return false;
  const bool sa = (a >> 63) != 0, sb = (b >> 63) != 0;
  if (sa != sb) return sa;
  return sa ? a > b : a < b;
}
// NaN equals nothing, itself included, and the two zeros are equal despite their different bits.
inline bool eq64(u64 a, u64 b) { return !nan64(a) && !nan64(b) && (a == b || (zero64(a) && zero64(b))); }

u64 load_dec(const float* dec, std::int64_t at) { return sf::sf64_from_f32(dec[at]); }

// Pairwise coupling of one row: p (k values) from the pair probabilities in R.
bool couple(std::int64_t k, const u64* R, u64* Q, u64* Qp, u64* p) {
  const u64 kk = sf::sf64_from_int(k);
  // Starts from equal probabilities. R[i * k + j] is the probability of class i against class j,
  // and Q is built so that the wanted p minimises pQp with its entries summing to 1.
  for (std::int64_t t = 0; t < k; ++t) p[t] = dvd(kOne64, kk);
  for (std::int64_t q = 0; q < k * k; ++q) Q[q] = kZero;
  for (std::int64_t t = 0; t < k; ++t) {
    for (std::int64_t j = 0; j < t; ++j) {
      Q[t * k + t] = add(Q[t * k + t], mul(R[j * k + t], R[j * k + t]));
      // Row j < t is already complete, so its entry is mirrored; the upper part is computed in the
      // loop below.
      Q[t * k + j] = Q[j * k + t];
    }
    for (std::int64_t j = t + 1; j < k; ++j) {
      Q[t * k + t] = add(Q[t * k + t], mul(R[j * k + t], R[j * k + t]));
      Q[t * k + j] = mul(R[j * k + t] ^ kSign, R[t * k + j]);
    }
  }
  // The tolerance shrinks with the class count: 0.005 / k is 0.001 for five classes.
  const u64 eps = dvd(kHalfPercent, kk);
  const std::int64_t max_iter = k > 100 ? k : 100;
  for (std::int64_t it = 0; it < max_iter; ++it) {
    // Qp and pQp are recomputed from p at the start of a sweep, so rounding errors of the running
    // updates below do not build up across sweeps.
    u64 pQp = kZero;
    for (std::int64_t t = 0; t < k; ++t) {
      u64 s = kZero;
      for (std::int64_t j = 0; j < k; ++j) s = add(s, mul(Q[t * k + j], p[j]));
      Qp[t] = s;
      pQp = add(pQp, mul(p[t], Qp[t]));
    }
    u64 max_error = kZero;
    for (std::int64_t t = 0; t < k; ++t) {
      const u64 err = sub(Qp[t], pQp) & ~kSign;
      if (!nan64(err) && lt64(max_error, err)) max_error = err;
    }
    if (lt64(max_error, eps)) break;
    for (std::int64_t t = 0; t < k; ++t) {
      const u64 qtt = Q[t * k + t];
      // A zero divisor ends the row with false, which pair_epilogue passes on to its caller.
      if (zero64(qtt)) return false;
      const u64 diff = dvd(add(Qp[t] ^ kSign, pQp), qtt);
      p[t] = add(p[t], diff);
      // Raising p[t] by diff makes the sum 1 + diff, so everything is divided by that. With p =
      // (0.5, 0.5) and diff = 0.25 the result is (0.75, 0.5) / 1.25 = (0.6, 0.4).
      const u64 d = add(kOne64, diff);
      if (zero64(d)) return false;
      // Has to precede the loop below, because it needs Qp[t] from before this update.
      pQp = dvd(dvd(add(pQp, mul(diff, add(mul(diff, qtt), mul(kTwo64, Qp[t])))), d), d);
      for (std::int64_t j = 0; j < k; ++j) {
        Qp[j] = dvd(add(Qp[j], mul(diff, Q[t * k + j])), d);
        p[j] = dvd(p[j], d);
      }
    }
  }
  return true;
}

// Describes one call and is shared read-only by the tasks. A row writes its own part of out and
// the scratch of its task, so rows can run in any order. dec is stored pair by pair: pair p of row
// r is at p * n + r.
struct Epilogue {
  std::int64_t mode, n, P, k;
  const float* dec;
  const std::int32_t* pairs;
  const double* ab;
  u64 x;
  void* out;

  u64 ab_at(std::int64_t i) const {
    u64 v;
    std::memcpy(&v, ab + i, 8);
    return v;
  }

  // One row; false when it raised.
  bool row(std::int64_t r, std::vector<u64>& scratch) const {
    if (mode == 0) {
      float* o = static_cast<float*>(out);
      for (std::int64_t p = 0; p < P; ++p) {
        // Flips the sign and turns the pair-major input into row-major output.
        o[r * P + p] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(dec[p * n + r]) ^ 0x80000000u);
      }
      return true;
    }
    if (mode == 5) {
      static_cast<std::int64_t*>(out)[r] = eq64(load_dec(dec, r), x) ? 1 : 0;
      return true;
    }
    if (mode == 2) {
      u64* count = scratch.data();
      for (std::int64_t c = 0; c < k; ++c) count[c] = 0;
      for (std::int64_t p = 0; p < P; ++p) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(dec[p * n + r]);
        const bool nan = (b & 0x7FFFFFFFu) > 0x7F800000u;
        // A value >= 0, -0 included, votes for the second class of the pair; negative values and
        // NaN vote for the first.
        const bool ge0 = !nan && ((b >> 31) == 0 || (b & 0x7FFFFFFFu) == 0);
        ++count[static_cast<std::size_t>(ge0 ? pairs[2 * p + 1] : pairs[2 * p])];
      }
      std::int64_t best = 0;
      for (std::int64_t c = 1; c < k; ++c) {
        // The strict comparison gives ties to the lowest class: counts 1, 1, 1 select class 0.
        if (count[c] > count[best]) best = c;
      }
      static_cast<std::int64_t*>(out)[r] = best;
      return true;
    }
    u64* o = static_cast<u64*>(out) + r * k;
    if (mode == 1) {
      u64* votes = scratch.data();
      u64* conf = votes + k;
      for (std::int64_t c = 0; c < 2 * k; ++c) votes[c] = kZero;
      for (std::int64_t p = 0; p < P; ++p) {
        const std::int32_t i = pairs[2 * p], j = pairs[2 * p + 1];
        const u64 u = load_dec(dec, p * n + r);
        conf[i] = sub(conf[i], u);
        conf[j] = add(conf[j], u);
        // Here a zero decision value votes for the first class, unlike in mode 2.
        if (lt64(kZero, u)) {
          votes[j] = add(votes[j], kOne64);
        } else {
          votes[i] = add(votes[i], kOne64);
        }
      }
      for (std::int64_t c = 0; c < k; ++c) {
        // The confidence term stays within a third of a vote on either side, so it orders classes
        // with equal votes without outweighing a whole vote. A confidence of 2 adds 2 / (3 * 3),
        // about 0.22.
        o[c] = add(votes[c], dvd(conf[c], mul(kThree, add(conf[c] & ~kSign, kOne64))));
      }
      return true;
    }
    // Modes 3 and 4.
    u64* R = scratch.data();
    u64* Q = R + k * k;
    u64* Qp = Q + k * k;
    for (std::int64_t q = 0; q < k * k; ++q) R[q] = kZero;
    for (std::int64_t p = 0; p < P; ++p) {
      const std::int32_t i = pairs[2 * p], j = pairs[2 * p + 1];
      const u64 q = add(mul(load_dec(dec, p * n + r) ^ kSign, ab_at(2 * p)), ab_at(2 * p + 1));
      u64 pr;
      // Both branches compute 1 / (1 + exp(q)), arranged so that the exponent is not positive and
      // exp cannot overflow. For q = 2, e is about 0.135 and pr about 0.119.
      if (nonneg64(q)) {
        const u64 e = sf::sp_exp(q ^ kSign);
        pr = dvd(e, add(kOne64, e));
      } else {
        pr = dvd(kOne64, add(kOne64, sf::sp_exp(q)));
      }
      // Probabilities are kept away from 0 and 1; a NaN bypasses the limits and stays NaN.
      if (!nan64(pr)) {
        if (!lt64(kProbLo, pr)) pr = kProbLo;
        if (!lt64(pr, kProbHi)) pr = kProbHi;
      }
      R[i * k + j] = pr;
      R[j * k + i] = sub(kOne64, pr);
    }
    // Two classes need no coupling: R[1] is class 0 against 1 and R[2] is class 1 against 0.
    if (k == 2) {
      o[0] = R[1];
      o[1] = R[2];
    } else if (!couple(k, R, Q, Qp, o)) {
      return false;
    }
    if (mode == 4) {
      for (std::int64_t c = 0; c < k; ++c) {
        // The logarithm needs a positive probability. The entries of the row before c have already
        // been replaced by their logarithms when this fails.
        if (!nan64(o[c]) && !lt64(kZero, o[c])) return false;
        o[c] = sf::sf64_log(o[c]);
      }
    }
    return true;
  }
};

}  // namespace

bool pair_epilogue(std::int64_t mode, const float* dec, std::int64_t n, std::int64_t P, std::int64_t k,
                   const std::int32_t* pairs, const double* ab, double x, void* out) {
  const Epilogue ep{mode, n, P, k, dec, pairs, ab, std::bit_cast<u64>(x), out};
  std::int64_t s = 0;
  if (mode == 1) s = 2 * k;
  if (mode == 2) s = k;
  // Room for R and Q with k * k words each and Qp with k; three classes need 21 words.
  if (mode == 3 || mode == 4) s = k * (2 * k + 1);
  const std::int64_t T = n < 2 ? 1 : core::host_task_count(n);
  // One slot per task, so tasks report failure without writing to shared elements. A failing task
  // stops at its row while the others carry on, so after a false result out may be partly written.
  std::vector<std::int64_t> raised(static_cast<std::size_t>(T), 0);
  auto task = [&](std::int64_t t) {
    std::vector<u64> scratch(static_cast<std::size_t>(s > 1 ? s : 1));
    auto [b, e] = core::task_range(t, n, T);
    for (std::int64_t r = b; r < e; ++r) {
      if (!ep.row(r, scratch)) {
        raised[static_cast<std::size_t>(t)] = 1;
        return;
      }
    }
  };
  if (T == 1) {
    task(0);
  } else {
    core::host_parallelize(task, T);
  }
  for (const std::int64_t f : raised) {
    if (f) return false;
  }
  return true;
}

}  // namespace deruzo::svm::host

namespace deruzo::svm::host {

std::int64_t svc_gather(const std::uint32_t* src, std::int64_t rs, std::int64_t cs, const std::int32_t* rows,
                        std::int64_t ro, const std::int32_t* cols, std::int64_t co, std::uint32_t* out) {
  // A null index list means the axis is taken as it is, which requires equal lengths.
  if ((rows == nullptr && ro != rs) || (cols == nullptr && co != cs)) {
    throw Refusal("svc gather: an identity axis must keep its length");
  }
  for (std::int64_t e = 0; e < ro * co; ++e) {
    // Output positions are row-major: with co = 3, element 7 is row 2, column 1. Indices are
    // checked as they are reached, so a refusal leaves the earlier elements written.
    const std::int64_t r = e / co, c = e - co * r;
    const std::int64_t sr = rows ? rows[r] : r, sc = cols ? cols[c] : c;
    if (sr < 0 || sr >= rs || sc < 0 || sc >= cs) throw Refusal("svc gather: an index is outside the source matrix");
    out[e] = src[sr * cs + sc];
  }
  return ro;
}

// Compacts the rows labelled a or b in ascending order and returns their number. The target is 1
// for b and 0 for a. The outputs need room for as many entries as match, at most n, and gathered
// is untouched unless gather is set.
std::int64_t _glue_select(const std::int32_t* labels, std::int64_t n, std::int64_t a, std::int64_t b,
                          const std::uint32_t* src, bool gather, std::int32_t* idx_out, float* target_out,
                          std::uint32_t* gathered) {
  std::int64_t m = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t v = labels[i];
    if (v != a && v != b) continue;
    idx_out[m] = static_cast<std::int32_t>(i);
    target_out[m] = v == b ? 1.0f : 0.0f;
    if (gather) gathered[m] = src[i];
    ++m;
  }
  return m;
}

std::int64_t svc_c_rows(const double* sw, const std::int32_t* codes, const double* cw, std::int64_t W, double C,
                        std::int64_t n, float* out) {
  const std::uint64_t c64 = std::bit_cast<std::uint64_t>(C);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t w = sw ? std::bit_cast<std::uint64_t>(sw[i]) : kOne64;
    if (cw) {
      const std::int32_t c = codes[i];
      if (c < 0 || c >= W) throw Refusal("svc C rows: a class code is outside class_weight");
      // The two weights are multiplied first, then C, and the result is rounded to float32 once at
      // the end; another grouping could change the last bit.
      out[i] = sf::sf64_to_f32(mul(c64, mul(w, std::bit_cast<std::uint64_t>(cw[c]))));
    } else {
      out[i] = sf::sf64_to_f32(mul(c64, w));
    }
  }
  return n;
}

namespace {

// Element loads and stores of the two serial services below, as byte copies: an output may
// lie over an input of another element type, and a byte copy is one access the compiler
// keeps in program order against the stores around it, so that each step reads what the
// steps before it stored.
template <class T>
T load(const void* base, std::int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}
template <class T>
void store(void* base, std::int64_t i, T v) {
  std::memcpy(static_cast<unsigned char*>(base) + i * static_cast<std::int64_t>(sizeof(T)), &v, sizeof(T));
}

// A private copy of a call's buffers laid as they lie: buffers that share bytes share them in
// the copy too, so steps run on it read what their earlier stores left, as on the caller's
// memory, while the caller's bytes stay as they are.
class Rehearsal {
 public:
  explicit Rehearsal(std::initializer_list<core::Span> buffers) : buffers_(buffers) {
    std::vector<core::Span> by_start;
    for (const core::Span& b : buffers_) {
      if (b.lo < b.hi) by_start.push_back(b);
    }
    std::sort(by_start.begin(), by_start.end(), [](const core::Span& a, const core::Span& b) { return a.lo < b.lo; });
    // Merges overlapping buffers into regions. Ranges [0, 40), [32, 72) and [100, 140) become [0,
    // 72) and [100, 140). Sorting by start makes it enough to compare with the latest region.
    for (const core::Span& b : by_start) {
      if (!regions_.empty() && regions_.back().at.meets(b)) {
        regions_.back().at.hi = std::max(regions_.back().at.hi, b.hi);
      } else {
        regions_.push_back({b, {}});
      }
    }
    // Bytes are copied after merging, because a region's end may still grow until then.
    for (Region& r : regions_) {
      const auto* from = reinterpret_cast<const unsigned char*>(r.at.lo);
      r.bytes.assign(from, from + (r.at.hi - r.at.lo));
    }
  }
  // Buffer i in the copy (null for an empty one).
  void* at(std::size_t i) {
    const core::Span b = buffers_[i];
    if (!(b.lo < b.hi)) return nullptr;
    Region& r = region_of(b);
    return r.bytes.data() + (b.lo - r.at.lo);
  }
  // Buffer i's bytes as the steps left them in the copy, stored to the caller's buffer.
  void give_back(std::size_t i) {
    const core::Span b = buffers_[i];
    if (!(b.lo < b.hi)) return;
    const Region& r = region_of(b);
    // Overlapping outputs share their final bytes in the copy, so handing them back in either
    // order leaves the same memory.
    std::memcpy(reinterpret_cast<void*>(b.lo), r.bytes.data() + (b.lo - r.at.lo), b.hi - b.lo);
  }

 private:
  struct Region {
    core::Span at;
    std::vector<unsigned char> bytes;
  };
  Region& region_of(const core::Span& b) {
    for (Region& r : regions_) {
      if (r.at.meets(b)) return r;
    }
    return regions_.front();  // not reached: every non-empty buffer lies in a region
  }
  // Kept in constructor order, since at and give_back take a position in that list; the sorting
  // above works on a separate vector.
  std::vector<core::Span> buffers_;
  std::vector<Region> regions_;
};

// Whether an order entry of [0, n) lies outside [0, n), as the caller holds them: one unsigned
// compare an entry (a negative one compares above every row count), eight lanes at a time.
bool any_outside(const std::int32_t* order, std::int64_t n) {
  // Above INT32_MAX rows, any non-negative entry is a valid row, so the limit becomes 0x80000000,
  // which only negative entries reach when read as unsigned.
  const std::uint32_t rows = n > INT32_MAX ? 0x80000000u : static_cast<std::uint32_t>(n);
  const __m256i limit = _mm256_set1_epi32(static_cast<std::int32_t>(rows));
  __m256i bad = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(order + i));
    // v >= rows, unsigned: the larger of the two is v.
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_max_epu32(v, limit), v));
  }
  std::uint32_t any = _mm256_testz_si256(bad, bad) ? 0u : 1u;
  for (; i < n; ++i) any |= static_cast<std::uint32_t>(order[i]) >= rows ? 1u : 0u;
  return any != 0;
}

// Whether a checked form finds v outside [0, n); an unchecked one runs on entries checked before.
template <bool kChecked>
bool outside(std::int64_t v, std::int64_t n) {
  return kChecked && (v < 0 || v >= n);
}

// The steps of svc_fold in their order: the count of +0.0 training weights, or -1, with the
// steps before it done, at the first order entry that lies outside [0, n) when its step reads
// it (kChecked: checked as read).
template <bool kChecked>
std::int64_t fold_steps(const void* labels, const void* order, const void* weights, std::int64_t n, std::int64_t b,
                        std::int64_t e, void* out, void* wout) {
  const std::int64_t L = e - b, T = n - L;
  std::int64_t zeros = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (i < T) {
      // Training entries skip [b, e) of the order, and the held-out ones follow. With n = 10, b =
      // 2, e = 4, outputs 0 and 1 read order 0 and 1, outputs 2 to 7 read 4 to 9, and outputs 8
      // and 9 read 2 and 3.
      const std::int64_t s = load<std::int32_t>(order, i < b ? i : i + L);
      if (outside<kChecked>(s, n)) return -1;
      store(out, i, load<std::int32_t>(labels, s));
      store(wout, i, load<std::uint32_t>(weights, s));
      // Loads the weight again after the stores, which may have changed it where buffers overlap.
      // The test is on bits, so -0.0 is not counted.
      if (load<std::uint32_t>(weights, s) == 0) ++zeros;
    } else {
      const std::int64_t s = load<std::int32_t>(order, b + i - T);
      if (outside<kChecked>(s, n)) return -1;
      store(out, i, load<std::int32_t>(labels, s));
    }
  }
  return zeros;
}

// The steps of svc_cv_assemble in their order; false, with the steps before it done, at an
// order entry outside [0, n), as for fold_steps.
template <bool kChecked>
bool assemble_steps(const void* dec, const void* order, const void* flags, const void* table, std::int64_t n,
                    void* out, void* y) {
  const unsigned char* tab = static_cast<const unsigned char*>(table);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t f = 4;
    for (std::int64_t g = 0; g < 4; ++g) {
      // Finds the fold of position i among five. For n = 12 the folds end at 2, 4, 7, 9 and 12;
      // multiplying before dividing spreads the remainder.
      if (i < (g + 1) * n / 5) {
        f = g;
        break;
      }
    }
    const std::int64_t r = load<std::int32_t>(order, i);
    if (outside<kChecked>(r, n)) return false;
    std::int32_t flag;
    float value;
    std::memcpy(&flag, tab + 8 * f, 4);
    std::memcpy(&value, tab + 8 * f + 4, 4);
    // A set flag replaces the decision value by the fold's constant from the table; otherwise the
    // decision value is used with its sign flipped.
    const std::uint64_t v = flag != 0 ? sf::sf64_from_f32(value) : sf::sf64_from_f32(load<float>(dec, i)) ^ kSign;
    // dec is read by position i in the order, while both outputs are stored by row r, which undoes
    // the shuffle.
    store(out, r, v);
    store(y, r, load<std::int32_t>(flags, r) != 0 ? -1.0 : 1.0);
  }
  return true;
}

}  // namespace

std::int64_t svc_fold(const std::int32_t* labels, const std::int32_t* order, const float* weights, std::int64_t n,
                      std::int64_t b, std::int64_t e, std::int32_t* out, float* wout, bool order_shared) {
  const std::int64_t T = n - (e - b);
  if (!order_shared) {
    // The whole order is checked before the first store, and no output overlaps it here, so the
    // unchecked steps can rely on the result.
    if (any_outside(order, n)) throw Refusal(kFoldOrderOutside);
    return fold_steps<false>(labels, order, weights, n, b, e, out, wout);
  }
  // An output over the order: the steps run first on a copy, to learn each entry as its step
  // reads it; only when every one lies among the rows are their stores made.
  Rehearsal copy{core::span(labels, 0, n), core::span(order, 0, n), core::span(weights, 0, n), core::span(out, 0, n),
                 core::span(wout, 0, T)};
  const std::int64_t zeros = fold_steps<true>(copy.at(0), copy.at(1), copy.at(2), n, b, e, copy.at(3), copy.at(4));
  if (zeros < 0) throw Refusal(kFoldOrderOutside);
  copy.give_back(3);
  copy.give_back(4);
  return zeros;
}

std::int64_t svc_cv_assemble(const float* dec, const std::int32_t* order, const std::int32_t* flags,
                             const void* table, std::int64_t n, double* out, double* y, bool order_shared) {
  if (!order_shared) {
    if (any_outside(order, n)) throw Refusal(kAssembleOrderOutside);
    assemble_steps<false>(dec, order, flags, table, n, out, y);
    return n;
  }
  // The list order fixes the numbers used below: 0 to 3 are inputs, 4 and 5 the outputs. The table
  // is viewed as int32 words just to give its extent.
  Rehearsal copy{core::span(dec, 0, n),  core::span(order, 0, n), core::span(flags, 0, n),
                 core::span(static_cast<const std::int32_t*>(table), 0, kFoldTableWords),
                 core::span(out, 0, n), core::span(y, 0, n)};
  if (!assemble_steps<true>(copy.at(0), copy.at(1), copy.at(2), copy.at(3), n, copy.at(4), copy.at(5))) {
    throw Refusal(kAssembleOrderOutside);
  }
  copy.give_back(4);
  copy.give_back(5);
  return n;
}

}  // namespace deruzo::svm::host
