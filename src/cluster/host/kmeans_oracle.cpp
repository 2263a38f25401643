#include "cluster/host/kmeans_oracle.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "checks/fixed_point.hpp"
#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/parallel.hpp"
#include "core/refusal.hpp"
#include "core/splitmix64.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::cluster::host {

using checks::numerics::portable_sqrtf;

namespace {

constexpr float kFloatMax = 3.4028235e38f;
constexpr float kTinySquare = 1e-6f;  // bits 0x358637BD

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

void require(bool ok, const char* what) {
  if (!ok) DERUZO_ABORT(what);
}

// ---- identity trace -------------------------------------------------------------------

// Appends `text` to `path` through a fresh open, creating missing parent directories.
void append_text(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
      ::mkdir(path.substr(0, pos).c_str(), 0777);  // existing directories are fine
    }
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    const int err = errno;
    throw Refusal("Failed to open file '" + path + "': " + std::error_code(err, std::generic_category()).message());
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;  // write errors are not reported
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

template <class T>
std::span<const std::uint32_t> as_words(std::span<const T> v) {
  static_assert(sizeof(T) == 4);
  return {reinterpret_cast<const std::uint32_t*>(v.data()), v.size()};
}

}  // namespace

KMeansHostTrace trace_from_env() {
  KMeansHostTrace t;
  const char* p = std::getenv("DERUZO_IDENTITY_TRACE");
  if (p != nullptr && *p != '\0') {
    t.enabled = true;
    t.path = p;
  }
  return t;
}

std::uint64_t trace_digest(std::span<const std::uint32_t> words) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      h ^= (w >> (8 * b)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

KMeansHostTrace header(KMeansHostTrace trace, std::string_view text) {
  if (!trace.enabled) return trace;
  append_text(trace.path, "# " + std::string(text) + "\n");
  return trace;
}

KMeansHostTrace _record_words(KMeansHostTrace trace, std::string_view tag, std::string_view dtype,
                              std::span<const std::uint32_t> words) {
  if (!trace.enabled) return trace;
  const std::uint64_t digest = trace_digest(words);
  if (trace.seq == 0) append_text(trace.path, "# format: deruzo-identity-trace v1\n");
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(digest));
  std::string line = std::to_string(trace.seq);
  line += '\t';
  line += tag;
  line += '\t';
  line += dtype;
  line += '\t';
  line += std::to_string(words.size());
  line += '\t';
  line += hex;
  line += '\n';
  append_text(trace.path, line);
  trace.seq += 1;
  return trace;
}

KMeansHostTrace record_f32(KMeansHostTrace trace, std::string_view tag, std::span<const float> values) {
  return _record_words(std::move(trace), tag, "f32", as_words(values));
}
KMeansHostTrace record_u32(KMeansHostTrace trace, std::string_view tag, std::span<const std::uint32_t> values) {
  return _record_words(std::move(trace), tag, "u32", values);
}
KMeansHostTrace record_i32(KMeansHostTrace trace, std::string_view tag, std::span<const std::int32_t> values) {
  return _record_words(std::move(trace), tag, "i32", as_words(values));
}

std::string _trace_pad2(std::int64_t n) { return (n <= 9 ? "0" : "") + std::to_string(n); }

// ---- ordered sums and scans -------------------------------------------------------------

float _halving(float* v) {
  for (int s = 64; s >= 1; s /= 2) {
    for (int i = 0; i < s; ++i) v[i] = v[i] + v[i + s];
  }
  return v[0];
}

float host_sum_device(std::span<const float> a, std::span<const float> b, std::int64_t n, int mode) {
  if (n < 0) n = 0;
  require(static_cast<std::int64_t>(a.size()) >= n && (mode == 0 || static_cast<std::int64_t>(b.size()) >= n),
          "host_sum_device: list shorter than n");
  const std::int64_t blocks = std::clamp<std::int64_t>((n + 127) / 128, 1, 256);
  auto term = [&](std::int64_t i) -> float {
    const std::size_t u = sz(i);
    if (mode == 1) return flush(flush(a[u]) * flush(b[u]));
    if (mode == 2) {
      const float delta = flush(flush(a[u]) - flush(b[u]));
      return flush(delta * delta);
    }
    return a[u];
  };
  std::vector<float> block_value(sz(blocks));
  float lanes[128];
  const std::int64_t stride = 128 * blocks;
  for (std::int64_t g = 0; g < blocks; ++g) {
    for (int l = 0; l < 128; ++l) {
      float acc = 0.0f;
      for (std::int64_t i = 128 * g + l; i < n; i += stride) acc = flush(acc + term(i));
      lanes[l] = acc;
    }
    block_value[sz(g)] = _halving(lanes);
  }
  for (int l = 0; l < 128; ++l) {
    float acc = 0.0f;
    if (l < blocks) acc = flush(acc + block_value[sz(l)]);
    if (l + 128 < blocks) acc = flush(acc + block_value[sz(l + 128)]);
    lanes[l] = acc;
  }
  return _halving(lanes);
}

namespace {

// The four-warp scan of 128 values into f (f holds a copy of values[0..128) on entry).
void prefix128(const float* values, float* f, bool exclusive) {
  std::array<float, 32> r;
  std::array<float, 32> s{};
  for (int w = 0; w < 4; ++w) {
    float* warp = f + 32 * w;
    for (int off = 1; off <= 16; off *= 2) {
      std::copy(warp, warp + 32, r.begin());
      for (int j = off; j < 32; ++j) warp[j] = r[sz(j)] + r[sz(j - off)];
    }
    if (exclusive) {
      std::copy(warp, warp + 32, r.begin());
      warp[0] = 0.0f;
      for (int j = 1; j < 32; ++j) warp[j] = r[sz(j - 1)];
      s[sz(w)] = warp[31] + values[32 * w + 31];
    } else {
      s[sz(w)] = warp[31];
    }
  }
  for (int off = 1; off <= 16; off *= 2) {
    const std::array<float, 32> c = s;
    for (int j = off; j < 32; ++j) s[sz(j)] = c[sz(j)] + c[sz(j - off)];
  }
  for (int w = 1; w < 4; ++w) {
    for (int j = 0; j < 32; ++j) f[32 * w + j] = f[32 * w + j] + s[sz(w - 1)];
  }
}

}  // namespace

std::vector<float> host_block_prefix_sum(std::span<const float> values, bool exclusive) {
  require(values.size() >= 128, "host_block_prefix_sum: fewer than 128 entries");
  std::vector<float> f(values.begin(), values.end());
  prefix128(values.data(), f.data(), exclusive);
  return f;
}

