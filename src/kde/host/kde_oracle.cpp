/*
 * Scores each query with the log of a normalised, optionally weighted kernel density sum over the
 * training rows. The entry point fills one Scorer with norms, log weights, the normalising term
 * and training rows packed eight to a block, then runs its tasks over disjoint query ranges. For
 * each query, raw tile sums become distances, then log kernel values, which are folded into one
 * log sum. The Scorer is only read while tasks run, and each task writes its own slots of the
 * output.
 */
#include "kde/host/kde_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/distance.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "kde/impl/neighbors/kernel_density.hpp"

namespace deruzo::kde::host {

namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

// Stands for the log of a zero kernel value. Being finite, it makes v - M equal 0 rather than NaN
// when no training row is in range, and the score then stays near -3.4e38 instead of becoming
// -inf.
constexpr float kLowest = -3.4028234663852886e38f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kLogPi = 1.1447298526763916f;
constexpr float kLog2Pi = 1.8378770351409912f;

// a^y for the Minkowski steps: 1 for y = 0, NaN for a NaN or negative base, 0 or +inf for
// a zero base, else exp(y * log a).
float pw(float a, float y) {
  if (std::isnan(y)) return std::numeric_limits<float>::quiet_NaN();
  if (y == 0.0f) return 1.0f;
  if (std::isnan(a) || a < 0.0f) return std::numeric_limits<float>::quiet_NaN();
  if (a == 0.0f) return y > 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
  return core::pow32(a, y);
}

// The tile kind of the neighbour search that runs each metric's per-feature step.
int tile_kind(std::int64_t metric) {
  switch (metric) {
    case 3: return 1;   // sum of absolute differences
    case 7: return 2;   // largest absolute difference
    case 9: return 3;   // sum of powers
    case 5: return 4;   // sum of squared differences
    default: return 0;  // dot products (sqeuclidean by the expansion, cosine)
  }
}

// log of the normalising term C_k(d) (the kernel part, before h^d).
float kernel_term(std::int64_t kernel, std::int64_t d) {
  using impl::neighbors::_lgamma_half_identical;
  const float D = static_cast<float>(d);
  const float a = D * 0.5f, b = static_cast<float>(d - 2) * 0.5f;
  // Logs of the unit ball's volume and the unit sphere's surface area. For d = 2 they come to
  // log(pi) and log(2 pi), since b is 0 and lgamma(1) and lgamma(2) are both 0.
  auto volume = [&] { return flush(std::fma(a, kLogPi, -_lgamma_half_identical(d + 2))); };
  auto area = [&] { return flush(flush(std::fma(b, kLogPi, -_lgamma_half_identical(d))) + kLog2Pi); };
  switch (kernel) {
    case 0: return flush(a) * kLog2Pi;
    case 1: return std::fma(a, kLogPi, -_lgamma_half_identical(d + 2));
    // The integral of 1 - r^2 over the unit ball is its volume times 2 / (d + 2): pi / 2 for d =
    // 2. Case 4 does the same for 1 - r, which gives volume / (d + 1), or pi / 3.
    case 2: return volume() + portable_logf(flush(2.0f / flush(D + 2.0f)));
    case 3: return _lgamma_half_identical(2 * d) + area();
    case 4: return volume() - portable_logf(flush(D + 1.0f));
    default: {
      // the radial integral of cos(pi r / 2) r^(d-1), as an alternating series
      float I = flush(1.0f / D), t = 1.0f;
      // This is (pi / 2)^2, so t runs through c^k / (2k)! and each u is that term integrated
      // against r^(d-1). For d = 1 the partial sums are 1, 0.5888, 0.6395, 0.6365, closing in on 2
      // / pi.
      const float c = 2.4674012660980225f;
      for (std::int64_t k = 1; k <= 20; ++k) {
        const std::int64_t n = 2 * k;
        t = flush(flush(t * c) / static_cast<float>(n * (n - 1)));
        const float u = flush(t / static_cast<float>(d + n));
        I = (k % 2 == 1) ? flush(I - u) : flush(I + u);
        if (u < 0x1p-30f) break;
      }
      return area() + portable_logf(I);
    }
  }
}

struct Scorer {
  const float* query;
  float* out;
  std::int64_t n_query, n_train, d, kernel, metric;
  bool has_weights;
  float h, fp, log_sw, norm;
  std::int64_t chunk, nbk;
  // qnp has one entry per query. The other three are padded to whole blocks, so training row i
  // sits in block i / 8, lane i % 8.
  std::vector<float> qnp, panp, tnpp, lwpp;

