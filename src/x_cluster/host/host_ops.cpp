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
#include "core/flush.hpp"
#include "core/splitmix64.hpp"
#include "mixture/host/moments_gemm.hpp"
#include "mixture/nk_order.hpp"
#include "x_linear/ff.hpp"
#include "core/refusal.hpp"
#include "runtime/runtime.hpp"
#include "x_cluster/common.hpp"
#include "x_cluster/post_bodies.hpp"

namespace deruzo::x_cluster::host::host_ops {

using cluster::host::host_cells;

namespace {

template <class V>
V& slot_at(std::vector<V>& slots, std::int64_t s) {
  if (s < 0 || s >= static_cast<std::int64_t>(slots.size())) {
    DERUZO_ABORT("index " + std::to_string(s) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<std::int64_t>(slots.size()) - 1));
  }
  return slots[static_cast<std::size_t>(s)];
}

template <class T>
std::vector<T> prefix(const std::vector<T>& v, std::int64_t n, const char* op) {
  if (n > static_cast<std::int64_t>(v.size())) {
    throw Refusal(std::string("x_cluster host: ") + op + " of " + std::to_string(n) + " values from a slot of " +
                  std::to_string(v.size()));
  }
  return std::vector<T>(v.begin(), v.begin() + std::max<std::int64_t>(n, 0));
}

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
  const __m256 keep = _mm256_cmp_ps(t, _mm256_set1_ps(0x1p-126f), _CMP_NLT_UQ);
  return _mm256_and_ps(t, keep);
}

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
  for (std::int64_t f = 0; f < d; ++f) {
    __m256 c[B];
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
  const std::int64_t ld = k + 8;
  std::vector<float> xr(static_cast<std::size_t>(R * d));
  float lanes[R][16];
  for (std::int64_t i = b; i < e; i += R) {
    const std::int64_t rows = std::min<std::int64_t>(R, e - i);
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
      if (j0 + 8 < k) {
        tile<R, 1>(xr.data(), d, fm, ld, j0 + 8, last);
        for (std::int64_t r = 0; r < rows; ++r) {
          for (std::int64_t l = 0; l < k - j0 - 8; ++l) emit(i + r, j0 + 8 + l, last[r][l]);
        }
      }
    }
  }
}

std::uint32_t mag_bits(float v) { return std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu; }

// k-th smallest magnitude by bisection on the bit pattern: 0 for k < 1, +inf for k > m.
float kth_bisect(const float* row, std::int64_t m, std::int64_t k) {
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
  r.resize(static_cast<std::size_t>(m));
  for (std::int64_t j = 0; j < m; ++j) r[j] = mag_bits(row[j]);
  std::int64_t lo = 0, hi = m - 1;
  const std::int64_t t = k - 1;
  std::uint32_t answer = 0;
  for (;;) {
    if (lo >= hi) {
      answer = r[lo];
      break;
    }
    const std::uint32_t pivot = r[lo + (hi - lo) / 2];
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
  return std::bit_cast<float>(std::min<std::uint32_t>(answer, 0x7F800000u));
}

}  // namespace

float sq_sum(const float* a, const float* b, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t f = 0; f < d; ++f) {
    float t = flush(flush(a[f]) - flush(b[f]));
    t = flush(t * t);
    acc = flush(acc + t);
  }
  return acc;
}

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

std::int64_t HostOps::zeros(std::int64_t n) {
  f_.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f);
  return static_cast<std::int64_t>(f_.size()) - 1;
}

std::int64_t HostOps::zeros_i(std::int64_t n) {
  i_.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
  return static_cast<std::int64_t>(i_.size()) - 1;
}

std::vector<float> HostOps::get(std::int64_t slot, std::int64_t n) const {
  return prefix(slot_at(const_cast<HostOps*>(this)->f_, slot), n, "get");
}

std::vector<std::int32_t> HostOps::get_i(std::int64_t islot, std::int64_t n) const {
  return prefix(slot_at(const_cast<HostOps*>(this)->i_, islot), n, "get_i");
}

std::vector<std::vector<float>> HostOps::gets(const std::vector<std::int64_t>& slots,
                                              const std::vector<std::int64_t>& counts) const {
  if (counts.size() < slots.size()) DERUZO_ABORT("index " + std::to_string(counts.size()) + " is out of bounds");
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < slots.size(); ++i) out.push_back(get(slots[i], counts[i]));
  return out;
}

