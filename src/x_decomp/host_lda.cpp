/*
 * Fits one document's topic weights by a fixed-point iteration over the words that occur in it.
 * The row form gathers the non-zero counts of a dense row and hands them to the list form, which
 * does the iterating. Each round goes from the current exponentials to per-word ratios, then to
 * new g values, and from those to the exponentials that the next round reads. The packed transpose
 * must come from the same Bt and K, since its row stride is K rounded up to 8.
 */
#include "x_decomp/host_lda.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "x_decomp/host_ew.hpp"

namespace deruzo::x_decomp::host_lda {
namespace {

std::int64_t round8(std::int64_t v) { return (v + 7) / 8 * 8; }

}  // namespace

std::vector<float> lda_pack_t(const float* Bt, std::int64_t K, std::int64_t V) {
  const std::int64_t Kp = round8(K);
  std::vector<float> P(static_cast<std::size_t>(std::max<std::int64_t>(V * Kp, 1)), 0.0f);
  for (std::int64_t w = 0; w < V; ++w)
    for (std::int64_t t = 0; t < K; ++t) P[w * Kp + t] = flush(Bt[t * V + w]);
  return P;
}

float lda_doc_row_host(const float* X, const float* Bt, const float* P, float* gamma, float* E, std::int64_t d,
                       std::int64_t K, std::int64_t V, float alpha, std::int64_t max_iter, float tol) {
  const float* x = X + d * V;
  std::vector<std::int32_t> words;
  // The negated comparison keeps NaN counts in the list.
  for (std::int64_t w = 0; w < V; ++w)
    if (!(flush(x[w]) == 0.0f)) words.push_back(static_cast<std::int32_t>(w));
  std::vector<float> counts(words.size());
  for (std::size_t j = 0; j < words.size(); ++j) counts[j] = x[words[j]];
  return lda_doc_row_list(words.data(), counts.data(), static_cast<std::int64_t>(words.size()), Bt, P, gamma + d * K,
                          E + d * K, K, V, alpha, max_iter, tol);
}

float lda_doc_row_list(const std::int32_t* words, const float* x, std::int64_t n, const float* Bt, const float* P,
                       float* g, float* ex, std::int64_t K, std::int64_t V, float alpha, std::int64_t max_iter,
                       float tol) {
  const std::int64_t Kp = round8(K);
  alpha = flush(alpha);
  const std::int64_t Bw = std::max<std::int64_t>(8, round8(n));
  // block holds the weights of this document's words only, one row per topic, so the phi loop
  // reads consecutive cells instead of jumping across the whole vocabulary.
  std::vector<float> block(static_cast<std::size_t>(K * Bw), 0.0f), counts(Bw, 0.0f), ratios(Bw, 0.0f),
      phi(Bw, 0.0f), last(K), e(K), s(Kp);
  for (std::int64_t j = 0; j < n; ++j) {
    counts[j] = flush(x[j]);
    for (std::int64_t t = 0; t < K; ++t) block[t * Bw + j] = flush(Bt[t * V + words[j]]);
  }
  const float tiny = std::bit_cast<float>(0x25800000u);  // 2^-52
  std::int64_t done = 0;
  for (std::int64_t it = 0; it < max_iter; ++it) {
    for (std::int64_t t = 0; t < K; ++t) {
      last[t] = g[t];
      e[t] = flush(ex[t]);
    }
    std::fill(phi.begin(), phi.end(), 0.0f);
    for (std::int64_t t = 0; t < K; ++t) {
      const float* row = block.data() + t * Bw;
      for (std::int64_t j = 0; j < n; ++j) phi[j] = flush(std::fma(row[j], e[t], phi[j]));
    }
    for (std::int64_t j = 0; j < n; ++j) {
      // The small addend keeps a word with zero weight in all topics from dividing by zero; a sum
      // that still comes to zero gives ratio 0.
      const float delta = flush(phi[j] + tiny);
      ratios[j] = delta == 0.0f ? 0.0f : flush(counts[j] / delta);
    }
    std::fill(s.begin(), s.end(), 0.0f);
    for (std::int64_t j = 0; j < n; ++j) {
      const float* pw = P + words[j] * Kp;
      for (std::int64_t t = 0; t < K; ++t) s[t] = flush(std::fma(pw[t], ratios[j], s[t]));
    }
    float S = 0.0f;
    for (std::int64_t t = 0; t < K; ++t) {
      // With no words s stays zero, so each g becomes the flushed alpha.
      g[t] = flush(alpha + flush(e[t] * s[t]));
      S = flush(S + g[t]);
    }
    const float psiS = flush(cells::digamma(S));
    std::int64_t t0 = 0;
    // Whole groups of eight topics go through the lanes and the rest one by one: K = 10 gives one
    // group and two single topics. The cap of 88 keeps the exponential finite in float32, and NaN
    // passes it because the comparison is false.
    for (; t0 + 8 <= K; t0 += 8) {
      const __m256 v = flush8(_mm256_sub_ps(cells::digamma8(_mm256_loadu_ps(g + t0)), _mm256_set1_ps(psiS)));
      const __m256 cap = _mm256_set1_ps(88.0f);
      _mm256_storeu_ps(ex + t0, checks::numerics::portable_expf8(_mm256_blendv_ps(v, cap, _mm256_cmp_ps(v, cap, _CMP_GT_OQ))));
    }
    for (std::int64_t t = t0; t < K; ++t) {
      const float v = flush(cells::digamma(g[t]) - psiS);
      ex[t] = checks::numerics::portable_expf(v > 88.0f ? 88.0f : v);
    }
    float m = 0.0f;
    for (std::int64_t t = 0; t < K; ++t) m = flush(m + std::fabs(flush(last[t] - g[t])));
    m = K >= 1 ? flush(m / static_cast<float>(K)) : 0.0f;
    ++done;
    // A NaN change never compares below tol, so such a document runs all max_iter rounds.
    if (m < tol) break;
  }
  return static_cast<float>(done);
}

}  // namespace deruzo::x_decomp::host_lda
