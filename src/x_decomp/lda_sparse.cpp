#include "x_decomp/lda_sparse.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "core/flush.hpp"
#include "core/vec_lanes.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/host_ew.hpp"
#include "x_decomp/host_simd.hpp"

namespace deruzo::x_decomp::lda_sparse {
namespace {

using host_simd::kBlock;
using V8 = core::Lanes8;

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

// Finite and not below zero (NaN fails).
inline bool clean(float v) { return v >= 0.0f && v <= 3.4028234663852886e38f; }

bool all_clean(const float* p, std::int64_t count) {
  std::atomic<bool> ok{true};
  constexpr std::int64_t kPiece = 1 << 16;
  host::xd_parallel(
      [&](std::int64_t t) {
        const std::int64_t e = std::min(count, kPiece * (t + 1));
        for (std::int64_t i = kPiece * t; i < e; ++i)
          if (!clean(p[i])) {
            ok.store(false, std::memory_order_relaxed);
            return;
          }
      },
      (count + kPiece - 1) / kPiece);
  return ok.load();
}

// acc[0 .. K) = flush(fma(e[k], r, acc[k])) with e already flushed.
inline void chain_step(float* acc, const float* e, float r, std::int64_t K) {
  const V8::T rv = V8::set1(r);
  std::int64_t k = 0;
  for (; k + 8 <= K; k += 8) V8::store(acc + k, V8::flush(V8::fma(V8::load(e + k), rv, V8::load(acc + k))));
  for (; k < K; ++k) acc[k] = flush(std::fma(e[k], r, acc[k]));
}

}  // namespace

bool lda_sstats(const float* X, const float* E, const float* B, float* sstats, std::int64_t n, std::int64_t K,
                std::int64_t V) {
  if (K > kBlock || !all_clean(E, n * K) || !all_clean(B, K * V)) return false;
  // Per-document lists of the non-zero counts (CSR), refusing the skip on a count outside
  // the domain.
  std::vector<std::int64_t> start(sz(n + 1), 0);
  std::atomic<bool> ok{true};
  host::xd_parallel(
      [&](std::int64_t d) {
        const float* x = X + d * V;
        std::int64_t c = 0;
        for (std::int64_t w = 0; w < V; ++w) {
          if (!clean(x[w])) ok.store(false, std::memory_order_relaxed);
          c += x[w] != 0.0f;
        }
        start[sz(d + 1)] = c;
      },
      n);
  if (!ok.load()) return false;
  for (std::int64_t d = 0; d < n; ++d) start[sz(d + 1)] += start[sz(d)];
  const std::int64_t nnz = start[sz(n)];
  std::vector<std::int32_t> word(sz(nnz));
  std::vector<float> ratio(sz(nnz));
  std::vector<float> Ef(sz(n * K)), Bt(sz(V * K));
  for (std::int64_t i = 0; i < n * K; ++i) Ef[sz(i)] = flush(E[i]);
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t w = 0; w < V; ++w) Bt[sz(w * K + k)] = flush(B[k * V + w]);
  const float tiny = 0x1p-52f;
  host::xd_parallel(
      [&](std::int64_t d) {
        const float* x = X + d * V;
        const float* e = Ef.data() + d * K;
        std::int64_t j = start[sz(d)];
        for (std::int64_t w = 0; w < V; ++w) {
          if (x[w] == 0.0f) continue;
          const float* b = Bt.data() + w * K;
          float acc = 0.0f;
          for (std::int64_t k = 0; k < K; ++k) acc = flush(std::fma(e[k], b[k], acc));
          word[sz(j)] = static_cast<std::int32_t>(w);
          ratio[sz(j)] = cells::ew_cell(3, x[w], cells::ew_cell(22, acc, 0.0f, 0.0f, tiny), 0.0f, 0.0f);
          ++j;
        }
      },
      n);
  // The same entries per word (CSC), documents ascending.
  std::vector<std::int64_t> cstart(sz(V + 1), 0);
  for (std::int64_t j = 0; j < nnz; ++j) ++cstart[sz(word[sz(j)] + 1)];
  for (std::int64_t w = 0; w < V; ++w) cstart[sz(w + 1)] += cstart[sz(w)];
  std::vector<std::int32_t> cdoc(sz(nnz));
  std::vector<float> cratio(sz(nnz));
  {
    std::vector<std::int64_t> at(cstart.begin(), cstart.end() - 1);
    for (std::int64_t d = 0; d < n; ++d)
      for (std::int64_t j = start[sz(d)]; j < start[sz(d + 1)]; ++j) {
        const std::int64_t p = at[sz(word[sz(j)])]++;
        cdoc[sz(p)] = static_cast<std::int32_t>(d);
        cratio[sz(p)] = ratio[sz(j)];
      }
  }
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  host::xd_parallel(
      [&](std::int64_t w) {
        std::vector<float> part(sz(K)), total(sz(K), 0.0f);
        std::int64_t j = cstart[sz(w)];
        for (std::int64_t q = 0; q < blocks; ++q) {
          std::fill(part.begin(), part.end(), 0.0f);
          for (; j < cstart[sz(w + 1)] && cdoc[sz(j)] < kBlock * (q + 1); ++j)
            chain_step(part.data(), Ef.data() + std::int64_t{cdoc[sz(j)]} * K, cratio[sz(j)], K);
          if (blocks == 1) {
            total = part;
          } else {
            for (std::int64_t k = 0; k < K; ++k) total[sz(k)] = flush(flush(total[sz(k)]) + flush(part[sz(k)]));
          }
        }
        for (std::int64_t k = 0; k < K; ++k)
          sstats[k * V + w] = cells::ew_cell(2, total[sz(k)], B[k * V + w], 0.0f, 0.0f);
      },
      V);
  return true;
}

}  // namespace deruzo::x_decomp::lda_sparse