std::vector<float> host_inclusive_scan(std::span<const float> values, std::int64_t n) {
  if (n < 1) return {};
  require(static_cast<std::int64_t>(values.size()) >= n, "host_inclusive_scan: list shorter than n");
  const std::int64_t nb = (n + 127) / 128;
  // Blocks are independent at the first and third levels; they may run in parallel.
  auto block_values = [&](std::int64_t g, float* out) {
    for (int l = 0; l < 128; ++l) {
      const std::int64_t i = 128 * g + l;
      out[l] = i < n ? values[sz(i)] : 0.0f;
    }
  };
  std::vector<float> totals(sz(nb));
  core::parallel_ranges(
      nb,
      [&](std::int64_t g0, std::int64_t g1) {
        float lanes[128];
        for (std::int64_t g = g0; g < g1; ++g) {
          block_values(g, lanes);
          for (float& v : lanes) v = 0.0f + v;
          totals[sz(g)] = _halving(lanes);
        }
      },
      std::max<std::int64_t>(1, nb / 256));
  const std::int64_t per_lane = (nb + 127) / 128;
  std::array<float, 128> w{};
  for (std::int64_t t = 0; t < 128; ++t) {
    float acc = 0.0f;
    for (std::int64_t j = t * per_lane; j < std::min(t * per_lane + per_lane, nb); ++j) acc = acc + totals[sz(j)];
    w[sz(t)] = acc;
  }
  std::array<float, 128> p = w;
  prefix128(w.data(), p.data(), true);
  std::vector<float> offsets(sz(nb));
  for (std::int64_t t = 0; t < 128; ++t) {
    float m = p[sz(t)];
    for (std::int64_t j = t * per_lane; j < std::min(t * per_lane + per_lane, nb); ++j) {
      offsets[sz(j)] = m;
      m = m + totals[sz(j)];
    }
  }
  std::vector<float> out(sz(n));
  core::parallel_ranges(
      nb,
      [&](std::int64_t g0, std::int64_t g1) {
        float block[128];
        float scan[128];
        for (std::int64_t g = g0; g < g1; ++g) {
          const float base = 0.0f + offsets[sz(g)];
          block_values(g, block);
          std::copy(block, block + 128, scan);
          prefix128(block, scan, false);
          for (int l = 0; l < 128 && 128 * g + l < n; ++l) out[sz(128 * g + l)] = base + scan[l];
        }
      },
      std::max<std::int64_t>(1, nb / 256));
  return out;
}

// ---- distances to a panel of centroids ----------------------------------------------------

namespace {

// Flushed, transposed centroids with a column stride of `stride` >= rows (padding +0):
// T[j·stride + r] = flush(C[r·cols + j]).
std::vector<float> ftz_transpose_strided(std::span<const float> c, std::int64_t rows, std::int64_t cols,
                                         std::int64_t stride, std::size_t size) {
  std::vector<float> t(size, 0.0f);
  if (rows < 1 || cols < 1) return t;
  require(static_cast<std::int64_t>(c.size()) >= rows * cols && static_cast<std::int64_t>(size) >= cols * stride,
          "ftz_transpose: list too short");
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < cols; ++j) t[sz(j * stride + r)] = flush(c[sz(r * cols + j)]);
  }
  return t;
}

// Whether a flushed fma chain over these values can skip its flushes. When every value is
// zero or of magnitude at least 2^-40 (infinities and NaNs included), each product is a
// multiple of 2^-126, and so is every running sum: a sum below 2^-102 in magnitude has at
// most 24 significant bits and is exact, a larger one rounds on a grid no finer than 2^-126.
// A non-zero multiple of 2^-126 is normal, so no step of the chain is ever subnormal and
// the flushes change nothing.
inline bool chain_safe(const float* v, std::int64_t count) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 limit = _mm256_set1_ps(0x1p-40f);
  __m256 bad = zero;
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(v + i), abs_mask);
    bad = _mm256_or_ps(bad, _mm256_and_ps(_mm256_cmp_ps(a, zero, _CMP_GT_OQ), _mm256_cmp_ps(a, limit, _CMP_LT_OQ)));
  }
  bool any = _mm256_movemask_ps(bad) != 0;
  for (; i < count; ++i) {
    const float a = std::fabs(v[i]);
    any = any || (a > 0.0f && a < 0x1p-40f);
  }
  return !any;
}

// Centroids laid out for eight-lane distance evaluation: kp = k rounded up to 8.
struct Panel {
  std::int64_t k = 0;
  std::int64_t kp = 0;
  std::int64_t d = 0;
  std::vector<float> ct;    // d × kp, flushed
  std::vector<float> norm;  // kp stored norms (padding +0)
  bool safe = false;        // chain_safe over ct
};

Panel make_panel(std::span<const float> c, std::int64_t k, std::int64_t d, std::span<const float> c_norm) {
  Panel p;
  p.k = std::max<std::int64_t>(k, 0);
  p.kp = (p.k + 7) / 8 * 8;
  p.d = std::max<std::int64_t>(d, 0);
  p.ct = ftz_transpose_strided(c, p.k, p.d, p.kp, std::max<std::size_t>(sz(p.d * p.kp), 8));
  p.norm.assign(sz(std::max<std::int64_t>(p.kp, 8)), 0.0f);
  require(static_cast<std::int64_t>(c_norm.size()) >= p.k, "panel: norms shorter than k");
  std::copy(c_norm.begin(), c_norm.begin() + p.k, p.norm.begin());
  p.safe = chain_safe(p.ct.data(), static_cast<std::int64_t>(p.ct.size()));
  return p;
}

// One step of a lane chain: flush(fma(x, c, acc)); the flush is dropped on chains that
// chain_safe proved free of subnormals.
template <bool Flush>
inline __m256 chain_step(__m256 x, __m256 c, __m256 acc) {
  if constexpr (Flush) {
    return flush8(_mm256_fmadd_ps(x, c, acc));
  } else {
    return _mm256_fmadd_ps(x, c, acc);
  }
}

// acc[b] = the flushed fma chain over the d features of xf (flushed row) against the
// panel columns col0 + 8b … col0 + 8b + 7; one sequential chain per lane.
template <bool Flush, int NB>
inline void dot_group(const float* xf, const float* ct, std::int64_t kp, std::int64_t d, std::int64_t col0,
                      __m256* acc) {
  __m256 a[NB];  // kept in registers: the loops below are fully unrolled
#pragma GCC unroll 8
  for (int b = 0; b < NB; ++b) a[b] = _mm256_setzero_ps();
  const float* col = ct + col0;
  for (std::int64_t t = 0; t < d; ++t, col += kp) {
    const __m256 xb = _mm256_set1_ps(xf[t]);
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) a[b] = chain_step<Flush>(xb, _mm256_loadu_ps(col + 8 * b), a[b]);
  }
#pragma GCC unroll 8
  for (int b = 0; b < NB; ++b) acc[b] = a[b];
}

