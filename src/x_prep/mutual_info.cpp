/*
 * Estimates the mutual information between each feature column and a target, one arena item per
 * call. For continuous data, mi_colscale_unit derives a scale and a noise amplitude per column,
 * mi_noise_unit applies them, and mi_cc_unit or _cd_term turns neighbour counts into one digamma
 * term per sample and column. mi_reduce_unit then sums a column's terms into its estimate, so it
 * has to run last. Discrete pairs take a separate path: mi_dd_unit works from a contingency table
 * and needs no reduction. Distances are pairs of a value difference and a tie-breaking part, which
 * lets noise too small for float32 still order equal values.
 */
#include "x_prep/mutual_info.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "core/splitmix64.hpp"
#include "runtime/runtime.hpp"
#include "x_prep/common.hpp"
#include "x_prep/host/mutual_info.hpp"

namespace deruzo::x_prep::mutual_info {

namespace {

using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

constexpr float kFltMax = std::numeric_limits<float>::max();
constexpr float kTinyScale = 1.1920929e-6f;
constexpr float kMachEps = 1.1920929e-7f;

inline float lg(float x) { return flush(portable_logf(x)); }
// Tie slots are stored plus one, so 0 means there is no tie array and every tie part is 0.
inline float tie_of(const float* A, int64_t slot, int64_t k) { return slot != 0 ? flush(A[slot - 1 + k]) : 0.0f; }

}  // namespace

void require_k(int64_t k) {
  if (k < 1 || k > kMaxNeighbours) DERUZO_ABORT("mutual information: neighbour count outside [1, 32]");
}

// Tests the same range as require_k, but returns a message instead of aborting.
std::optional<std::string> check_k(int op, int64_t k) {
  if (k >= 1 && k <= kMaxNeighbours) return std::nullopt;
  return "x_prep: op " + std::to_string(op) + " needs a neighbour count in [1, 32], got " + std::to_string(k);
}

float digammaf(float x) {
  // Below -2^24 the shift x + 1 can round back to x and never reach 6.
  if (x < -16777216.0f) return std::bit_cast<float>(0x7FC00000u);
  float acc = 0.0f;
  // Raises x to at least 6 by digamma(x) = digamma(x + 1) - 1/x, collecting the reciprocals: x = 4
  // takes two steps and leaves acc = -(1/4 + 1/5). NaN skips the loop and passes through to the
  // result.
  while (6.0f > x) {
    x = flush(x);
    const float r = flush(1.0f / x);
    acc = flush(acc - r);
    x = flush(x + 1.0f);
  }
  x = flush(x);
  // Asymptotic series ln x - 1/(2x) - z·(1/12 - z·(1/120 - z/252)) with z = 1/x², evaluated from
  // the innermost term outwards.
  const float L = portable_logf(x), r = flush(1.0f / x), z = flush(r * r);
  float t = flush(z * 0.003968254f);
  t = flush(0.008333333f - t);
  t = flush(z * t);
  t = flush(0.083333336f - t);
  const float h = flush(r * 0.5f), a = flush(flush(L) - h), b = flush(z * t), s = flush(a - b);
  return flush(acc + s);
}

float cc_term_value(int64_t nx, int64_t ny) {
  return flush(flush(digammaf(static_cast<float>(nx))) + flush(digammaf(static_cast<float>(ny))));
}

float cd_term_value(int64_t kk, int64_t N, int64_t m) {
  return flush(flush(digammaf(static_cast<float>(kk)) - digammaf(static_cast<float>(N))) -
               digammaf(static_cast<float>(m)));
}

DistPair dist_pair(float vi, float ei, float vj, float ej) {
  const float d = flush(vj - vi), de = flush(ej - ei);
  // The tie part takes the sign of the main difference, as |d + tiny·de| would to first order: d =
  // -2, de = 0.5 gives (2, -0.5). When d is 0, the tie part alone is the distance, hence its
  // absolute value.
  const float e = d > 0.0f ? de : (d < 0.0f ? -de : std::fabs(de));
  return {std::fabs(d), e};
}

Neighbours::Neighbours(int64_t k_) : k(k_) {
  require_k(k);
  // A slot that no offer has filled keeps this largest finite pair.
  for (int64_t s = 0; s < k; ++s) slot[s] = {kFltMax, kFltMax};
}

void Neighbours::offer(const DistPair& q) {
  // The slots stay in ascending order. A pair not below the last one is rejected, so among equals
  // the earlier offer stays. With k = 3 and distances 1, 4, 6, offering 2 drops 6 and leaves 1, 2,
  // 4.
  if (!pair_less(q, slot[k - 1])) return;
  int64_t p = k - 1;
  while (p > 0 && pair_less(q, slot[p - 1])) {
    slot[p] = slot[p - 1];
    --p;
  }
  slot[p] = q;
}

void mi_colscale_unit(int64_t i, float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiColscaleSlots>(p);
  const int64_t x0 = int64_t{rec.x} + i, rows = rec.rows, s = rec.cols;
  const float v = flush(A[int64_t{rec.stats} + 2 * s + i]);
  const float sd = flush(portable_sqrtf(v));
  // A nearly constant column is left unscaled rather than divided by a deviation close to zero.
  const float scale = sd < kTinyScale ? 1.0f : sd;
  float sum = 0.0f;
  for (int64_t r = 0; r < rows; ++r) sum = flush(sum + std::fabs(flush(flush(A[x0 + r * s]) / scale)));
  const float mean = flush(sum / static_cast<float>(rows));
  // The amplitude is the mean absolute scaled value, but at least 1; a NaN mean also gives 1.
  const float amp = mean > 1.0f ? mean : 1.0f;
  A[int64_t{rec.scale_out} + i] = flush(scale);
  A[int64_t{rec.amp_out} + i] = flush(amp);
}

void mi_noise_unit(int64_t a, float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiNoiseSlots>(p);
  const int64_t c = split(a, rec.cols).second;
  const float x = flush(A[int64_t{rec.x} + a]), s = flush(A[int64_t{rec.scales} + c]);
  const float q = flush(x / s);
  // The seed fills the high half and each element owns the two counters 2a and 2a + 1, so its draw
  // depends only on seed and index, not on the order in which items run.
  const std::uint64_t k =
      (std::uint64_t{static_cast<std::uint32_t>(rec.seed)} << 32) + 2 * static_cast<std::uint64_t>(a);
  const std::uint64_t h0 = core::splitmix64_mix(k + core::kSplitMix64Gamma);
  const std::uint64_t h1 = core::splitmix64_mix(k + 1 + core::kSplitMix64Gamma);
  // The top 24 bits convert to float32 exactly. Adding 1 puts u0 in (0, 1], which keeps the
  // logarithm finite; u1 lies in [0, 1).
  const float u0 = static_cast<float>((h0 >> 40) + 1) * 0x1p-24f;
  const float u1 = static_cast<float>(h1 >> 40) * 0x1p-24f;
  // Box-Muller: this radius times the trigonometric factor of the angle 2π·u1 is a normal draw.
  const float rad = flush(portable_sqrtf(flush(lg(u0) * -2.0f)));
  const float t = flush(u1 * 6.2831855f);
  const float cs = checks::numerics::_cephes_sincosf_core(t, 1.0f, true);
  const float g = flush(rad * flush(cs));
  const float amp = flush(A[int64_t{rec.amps} + c]);
  // With a tie array the noise is stored beside the value, without the 1e-10 factor. Float32 steps
  // near 1 are about 1e-7, so a value of that size would absorb noise added to it directly.
  if (rec.ties > 0) {
    A[int64_t{rec.out} + a] = q;
    A[int64_t{rec.ties} - 1 + a] = flush(g * amp);
  } else {
    const float e = flush(amp * 1e-10f);
    A[int64_t{rec.out} + a] = flush(q + flush(g * e));
  }
}

void mi_cc_unit(int64_t a, float* A, const int32_t* p) {
  const auto rec = core::slots_of<host::mutual_info::MiCcSlots>(p);
  const int64_t n = rec.rows, d = rec.cols, x0 = rec.x, y0 = rec.target, tx = rec.x_ties, ty = rec.target_ties;
  Neighbours nb(rec.k);
  const auto [i, c] = split(a, d);
  const float xi = flush(A[x0 + c + i * d]), yi = flush(A[y0 + i]);
  const float txi = tie_of(A, tx, c + i * d), tyi = tie_of(A, ty, i);
  // The first pass finds the k nearest other samples by the joint distance over x and y. The
  // second counts, in x and in y separately, the samples within the k-th distance, and does not
  // skip the sample itself.
  for (int64_t j = 0; j < n; ++j) {
    if (j == i) continue;
    const DistPair px = dist_pair(xi, txi, flush(A[x0 + c + j * d]), tie_of(A, tx, c + j * d));
    const DistPair py = dist_pair(yi, tyi, flush(A[y0 + j]), tie_of(A, ty, j));
    nb.offer(joint(px, py));
  }
  const float R = nb.kth().d, T = nb.kth().e;
  int64_t nx = 0, ny = 0;
  for (int64_t j = 0; j < n; ++j) {
    nx += within(dist_pair(xi, txi, flush(A[x0 + c + j * d]), tie_of(A, tx, c + j * d)), R, T);
    ny += within(dist_pair(yi, tyi, flush(A[y0 + j]), tie_of(A, ty, j)), R, T);
  }
  A[int64_t{rec.terms_out} + a] = cc_term_value(nx, ny);
}

float _cd_term(const float* A, int64_t r, int64_t n, int64_t x_off, int64_t x_stride, int64_t tie_slot,
               int64_t label_off, int64_t label_stride, int64_t count_off, int64_t k) {
  require_k(k);
  // A negative class (a NaN label included) counts as a class below two rows: it is never
  // looked up in the count table.
  const auto count_of = [&](int64_t cls) -> int64_t { return cls < 0 ? 0 : fcode(A[count_off + cls]); };
  const int64_t l = fcode(A[label_off + r * label_stride]);
  const int64_t N = count_of(l);
  // A class with a single row has no neighbour to measure, so its term is 0 and adds nothing to
  // the sum in mi_reduce_unit.
  if (N < 2) return 0.0f;
  // A row has only N - 1 others in its class: k = 5 with N = 3 searches for 2.
  const int64_t kk = k < N - 1 ? k : N - 1;
  const float x = flush(A[x_off + r * x_stride]), e = tie_of(A, tie_slot, r * x_stride);
  Neighbours nb(kk);
  for (int64_t t = 0; t < n; ++t) {
    if (t == r || fcode(A[label_off + t * label_stride]) != l) continue;
    nb.offer(dist_pair(x, e, flush(A[x_off + t * x_stride]), tie_of(A, tie_slot, t * x_stride)));
  }
  const float R = nb.kth().d, T = nb.kth().e;
  int64_t m = 0;
  for (int64_t t = 0; t < n; ++t) {
    // Neighbours come from the row's own class, but m counts over all classes with at least two
    // rows, the same ones mi_reduce_unit totals into h from a count table.
    if (count_of(fcode(A[label_off + t * label_stride])) < 2) continue;
    m += within(dist_pair(x, e, flush(A[x_off + t * x_stride]), tie_of(A, tie_slot, t * x_stride)), R, T);
  }
  return cd_term_value(kk, N, m);
}

void mi_dd_unit(int64_t a, float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiDdSlots>(p);
  const int64_t x0 = int64_t{rec.x} + a, n = rec.rows, s = rec.cols;
  const int64_t y0 = rec.target, my = rec.target_classes;
  const int64_t mx = fcode(A[int64_t{rec.feature_classes} + a]);
  const int64_t W = int64_t{rec.workspace} + a * int64_t{rec.workspace_stride};
  const float nf = flush(static_cast<float>(n));
  // Counts are kept as integers in the float arena. The workspace holds the mx × my joint table,
  // then mx row totals, then my column totals, and must be zeroed beforehand because this only
  // adds.
  const auto bump = [&](int64_t cell) { seti(A, cell, static_cast<int32_t>(getu(A, cell) + 1u)); };
  for (int64_t r = 0; r < n; ++r) {
    const int64_t x = fcode(A[x0 + r * s]), y = fcode(A[y0 + r]);
    if (x < 0 || x >= mx || y < 0 || y >= my) continue;
    bump(W + x * my + y);
    bump(W + mx * my + x);
    bump(W + mx * my + mx + y);
  }
  float acc = 0.0f;
  if (mx >= 2 && my >= 2) {
    const float ln = lg(nf), L2 = flush(ln + ln);
    for (int64_t x = 0; x < mx; ++x)
      for (int64_t y = 0; y < my; ++y) {
        const int32_t c = geti(A, W + x * my + y);
        // An empty cell contributes nothing, and skipping it avoids log(0).
        if (c == 0) continue;
        const int32_t cx = geti(A, W + mx * my + x), cy = geti(A, W + mx * my + mx + y);
        const float cf = flush(static_cast<float>(c)), pr = flush(cf / nf);
        const float sl = flush(lg(flush(static_cast<float>(cy))) + lg(flush(static_cast<float>(cx))));
        // d1 + d2 is ln(c·n / (cx·cy)), built from logarithms so that no product of counts is
        // formed. With n = 4 and c = cx = cy = 2, pr is 0.5 and the term is 0.5·ln 2, about 0.347.
        const float d1 = flush(lg(cf) - ln), d2 = flush(L2 - sl);
        float t = flush(flush(d1 * pr) + flush(d2 * pr));
        if (std::fabs(t) < kMachEps) t = 0.0f;
        acc = flush(acc + t);
      }
  }
  A[int64_t{rec.out} + a] = acc > 0.0f ? flush(acc) : 0.0f;
}

void mi_reduce_unit(int64_t a, float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiReduceSlots>(p);
  const int64_t x0 = int64_t{rec.terms} + a, n = rec.rows, s = rec.cols, mode = rec.mode;
  const float nf = flush(static_cast<float>(n));
  float acc = 0.0f;
  for (int64_t r = 0; r < n; ++r) acc = flush(acc + flush(A[x0 + r * s]));
  float res = 0.0f;
  if (mode == 0) {
    res = flush(flush(digammaf(static_cast<float>(n)) + digammaf(static_cast<float>(rec.k))) - flush(acc / nf));
  } else {
    int64_t h = 0;
    bool empty = false;
    // h is the number of rows the terms are averaged over. These modes read it from the record;
    // the others sum it from class counts, using one shared table in mode 3 and one table per
    // column otherwise.
    if (mode < 0 || mode == 1) {
      h = rec.h;
    } else {
      const int64_t C = rec.counts_len;
      if (C <= 0) {
        empty = true;
      } else {
        const int64_t base = mode == 3 ? int64_t{rec.class_counts} : int64_t{rec.class_counts} + a * C;
        std::uint64_t sum = 0;  // wraps rather than overflow on absurd tables
        for (int64_t l = 0; l < C; ++l) {
          const int64_t c = fcode(A[base + l]);
          // Classes below two rows are left out, matching their zero terms: counts 5, 1, 3 give h
          // = 8.
          if (c >= 2) sum += static_cast<std::uint64_t>(c);
        }
        h = static_cast<int64_t>(sum);
      }
    }
    if (!empty && h > 0) res = flush(flush(acc / static_cast<float>(h)) + digammaf(static_cast<float>(h)));
  }
  // A negative or NaN estimate is stored as 0.
  A[int64_t{rec.out} + a] = res > 0.0f ? flush(res) : 0.0f;
}

}  // namespace deruzo::x_prep::mutual_info
