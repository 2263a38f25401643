/*
 * Scans a count matrix into per-document lists of non-zero cells, then runs the LDA E-step and the
 * sufficient statistics from those lists. doc_words must run first, since the other entry points
 * reach the counts through its offsets. The E-step functions hand each document's slice to a
 * shared per-document routine, and lda_sstats turns the resulting weights into topic-word
 * statistics. Work is split so that tasks write separate cells, and sums follow a fixed order, so
 * the bits do not depend on scheduling.
 */
#include "x_decomp/lda_sparse.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "core/vec_lanes.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/host_ew.hpp"
#include "x_decomp/draws.hpp"
#include "x_decomp/host_lda.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/host_simd.hpp"

namespace deruzo::x_decomp::lda_sparse {
namespace {

using host_simd::kBlock;
using V8 = core::Lanes8;

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

// Finite and not below zero (NaN fails).
inline bool clean(float v) { return v >= 0.0f && v <= 3.4028234663852886e38f; }

// Tests pieces of 65536 cells in parallel. A bad cell ends only its own piece, and the flag can
// only go from true to false, so the order of stores does not matter. A count of zero gives true.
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
  // Each topic has its own chain, so eight lanes at a time give the same order of additions as the
  // scalar loop. K = 11 takes one vector step and three scalar ones.
  const V8::T rv = V8::set1(r);
  std::int64_t k = 0;
  for (; k + 8 <= K; k += 8) V8::store(acc + k, V8::flush(V8::fma(V8::load(e + k), rv, V8::load(acc + k))));
  for (; k < K; ++k) acc[k] = flush(std::fma(e[k], r, acc[k]));
}

}  // namespace

DocWords doc_words(const float* X, std::int64_t docs, std::int64_t V) {
  DocWords out;
  out.start.assign(sz(docs + 1), 0);
  // Both arrays have one extra slot: slot d + 1 first holds document d's own figure, and the
  // running sum below turns it into an offset.
  out.bad.assign(sz(docs + 1), 0);
  // Each group of documents collects its lists once; they are then copied into place.
  const std::int64_t groups = std::min<std::int64_t>(docs, 1024);
  std::vector<std::vector<std::int32_t>> gw(sz(groups));
  std::vector<std::vector<float>> gc(sz(groups));
  host::xd_parallel(
      [&](std::int64_t g) {
        // Integer bounds cover each document once: 10 documents in 4 groups would split at 0, 2,
        // 5, 7 and 10.
        const std::int64_t d0 = docs * g / groups, d1 = docs * (g + 1) / groups;
        for (std::int64_t d = d0; d < d1; ++d) {
          const float* x = X + d * V;
          const std::size_t before = gw[sz(g)].size();
          bool ok = true;
          for (std::int64_t w = 0; w < V; ++w) {
            ok = ok && clean(x[w]);
            // The flushed value decides whether a cell is listed, but the raw value is stored. A
            // NaN differs from zero, so it is listed too, and the document is marked bad.
            if (flush(x[w]) != 0.0f) {
              gw[sz(g)].push_back(static_cast<std::int32_t>(w));
              gc[sz(g)].push_back(x[w]);
            }
          }
          out.start[sz(d + 1)] = static_cast<std::int64_t>(gw[sz(g)].size() - before);
          out.bad[sz(d + 1)] = ok ? 0 : 1;
        }
      },
      groups);
  // Serial, because each slot needs the finished one before it. Documents with 2, 0 and 3 entries
  // give start = 0, 2, 2, 5.
  for (std::int64_t d = 0; d < docs; ++d) {
    out.start[sz(d + 1)] += out.start[sz(d)];
    out.bad[sz(d + 1)] += out.bad[sz(d)];
  }
  out.word.resize(sz(out.start[sz(docs)]));
  out.count.resize(out.word.size());
  host::xd_parallel(
      [&](std::int64_t g) {
        // A group's documents are consecutive, so its whole list lands at the offset of its first
        // document and no two groups overlap.
        const std::int64_t at = out.start[sz(docs * g / groups)];
        std::copy(gw[sz(g)].begin(), gw[sz(g)].end(), out.word.begin() + at);
        std::copy(gc[sz(g)].begin(), gc[sz(g)].end(), out.count.begin() + at);
      },
      groups);
  return out;
}