// Runs body(col0, acc, nblocks) over the panel in groups of up to eight 8-lane blocks.
template <bool Flush, class Body>
inline void for_dot_groups(const float* xf, const float* ct, std::int64_t kp, std::int64_t d, Body&& body) {
  __m256 acc[8];
  for (std::int64_t col0 = 0; col0 < kp; col0 += 64) {
    const int nb = static_cast<int>(std::min<std::int64_t>(8, (kp - col0) / 8));
    switch (nb) {
      case 8: dot_group<Flush, 8>(xf, ct, kp, d, col0, acc); break;
      case 7: dot_group<Flush, 7>(xf, ct, kp, d, col0, acc); break;
      case 6: dot_group<Flush, 6>(xf, ct, kp, d, col0, acc); break;
      case 5: dot_group<Flush, 5>(xf, ct, kp, d, col0, acc); break;
      case 4: dot_group<Flush, 4>(xf, ct, kp, d, col0, acc); break;
      case 3: dot_group<Flush, 3>(xf, ct, kp, d, col0, acc); break;
      case 2: dot_group<Flush, 2>(xf, ct, kp, d, col0, acc); break;
      default: dot_group<Flush, 1>(xf, ct, kp, d, col0, acc); break;
    }
    body(col0, acc, nb);
  }
}

// Flushed copy of row i of x.
inline void flushed_row(std::span<const float> x, std::int64_t i, std::int64_t d, float* out) {
  const float* row = x.data() + sz(i * d);
  std::int64_t t = 0;
  for (; t + 8 <= d; t += 8) _mm256_storeu_ps(out + t, flush8(_mm256_loadu_ps(row + t)));
  for (; t < d; ++t) out[t] = flush(row[t]);
}

// Dot chains of RB rows (flushed, RB × d at xf) against the NB blocks of a panel of
// kp = 8·NB columns: acc[r·NB + b]. Several rows side by side hide the latency of the
// chains when the panel is narrow; each lane is still its own sequential chain.
template <bool Flush, int RB, int NB>
inline void dot_tile(const float* xf, std::int64_t d, const float* ct, __m256* acc) {
  __m256 a[RB * NB];  // kept in registers: the loops below are fully unrolled
#pragma GCC unroll 16
  for (int e = 0; e < RB * NB; ++e) a[e] = _mm256_setzero_ps();
  const float* col = ct;
  for (std::int64_t t = 0; t < d; ++t, col += 8 * NB) {
    __m256 c[NB];
#pragma GCC unroll 16
    for (int b = 0; b < NB; ++b) c[b] = _mm256_loadu_ps(col + 8 * b);
#pragma GCC unroll 16
    for (int r = 0; r < RB; ++r) {
      const __m256 xb = _mm256_set1_ps(xf[r * d + t]);
#pragma GCC unroll 16
      for (int b = 0; b < NB; ++b) a[r * NB + b] = chain_step<Flush>(xb, c[b], a[r * NB + b]);
    }
  }
#pragma GCC unroll 16
  for (int e = 0; e < RB * NB; ++e) acc[e] = a[e];
}

// For every row i of [r0, r1) in order: body(i, col0, acc, nb) for each group of panel
// columns (acc[b] the chains against columns col0 + 8b …), then done(i). xf is scratch for
// four flushed rows (4·d floats). `panel_safe`: chain_safe over the panel.
template <class Body, class Done>
inline void panel_rows(std::span<const float> x, std::int64_t d, std::int64_t r0, std::int64_t r1, const float* ct,
                       std::int64_t kp, bool panel_safe, float* xf, Body&& body, Done&& done) {
  std::int64_t i = r0;
  if (kp == 8 || kp == 16) {
    __m256 acc[8];
    const int nb = static_cast<int>(kp / 8);
    for (; i + 4 <= r1; i += 4) {
      for (int r = 0; r < 4; ++r) flushed_row(x, i + r, d, xf + r * d);
      const bool fast = panel_safe && chain_safe(xf, 4 * d);
      if (nb == 1) {
        fast ? dot_tile<false, 4, 1>(xf, d, ct, acc) : dot_tile<true, 4, 1>(xf, d, ct, acc);
      } else {
        fast ? dot_tile<false, 4, 2>(xf, d, ct, acc) : dot_tile<true, 4, 2>(xf, d, ct, acc);
      }
      for (int r = 0; r < 4; ++r) {
        body(i + r, std::int64_t{0}, acc + r * nb, nb);
        done(i + r);
      }
    }
  }
  for (; i < r1; ++i) {
    flushed_row(x, i, d, xf);
    auto group = [&](std::int64_t col0, const __m256* acc, int nb) { body(i, col0, acc, nb); };
    if (panel_safe && chain_safe(xf, d)) {
      for_dot_groups<false>(xf, ct, kp, d, group);
    } else {
      for_dot_groups<true>(xf, ct, kp, d, group);
    }
    done(i);
  }
}

// Candidate distances of a row (stored norm xn) to panel columns col0 … col0 + 8·nb − 1 from
// their dot chains, into cand: g = flush(fma(dot, −2, flush(flush(c_norm) + flush(xn)))),
// +0 when g <= 0 or when the stored norms are equal and g·g < 1e-6.
inline void candidates_from_dots(const __m256* acc, int nb, std::int64_t col0, float xn, const Panel& p,
                                 float* cand) {
  const __m256 xn8 = _mm256_set1_ps(xn);
  const __m256 xf8 = flush8(xn8);
  const __m256 minus2 = _mm256_set1_ps(-2.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 tiny = _mm256_set1_ps(kTinySquare);
  for (int b = 0; b < nb; ++b) {
    const __m256 cn = _mm256_loadu_ps(p.norm.data() + col0 + 8 * b);
    const __m256 s = flush8(_mm256_add_ps(flush8(cn), xf8));
    const __m256 g = flush8(_mm256_fmadd_ps(acc[b], minus2, s));
    const __m256 le = _mm256_cmp_ps(g, zero, _CMP_LE_OQ);
    const __m256 eq =
        _mm256_and_ps(_mm256_cmp_ps(xn8, cn, _CMP_EQ_OQ), _mm256_cmp_ps(_mm256_mul_ps(g, g), tiny, _CMP_LT_OQ));
    _mm256_storeu_ps(cand + col0 + 8 * b, _mm256_andnot_ps(_mm256_or_ps(le, eq), g));
  }
}

// The serial choice over cand[0..k) — take j when cand[j] < best, or equal with j below
// the label so far, from (3.4028235e38, no label) — in vector form: best is the smallest
// non-NaN candidate capped at the largest finite float, and the label the first index
// holding it. Candidates are never -0, so equality on values is equality on bits.
// cand has kp >= k entries (a multiple of 8); the padding is overwritten.
inline std::uint32_t nearest(float* cand, std::int64_t k, std::int64_t kp, float& best) {
  for (std::int64_t j = k; j < kp; ++j) cand[j] = NAN;
  __m256 m8 = _mm256_set1_ps(kFloatMax);
  for (std::int64_t j = 0; j < kp; j += 8) m8 = _mm256_min_ps(_mm256_loadu_ps(cand + j), m8);  // NaN keeps m8
  __m128 m4 = _mm_min_ps(_mm256_castps256_ps128(m8), _mm256_extractf128_ps(m8, 1));
  m4 = _mm_min_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_min_ss(m4, _mm_shuffle_ps(m4, m4, 1));
  best = _mm_cvtss_f32(m4);
  const __m256 b8 = _mm256_set1_ps(best);
  for (std::int64_t j = 0; j < kp; j += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(cand + j), b8, _CMP_EQ_OQ));
    if (hits != 0) return static_cast<std::uint32_t>(j + __builtin_ctz(static_cast<unsigned>(hits)));
  }
  return kNoLabel;
}

