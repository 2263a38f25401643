/*
 * Keeps float and int arrays in numbered slots and runs the shared distance, selection and
 * centre-update cells on them. A caller stores data, passes slot numbers to the cells, which write
 * into slots that must already exist and be long enough, and copies results out with the get
 * methods. The cells resolve slots to raw pointers once and then hand host_cells a range body, an
 * item count and a work figure per item; items write separate outputs, so ranges do not depend on
 * one another. The nearest and sqdist cells share one path: a feature-major copy of the centres,
 * then AVX tiles over groups of four rows. The pdist and dist_sel cells loop over row pairs in
 * scalar code.
 */
#include "x_cluster/host/host_ops.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::x_cluster::host::host_ops {

using cluster::host::host_cells;

namespace {

// Serves both stores. The index stays signed for the test, so a negative number is caught before
// the cast to size_t. The reference returned refers into the outer vector and does not survive
// adding a slot.
template <class V>
V& slot_at(std::vector<V>& slots, std::int64_t s) {
  if (s < 0 || s >= static_cast<std::int64_t>(slots.size())) {
    DERUZO_ABORT("index " + std::to_string(s) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<std::int64_t>(slots.size()) - 1));
  }
  return slots[static_cast<std::size_t>(s)];
}

// Copies the first n values out. The comparison is signed, so a negative n passes it and yields an
// empty vector instead of turning into a huge length.
template <class T>
std::vector<T> prefix(const std::vector<T>& v, std::int64_t n, const char* op) {
  if (n > static_cast<std::int64_t>(v.size())) {
    throw Refusal(std::string("x_cluster host: ") + op + " of " + std::to_string(n) + " values from a slot of " +
                  std::to_string(v.size()));
  }
  return std::vector<T>(v.begin(), v.begin() + std::max<std::int64_t>(n, 0));
}

// The length is checked before anything is written, so a refused call leaves the slot unchanged.
// Fewer values than the slot holds leave its tail as it was.
template <class T>
void overwrite(std::vector<T>& v, const std::vector<T>& values, const char* op) {
  if (values.size() > v.size()) {
    throw Refusal(std::string("x_cluster host: ") + op + " of " + std::to_string(values.size()) +
                  " values into a slot of " + std::to_string(v.size()));
  }
  std::copy(values.begin(), values.end(), v.begin());
}

// The cell's squared-distance steps with fewer flushes and the same bits: the operands
// arrive flushed; a subnormal difference squares to +0 or a subnormal, which the flush of
// the square turns into +0 just as a flushed difference would; and a sum of two values
// that are each 0 or at least 2^-126 (or NaN, inf) is never subnormal, so only the square
// needs its flush. A square is >= 0 or NaN, so "keep unless below 2^-126" is that flush.
inline __m256 sq_flush8(__m256 t) {
  // The unordered predicate is true for NaN, so a NaN keeps its bits through the mask; an ordered
  // "at least" would turn it into 0. A square of 2^-127 gets an all-zero mask and becomes +0,
  // while 2^-126 passes.
  const __m256 keep = _mm256_cmp_ps(t, _mm256_set1_ps(0x1p-126f), _CMP_NLT_UQ);
  return _mm256_and_ps(t, keep);
}

// The product must be rounded and flushed before it is added. A fused multiply-add would skip both
// steps and give other bits than sq_sum.
inline __m256 sq_step8(__m256 acc, __m256 xv, __m256 c) {
  const __m256 t = _mm256_sub_ps(xv, c);
  return _mm256_add_ps(acc, sq_flush8(_mm256_mul_ps(t, t)));
}

