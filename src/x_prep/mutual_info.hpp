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

#include "core/record_slots.hpp"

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
// (where x + 1 rounds back to x) give NaN. Kept apart from x_decomp's cells::digamma: this
// one adds the shifted sum last, to (ln x - 1/(2x)) - series, and follows the recurrence for
// negative x; that one adds it to ln x first and gives +0 for x <= 0. Their bits differ for
// many positive x (1 among them), and the mutual-information results hold these.
// Accuracy (measured against long double on 10^8 sampled x, rounded up): 13.0 ulp on
// (0, 1], 9.9 x 2^-24 absolute on [1, 2] (around the zero at 1.4616), 13.6 ulp on [2, 6],
// 2.46 ulp from 6 on.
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

// The slots of an op 66 record, p0 first.
struct MiColscaleSlots {
  std::int32_t x;          // the matrix, rows × cols
  std::int32_t rows;       // its rows
  std::int32_t cols;       // its columns (also the row stride of the statistics block)
  std::int32_t stats;      // the column-statistics block (variance row 2)
  std::int32_t scale_out;  // the scales (column i at scale_out + i)
  std::int32_t amp_out;    // the noise amplitudes (column i at amp_out + i)
};

// Op 66, item = column i (slots: MiColscaleSlots): scale (standard deviation from the
// column-statistics block, 1 when below 1.1920929e-6) at scale_out + i, noise amplitude
// (mean |x / scale|, at least 1) at amp_out + i, over the rows of the matrix.
void mi_colscale_unit(int64_t i, float* arena, const int32_t* p);

// The slots of an op 67 record, p0 first.
struct MiNoiseSlots {
  std::int32_t x;       // the matrix, row-major
  std::int32_t unused;  // not read
  std::int32_t cols;    // its columns
  std::int32_t scales;  // op 66's scales
  std::int32_t amps;    // op 66's amplitudes
  std::int32_t seed;    // the seed word
  std::int32_t out;     // the noisy (or scaled) values (element a at out + a)
  std::int32_t ties;    // 1 + the tie keys (<= 0: the noise is added to the values)
};

// Op 67, item = element a of the matrix (slots: MiNoiseSlots): the scaled value x / scale at
// out + a plus a seeded normal draw (seed word) times amplitude times 1e-10, or, when
// ties > 0, the scaled value alone and the draw times amplitude as tie key at ties - 1 + a.
void mi_noise_unit(int64_t a, float* arena, const int32_t* p);

// Op 68's per-row unit (slots: host::mutual_info::MiCcSlots), item a = row a div cols,
// column a mod cols: psi(n_x) + psi(n_y) of the Kraskov estimator at terms_out + a, by a
// scan of all rows. k must lie in [1, 32].
void mi_cc_unit(int64_t a, float* arena, const int32_t* p);

// The per-row continuous-discrete term psi(k') - psi(N) - psi(m) of row r (+0 when its
// class holds fewer than two rows or is negative, a NaN label included). Labels at
// label_off + t·label_stride, class counts at count_off + class; tie keys through tie_slot.
// k must lie in [1, 32].
float _cd_term(const float* arena, int64_t r, int64_t n, int64_t x_off, int64_t x_stride, int64_t tie_slot,
               int64_t label_off, int64_t label_stride, int64_t count_off, int64_t k);

// The slots of an op 95 record, p0 first.
struct MiDdSlots {
  std::int32_t x;                 // the discrete matrix, rows × cols
  std::int32_t rows;              // its rows
  std::int32_t cols;              // its columns
  std::int32_t target;            // the target classes (row r at target + r)
  std::int32_t target_classes;    // my: the number of target classes
  std::int32_t feature_classes;   // mx of column a at feature_classes + a
  std::int32_t workspace;         // the zeroed int32 workspace (column a at workspace + a·workspace_stride)
  std::int32_t workspace_stride;  // its stride per column
  std::int32_t out;               // the estimates (column a at out + a)
};

// Op 95, item = discrete column a of the matrix against the target classes (slots:
// MiDdSlots): mutual information in nats at out + a. The int32 counts of the contingency
// table, then of the feature classes, then of the target classes are added into the column's
// zeroed workspace; a row whose codes are outside [0, mx) or [0, my) (NaN included) adds to
// none of them.
void mi_dd_unit(int64_t a, float* arena, const int32_t* p);

// The slots of an op 70 record, p0 first.
struct MiReduceSlots {
  std::int32_t terms;         // the terms matrix, rows × cols
  std::int32_t rows;          // its rows
  std::int32_t cols;          // its columns
  std::int32_t mode;          // the estimate's form (below)
  std::int32_t k;             // mode 0: the neighbour count
  std::int32_t h;             // modes 1 and negative: the row count h
  std::int32_t out;           // the estimates (column a at out + a)
  std::int32_t class_counts;  // the class-count table(s)
  std::int32_t counts_len;    // the length of a class-count table
};

// Op 70, item = column a of the terms matrix (slots: MiReduceSlots): the estimate at out + a,
// never negative. Mode 0: psi(n) + psi(k) - mean; 1 with h; 3 with one class-count table of
// length counts_len; 2 and the others from 4 up, a table per column at class_counts +
// a·counts_len; negative modes act as 1.
void mi_reduce_unit(int64_t a, float* arena, const int32_t* p);

}  // namespace deruzo::x_prep::mutual_info