// Task cap so that small problems stay on the calling thread.
std::int64_t work_cap(std::int64_t rows, std::int64_t per_row) {
  const double work = static_cast<double>(rows) * static_cast<double>(std::max<std::int64_t>(per_row, 1));
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(work / 131072.0, 1024.0)));
}

}  // namespace

std::vector<float> host_ftz_transpose(std::span<const float> c, std::int64_t rows, std::int64_t cols) {
  const std::int64_t cells = rows * cols;
  return ftz_transpose_strided(c, rows, cols, rows, sz(std::max<std::int64_t>(cells, 1)));
}

void host_assign(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                 std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                 bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist) {
  if (n < 1) return;
  d = std::max<std::int64_t>(d, 0);
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(x_norm.size()) >= n &&
              static_cast<std::int64_t>(labels.size()) >= n && static_cast<std::int64_t>(min_dist.size()) >= n,
          "host_assign: list shorter than n");
  const Panel p = make_panel(c, k, d, c_norm);
  core::parallel_ranges(
      n,
      [&](std::int64_t r0, std::int64_t r1) {
        std::vector<float> xf(sz(4 * std::max<std::int64_t>(d, 1)));
        std::vector<float> cand(sz(std::max<std::int64_t>(p.kp, 8)));
        panel_rows(
            x, d, r0, r1, p.ct.data(), p.kp, p.safe, xf.data(),
            [&](std::int64_t i, std::int64_t col0, const __m256* acc, int nb) {
              candidates_from_dots(acc, nb, col0, x_norm[sz(i)], p, cand.data());
            },
            [&](std::int64_t i) {
              float best;
              labels[sz(i)] = nearest(cand.data(), p.k, p.kp, best);
              min_dist[sz(i)] = take_sqrt ? portable_sqrtf(best) : best;
            });
      },
      work_cap(n, p.kp * (d + 4)));
}

std::int64_t host_checked_label(std::span<const std::uint32_t> labels, std::int64_t row, std::int64_t k) {
  require(row >= 0 && static_cast<std::size_t>(row) < labels.size(), "host_checked_label: row out of range");
  const std::uint32_t label = labels[sz(row)];
  if (k > 0 && static_cast<std::uint64_t>(label) < static_cast<std::uint64_t>(k)) return label;
  throw Refusal("kmeans host: row " + std::to_string(row) + " has no nearest centroid (label " +
                std::to_string(label) + " of " + std::to_string(k) +
                "); a distance was not finite, so the input or the centroids carry a NaN, an infinity or an "
                "overflowing value");
}

void host_validate_params(std::int64_t metric, std::int64_t n_clusters, double tol, double oversampling_factor) {
  if (static_cast<std::uint64_t>(metric) > 1) {
    throw Refusal(
        "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=" +
        std::to_string(metric));
  }
  if (n_clusters <= 0) throw Refusal("invalid parameter (n_clusters<=0)");
  if (tol <= 0.0) throw Refusal("invalid parameter (tol<=0)");
  if (oversampling_factor < 0.0) throw Refusal("invalid parameter (oversampling_factor<0)");
}

void host_kmeans_validate(std::int64_t n_samples, std::int64_t n_features, std::int64_t n_clusters,
                          std::int64_t n_weights) {
  if (n_samples < 1 || n_features < 1 || n_clusters < 1) {
    throw Refusal("kmeans_fit needs n_samples, n_features and n_clusters >= 1: got " + std::to_string(n_samples) +
                  ", " + std::to_string(n_features) + ", " + std::to_string(n_clusters));
  }
  if (n_weights != 0 && n_weights != n_samples) {
    throw Refusal("kmeans_fit needs n_weights == 0 (unit weights) or == n_samples: got " +
                  std::to_string(n_weights) + " for " + std::to_string(n_samples) + " samples");
  }
  if (n_clusters > n_samples) {
    throw Refusal("kmeans_fit cannot form more clusters than samples: " + std::to_string(n_clusters) + " > " +
                  std::to_string(n_samples));
  }
}

void host_kmeans_check_sizes(const char* entry, std::int64_t n, std::int64_t d, std::int64_t k) {
  if (n < 1 || d < 1 || k < 1) {
    throw Refusal(std::string(entry) + " needs n_samples, n_features and n_clusters >= 1: got " + std::to_string(n) +
                  ", " + std::to_string(d) + ", " + std::to_string(k));
  }
}

namespace {

void predict_checks(const char* entry, std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t metric) {
  host_kmeans_check_sizes(entry, n, d, k);
  host_validate_params(metric, k, 0.0001, 2.0);
}

}  // namespace

void host_kmeans_predict(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                         std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                         std::span<std::uint32_t> labels) {
  predict_checks("kmeans_predict", n_samples, n_features, n_clusters, metric);
  const std::vector<float> xn = host_row_norms(x, n_samples, n_features, false);
  const std::vector<float> cn = host_row_norms(c, n_clusters, n_features, false);
  std::vector<float> dist(sz(n_samples), 0.0f);
  host_assign(x, n_samples, xn, c, n_clusters, cn, n_features, metric != 0, labels, dist);
}

void host_kmeans_transform(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                           std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                           std::span<float> out) {
  predict_checks("kmeans_transform", n_samples, n_features, n_clusters, metric);
  const std::int64_t n = n_samples, d = n_features, k = n_clusters;
  require(static_cast<std::int64_t>(out.size()) >= n * k && static_cast<std::int64_t>(x.size()) >= n * d,
          "host_kmeans_transform: list too short");
  const std::vector<float> xn = host_row_norms(x, n, d, false);
  const std::vector<float> cn = host_row_norms(c, k, d, false);
  const Panel p = make_panel(c, k, d, cn);
  const bool root = metric != 0;
  core::parallel_ranges(
      n,
      [&](std::int64_t r0, std::int64_t r1) {
        std::vector<float> xf(sz(4 * d));
        std::vector<float> cand(sz(std::max<std::int64_t>(p.kp, 8)));
        panel_rows(
            x, d, r0, r1, p.ct.data(), p.kp, p.safe, xf.data(),
            [&](std::int64_t i, std::int64_t col0, const __m256* acc, int nb) {
              candidates_from_dots(acc, nb, col0, xn[sz(i)], p, cand.data());
            },
            [&](std::int64_t i) {
              float* row = out.data() + sz(i * k);
              for (std::int64_t j = 0; j < k; ++j) row[j] = root ? portable_sqrtf(cand[sz(j)]) : cand[sz(j)];
            });
      },
      work_cap(n, p.kp * (d + 4)));
}

// ---- fixed-point sums ---------------------------------------------------------------------