// R rows (flushed, row-major in xr, stride d) against B blocks of 8 centres from j0.
template <int R, int B>
inline void tile(const float* xr, std::int64_t d, const float* fm, std::int64_t ld, std::int64_t j0,
                 float (*out)[B * 8]) {
  __m256 acc[R][B];
  for (int r = 0; r < R; ++r) {
    for (int b = 0; b < B; ++b) acc[r][b] = _mm256_setzero_ps();
  }
  // Features form the outer loop, so each lane adds its terms in the order 0 to d - 1, the same
  // order as sq_sum. Float addition is not associative, so another order could change the last
  // bits.
  for (std::int64_t f = 0; f < d; ++f) {
    __m256 c[B];
    // Loads eight neighbouring centres of feature f. With k = 5 and j0 = 0 it reads columns 0 to
    // 7, of which 5 to 7 are padding zeros; the caller drops those lanes.
    for (int b = 0; b < B; ++b) c[b] = _mm256_loadu_ps(fm + f * ld + j0 + 8 * b);
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_broadcast_ss(xr + r * d + f);
      for (int b = 0; b < B; ++b) acc[r][b] = sq_step8(acc[r][b], xv, c[b]);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int b = 0; b < B; ++b) _mm256_storeu_ps(out[r] + 8 * b, acc[r][b]);
  }
}

// Calls emit(row, j, sum) for rows [b, e) and all centres, in increasing j for each row.
template <class Emit>
void distance_rows(const float* x, std::int64_t d, const float* fm, std::int64_t k, std::int64_t b, std::int64_t e,
                   Emit&& emit) {
  constexpr int R = 4;
  // Must equal the stride _feature_major uses for k rows; any other value would mix features.
  const std::int64_t ld = k + 8;
  std::vector<float> xr(static_cast<std::size_t>(R * d));
  float lanes[R][16];
  for (std::int64_t i = b; i < e; i += R) {
    const std::int64_t rows = std::min<std::int64_t>(R, e - i);
    // The tile takes exactly four rows, so a short last group is filled with zero rows. For b = 0
    // and e = 6 the second group has rows = 2; the sums of its two filler rows are computed but
    // not emitted.
    for (std::int64_t r = 0; r < R; ++r) {
      for (std::int64_t f = 0; f < d; ++f) xr[r * d + f] = r < rows ? flush(x[(i + r) * d + f]) : 0.0f;
    }
    std::int64_t j0 = 0;
    for (; j0 + 16 <= k; j0 += 16) {
      tile<R, 2>(xr.data(), d, fm, ld, j0, lanes);
      for (std::int64_t r = 0; r < rows; ++r) {
        for (int l = 0; l < 16; ++l) emit(i + r, j0 + l, lanes[r][l]);
      }
    }
    if (j0 < k) {  // one last block of at most 8 centres (the padding covers it)
      float last[R][8];
      tile<R, 1>(xr.data(), d, fm, ld, j0, last);
      for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t l = 0; l < std::min<std::int64_t>(8, k - j0); ++l) emit(i + r, j0 + l, last[r][l]);
      }
      // Reached when 9 to 15 centres remain after the 16-wide tiles. With k = 27 those tiles cover
      // 0 to 15, the block above emits 16 to 23 and this one 24 to 26, loading up to column 31 of
      // a row 35 wide.
      if (j0 + 8 < k) {
        tile<R, 1>(xr.data(), d, fm, ld, j0 + 8, last);
        for (std::int64_t r = 0; r < rows; ++r) {
          for (std::int64_t l = 0; l < k - j0 - 8; ++l) emit(i + r, j0 + 8 + l, last[r][l]);
        }
      }
    }
  }
}

// Without the sign bit, the unsigned order of the patterns is the order of the magnitudes, and NaN
// patterns sort above +inf (0x7F800000).
std::uint32_t mag_bits(float v) { return std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu; }

// k-th smallest magnitude by bisection on the bit pattern: 0 for k < 1, +inf for k > m.
float kth_bisect(const float* row, std::int64_t m, std::int64_t k) {
  // The answer stays within [lo, hi], and the search ends at the smallest pattern that at least k
  // magnitudes do not exceed. For k < 1 the count suffices at each step, so hi sinks to 0; for k >
  // m it never does, so lo climbs to +inf. NaN is not counted, since mid stays below +inf. At most
  // 31 passes over the row are made.
  std::uint32_t lo = 0, hi = 0x7F800000u;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    std::int64_t cnt = 0;
    for (std::int64_t j = 0; j < m; ++j) cnt += mag_bits(row[j]) <= mid;
    if (cnt >= k) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::bit_cast<float>(lo);
}

