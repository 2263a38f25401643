#pragma once
// Mutual-information units of the interpreter: column scales and seeded noise, the per-row
// k-nearest-neighbour terms (continuous pairs, continuous against discrete), contingency
// information of discrete pairs and the per-column reduction, with a float32 digamma. Every
// loaded value and every result is flushed on the bits, float32 one operation at a time.
//
// A value with a tie key (v, e) stands for v + eps·e with eps infinitesimal: distances are
// compared first by the value difference, then by the tie-key difference. A tie-key slot
// word holds 1 + the offset of the keys, 0 for none (every key then reads +0).
#include <cstdint>
#include <optional>
#include <string>

namespace deruzo::x_prep::mutual_info {

using std::int32_t;
using std::int64_t;

// The neighbour buffer holds this many pairs; k must lie in [1, kMaxNeighbours].
inline constexpr int64_t kMaxNeighbours = 32;

// The refusal of a record whose neighbour count is outside [1, 32]:
// "x_prep: op <op> needs a neighbour count in [1, 32], got <k>".
std::optional<std::string> check_k(int op, int64_t k);
// The same bound as an internal error: the interpreter refuses such records before any runs.
void require_k(int64_t k);

// psi(x) by an upward shift to 6 and the asymptotic series. -inf and arguments below -2^24
// (where x + 1 rounds back to x) give NaN.
float digammaf(float x);

// A distance pair (|value difference|, signed tie-key difference), ordered lexicographically.
struct DistPair {
  float d, e;
};
inline bool pair_less(const DistPair& a, const DistPair& b) { return a.d < b.d || (a.d == b.d && a.e < b.e); }

// Distance pair of (vj, ej) seen from (vi, ei); every input already flushed.
DistPair dist_pair(float vi, float ei, float vj, float ej);

// The counting rule: a distance pair lies within the radius pair (R, T) when d < R, or d = R
// and (R = T = 0 ? e = 0 : e < T).
inline bool within(const DistPair& q, float R, float T) {
  if (q.d < R) return true;
  if (!(q.d == R)) return false;
  return (R == 0.0f && T == 0.0f) ? q.e == 0.0f : q.e < T;
}

// Chebyshev pair of two coordinates' pairs: the larger, a NaN y distance keeping x's.
inline DistPair joint(const DistPair& x, const DistPair& y) {
  return (y.d > x.d || (y.d == x.d && x.e < y.e)) ? y : x;
}

// The k smallest distance pairs seen so far, ascending; slots past k are never touched.
struct Neighbours {
  DistPair slot[kMaxNeighbours];
  int64_t k;
  explicit Neighbours(int64_t k_);
  // Inserts q when it is below slot k - 1; equal pairs keep their earlier order.
  void offer(const DistPair& q);
  const DistPair& kth() const { return slot[k - 1]; }
};

// psi(n_x) + psi(n_y), the continuous-pair term.
float cc_term_value(int64_t nx, int64_t ny);
// psi(k') - psi(N) - psi(m), the continuous-discrete term.
float cd_term_value(int64_t kk, int64_t N, int64_t m);

// Op 66, item = column i: scale (standard deviation from the column-statistics block at p3,
// 1 when below 1.1920929e-6) at p4 + i, noise amplitude (mean |x / scale|, at least 1) at
// p5 + i, over the p1 rows of the matrix at p0 (p2 columns).
void mi_colscale_unit(int64_t i, float* arena, const int32_t* p);

// Op 67, item = element a of the matrix at p0 (p2 columns): the scaled value x / scale at
// p6 + a plus a seeded normal draw (seed word p5) times amplitude times 1e-10, or, when
// p7 > 0, the scaled value alone and the draw times amplitude as tie key at p7 - 1 + a.
void mi_noise_unit(int64_t a, float* arena, const int32_t* p);

// Op 68's per-row unit, item a = row a div p2, column a mod p2: psi(n_x) + psi(n_y) of the
// Kraskov estimator at p5 + a, by a scan of all p1 rows. k = p4 must lie in [1, 32].
void mi_cc_unit(int64_t a, float* arena, const int32_t* p);

// The per-row continuous-discrete term psi(k') - psi(N) - psi(m) of row r (+0 when its
// class holds fewer than two rows or is negative, a NaN label included). Labels at
// label_off + t·label_stride, class counts at count_off + class; tie keys through tie_slot.
// k must lie in [1, 32].
float _cd_term(const float* arena, int64_t r, int64_t n, int64_t x_off, int64_t x_stride, int64_t tie_slot,
               int64_t label_off, int64_t label_stride, int64_t count_off, int64_t k);

// Op 95, item = discrete column a of the matrix at p0 (p2 columns, p1 rows) against the
// target classes at p3 (my = p4 classes; mx of column a at p5 + a): mutual information in
// nats at p8 + a. The int32 counts of the contingency table, then of the feature classes,
// then of the target classes are added into the zeroed workspace at p6 + a·p7; a row whose
// codes are outside [0, mx) or [0, my) (NaN included) adds to none of them.
void mi_dd_unit(int64_t a, float* arena, const int32_t* p);

// Op 70, item = column a of the terms matrix at p0 (p1 rows, p2 columns): the estimate at
// p6 + a, never negative. Mode p3: 0 psi(n) + psi(k = p4) - mean; 1 with h = p5; 3 with
// one class-count table at p7 of length p8; 2 and the others from 4 up, a table per column
// at p7 + a·p8; negative modes act as 1.
void mi_reduce_unit(int64_t a, float* arena, const int32_t* p);

}  // namespace deruzo::x_prep::mutual_info