void HostOps::get_if(std::int64_t islot, std::int64_t n_i, std::int64_t slot, std::int64_t n_f,
                     std::vector<std::int32_t>& ints, std::vector<float>& floats) const {
  ints = get_i(islot, n_i);
  floats = get(slot, n_f);
}

void HostOps::set(std::int64_t slot, const std::vector<float>& values) { overwrite(slot_at(f_, slot), values, "set"); }

void HostOps::set_i(std::int64_t islot, const std::vector<std::int32_t>& values) {
  overwrite(slot_at(i_, islot), values, "set_i");
}

void HostOps::gather_rows(std::int64_t src, std::int64_t d, std::int64_t idx, std::int64_t n, std::int64_t dst) {
  if (n <= 0 || d <= 0) return;
  const float* s = _fp(src);
  const std::int32_t* ix = _ip(idx);
  float* o = _fp(dst);
  for (std::int64_t k = 0; k < n; ++k) std::copy(s + ix[k] * d, s + ix[k] * d + d, o + k * d);
}

void HostOps::shrink(std::int64_t slot) { std::vector<float>(1, 0.0f).swap(slot_at(f_, slot)); }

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
  const std::vector<float> fm = _feature_major(cs, k, d);
  const std::int64_t work = 3 * k * d;
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) ds[i] = 0.0f;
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
  const bool bisect = k < 1 || k > m;
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        std::vector<std::uint32_t> scratch;
        for (std::int64_t i = b; i < e; ++i) {
          o[i] = bisect ? kth_bisect(s + i * m, m, k) : kth_select(s + i * m, m, k, scratch);
        }
      },
      n, bisect ? 32 * m : 4 * m);
}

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
              if (row[j] > row[best]) best = static_cast<std::int32_t>(j);
            }
          }
          lab[i] = best;
        }
      },
      n, cols);
}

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
        if (t > r) r = t;
      }
      break;
    case 3:
      for (std::int64_t f = 0; f < d; ++f) {
        r = flush(r + flush(dist_pow(std::fabs(flush(flush(a[f]) - flush(b[f]))), p)));
      }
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
      if (na == 0.0f || nb == 0.0f) {
        r = 1.0f;
      } else {
        const float norm = portable_sqrtf(na) * portable_sqrtf(nb);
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
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t t = lo; t < hi; ++t) {
          const std::int64_t i = t / nb;
          o[t] = pair_distance(as + i * dd, bs + (t - i * nb) * dd, d, p, g, metric);
        }
      },
      nb > 0 ? std::max<std::int64_t>(na, 0) * nb : 0, 4 * std::max<std::int64_t>(d, 1));
}

void HostOps::resp(std::int64_t q, std::int64_t n, std::int64_t k, std::int64_t c, std::int64_t l) {
  using checks::numerics::portable_expf;
  using checks::numerics::portable_logf;
  float* qs = _fp(q);
  const float* cs = _fp(c);
  float* ls = _fp(l);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          if (k <= 0) {
            ls[i] = -std::numeric_limits<float>::infinity();
            continue;
          }
          float* row = qs + i * k;
          float mx = 0.0f;
          for (std::int64_t j = 0; j < k; ++j) {
            row[j] = flush(cs[j] - flush(0.5f * row[j]));
            if (j == 0 || row[j] > mx) mx = row[j];
          }
          float s = 0.0f;
          for (std::int64_t j = 0; j < k; ++j) s = flush(s + flush(portable_expf(flush(row[j] - mx))));
          const float lse = flush(mx + flush(portable_logf(s)));
          for (std::int64_t j = 0; j < k; ++j) row[j] = flush(row[j] - lse);
          ls[i] = lse;
        }
      },
      n, 24 * std::max<std::int64_t>(k, 1));
}

void HostOps::ap_e(std::int64_t a, std::int64_t r, std::int64_t n, std::int64_t e) {
  const float* as = _fp(a);
  const float* rs = _fp(r);
  std::int32_t* es = _ip(e);
  for (std::int64_t i = 0; i < n; ++i) es[i] = flush(as[i * n + i] + rs[i * n + i]) > 0.0f ? 1 : 0;
}