// Three-way quickselect of the k-th smallest magnitude, 1 <= k <= m.
float kth_select(const float* row, std::int64_t m, std::int64_t k, std::vector<std::uint32_t>& r) {
  // Sorting happens in this scratch copy, so the source row keeps its order; the buffer is reused
  // from row to row.
  r.resize(static_cast<std::size_t>(m));
  for (std::int64_t j = 0; j < m; ++j) r[j] = mag_bits(row[j]);
  std::int64_t lo = 0, hi = m - 1;
  // Zero-based rank of the wanted value; the window [lo, hi] keeps containing it.
  const std::int64_t t = k - 1;
  std::uint32_t answer = 0;
  for (;;) {
    if (lo >= hi) {
      answer = r[lo];
      break;
    }
    const std::uint32_t pivot = r[lo + (hi - lo) / 2];
    // Splits the window into smaller values [lo, lt), values equal to the pivot [lt, gt] and
    // larger ones (gt, hi]. After a swap with gt, s stays put because the value brought in is
    // still unexamined. The equal block holds at least the pivot, so the window shrinks each
    // round, even with many duplicates. For 3, 1, 3, 2 and k = 3 the pivots are 1, 2, then 3,
    // whose block covers rank 2, so the answer is 3.
    std::int64_t s = lo, lt = lo, gt = hi;
    while (s <= gt) {
      if (r[s] < pivot) {
        std::swap(r[s], r[lt]);
        ++lt;
        ++s;
      } else if (r[s] > pivot) {
        std::swap(r[s], r[gt]);
        --gt;
      } else {
        ++s;
      }
    }
    if (t < lt) {
      hi = lt - 1;
    } else if (t <= gt) {
      answer = pivot;
      break;
    } else {
      lo = gt + 1;
    }
  }
  // A NaN pattern lies above +inf and is capped to it, which agrees with the upper bound of
  // kth_bisect.
  return std::bit_cast<float>(std::min<std::uint32_t>(answer, 0x7F800000u));
}

}  // namespace

// Scalar counterpart of the tile arithmetic, used where single row pairs are needed. It returns 0
// when d < 1.
float sq_sum(const float* a, const float* b, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t f = 0; f < d; ++f) {
    float t = flush(flush(a[f]) - flush(b[f]));
    t = flush(t * t);
    acc = flush(acc + t);
  }
  return acc;
}

// The zero tail lets an 8-wide load start at any centre: a load from column rows - 1 ends at rows
// + 6, still inside the stride. For rows = 3 and d = 2 the stride is 11, the length 22, and value
// (row 2, column 1) lands at index 13.
std::vector<float> _feature_major(const float* data, std::int64_t rows, std::int64_t d) {
  if (d <= 0) return std::vector<float>(1, 0.0f);
  const std::int64_t ld = rows + 8;
  std::vector<float> out(static_cast<std::size_t>(d * ld), 0.0f);
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < d; ++j) out[j * ld + i] = flush(data[i * d + j]);
  }
  return out;
}

std::int64_t HostOps::put(const std::vector<float>& values) {
  f_.push_back(values.empty() ? std::vector<float>(1, 0.0f) : values);
  return static_cast<std::int64_t>(f_.size()) - 1;
}

std::int64_t HostOps::put_i(const std::vector<std::int32_t>& values) {
  i_.push_back(values.empty() ? std::vector<std::int32_t>(1, 0) : values);
  return static_cast<std::int64_t>(i_.size()) - 1;
}

// The size is raised to at least 1 before the cast; a negative n would otherwise become an
// enormous unsigned length.
std::int64_t HostOps::zeros(std::int64_t n) {
  f_.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f);
  return static_cast<std::int64_t>(f_.size()) - 1;
}

std::int64_t HostOps::zeros_i(std::int64_t n) {
  i_.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
  return static_cast<std::int64_t>(i_.size()) - 1;
}