  // Log of the kernel before normalising, for a distance r. With h = 2 and r = 1, h2x2 is 8 and h2
  // is 4, so kernel 0 gives -1/8, kernel 2 log(0.75) and kernel 4 log(0.5). Kernels 0 and 3 have
  // no cut-off; for the others r = h already counts as outside.
  float log_kernel(float r) const {
    const float two_h = flush(h + h), h2x2 = flush(h * two_h), h2 = flush(h * h);
    const float r2 = flush(r * r);
    const bool outside = h <= r;
    auto L = [&](float u) {
      if (outside) return kLowest;
      // Rounding can bring u down to 0 just inside the edge. The floor keeps the log finite there,
      // near -69, while a NaN bypasses it.
      const float m = (std::isnan(u) || u >= 1e-30f) ? u : 1.0000000031710769e-30f;
      return flush(portable_logf(m));
    };
    switch (kernel) {
      case 0: return flush((-r2) / h2x2);
      case 1: return outside ? kLowest : -0.0f;
      case 2: return L(flush(1.0f - flush(r2 / h2)));
      case 3: return flush((-r) / h);
      case 4: return L(flush(1.0f - flush(r / h)));
      default: {
        if (outside) return kLowest;
        const float x = flush(flush(r * 1.5707963705062866f) / h);
        const float cs = std::isfinite(x) ? flush(checks::numerics::_cephes_sincosf_core(std::fabs(x), 1.0f, true))
                                          : std::numeric_limits<float>::quiet_NaN();
        return L(cs);
      }
    }
  }

  float distance(float A, float qn, float xn) const {
    float r;
    switch (metric) {
      case 0: {
        // Expands |q - x|^2 from the two squared norms and the dot product A: q = (1, 2) and x =
        // (3, 4) give 5 + 25 - 22 = 8. Cancellation between close rows can leave a small negative,
        // which becomes 0; NaN is kept. The result stays squared, and that is what the bandwidth
        // is compared with.
        float t = flush(qn + xn);
        t = flush(std::fma(A, -2.0f, t));
        r = (t > 0.0f || std::isnan(t)) ? t : 0.0f;
        break;
      }
      case 2: r = flush(1.0f - flush(A / flush(qn * xn))); break;
      case 5: r = flush(portable_sqrtf(A)); break;
      case 9: r = flush(pw(A, flush(1.0f / flush(fp)))); break;
      default: r = A; break;  // manhattan, chebyshev
    }
    return flush(r);
  }

  // M + log T over the first n values.
  float reduce(const float* v) const {
    const std::int64_t n = n_train;
    // Subtracting the largest value makes the top exponential 1, so the sum neither overflows nor
    // vanishes: 0 and -1 give M = 0, T = 1.3679 and a result of 0.3133. The chunked arm below adds
    // in another order, so moving a metric between arms can change the result's last bits.
    if (metric == 0 || metric == 2 || metric == 9) {
      float M = v[0];
      for (std::int64_t i = 1; i < n; ++i)
        if (v[i] > M) M = v[i];
      if (M == kNegInf) return kNegInf;
      float T = 0.0f;
      for (std::int64_t i = 0; i < n; ++i) T = flush(T + flush(portable_expf(flush(v[i] - M))));
      return flush(M + portable_logf(T));
    }
    const std::int64_t wide = (n + 32767) / 32768;
    // Chunks hold 256 values until n passes 8388608, then grow so that there are never more than
    // 32768 of them. For n = 1000 there are 4 chunks, the last with 232 values.
    const std::int64_t L = wide >= 257 ? wide : 256;
    const std::int64_t chunks = (n + L - 1) / L;
    std::vector<float> cm(static_cast<std::size_t>(chunks)), cs(static_cast<std::size_t>(chunks));
    for (std::int64_t c = 0; c < chunks; ++c) {
      float m = kNegInf, s = 0.0f;
      for (std::int64_t i = c * L; i < std::min(c * L + L, n); ++i) {
        const float x = v[i];
        if (x > m) {
          // A new maximum rescales the sum so far by exp(m - x) and adds 1 for x itself, so one
          // pass is enough: -1 then 0 gives s = 1, then 0.3679 + 1. The -inf start is
          // special-cased because there is no earlier sum to rescale.
          s = m == kNegInf ? 1.0f : flush(std::fma(s, flush(portable_expf(flush(m - x))), 1.0f));
          m = x;
        } else if (x <= m && x != kNegInf) {
          s = flush(s + flush(portable_expf(flush(x - m))));
        }
      }
      cm[c] = m;
      cs[c] = s;
    }
    float M = cm[0];
    for (std::int64_t c = 1; c < chunks; ++c)
      if (cm[c] > M) M = cm[c];
    if (M == kNegInf) return kNegInf;
    float T = 0.0f;
    // Moves each chunk's sum from its own maximum to the global one before adding it.
    for (std::int64_t c = 0; c < chunks; ++c)
      if (cm[c] != kNegInf) T = flush(std::fma(flush(portable_expf(flush(cm[c] - M))), cs[c], T));
    return flush(M + portable_logf(T));
  }