namespace {

constexpr std::int64_t kSumChunk = 8192;

inline std::int32_t trunc_i32(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

void host_accumulate(std::span<const float> x, std::int64_t n, std::int64_t d,
                     std::span<const std::uint32_t> labels, std::span<const float> weights, std::int64_t k,
                     float s_f, float s_w, std::span<std::int32_t> sums_i32, std::span<std::int32_t> weight_i32) {
  n = std::max<std::int64_t>(n, 0);
  d = std::max<std::int64_t>(d, 0);
  k = std::max<std::int64_t>(k, 0);
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(labels.size()) >= n &&
              static_cast<std::int64_t>(weights.size()) >= n && static_cast<std::int64_t>(sums_i32.size()) >= k * d &&
              static_cast<std::int64_t>(weight_i32.size()) >= k,
          "host_accumulate: list too short");
  for (std::int64_t i = 0; i < n; ++i) host_checked_label(labels, i, k);
  const std::int64_t chunks = (n + kSumChunk - 1) / kSumChunk;
  const std::size_t width = sz(k * d + k);
  // One wrapping buffer per task; integer sums make any grouping of rows give the same bits.
  const std::int64_t tasks = chunks < 2 ? 1 : std::min(core::host_task_count(chunks), work_cap(n, d * 2));
  std::vector<std::int32_t> buffers(width * sz(std::max<std::int64_t>(tasks, 1)), 0);
  const __m256 sf8 = _mm256_set1_ps(s_f);
  auto run = [&](std::int64_t task) {
    auto [c0, c1] = core::task_range(task, chunks, tasks);
    std::int32_t* f = buffers.data() + width * sz(task);
    std::int32_t* wsum = f + k * d;
    for (std::int64_t i = c0 * kSumChunk; i < std::min(n, c1 * kSumChunk); ++i) {
      const std::int64_t label = labels[sz(i)];
      const float w = weights[sz(i)];
      const float* row = x.data() + sz(i * d);
      std::int32_t* dst = f + label * d;
      const __m256 w8 = _mm256_set1_ps(w);
      std::int64_t j = 0;
      for (; j + 8 <= d; j += 8) {
        const __m256 v = _mm256_mul_ps(sf8, _mm256_mul_ps(w8, _mm256_loadu_ps(row + j)));
        const __m256i q = _mm256_cvttps_epi32(v);
        __m256i* out = reinterpret_cast<__m256i*>(dst + j);
        _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), q));
      }
      for (; j < d; ++j) dst[j] = wrap_add(dst[j], trunc_i32(s_f * (w * row[j])));
      wsum[label] = wrap_add(wsum[label], trunc_i32(s_w * w));
    }
  };
  if (tasks == 1) {
    run(0);
  } else {
    core::host_parallelize(run, tasks);
  }
  std::fill(sums_i32.begin(), sums_i32.begin() + k * d, 0);
  std::fill(weight_i32.begin(), weight_i32.begin() + k, 0);
  for (std::int64_t t = 0; t < tasks; ++t) {
    const std::int32_t* f = buffers.data() + width * sz(t);
    for (std::int64_t e = 0; e < k * d; ++e) sums_i32[sz(e)] = wrap_add(sums_i32[sz(e)], f[e]);
    for (std::int64_t c = 0; c < k; ++c) weight_i32[sz(c)] = wrap_add(weight_i32[sz(c)], f[k * d + c]);
  }
}

void host_update_centroids(std::span<const float> current, std::span<const std::int32_t> sums_i32,
                           std::span<const std::int32_t> weight_i32, std::int64_t k, std::int64_t d, float s_f,
                           float s_w, std::span<float> out) {
  require(static_cast<std::int64_t>(current.size()) >= k * d && static_cast<std::int64_t>(out.size()) >= k * d &&
              static_cast<std::int64_t>(sums_i32.size()) >= k * d && static_cast<std::int64_t>(weight_i32.size()) >= k,
          "host_update_centroids: list too short");
  for (std::int64_t c = 0; c < k; ++c) {
    const float wq = flush(static_cast<float>(weight_i32[sz(c)]) / s_w);
    for (std::int64_t j = 0; j < d; ++j) {
      const std::size_t e = sz(c * d + j);
      out[e] = wq == 0.0f ? current[e] : flush(flush(static_cast<float>(sums_i32[e]) / s_f) / wq);
    }
  }
}

// ---- initialisation -----------------------------------------------------------------------

std::uint64_t HostRngReplay::next() { return core::splitmix64_next(state); }

std::int64_t HostRngReplay::index(std::int64_t m) {
  const std::uint64_t r = next();
  return m >= 1 ? static_cast<std::int64_t>(r % static_cast<std::uint64_t>(m)) : 0;
}

float HostRngReplay::uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1p-53); }

double host_init_log(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FE0000000000000ull);
  double e = static_cast<double>(static_cast<std::int64_t>((bits >> 52) & 0x7FF) - 1022);
  double z;
  if (m < 0.7071067811865476) {
    e = e - 1.0;
    z = (m + m) - 1.0;
  } else {
    z = m - 1.0;
  }
  double poly = 0.070376836292;
  for (double c : {-0.1151461031, 0.1167699874, -0.12420140846, 0.14249322787, -0.16668057665, 0.20000714765,
                   -0.24999993993, 0.33333331174}) {
    poly = std::fma(poly, z, c);
  }
  const double zz = z * z;
  return std::fma(e, 0.6931471805599453, z + std::fma(zz, -0.5, (z * zz) * poly));
}

std::int64_t host_local_trials(std::int64_t k) {
  return 2 + static_cast<std::int64_t>(std::ceil(host_init_log(static_cast<double>(k))));
}

void host_init_random(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t k,
                      std::span<float> centroids, HostRngReplay& rng) {
  if (k < 1) return;
  require(k <= n && static_cast<std::int64_t>(centroids.size()) >= k * d &&
              static_cast<std::int64_t>(x.size()) >= n * d,
          "host_init_random: needs k <= n and room for k rows");
  std::vector<std::uint8_t> chosen(sz(n), 0);
  for (std::int64_t j = 0; j < k;) {
    const std::int64_t i = rng.index(n);
    if (chosen[sz(i)]) continue;
    chosen[sz(i)] = 1;
    std::copy_n(x.begin() + i * d, d, centroids.begin() + j * d);
    ++j;
  }
}