void HostOps::ap_r(std::int64_t s, std::int64_t a, std::int64_t r, std::int64_t n, float damping) {
  const float* ss = _fp(s);
  const float* as = _fp(a);
  float* rs = _fp(r);
  const float d1 = flush(1.0f - damping);
  const __m256 vd = _mm256_set1_ps(damping), vd1 = _mm256_set1_ps(d1);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        std::vector<float> u(static_cast<std::size_t>(n));
        for (std::int64_t i = lo; i < hi; ++i) {
          const float* srow = ss + i * n;
          const float* arow = as + i * n;
          float* rrow = rs + i * n;
          std::int64_t j = 0;
          for (; j + 8 <= n; j += 8) {
            _mm256_storeu_ps(u.data() + j, flush8(_mm256_add_ps(_mm256_loadu_ps(arow + j), _mm256_loadu_ps(srow + j))));
          }
          for (; j < n; ++j) u[j] = flush(arow[j] + srow[j]);
          std::int64_t j1 = 0;
          for (j = 1; j < n; ++j) {
            if (u[j] > u[j1]) j1 = j;
          }
          float m2 = std::bit_cast<float>(0xFF7FFFFFu);
          bool have = false;
          for (j = 0; j < n; ++j) {
            if (j != j1 && (!have || u[j] > m2)) {
              m2 = u[j];
              have = true;
            }
          }
          const float m1 = u[j1];
          // Every entry against m1, then entry j1 again against m2 from its old value.
          const float old_j1 = rrow[j1];
          auto update = [&](float rv, float sv, float m) { return flush(flush(damping * rv) + flush(d1 * flush(sv - m))); };
          const __m256 vm1 = _mm256_set1_ps(m1);
          for (j = 0; j + 8 <= n; j += 8) {
            const __m256 fresh = flush8(_mm256_sub_ps(_mm256_loadu_ps(srow + j), vm1));
            const __m256 damped = flush8(_mm256_mul_ps(vd, _mm256_loadu_ps(rrow + j)));
            _mm256_storeu_ps(rrow + j, flush8(_mm256_add_ps(damped, flush8(_mm256_mul_ps(vd1, fresh)))));
          }
          for (; j < n; ++j) rrow[j] = update(rrow[j], srow[j], m1);
          rrow[j1] = update(old_j1, srow[j1], m2);
        }
      },
      n, 6 * std::max<std::int64_t>(n, 1));
}

void HostOps::meanshift(std::int64_t x, std::int64_t n, std::int64_t d, float bandwidth, float threshold,
                        std::int64_t seeds, std::int64_t m, std::int64_t limit, std::int64_t scratch,
                        std::int64_t counts, std::int64_t iters) {
  using checks::numerics::portable_sqrtf;
  const float* xs = _fp(x);
  float* sd = _fp(seeds);
  float* sc = _fp(scratch);
  std::int32_t* cnts = _ip(counts);
  std::int32_t* its = _ip(iters);
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t s = lo; s < hi; ++s) {
          float* centre = sd + s * dd;
          float* total = sc + 2 * dd * s;
          float* block = total + dd;
          for (std::int64_t it = 0;; ++it) {
            std::fill(total, total + dd, 0.0f);
            std::int64_t cnt = 0;
            for (std::int64_t b = 0; b < n; b += 256) {
              std::fill(block, block + dd, 0.0f);
              for (std::int64_t p = b; p < std::min(b + 256, n); ++p) {
                const float* row = xs + p * dd;
                if (!(bandwidth >= portable_sqrtf(sq_sum(centre, row, d)))) continue;
                ++cnt;
                for (std::int64_t f = 0; f < dd; ++f) block[f] = flush(block[f] + flush(row[f]));
              }
              for (std::int64_t f = 0; f < dd; ++f) total[f] = flush(total[f] + block[f]);
            }
            if (cnt == 0) {
              cnts[s] = 0;
              its[s] = static_cast<std::int32_t>(it);
              break;
            }
            // The new mean goes through the block buffer so the shift compares it with the old centre.
            const float cf = static_cast<float>(cnt);
            for (std::int64_t f = 0; f < dd; ++f) block[f] = flush(flush(total[f]) / cf);
            const float shift2 = sq_sum(block, centre, d);
            std::copy(block, block + dd, centre);
            cnts[s] = static_cast<std::int32_t>(cnt);
            // A negative limit stops like a limit of 0 instead of never.
            if (threshold >= portable_sqrtf(shift2) || it >= limit) {
              its[s] = static_cast<std::int32_t>(it);
              break;
            }
          }
        }
      },
      m, 3 * std::max<std::int64_t>(n, 1) * std::max<std::int64_t>(d, 1));
}