// The const_cast is there because slot_at takes a mutable vector; the slot is merely read and the
// caller gets its own copy.
std::vector<float> HostOps::get(std::int64_t slot, std::int64_t n) const {
  return prefix(slot_at(const_cast<HostOps*>(this)->f_, slot), n, "get");
}

std::vector<std::int32_t> HostOps::get_i(std::int64_t islot, std::int64_t n) const {
  return prefix(slot_at(const_cast<HostOps*>(this)->i_, islot), n, "get_i");
}

std::vector<std::vector<float>> HostOps::gets(const std::vector<std::int64_t>& slots,
                                              const std::vector<std::int64_t>& counts) const {
  // Surplus counts are ignored; too few end the process before any slot is copied.
  if (counts.size() < slots.size()) DERUZO_ABORT("index " + std::to_string(counts.size()) + " is out of bounds");
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < slots.size(); ++i) out.push_back(get(slots[i], counts[i]));
  return out;
}

// The int read comes first, so if the float read is refused, ints already holds its new values
// while floats keeps its old ones.
void HostOps::get_if(std::int64_t islot, std::int64_t n_i, std::int64_t slot, std::int64_t n_f,
                     std::vector<std::int32_t>& ints, std::vector<float>& floats) const {
  ints = get_i(islot, n_i);
  floats = get(slot, n_f);
}

void HostOps::set(std::int64_t slot, const std::vector<float>& values) { overwrite(slot_at(f_, slot), values, "set"); }

void HostOps::set_i(std::int64_t islot, const std::vector<std::int32_t>& values) {
  overwrite(slot_at(i_, islot), values, "set_i");
}

// Rows may repeat in idx, but its entries must be valid row numbers, as they are not checked, and
// dst must not overlap the rows being read. With d = 2 and idx = 3, 0 it copies values 6, 7 and
// then 0, 1.
void HostOps::gather_rows(std::int64_t src, std::int64_t d, std::int64_t idx, std::int64_t n, std::int64_t dst) {
  if (n <= 0 || d <= 0) return;
  const float* s = _fp(src);
  const std::int32_t* ix = _ip(idx);
  float* o = _fp(dst);
  for (std::int64_t k = 0; k < n; ++k) std::copy(s + ix[k] * d, s + ix[k] * d + d, o + k * d);
}

// Swapping with a temporary hands the old buffer to it, and it is freed at the end of the
// statement; clear() would keep the capacity. Pointers taken earlier from _fp for this slot are
// dead afterwards, while the slot number stays usable.
void HostOps::shrink(std::int64_t slot) { std::vector<float>(1, 0.0f).swap(slot_at(f_, slot)); }

// The pointer survives adding slots, because growing the outer vector moves the inner ones and
// their buffers stay in place. It does not survive shrink of the same slot.
float* HostOps::_fp(std::int64_t slot) { return slot_at(f_, slot).data(); }
std::int32_t* HostOps::_ip(std::int64_t islot) { return slot_at(i_, islot).data(); }
const float* HostOps::_fp(std::int64_t slot) const { return const_cast<HostOps*>(this)->_fp(slot); }
const std::int32_t* HostOps::_ip(std::int64_t islot) const { return const_cast<HostOps*>(this)->_ip(islot); }
std::int64_t HostOps::size_of(std::int64_t slot) const {
  return static_cast<std::int64_t>(slot_at(const_cast<HostOps*>(this)->f_, slot).size());
}

void HostOps::nearest(std::int64_t x, std::int64_t n, std::int64_t c, std::int64_t k, std::int64_t d,
                      std::int64_t labels, std::int64_t dist) {
  const float* xs = _fp(x);
  const float* cs = _fp(c);
  std::int32_t* lab = _ip(labels);
  float* ds = _fp(dist);
  if (k <= 0 || d <= 0) {
    std::fill(lab, lab + std::max<std::int64_t>(n, 0), 0);
    std::fill(ds, ds + std::max<std::int64_t>(n, 0), 0.0f);
    return;
  }
  // Built once before the ranges start and only read by them.
  const std::vector<float> fm = _feature_major(cs, k, d);
  // Work per row: one subtraction, multiplication and addition for each feature of each centre.
  const std::int64_t work = 3 * k * d;
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) ds[i] = 0.0f;
        // Depends on distance_rows emitting j in increasing order, since j = 0 starts the running
        // minimum. A NaN at a later centre cannot win, and a NaN at centre 0 stays, because
        // comparisons with it are false, so the label is then 0.
        distance_rows(xs, d, fm.data(), k, b, e, [&](std::int64_t i, std::int64_t j, float s) {
          // First minimum: a later centre wins only when strictly closer.
          if (j == 0 || ds[i] > s) {
            ds[i] = s;
            lab[i] = static_cast<std::int32_t>(j);
          }
        });
      },
      n, work);
}