void host_kmeans_plus_plus(std::span<const float> x, std::span<const float> x_norm, std::int64_t n,
                           std::int64_t d, std::int64_t k, bool take_sqrt, std::span<float> centroids,
                           HostRngReplay& rng) {
  if (k < 1) return;
  require(n >= 1 && k <= n && static_cast<std::int64_t>(centroids.size()) >= k * d &&
              static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(x_norm.size()) >= n,
          "host_kmeans_plus_plus: needs 1 <= k <= n and room for k rows");
  const std::int64_t trials = host_local_trials(k);
  const std::int64_t first = rng.index(n);
  std::copy_n(x.begin() + first * d, d, centroids.begin());

  std::vector<float> closest(sz(n));
  {
    std::vector<std::uint32_t> scratch(sz(n));
    const float c0_norm = host_row_norm(centroids, 0, d, false);
    host_assign(x, n, x_norm, centroids, 1, std::span<const float>(&c0_norm, 1), d, take_sqrt, scratch, closest);
  }
  if (k == 1) return;

  std::vector<float> u(sz(trials));
  std::vector<float> cand_rows(sz(trials * d));
  std::vector<float> e(sz(trials * n));  // e[a·n + r]: candidate a, row r
  const std::int64_t tp = (trials + 7) / 8 * 8;
  std::vector<float> potentials(sz(trials));
  for (std::int64_t c = 1; c < k; ++c) {
    for (std::int64_t l = 0; l < trials; ++l) u[sz(l)] = rng.uniform();
    const std::vector<float> running = host_inclusive_scan(closest, n);
    const float total = running[sz(n - 1)];
    for (std::int64_t l = 0; l < trials; ++l) {
      const float target = u[sz(l)] * total;
      std::int64_t lo = 0, hi = n;
      while (lo < hi) {
        const std::int64_t mid = (lo + hi) / 2;
        if (target > running[sz(mid)]) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      const std::int64_t pick = std::min(lo, n - 1);
      std::copy_n(x.begin() + pick * d, d, cand_rows.begin() + l * d);
    }
    const std::vector<float> y_norm = host_row_norms(cand_rows, trials, d, false);
    const Panel panel = make_panel(cand_rows, trials, d, y_norm);

    // Candidate distances: each product is the flushed fma chain plus +0.0 (so -0 reads as
    // +0), then e = flush(fma(G, −2, flush(flush(y_norm) + flush(x_norm)))), +0 when <= 0.
    core::parallel_ranges(
        n,
        [&](std::int64_t r0, std::int64_t r1) {
          std::vector<float> xf(sz(4 * std::max<std::int64_t>(d, 1)));
          alignas(32) float lanes[8];
          const __m256 zero = _mm256_setzero_ps();
          const __m256 minus2 = _mm256_set1_ps(-2.0f);
          panel_rows(
              x, d, r0, r1, panel.ct.data(), tp, panel.safe, xf.data(),
              [&](std::int64_t r, std::int64_t col0, const __m256* acc, int nb) {
                const __m256 xn8 = flush8(_mm256_set1_ps(x_norm[sz(r)]));
                for (int b = 0; b < nb; ++b) {
                  const __m256 g = flush8(_mm256_add_ps(acc[b], zero));
                  const __m256 s =
                      flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(panel.norm.data() + col0 + 8 * b)), xn8));
                  const __m256 ev = flush8(_mm256_fmadd_ps(g, minus2, s));
                  _mm256_store_ps(lanes, _mm256_andnot_ps(_mm256_cmp_ps(ev, zero, _CMP_LE_OQ), ev));
                  for (int l = 0; l < 8 && col0 + 8 * b + l < trials; ++l) e[sz((col0 + 8 * b + l) * n + r)] = lanes[l];
                }
              },
              [](std::int64_t) {});
        },
        work_cap(n, tp * (d + 4)));

    // Potentials: 128 lanes over the rows r ≡ l (mod 128), each flush(min(e, D) + lane);
    // candidates are independent, one task each.
    auto potential = [&](std::int64_t a) {
      const float* ea = e.data() + sz(a * n);
      __m256 acc[16];
      for (auto& v : acc) v = _mm256_setzero_ps();
      std::int64_t r = 0;
      for (; r + 128 <= n; r += 128) {
        for (int v = 0; v < 16; ++v) {
          const __m256 ev = _mm256_loadu_ps(ea + r + 8 * v);
          const __m256 dv = _mm256_loadu_ps(closest.data() + r + 8 * v);
          const __m256 m = _mm256_blendv_ps(dv, ev, _mm256_cmp_ps(ev, dv, _CMP_LT_OQ));
          acc[v] = flush8(_mm256_add_ps(m, acc[v]));
        }
      }
      alignas(32) float lanes[128];
      for (int v = 0; v < 16; ++v) _mm256_store_ps(lanes + 8 * v, acc[v]);
      for (std::int64_t l = 0; r + l < n; ++l) {
        const float ev = ea[r + l];
        const float dv = closest[sz(r + l)];
        lanes[l] = flush((ev < dv ? ev : dv) + lanes[l]);
      }
      potentials[sz(a)] = _halving(lanes);
    };
    core::parallel_ranges(
        trials,
        [&](std::int64_t a0, std::int64_t a1) {
          for (std::int64_t a = a0; a < a1; ++a) potential(a);
        },
        n >= 65536 ? 1024 : 1);
    std::int64_t best = 0;
    for (std::int64_t a = 1; a < trials; ++a) {
      if (potentials[sz(best)] > potentials[sz(a)]) best = a;
    }
    const float* eb = e.data() + sz(best * n);
    for (std::int64_t r = 0; r < n; ++r) {
      if (eb[r] < closest[sz(r)]) closest[sz(r)] = eb[r];
    }
    std::copy_n(cand_rows.begin() + best * d, d, centroids.begin() + c * d);
  }
}

// ---- restart driver -----------------------------------------------------------------------