std::pair<std::int64_t, std::int64_t> HostOps::ms_unique(std::int64_t seeds, std::int64_t counts,
                                                         std::int64_t iters, std::int64_t m, std::int64_t d,
                                                         std::int64_t out) {
  const float* sd = _fp(seeds);
  const std::int32_t* cnt = _ip(counts);
  const std::int32_t* its = _ip(iters);
  float* o = _fp(out);
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  std::int64_t n_iter = 0;
  for (std::int64_t s = 0; s < m; ++s) n_iter = std::max<std::int64_t>(n_iter, its[s]);
  const auto rep = common::first_equal_rows(sd, m, d, [&](std::int64_t s) { return cnt[s] != 0; });
  std::vector<std::int64_t> inten(static_cast<std::size_t>(std::max<std::int64_t>(m, 0)), 0), reps;
  for (std::int64_t s = 0; s < m; ++s) {
    if (rep[s] >= 0) inten[rep[s]] = cnt[s];
    if (rep[s] == s) reps.push_back(s);
  }
  // g ranks before r: more intensity, or as much and a larger first differing feature.
  // Rows whose order a NaN leaves open keep their seed order, so ranks stay distinct.
  auto before = [&](std::int64_t g, std::int64_t r) {
    if (inten[g] != inten[r]) return inten[g] > inten[r];
    for (std::int64_t f = 0; f < dd; ++f) {
      const float a = sd[g * dd + f], b = sd[r * dd + f];
      if (!(a == b)) {
        if (a > b) return true;
        return !(b > a) && g < r;
      }
    }
    return g < r;
  };
  for (std::int64_t r : reps) {
    std::int64_t rank = 0;
    for (std::int64_t g : reps) rank += g != r && before(g, r);
    std::copy(sd + r * dd, sd + r * dd + dd, o + rank * dd);
  }
  return {static_cast<std::int64_t>(reps.size()), n_iter};
}

std::int64_t HostOps::ms_suppress(std::int64_t centres, std::int64_t dist, float bandwidth, std::int64_t c,
                                  std::int64_t d, std::int64_t out) {
  const float* cs = _fp(centres);
  const float* ds = _fp(dist);
  float* o = _fp(out);
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  std::vector<char> keep(static_cast<std::size_t>(std::max<std::int64_t>(c, 0)), 1);
  for (std::int64_t p = 0; p < c; ++p) {
    if (!keep[p]) continue;
    for (std::int64_t q = 0; q < c; ++q) {
      if (bandwidth >= ds[p * c + q]) keep[q] = 0;
    }
    keep[p] = 1;
  }
  std::int64_t a = 0;
  for (std::int64_t q = 0; q < c; ++q) {
    if (keep[q]) std::copy(cs + q * dd, cs + q * dd + dd, o + dd * a++);
  }
  return a;
}

void HostOps::ap_a(std::int64_t r, std::int64_t a, std::int64_t n, float damping) {
  const float* rs = _fp(r);
  float* as = _fp(a);
  const float d1 = flush(1.0f - damping);
  // A column's term of row j: R[j][c] on the diagonal or when positive, else 0.
  auto term = [&](std::int64_t j, std::int64_t c) {
    const float v = rs[j * n + c];
    return j == c || v > 0.0f ? v : 0.0f;
  };
  const __m256 zero = _mm256_setzero_ps(), vd = _mm256_set1_ps(damping), vd1 = _mm256_set1_ps(d1);
  // Columns in blocks of 8; a chunk of blocks streams the rows once per pass, each column
  // summing its rows in order. The block holding a row's diagonal goes one column at a time.
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        const std::int64_t c0 = 8 * lo, c1 = std::min(8 * hi, n);
        std::vector<float> colsum(static_cast<std::size_t>(c1 - c0), 0.0f);
        float* cs = colsum.data() - c0;
        for (std::int64_t j = 0; j < n; ++j) {
          const float* row = rs + j * n;
          std::int64_t c = c0;
          for (; c + 8 <= c1; c += 8) {
            if (j >= c && j < c + 8) {
              for (std::int64_t l = c; l < c + 8; ++l) cs[l] = flush(cs[l] + term(j, l));
              continue;
            }
            const __m256 v = _mm256_loadu_ps(row + c);
            const __m256 t = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
            _mm256_storeu_ps(cs + c, flush8(_mm256_add_ps(_mm256_loadu_ps(cs + c), t)));
          }
          for (; c < c1; ++c) cs[c] = flush(cs[c] + term(j, c));
        }
        for (std::int64_t k = 0; k < n; ++k) {
          const float* row = rs + k * n;
          float* arow = as + k * n;
          auto one = [&](std::int64_t c) {
            float v = flush(cs[c] - term(k, c));
            if (k != c && v > 0.0f) v = 0.0f;
            arow[c] = flush(flush(damping * arow[c]) + flush(d1 * v));
          };
          std::int64_t c = c0;
          for (; c + 8 <= c1; c += 8) {
            if (k >= c && k < c + 8) {
              for (std::int64_t l = c; l < c + 8; ++l) one(l);
              continue;
            }
            const __m256 v = _mm256_loadu_ps(row + c);
            const __m256 t = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
            __m256 av = flush8(_mm256_sub_ps(_mm256_loadu_ps(cs + c), t));
            av = _mm256_andnot_ps(_mm256_cmp_ps(av, zero, _CMP_GT_OQ), av);  // positive -> +0, NaN kept
            const __m256 damped = flush8(_mm256_mul_ps(vd, _mm256_loadu_ps(arow + c)));
            _mm256_storeu_ps(arow + c, flush8(_mm256_add_ps(damped, flush8(_mm256_mul_ps(vd1, av)))));
          }
          for (; c < c1; ++c) one(c);
        }
      },
      (n + 7) / 8, std::max<std::int64_t>(96 * n, 1));
}