void HostOps::sqdist(std::int64_t a, std::int64_t n, std::int64_t b, std::int64_t k, std::int64_t d,
                     std::int64_t out) {
  const float* xs = _fp(a);
  const float* cs = _fp(b);
  float* o = _fp(out);
  // With no centres there is nothing to write and out stays untouched; with centres but no
  // features all n × k distances are 0.
  if (k <= 0) return;
  if (d <= 0) {
    std::fill(o, o + std::max<std::int64_t>(n, 0) * k, 0.0f);
    return;
  }
  const std::vector<float> fm = _feature_major(cs, k, d);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        distance_rows(xs, d, fm.data(), k, lo, hi, [&](std::int64_t i, std::int64_t j, float s) { o[i * k + j] = s; });
      },
      n, 3 * k * d);
}

void HostOps::sqrt(std::int64_t s, std::int64_t n) {
  float* v = _fp(s);
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) v[i] = checks::numerics::portable_sqrtf(v[i] > 0.0f ? v[i] : 0.0f);
      },
      n, 4);
}

void HostOps::kth(std::int64_t src, std::int64_t n, std::int64_t m, std::int64_t k, std::int64_t dst) {
  const float* s = _fp(src);
  float* o = _fp(dst);
  // Ranks outside 1 to m must avoid quickselect, whose target index would fall outside the row.
  // For m = 0 that holds for any k, so kth_select does not see an empty row.
  const bool bisect = k < 1 || k > m;
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        // Declared inside the range body so that ranges running at the same time do not share it.
        std::vector<std::uint32_t> scratch;
        for (std::int64_t i = b; i < e; ++i) {
          o[i] = bisect ? kth_bisect(s + i * m, m, k) : kth_select(s + i * m, m, k, scratch);
        }
      },
      n, bisect ? 32 * m : 4 * m);
}

// Each call leaves one more float slot in the store.
float HostOps::kth_flat(std::int64_t s, std::int64_t n, std::int64_t k) {
  const std::int64_t out = put({0.0f});
  kth(s, 1, n, k, out);
  return _fp(out)[0];
}

void HostOps::argmax_rows(std::int64_t s, std::int64_t n, std::int64_t cols, std::int64_t labels) {
  const float* v = _fp(s);
  std::int32_t* lab = _ip(labels);
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          std::int32_t best = 0;
          if (cols >= 2) {
            const float* row = v + i * cols;
            for (std::int64_t j = 1; j < cols; ++j) {
              // The strict comparison keeps the first of equal maxima. A NaN in a later column is
              // not chosen, while a NaN in column 0 makes the tests false and gives label 0.
              if (row[j] > row[best]) best = static_cast<std::int32_t>(j);
            }
          }
          lab[i] = best;
        }
      },
      n, cols);
}

// Each value is read before its own result is written, so src and dst may be the same slot.
void HostOps::exp(std::int64_t src, std::int64_t n, std::int64_t dst) {
  const float* s = _fp(src);
  float* o = _fp(dst);
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) o[i] = flush(checks::numerics::portable_expf(s[i]));
      },
      n, 16);
}