namespace {

struct Work {
  std::vector<float> current;
  std::vector<float> next;
  std::vector<float> min_dist;
  std::vector<std::int32_t> sums;
  std::vector<std::int32_t> weight_sums;
};

struct RestartResult {
  float inertia;
  std::int64_t n_iter;
};

struct FitInputs {
  std::span<const float> x;
  std::int64_t n;
  std::int64_t d;
  std::span<const float> weights;
  std::int64_t k;
  std::span<const float> x_norm;
  std::span<std::uint32_t> labels;
  const KMeansParams& params;
  float feature_scale;
  float weight_scale;
};

// Lloyd iterations, final assignment and inertia of one restart from work.current.
RestartResult run_lloyd(const FitInputs& in, Work& w, KMeansHostTrace& trace, const std::string& restart_prefix) {
  const std::int64_t n = in.n, d = in.d, k = in.k;
  const bool take_sqrt = in.params.metric != 0;
  const std::int64_t max_iter = in.params.max_iter;
  const std::int64_t kd = k * d;
  std::int64_t n_iter = max_iter + 1;
  for (std::int64_t it = 1; it <= max_iter; ++it) {
    const std::string tag = restart_prefix + "iter" + _trace_pad2(it) + ".";
    const std::vector<float> cn = host_row_norms(w.current, k, d, false);
    host_assign(in.x, n, in.x_norm, w.current, k, cn, d, take_sqrt, in.labels, w.min_dist);
    trace = record_f32(trace, tag + "centroid_norm", cn);
    trace = record_u32(trace, tag + "labels", in.labels.first(sz(n)));
    trace = record_f32(trace, tag + "min_dist", w.min_dist);
    host_accumulate(in.x, n, d, in.labels, in.weights, k, in.feature_scale, in.weight_scale, w.sums, w.weight_sums);
    host_update_centroids(w.current, w.sums, w.weight_sums, k, d, in.feature_scale, in.weight_scale, w.next);
    trace = record_i32(trace, tag + "sums_i32", w.sums);
    trace = record_i32(trace, tag + "weight_i32", w.weight_sums);
    trace = record_f32(trace, tag + "new_centroids", w.next);
    const bool test =
        !in.params.sparse_shift_check || trace.enabled || it % 4 == 0 || it == max_iter;
    if (!test) {
      w.current.swap(w.next);
      continue;
    }
    const float shift = host_sum_device(w.current, w.next, kd, 2);
    w.current.swap(w.next);
    if (trace.enabled) trace = record_f32(trace, tag + "shift", std::span<const float>(&shift, 1));
    if (in.params.tol > static_cast<double>(shift)) {
      n_iter = it;
      break;
    }
  }
  const std::vector<float> cn = host_row_norms(w.current, k, d, false);
  host_assign(in.x, n, in.x_norm, w.current, k, cn, d, take_sqrt, in.labels, w.min_dist);
  const float inertia = host_sum_device(w.min_dist, in.weights, n, 1);
  trace = record_u32(trace, restart_prefix + "final.labels", in.labels.first(sz(n)));
  trace = record_f32(trace, restart_prefix + "final.centroids", w.current);
  if (trace.enabled) trace = record_f32(trace, restart_prefix + "final.inertia", std::span<const float>(&inertia, 1));
  return {inertia, n_iter};
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Scalable k-means++ into `start` (k·d): oversampled candidate rounds, then the weighted
// re-fit of the pool when it holds more than k rows.
void scalable_start(const FitInputs& in, std::span<float> start, HostRngReplay& rng, KMeansHostTrace& trace,
                    const std::string& restart_prefix, std::int64_t init_max_iter) {
  const std::int64_t n = in.n, d = in.d, k = in.k;
  if (n >= 16777216) {
    throw Refusal(
        "scalable k-means++ selection scan counts in Float32 and is exact only below 2^24 rows; got " +
        std::to_string(n));
  }
  const bool take_sqrt = in.params.metric != 0;
  std::vector<std::uint8_t> selected(sz(n), 0);
  std::vector<float> pool;
  const std::int64_t first = rng.index(n);
  selected[sz(first)] = 1;
  pool.insert(pool.end(), in.x.begin() + first * d, in.x.begin() + (first + 1) * d);
  std::int64_t pool_rows = 1;

  std::vector<float> dist(sz(n));
  std::vector<std::uint32_t> labels(sz(n));
  auto assign_pool = [&] {
    const std::vector<float> pn = host_row_norms(pool, pool_rows, d, false);
    host_assign(in.x, n, in.x_norm, pool, pool_rows, pn, d, take_sqrt, labels, dist);
  };
  assign_pool();
  float psi = host_sum_device(dist, dist, n, 0);
  std::int64_t rounds = 0;
  if (psi > 0.0f) {
    const double lam = std::ceil(host_init_log(static_cast<double>(psi)));
    rounds = lam >= 8.0 ? 8 : std::max<std::int64_t>(0, static_cast<std::int64_t>(lam));
  }
  const float ell = static_cast<float>(in.params.oversampling_factor * static_cast<double>(k));
  std::vector<float> flags(sz(n));
  for (std::int64_t round = 0; round < rounds; ++round) {
    assign_pool();
    psi = host_sum_device(dist, dist, n, 0);
    const std::uint64_t z = rng.next();
    const std::uint64_t key = (z & 0x80000000ull) ? (z | 0xFFFFFFFF00000000ull) : z;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint64_t m = key + static_cast<std::uint64_t>(i) * kGolden;
      const std::uint64_t a = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ull;
      const std::uint64_t b = (a ^ (a >> 27)) * 0x94D049BB133111EBull;
      const float ui = static_cast<float>(b >> 40) * 0x1p-24f;
      const float p = (ell * dist[sz(i)]) / psi;
      flags[sz(i)] = selected[sz(i)] ? 0.0f : (ui < p ? 1.0f : 0.0f);
    }
    const std::vector<float> running = host_inclusive_scan(flags, n);
    const std::int64_t count = static_cast<std::int64_t>(running[sz(n - 1)]);
    if (count < 1) continue;
    std::vector<std::int64_t> joined(sz(count), -1);
    for (std::int64_t i = 0; i < n; ++i) {
      if (flags[sz(i)] == 0.0f) continue;
      const std::int64_t pos = static_cast<std::int64_t>(running[sz(i)]) - 1;
      require(pos >= 0 && pos < count, "scalable k-means++: selection position out of range");
      joined[sz(pos)] = i;
      selected[sz(i)] = 1;
    }
    for (std::int64_t row : joined) {
      require(row >= 0, "scalable k-means++: selection hole");
      pool.insert(pool.end(), in.x.begin() + row * d, in.x.begin() + (row + 1) * d);
    }
    pool_rows += count;
  }

  if (pool_rows == k) {
    std::copy(pool.begin(), pool.end(), start.begin());
    return;
  }
  if (pool_rows < k) {
    host_init_random(in.x, n, d, k - pool_rows, start, rng);
    std::copy(pool.begin(), pool.end(), start.begin() + (k - pool_rows) * d);
    return;
  }
  // Re-cluster the pool, each candidate weighted by the rows nearest to it.
  {
    const std::vector<float> pn = host_row_norms(pool, pool_rows, d, false);
    host_assign(in.x, n, in.x_norm, pool, pool_rows, pn, d, take_sqrt, labels, dist);
  }
  std::vector<float> cand_weight(sz(pool_rows), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t l = host_checked_label(labels, i, pool_rows);
    cand_weight[sz(l)] = cand_weight[sz(l)] + 1.0f;
  }
  const std::vector<float> pool_norm = host_row_norms(pool, pool_rows, d, false);
  host_kmeans_plus_plus(pool, pool_norm, pool_rows, d, k, take_sqrt, start, rng);
  double top = 0.0;
  for (std::int64_t j = 0; j < d; ++j) {
    double acc = 0.0;
    for (std::int64_t a = 0; a < pool_rows; ++a) {
      acc = std::fma(std::fabs(static_cast<double>(pool[sz(a * d + j)])), static_cast<double>(cand_weight[sz(a)]),
                     acc);
    }
    if (acc > top) top = acc;
  }
  const float fs = scale_to_f32(checks::fixed_point::choose_scale(top, 0), "feature");
  const float ws = scale_to_f32(checks::fixed_point::choose_scale(static_cast<double>(n), 0), "weight");
  std::vector<std::uint32_t> pool_labels(sz(pool_rows), 0);
  const KMeansParams refit{.max_iter = init_max_iter >= 1 ? init_max_iter : 300,
                           .tol = 0.0001,
                           .seed = 0,
                           .n_init = 1,
                           .init = INIT_ARRAY,
                           .metric = 0,
                           .oversampling_factor = 2.0,
                           .sparse_shift_check = in.params.sparse_shift_check};
  FitMainResult r = host_fit_main<false>(pool, pool_rows, d, cand_weight, k,
                                         std::vector<float>(start.begin(), start.begin() + k * d), pool_labels,
                                         refit, fs, ws, trace, restart_prefix + "init.par.", 0);
  trace = std::move(r.trace);
  std::copy(r.centroids.begin(), r.centroids.begin() + k * d, start.begin());
}

}  // namespace