bool HostOps::ap_conv(std::int64_t e, std::int64_t h, std::int64_t n, std::int64_t window, std::int64_t it) {
  const std::int32_t* es = _ip(e);
  std::int32_t* hs = _ip(h);
  const std::int64_t col = it % window;
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    hs[i * window + col] = es[i];
    k += es[i];
  }
  if (it < window || k <= 0) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t sum = 0;
    for (std::int64_t t = 0; t < window; ++t) sum += hs[i * window + t];
    if (sum != 0 && sum != window) return false;
  }
  return true;
}

std::vector<std::int64_t> _ap_argmax_cols(const float* s, std::int64_t n, const std::vector<std::int64_t>& cols) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(n), 0);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t r = lo; r < hi; ++r) {
          const float* row = s + r * n;
          std::int64_t best = 0;
          for (std::size_t t = 1; t < cols.size(); ++t) {
            if (row[cols[t]] > row[cols[best]]) best = static_cast<std::int64_t>(t);
          }
          out[r] = best;
        }
      },
      n, static_cast<std::int64_t>(cols.size()));
  return out;
}

std::int64_t HostOps::ap_exemplars(std::int64_t s, std::int64_t e, std::int64_t n, std::int64_t centres,
                                   std::int64_t labels) {
  const float* ss = _fp(s);
  const std::int32_t* es = _ip(e);
  std::int32_t* cs = _ip(centres);
  std::int32_t* ls = _ip(labels);
  std::vector<std::int64_t> ex;
  for (std::int64_t i = 0; i < n; ++i) {
    if (es[i] != 0) ex.push_back(i);
  }
  if (ex.empty()) {
    std::fill(ls, ls + n, -1);
    return 0;
  }
  const std::int64_t k = static_cast<std::int64_t>(ex.size());
  auto assign = [&] {
    auto c = _ap_argmax_cols(ss, n, ex);
    for (std::int64_t q = 0; q < k; ++q) c[ex[q]] = q;
    return c;
  };
  const auto c = assign();
  std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(k));
  for (std::int64_t h = 0; h < n; ++h) members[c[h]].push_back(h);
  for (std::int64_t q = 0; q < k; ++q) {
    const auto& mem = members[q];
    std::int64_t best = 0;
    float best_sum = 0.0f;
    for (std::size_t p = 0; p < mem.size(); ++p) {
      float acc = 0.0f;
      for (std::int64_t r : mem) acc = flush(acc + ss[r * n + mem[p]]);
      if (p == 0 || acc > best_sum) {
        best = static_cast<std::int64_t>(p);
        best_sum = acc;
      }
    }
    ex[q] = mem[best];
  }
  const auto c2 = assign();
  // The exemplars in use, increasing, and each point's rank among them.
  std::vector<std::int64_t> rank(static_cast<std::size_t>(n), -1);
  for (std::int64_t h = 0; h < n; ++h) rank[ex[c2[h]]] = 0;
  std::int64_t used = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (rank[i] >= 0) {
      rank[i] = used;
      cs[used++] = static_cast<std::int32_t>(i);
    }
  }
  for (std::int64_t h = 0; h < n; ++h) ls[h] = static_cast<std::int32_t>(rank[ex[c2[h]]]);
  return used;
}