void lda_rows(const DocRows& x, const float* Bt, float* gamma, float* E, std::int64_t K, float alpha,
              std::int64_t max_iter, float tol) {
  // Packed once and only read by the tasks, each of which updates its own K cells of gamma and E.
  const std::vector<float> P = host_lda::lda_pack_t(Bt, K, x.V);
  const DocWords& nz = *x.nz;
  host::xd_parallel(
      [&](std::int64_t d) {
        // The lists are indexed by the document's number in the whole matrix, gamma and E by its
        // number in this block.
        const std::int64_t j0 = nz.start[sz(x.r0 + d)], j1 = nz.start[sz(x.r0 + d + 1)];
        host_lda::lda_doc_row_list(nz.word.data() + j0, nz.count.data() + j0, j1 - j0, Bt, P.data(), gamma + d * K,
                                   E + d * K, K, x.V, alpha, max_iter, tol);
      },
      x.rows);
}

void lda_start_rows(const DocRows& x, const float* Bt, float* gamma, float* E, std::int64_t K, bool random_init,
                    std::uint32_t seed, std::uint32_t stream, float alpha, std::int64_t max_iter, float tol) {
  if (K > kMaxFusedTopics) DERUZO_ABORT("x_decomp lda: the fused start needs K <= 4096");
  const std::vector<float> P = host_lda::lda_pack_t(Bt, K, x.V);
  const DocWords& nz = *x.nz;
  host::xd_parallel(
      [&](std::int64_t d) {
        float* g = gamma + d * K;
        float* e = E + d * K;
        if (random_init) {
          // Takes the base of the block and a cell range, not g, because the cell index is the
          // draw's counter. Document 2 with K = 3 fills cells 6 to 8 whichever worker runs it.
          host::gamma_range(gamma, d * K, (d + 1) * K, seed, stream, 100.0f);
          for (std::int64_t t = 0; t < K; ++t) g[t] = cells::ew_cell(14, g[t], 0.0f, 0.0f, 0.01f);
        } else {
          std::fill(g, g + K, 1.0f);
        }
        // The row sum in the executor's order (one block for K <= 4096), then the op table.
        float s = 0.0f;
        for (std::int64_t t = 0; t < K; ++t) s = flush(s + flush(g[t]));
        // The row-sum term is the same for all topics of the document, so it is computed once
        // before the loop.
        const float ps = cells::ew_cell(24, s, 0.0f, 0.0f, 0.0f);
        for (std::int64_t t = 0; t < K; ++t)
          e[t] = cells::ew_cell(9, cells::ew_cell(1, cells::ew_cell(24, g[t], 0.0f, 0.0f, 0.0f), ps, 0.0f, 0.0f), 0.0f,
                                0.0f, 0.0f);
        const std::int64_t j0 = nz.start[sz(x.r0 + d)], j1 = nz.start[sz(x.r0 + d + 1)];
        host_lda::lda_doc_row_list(nz.word.data() + j0, nz.count.data() + j0, j1 - j0, Bt, P.data(), g, e, K, x.V,
                                   alpha, max_iter, tol);
      },
      x.rows);
}