template <bool with_init>
FitMainResult host_fit_main(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                            std::span<const float> weights, std::int64_t n_clusters, std::vector<float> centroids,
                            std::span<std::uint32_t> labels, const KMeansParams& params, float feature_scale,
                            float weight_scale, KMeansHostTrace trace, const std::string& trace_prefix,
                            std::int64_t init_max_iter) {
  const std::int64_t n = n_samples, d = n_features, k = n_clusters;
  const std::int64_t restarts = params.init == INIT_ARRAY ? 1 : std::max<std::int64_t>(params.n_init, 0);
  host_validate_params(params.metric, k, params.tol, params.oversampling_factor);
  // Callers that plan their own scales may hand in a narrowed +inf; refuse it by name here too.
  scale_to_f32(static_cast<double>(feature_scale), "feature");
  scale_to_f32(static_cast<double>(weight_scale), "weight");
  require(n >= 0 && d >= 0 && static_cast<std::int64_t>(x.size()) >= n * d &&
              static_cast<std::int64_t>(weights.size()) >= n && static_cast<std::int64_t>(labels.size()) >= n &&
              static_cast<std::int64_t>(centroids.size()) >= k * d,
          "host_fit_main: list shorter than its shape");
  if (trace.enabled && trace_prefix.empty()) {
    trace = header(trace, "kmeans n=" + std::to_string(n) + " d=" + std::to_string(d) + " k=" + std::to_string(k) +
                              " metric=" + std::to_string(params.metric) + " seed=" + std::to_string(params.seed) +
                              " n_init=" + std::to_string(params.n_init) +
                              " max_iter=" + std::to_string(params.max_iter));
  }
  const std::vector<float> x_norm = host_row_norms(x, n, d, false);
  trace = record_f32(trace, trace_prefix + "fit.x_norm", x_norm);

  Work w;
  w.current.assign(sz(k * d), 0.0f);
  w.next.assign(sz(k * d), 0.0f);
  w.min_dist.assign(sz(n), 0.0f);
  w.sums.assign(sz(k * d), 0);
  w.weight_sums.assign(sz(k), 0);
  const FitInputs in{x, n, d, weights.first(sz(n)), k, x_norm, labels.first(sz(n)), params, feature_scale,
                     weight_scale};
  HostRngReplay rng{params.seed};
  FitMainResult out;
  out.centroids = std::move(centroids);
  for (std::int64_t r = 0; r < restarts; ++r) {
    const std::string prefix = trace_prefix + "restart" + _trace_pad2(r) + ".";
    if (params.init == INIT_ARRAY) {
      std::copy_n(out.centroids.begin(), k * d, w.current.begin());
    } else if constexpr (!with_init) {
      throw Refusal("host_fit_main[with_init=False] takes INIT_ARRAY only");
    } else if (params.init == INIT_RANDOM) {
      host_init_random(x, n, d, k, w.current, rng);
    } else if (params.init == INIT_KMEANS_PLUS_PLUS && params.oversampling_factor != 0.0) {
      scalable_start(in, w.current, rng, trace, prefix, init_max_iter);
    } else {
      host_kmeans_plus_plus(x, x_norm, n, d, k, params.metric != 0, w.current, rng);
    }
    trace = record_f32(trace, prefix + "init.centroids", w.current);
    const RestartResult rr = run_lloyd(in, w, trace, prefix);
    const double wide = static_cast<double>(rr.inertia);
    if (wide < out.best_inertia) {
      out.best_n_iter = rr.n_iter;
      if (k * d > 0) std::copy(w.current.begin(), w.current.end(), out.centroids.begin());
      out.best_inertia = wide;
    }
  }
  trace = record_f32(trace, trace_prefix + "fit.centroids", out.centroids);
  trace = record_u32(trace, trace_prefix + "fit.labels", labels.first(sz(n)));
  out.trace = std::move(trace);
  return out;
}

template FitMainResult host_fit_main<true>(std::span<const float>, std::int64_t, std::int64_t,
                                           std::span<const float>, std::int64_t, std::vector<float>,
                                           std::span<std::uint32_t>, const KMeansParams&, float, float,
                                           KMeansHostTrace, const std::string&, std::int64_t);
template FitMainResult host_fit_main<false>(std::span<const float>, std::int64_t, std::int64_t,
                                            std::span<const float>, std::int64_t, std::vector<float>,
                                            std::span<std::uint32_t>, const KMeansParams&, float, float,
                                            KMeansHostTrace, const std::string&, std::int64_t);

KMeansFitResult host_kmeans_fit(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                                std::int64_t n_clusters, std::span<float> centroids,
                                std::span<std::uint32_t> labels, std::span<const float> weights,
                                std::int64_t n_weights, const KMeansParams& params) {
  host_kmeans_validate(n_samples, n_features, n_clusters, n_weights);
  const std::int64_t n = n_samples, d = n_features, k = n_clusters;
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(centroids.size()) >= k * d &&
              static_cast<std::int64_t>(labels.size()) >= n && static_cast<std::int64_t>(weights.size()) >= n_weights,
          "host_kmeans_fit: list shorter than its shape");
  const std::span<const float> given = n_weights != 0 ? weights.first(sz(n)) : std::span<const float>();
  const impl::SumScales scales = host_fit_scales(x, n, d, given);
  std::vector<float> w = n_weights != 0 ? std::vector<float>(given.begin(), given.end())
                                        : std::vector<float>(sz(n), 1.0f);
  FitMainResult r = host_fit_main<true>(x, n, d, w, k, std::vector<float>(centroids.begin(), centroids.begin() + k * d),
                                        labels, params, static_cast<float>(scales.feature_scale),
                                        static_cast<float>(scales.weight_scale), trace_from_env(), std::string(), 0);
  std::copy(r.centroids.begin(), r.centroids.begin() + k * d, centroids.begin());
  if (params.init != INIT_ARRAY && params.n_init >= 2) {
    // The labels left by the last restart need not match the kept centroids.
    const std::vector<float> xn = host_row_norms(x, n, d, false);
    const std::vector<float> cn = host_row_norms(r.centroids, k, d, false);
    std::vector<float> scratch(sz(n), 0.0f);
    host_assign(x, n, xn, r.centroids, k, cn, d, params.metric != 0, labels, scratch);
  }
  return {r.best_inertia, r.best_n_iter, scales.feature_scale, scales.weight_scale};
}

}  // namespace deruzo::cluster::host