std::vector<float> HostOps::get_diag(std::int64_t s, std::int64_t n) const {
  const std::int64_t size = size_of(s);
  std::int64_t nn = 0;
  if (__builtin_mul_overflow(n, n, &nn) || nn > size) {
    throw Refusal("x_cluster host: get_diag of " + std::to_string(n) + " from a slot of " + std::to_string(size));
  }
  const float* v = _fp(s);
  std::vector<float> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(v[i * (n + 1)]);
  return out;
}

void HostOps::tree_leaf_label(std::int64_t parent, std::int64_t label, std::int64_t n, std::int64_t out) {
  const std::int32_t* par = _ip(parent);
  const std::int32_t* lab = _ip(label);
  std::int32_t* o = _ip(out);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t v = i;
    while (lab[v] == 0 && par[v] != v) v = par[v];
    o[i] = lab[v] != 0 ? lab[v] - 1 : -1;
  }
}

void HostOps::optics_order(std::int64_t dist, std::int64_t core, std::int64_t n, float max_eps,
                           std::int64_t order, std::int64_t reach, std::int64_t pred) {
  const float* ds = _fp(dist);
  float* cs = _fp(core);
  std::int32_t* ord = _ip(order);
  float* rs = _fp(reach);
  std::int32_t* ps = _ip(pred);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<char> done(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    if (cs[i] > max_eps) cs[i] = inf;
    rs[i] = inf;
    ps[i] = -1;
  }
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t v = -1;
    for (std::int64_t j = 0; j < n; ++j) {
      if (!done[j] && (v < 0 || rs[v] > rs[j])) v = j;
    }
    done[v] = 1;
    ord[k] = static_cast<std::int32_t>(v);
    if (cs[v] == inf) continue;
    const float* row = ds + v * n;
    for (std::int64_t j = 0; j < n; ++j) {
      if (done[j] || !(max_eps >= row[j])) continue;
      const float cand = row[j] > cs[v] ? row[j] : cs[v];
      if (rs[j] > cand) {
        rs[j] = cand;
        ps[j] = static_cast<std::int32_t>(v);
      }
    }
  }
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
          o[i] = (sel < 0 || lab[i] == sel) && d > 0 ? sq_sum(xs + i * d, cs + static_cast<std::int64_t>(lab[i]) * d, d)
                                                    : 0.0f;
        }
      },
      n, 3 * std::max<std::int64_t>(d, 1));
}

void HostOps::sign_side(std::int64_t src, std::int64_t n, bool negative, std::int64_t dst) {
  const float* s = _fp(src);
  float* o = _fp(dst);
  const float inf = std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = s[i];
    o[i] = negative ? (v < -v ? -v : inf) : (v < 0.0f ? inf : v);
  }
}

void HostOps::kpp_search(std::int64_t closest, std::int64_t weight_slot, std::int64_t n,
                         const std::vector<double>& targets, std::int64_t out) {
  using post_bodies::FF;
  const float* cl = _fp(closest);
  const float* w = weight_slot < 0 ? nullptr : _fp(weight_slot);
  const std::int64_t mode = w ? 2 : 0;
  std::int32_t* o = _ip(out);
  constexpr std::int64_t kBlock = 1024;
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<FF> sums(static_cast<std::size_t>(blocks));
  for (std::int64_t q = 0; q < blocks; ++q) {
    sums[q] = post_bodies::ff_chunk_host(mode, cl, w, nullptr, q * kBlock, std::min(q * kBlock + kBlock, n));
  }
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const float th = static_cast<float>(targets[t]);
    const float tl = static_cast<float>(targets[t] - static_cast<double>(th));
    auto reaches = [&](FF p) { return p.hi > th || (p.hi == th && p.lo >= tl); };
    std::int64_t found = n - 1;
    FF run{0.0f, 0.0f};
    for (std::int64_t q = 0; q < blocks; ++q) {
      const FF next = x_linear::ff_add(run, sums[q]);
      if (!reaches(next)) {
        run = next;
        continue;
      }
      const std::int64_t end = std::min(q * kBlock + kBlock, n);
      found = end - 1;
      for (std::int64_t i = q * kBlock; i < end; ++i) {
        run = x_linear::ff_add(run, post_bodies::ff_term(mode, cl, w, nullptr, i));
        if (reaches(run)) {
          found = i;
          break;
        }
      }
      break;
    }
    o[t] = static_cast<std::int32_t>(found);
  }
}