namespace {

// v^q as the distances define it: 1 for q = 0; NaN for NaN or negative v; 0^q is +0 or +inf.
float dist_pow(float v, float q) {
  // The order of the tests matters: q = 0 is answered first, so even a NaN base gives 1, and a
  // zero base is settled before the logarithm is taken.
  if (q == 0.0f) return 1.0f;
  if (std::isnan(v) || std::isnan(q) || v < 0.0f) return std::bit_cast<float>(0x7FC00000u);
  if (v == 0.0f) return q > 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
  return checks::numerics::portable_expf(q * checks::numerics::portable_logf(v));
}

float pair_distance(const float* a, const float* b, std::int64_t d, float p, float g, std::int64_t metric) {
  using checks::numerics::portable_sqrtf;
  float r = 0.0f;
  switch (metric) {
    case 0:
      r = portable_sqrtf(sq_sum(a, b, d));
      break;
    case 1:
      for (std::int64_t f = 0; f < d; ++f) r = flush(r + std::fabs(flush(flush(a[f]) - flush(b[f]))));
      break;
    case 2:
      for (std::int64_t f = 0; f < d; ++f) {
        const float t = std::fabs(flush(flush(a[f]) - flush(b[f])));
        // A NaN difference fails this test and is skipped, so differences NaN and 3 give 3. In the
        // Manhattan sum the NaN carries through and the final clamp turns it into 0.
        if (t > r) r = t;
      }
      break;
    case 3:
      for (std::int64_t f = 0; f < d; ++f) {
        r = flush(r + flush(dist_pow(std::fabs(flush(flush(a[f]) - flush(b[f]))), p)));
      }
      // Takes the root with g = 1 / p. For p = 3 and differences 1 and 2 the sum is 1 + 8 = 9 and
      // the result about 2.08.
      r = flush(dist_pow(r, g));
      break;
    default: {
      float dot = 0.0f, na = 0.0f, nb = 0.0f;
      for (std::int64_t f = 0; f < d; ++f) {
        const float x = flush(a[f]), y = flush(b[f]);
        dot = flush(dot + flush(x * y));
        na = flush(na + flush(x * x));
        nb = flush(nb + flush(y * y));
      }
      // Prevents a division by zero. The squares are flushed, so a row of tiny values counts as
      // zero too: 2^-64 squares to 2^-128, which becomes 0.
      if (na == 0.0f || nb == 0.0f) {
        r = 1.0f;
      } else {
        const float norm = portable_sqrtf(na) * portable_sqrtf(nb);
        // For rows (1, 0) and (1, 1), dot is 1 and the norm about 1.414, giving about 0.293.
        // Rounding can push parallel rows slightly below 0, which the return clamps.
        r = flush(1.0f - flush(dot / flush(norm)));
      }
    }
  }
  return r > 0.0f ? r : 0.0f;
}

}  // namespace

void HostOps::pdist(std::int64_t a, std::int64_t na, std::int64_t b, std::int64_t nb, std::int64_t d, float p,
                    std::int64_t metric, std::int64_t out) {
  const float* as = _fp(a);
  const float* bs = _fp(b);
  float* o = _fp(out);
  const float g = flush(1.0f / flush(p));
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  // Items are pairs, not rows, so a single long row can be split as well. With nb = 3, item 7 is
  // row 2 of a and row 1 of b. The item count is 0 when nb < 1, so the division by nb in the body
  // is not reached.
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t t = lo; t < hi; ++t) {
          const std::int64_t i = t / nb;
          o[t] = pair_distance(as + i * dd, bs + (t - i * nb) * dd, d, p, g, metric);
        }
      },
      nb > 0 ? std::max<std::int64_t>(na, 0) * nb : 0, 4 * std::max<std::int64_t>(d, 1));
}

std::vector<float> HostOps::get_diag(std::int64_t s, std::int64_t n) const {
  const std::int64_t size = size_of(s);
  std::int64_t nn = 0;
  // The product is checked for overflow as well as size: n = 2^32 would wrap to 0 and pass the
  // size test alone. For n = 3 the loop below reads values 0, 4 and 8.
  if (__builtin_mul_overflow(n, n, &nn) || nn > size) {
    throw Refusal("x_cluster host: get_diag of " + std::to_string(n) + " from a slot of " + std::to_string(size));
  }
  const float* v = _fp(s);
  std::vector<float> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(v[i * (n + 1)]);
  return out;
}