bool lda_sstats(const DocRows& x, const float* E, const float* B, float* sstats, std::int64_t K) {
  const std::int64_t n = x.rows, V = x.V;
  // These tests come before the first write to sstats. They matter because a dense product of a
  // zero count and an infinite weight is NaN, which skipping the cell would lose.
  if (K > kBlock || !x.clean() || !all_clean(E, n * K) || !all_clean(B, K * V)) return false;
  // This block's entries, renumbered from 0.
  const DocWords& nz = *x.nz;
  // If this block's first entry is number 40 of the whole list, base is 40 and start[0] becomes 0.
  const std::int64_t base = nz.start[sz(x.r0)];
  std::vector<std::int64_t> start(sz(n + 1));
  for (std::int64_t d = 0; d <= n; ++d) start[sz(d)] = nz.start[sz(x.r0 + d)] - base;
  const std::int64_t nnz = start[sz(n)];
  const std::int32_t* word = nz.word.data() + base;
  const float* count = nz.count.data() + base;
  std::vector<float> ratio(sz(nnz));
  // Ef is flushed once here because chain_step expects flushed weights. Bt is B transposed, so the
  // K weights of one word lie side by side.
  std::vector<float> Ef(sz(n * K)), Bt(sz(V * K));
  host::xd_parallel(
      [&](std::int64_t d) {
        for (std::int64_t k = 0; k < K; ++k) Ef[sz(d * K + k)] = flush(E[d * K + k]);
      },
      n);
  constexpr std::int64_t kWords = 256;
  host::xd_parallel(
      [&](std::int64_t q) {
        const std::int64_t w1 = std::min(V, kWords * (q + 1));
        for (std::int64_t k = 0; k < K; ++k)
          for (std::int64_t w = kWords * q; w < w1; ++w) Bt[sz(w * K + k)] = flush(B[k * V + w]);
      },
      (V + kWords - 1) / kWords);
  const float tiny = 0x1p-52f;
  host::xd_parallel(
      [&](std::int64_t d) {
        const float* e = Ef.data() + d * K;
        for (std::int64_t j = start[sz(d)]; j < start[sz(d + 1)]; ++j) {
          const float* b = Bt.data() + std::int64_t{word[j]} * K;
          float acc = 0.0f;
          // One cell of E·B, summed over topics in ascending order. K is at most one block here,
          // so a single chain is enough.
          for (std::int64_t k = 0; k < K; ++k) acc = flush(std::fma(e[k], b[k], acc));
          ratio[sz(j)] = cells::ew_cell(3, count[j], cells::ew_cell(22, acc, 0.0f, 0.0f, tiny), 0.0f, 0.0f);
        }
      },
      n);
  // The same entries per word (CSC), documents ascending.
  std::vector<std::int64_t> cstart(sz(V + 1), 0);
  // Counts go one slot ahead so that the running sum yields offsets: words 0, 2, 2 with V = 3 give
  // cstart = 0, 1, 1, 3.
  for (std::int64_t j = 0; j < nnz; ++j) ++cstart[sz(word[j] + 1)];
  for (std::int64_t w = 0; w < V; ++w) cstart[sz(w + 1)] += cstart[sz(w)];
  std::vector<std::int32_t> cdoc(sz(nnz));
  std::vector<float> cratio(sz(nnz));
  {
    // A moving copy of the offsets, since cstart itself is still needed below. The walk is serial
    // over ascending documents, which leaves each word's entries in the order the block loop
    // relies on.
    std::vector<std::int64_t> at(cstart.begin(), cstart.end() - 1);
    for (std::int64_t d = 0; d < n; ++d)
      for (std::int64_t j = start[sz(d)]; j < start[sz(d + 1)]; ++j) {
        const std::int64_t p = at[sz(word[j])]++;
        cdoc[sz(p)] = static_cast<std::int32_t>(d);
        cratio[sz(p)] = ratio[sz(j)];
      }
  }
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  host::xd_parallel(
      [&](std::int64_t w) {
        std::vector<float> part(sz(K)), total(sz(K), 0.0f);
        std::int64_t j = cstart[sz(w)];
        // j carries over from block to block: documents 0 to 4095 go into the first partial sum,
        // 4096 to 8191 into the second. Merging them into one chain would change the rounding.
        // With no documents the totals stay zero.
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