std::vector<double> HostOps::kpp_pots(std::int64_t dist, std::int64_t closest, std::int64_t weight_slot,
                                      std::int64_t m, std::int64_t n) {
  const float* ds = _fp(dist);
  const float* cl = _fp(closest);
  const float* w = weight_slot < 0 ? nullptr : _fp(weight_slot);
  std::vector<double> pots;
  for (std::int64_t t = 0; t < m; ++t) {
    const post_bodies::FF s = post_bodies::ff_fold_host(w ? 4 : 3, ds + t * n, cl, w, n);
    pots.push_back(static_cast<double>(s.hi) + static_cast<double>(s.lo));
  }
  return pots;
}

void centre_update(float* centres, float* counts, const float* rows, const std::int32_t* labels, const float* w,
                   std::int64_t n, std::int64_t k, std::int64_t d) {
  // Members of each centre in row order.
  std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
  for (std::int64_t i = 0; i < n; ++i) {
    if (labels[i] >= 0 && labels[i] < k) members[static_cast<std::size_t>(labels[i])].push_back(i);
  }
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t t = lo; t < hi; ++t) {
          const auto& mem = members[static_cast<std::size_t>(t)];
          float s = 0.0f;
          for (std::int64_t i : mem) s = flush(s + (w ? w[i] : 1.0f));
          if (!(s > 0.0f)) continue;
          const float v = counts[t];
          for (std::int64_t j = 0; j < d; ++j) {
            float acc = flush(centres[t * d + j] * v);
            for (std::int64_t i : mem) {
              const float xv = flush(rows[i * d + j]);
              acc = flush((w ? flush(xv * w[i]) : xv) + acc);
            }
            centres[t * d + j] = acc;
          }
          counts[t] = flush(s + v);
          const float a = flush(1.0f / counts[t]);
          for (std::int64_t j = 0; j < d; ++j) centres[t * d + j] = flush(a * centres[t * d + j]);
        }
      },
      k, 2 * std::max<std::int64_t>(d, 1) * (n / std::max<std::int64_t>(k, 1) + 1));
}

void HostOps::mb_update(std::int64_t rows, std::int64_t b, std::int64_t labels, std::int64_t centres,
                        std::int64_t counts, std::int64_t k, std::int64_t d) {
  centre_update(_fp(centres), _fp(counts), _fp(rows), _ip(labels), nullptr, b, k, d);
}

void HostOps::mb_draw(std::int64_t islot, std::int64_t count, std::int64_t n, std::uint64_t state) {
  std::int32_t* o = _ip(islot);
  for (std::int64_t q = 0; q < count; ++q) {
    const std::uint64_t z = core::splitmix64_next(state);
    o[q] = n == 0 ? 0 : static_cast<std::int32_t>(z % static_cast<std::uint64_t>(n));
  }
}

double HostOps::kmeans(const std::vector<float>& x, std::int64_t n, std::int64_t d, std::int64_t k,
                       std::int64_t max_iter, double tol, std::uint64_t seed, std::int64_t n_init, std::int64_t init,
                       std::vector<float>& centres, std::vector<std::int32_t>& labels,
                       const std::vector<float>& weights) {
  centres.assign(static_cast<std::size_t>(std::max<std::int64_t>(k * d, 0)), 0.0f);
  std::vector<std::uint32_t> lab(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0u);
  const cluster::host::KMeansParams params{.max_iter = max_iter, .tol = tol, .seed = seed, .n_init = n_init,
                                           .init = init, .metric = cluster::host::L2Expanded,
                                           .oversampling_factor = 2.0, .sparse_shift_check = false};
  const auto fit = cluster::host::host_kmeans_fit(x, n, d, k, centres, lab, weights,
                                                  static_cast<std::int64_t>(weights.size()), params);
  labels.assign(lab.begin(), lab.end());
  return fit.inertia;
}

namespace {

// Squared norm of (x − mean)·U for one row: the reference arithmetic of every lane.
float gauss_row(const float* x, const float* mu, const float* u, std::int64_t d, float* delta) {
  for (std::int64_t m = 0; m < d; ++m) delta[m] = flush(flush(x[m]) - flush(mu[m]));
  float q = 0.0f;
  for (std::int64_t c = 0; c < d; ++c) {
    float y = 0.0f;
    for (std::int64_t m = 0; m <= c; ++m) y = flush(y + flush(u[m * d + c] * delta[m]));
    q = flush(q + flush(y * y));
  }
  return q;
}

}  // namespace