void HostOps::dist_sel(std::int64_t x, std::int64_t n, std::int64_t c, std::int64_t d, std::int64_t labels,
                       std::int64_t sel, std::int64_t out) {
  const float* xs = _fp(x);
  const float* cs = _fp(c);
  const std::int32_t* lab = _ip(labels);
  float* o = _fp(out);
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          // With sel >= 0 a row with another label, such as -1, is skipped before its label is
          // used as an index. With sel < 0 and d > 0 each label must name an existing centre.
          o[i] = (sel < 0 || lab[i] == sel) && d > 0 ? sq_sum(xs + i * d, cs + static_cast<std::int64_t>(lab[i]) * d, d)
                                                    : 0.0f;
        }
      },
      n, 3 * std::max<std::int64_t>(d, 1));
}

void centre_update(float* centres, float* counts, const float* rows, const std::int32_t* labels, const float* w,
                   std::int64_t n, std::int64_t k, std::int64_t d) {
  // Members of each centre in row order.
  std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
  // Grouping rows first lets each centre be computed as one item, so no two items write the same
  // centre and the summing order does not depend on how the work is split. Labels outside 0 to k -
  // 1 are left out.
  for (std::int64_t i = 0; i < n; ++i) {
    if (labels[i] >= 0 && labels[i] < k) members[static_cast<std::size_t>(labels[i])].push_back(i);
  }
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t t = lo; t < hi; ++t) {
          const auto& mem = members[static_cast<std::size_t>(t)];
          float s = 0.0f;
          for (std::int64_t i : mem) s = flush(s + (w ? w[i] : 1.0f));
          // Written as a negation so that a NaN mass is skipped too, along with zero, negative and
          // empty ones.
          if (!(s > 0.0f)) continue;
          const float v = counts[t];
          for (std::int64_t j = 0; j < d; ++j) {
            // Multiplying by the old count turns the mean back into a sum, so counts must not
            // change until the features are done. With centre 2, count 3 and unit rows 5 and 7 the
            // sum is 6 + 5 + 7 = 18, the count becomes 5 and the centre 3.6.
            float acc = flush(centres[t * d + j] * v);
            for (std::int64_t i : mem) {
              const float xv = flush(rows[i * d + j]);
              acc = flush((w ? flush(xv * w[i]) : xv) + acc);
            }
            centres[t * d + j] = acc;
          }
          counts[t] = flush(s + v);
          // One rounded reciprocal scales all features; dividing each feature directly could round
          // differently.
          const float a = flush(1.0f / counts[t]);
          for (std::int64_t j = 0; j < d; ++j) centres[t * d + j] = flush(a * centres[t * d + j]);
        }
      },
      k, 2 * std::max<std::int64_t>(d, 1) * (n / std::max<std::int64_t>(k, 1) + 1));
}

double HostOps::kmeans(const std::vector<float>& x, std::int64_t n, std::int64_t d, std::int64_t k,
                       std::int64_t max_iter, double tol, std::uint64_t seed, std::int64_t n_init, std::int64_t init,
                       std::vector<float>& centres, std::vector<std::int32_t>& labels,
                       const std::vector<float>& weights) {
  centres.assign(static_cast<std::size_t>(std::max<std::int64_t>(k * d, 0)), 0.0f);
  // The fit writes unsigned labels into this local array, copied out after it returns. If the fit
  // throws, the caller's labels are intact, but centres has already been reset.
  std::vector<std::uint32_t> lab(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0u);
  const cluster::host::KMeansParams params{.max_iter = max_iter, .tol = tol, .seed = seed, .n_init = n_init,
                                           .init = init, .metric = cluster::host::L2Expanded,
                                           .oversampling_factor = 2.0, .sparse_shift_check = false};
  const auto fit = cluster::host::host_kmeans_fit(x, n, d, k, centres, lab, weights,
                                                  static_cast<std::int64_t>(weights.size()), params);
  labels.assign(lab.begin(), lab.end());
  return fit.inertia;
}

}  // namespace deruzo::x_cluster::host::host_ops