  // Task c: its queries in groups of four against every packed training block.
  void rows(std::int64_t c) const {
    // The chunk size is rounded up, so late tasks can be short or empty: 5 queries over 4 tasks
    // give chunk 2 and shares of 2, 2, 1 and 0.
    const std::int64_t begin = std::min(c * chunk, n_query), end = std::min(begin + chunk, n_query);
    if (begin >= end) return;
    const int kind = tile_kind(metric);
    std::vector<float> group(static_cast<std::size_t>(4 * d));
    std::vector<float> values(static_cast<std::size_t>(4 * nbk * 8));
    for (std::int64_t g = begin; g < end; g += 4) {
      const int k = static_cast<int>(std::min<std::int64_t>(4, end - g));
      const float* qrow[4];
      for (int s = 0; s < 4; ++s) {
        // A short last group repeats its first query in the spare rows, so all four pointers lead
        // to filled memory; only the first k results are used.
        const std::int64_t src = s < k ? g + s : g;
        for (std::int64_t j = 0; j < d; ++j) group[s * d + j] = flush(query[src * d + j]);
        qrow[s] = group.data() + s * d;
      }
      __m256 span[8][4];
      for (std::int64_t b = 0; b < nbk; ++b) {
        core::_host_tile_span(kind, qrow, k, panp.data() + b * d * 8, 1, d, fp, span);
        for (int s = 0; s < k; ++s) {
          const float qn = qnp[g + s];
          alignas(32) float sums[8];
          _mm256_store_ps(sums, span[s][0]);
          // Padding lanes of the last block are computed too, but land at i >= n_train, which
          // reduce does not read.
          for (int l = 0; l < 8; ++l) {
            const std::int64_t i = b * 8 + l;
            float v = log_kernel(distance(sums[l], qn, tnpp[i]));
            if (has_weights) v = flush(v + lwpp[i]);
            values[s * nbk * 8 + i] = v;
          }
        }
      }
      for (int s = 0; s < k; ++s) {
        const float R = reduce(values.data() + s * nbk * 8);
        out[g + s] = flush(flush(R - log_sw) - norm);
      }
    }
  }
};

}  // namespace

void oracle_score_samples_into(const float* train, const float* query, std::span<const float> sample_weight,
                               bool has_weights, std::int64_t n_train, std::int64_t n_query, std::int64_t d,
                               float bandwidth, std::int64_t kernel, std::int64_t metric, float* out,
                               std::int64_t n_tasks, float p) {
  const std::int64_t T = std::min(std::max<std::int64_t>(n_tasks, 1), n_query);
  Scorer sc{};
  sc.query = query;
  sc.out = out;
  sc.n_query = n_query;
  sc.n_train = n_train;
  sc.d = d;
  sc.kernel = kernel;
  sc.metric = metric;
  sc.has_weights = has_weights;
  sc.h = bandwidth;
  sc.fp = p;
  sc.chunk = (n_query + T - 1) / T;
  sc.nbk = (n_train + 7) / 8;
  const std::span<const float> qs(query, static_cast<std::size_t>(n_query * d));
  const std::span<const float> ts(train, static_cast<std::size_t>(n_train * d));
  std::vector<float> tn(static_cast<std::size_t>(n_train), 0.0f);
  sc.qnp.assign(static_cast<std::size_t>(n_query), 0.0f);
  // Only these two metrics use norms in distance(); for the rest the zeros stay unused.
  if (metric == 0 || metric == 2) {
    sc.qnp = core::host_row_norms(qs, n_query, d, metric == 2);
    tn = core::host_row_norms(ts, n_train, d, metric == 2);
  }
  std::vector<float> lw(static_cast<std::size_t>(n_train), 0.0f);
  // Without weights each row counts as 1, so subtracting log W at the end turns the sum into a
  // mean.
  float W = static_cast<float>(n_train);
  if (has_weights && n_train >= 1) {
    for (std::int64_t i = 0; i < n_train; ++i) lw[i] = flush(portable_logf(sample_weight[i]));
    W = 0.0f;
    for (std::int64_t i = 0; i < n_train; ++i) W = flush(W + sample_weight[i]);
  }
  sc.log_sw = flush(portable_logf(W));
  // Must precede kernel_term, whose default arm would otherwise treat 6 and above as kernel 5.
  if (kernel >= 6) throw Refusal("Unsupported kernel.");
  // d * log(h) plus the kernel's own term, the log of the full divisor.
  sc.norm = flush(std::fma(portable_logf(bandwidth), static_cast<float>(d), flush(kernel_term(kernel, d))));
  sc.panp = core::host_pack_index(ts, n_train, d);
  sc.tnpp.assign(static_cast<std::size_t>(sc.nbk * 8), 0.0f);
  sc.lwpp.assign(static_cast<std::size_t>(sc.nbk * 8), 0.0f);
  std::copy(tn.begin(), tn.end(), sc.tnpp.begin());
  std::copy(lw.begin(), lw.end(), sc.lwpp.begin());
  if (T == 1) {
    sc.rows(0);
  } else {
    core::host_parallelize([&](std::int64_t c) { sc.rows(c); }, T);
  }
}

}  // namespace deruzo::kde::host