void HostOps::gauss_q(std::int64_t x, std::int64_t n, std::int64_t d, std::int64_t means, std::int64_t factors,
                      std::int64_t K, std::int64_t q) {
  if (n <= 0 || K <= 0) return;
  const float* xs = _fp(x);
  const float* ms = _fp(means);
  const float* us = _fp(factors);
  float* qs = _fp(q);
  const std::int64_t blocks = n / 8;
  host_cells(
      [&](std::int64_t b0, std::int64_t b1) {
        std::vector<float> delta(static_cast<std::size_t>(8 * std::max<std::int64_t>(d, 1)));
        alignas(32) float lane[8];
        for (std::int64_t b = b0; b < b1; ++b) {
          const float* xb = xs + b * 8 * d;
          for (std::int64_t k = 0; k < K; ++k) {
            const float* mu = ms + k * d;
            const float* u = us + k * d * d;
            for (std::int64_t m = 0; m < d; ++m) {
              for (int l = 0; l < 8; ++l) lane[l] = flush(xb[l * d + m]);
              _mm256_storeu_ps(delta.data() + 8 * m,
                               flush8(_mm256_sub_ps(_mm256_load_ps(lane), _mm256_set1_ps(flush(mu[m])))));
            }
            __m256 acc = _mm256_setzero_ps();
            for (std::int64_t c = 0; c < d; ++c) {
              __m256 y = _mm256_setzero_ps();
              for (std::int64_t m = 0; m <= c; ++m) {
                const __m256 dm = _mm256_loadu_ps(delta.data() + 8 * m);
                y = flush8(_mm256_add_ps(y, flush8(_mm256_mul_ps(_mm256_set1_ps(u[m * d + c]), dm))));
              }
              acc = flush8(_mm256_add_ps(acc, flush8(_mm256_mul_ps(y, y))));
            }
            _mm256_store_ps(lane, acc);
            for (int l = 0; l < 8; ++l) qs[(b * 8 + l) * K + k] = lane[l];
          }
        }
      },
      blocks, std::max<std::int64_t>(2 * d * d * K, 1));
  std::vector<float> delta(static_cast<std::size_t>(std::max<std::int64_t>(d, 1)));
  for (std::int64_t i = blocks * 8; i < n; ++i) {
    for (std::int64_t k = 0; k < K; ++k) qs[i * K + k] = gauss_row(xs + i * d, ms + k * d, us + k * d * d, d, delta.data());
  }
}

void HostOps::moments(std::int64_t r, std::int64_t x, std::int64_t n, std::int64_t d, std::int64_t K, float reg,
                      std::int64_t nk, std::int64_t means, std::int64_t covs) {
  if (K <= 0) return;
  const float* rs = _fp(r);
  float* nks = _fp(nk);
  host_cells([&](std::int64_t k) { mixture::nk_levels_cell(rs, n, K, nks, k); }, K, std::max<std::int64_t>(n, 1));
  const auto sz = [](std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(v, 0)); };
  mixture::host::moments_gemm({rs, sz(n * K)}, {_fp(x), sz(n * d)}, n, d, K, {nks, sz(K)}, reg,
                              {_fp(means), sz(K * d)}, {_fp(covs), sz(K * d * d)});
}

namespace {

// Draw number `index` after `seed` as the exact pair (H, L) of its 53-bit uniform.
x_linear::FF resp_draw(std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t z = core::splitmix64_mix(seed + core::kSplitMix64Gamma * index);
  const float h = static_cast<float>(z >> 40) * 0x1p-24f;
  const float l = static_cast<float>((z >> 11) & ((std::uint64_t{1} << 29) - 1)) * 0x1p-53f;
  return x_linear::two_sum(h, l);
}

}  // namespace

void HostOps::rand_resp(std::int64_t out, std::int64_t n, std::int64_t K, std::uint64_t seed) {
  if (n <= 0 || K <= 0) return;
  float* o = _fp(out);
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
          const std::uint64_t base = static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(K) + 1;
          x_linear::FF t{0.0f, 0.0f};
          for (std::int64_t k = 0; k < K; ++k) t = x_linear::ff_add(t, resp_draw(seed, base + k));
          t = {flush(t.hi), flush(t.lo)};
          for (std::int64_t k = 0; k < K; ++k) o[r * K + k] = x_linear::ff_to_f32(x_linear::ff_div(resp_draw(seed, base + k), t));
        }
      },
      n, 16 * K);
}

}  // namespace deruzo::x_cluster::host::host_ops
