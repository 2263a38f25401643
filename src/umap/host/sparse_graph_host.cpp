/*
 * Turns k-NN lists into a symmetric weighted graph in compressed rows. Each row gets a rho and a
 * sigma, these turn its distances into directed memberships, and the directed matrix is then
 * merged with its transpose. The reset function rescales the rows of such a graph and merges
 * again, and the validator checks a graph's structure and weights. Merging needs ascending, unique
 * columns in both inputs, which is why directed rows are deduplicated and sorted first. Parallel
 * tasks write only to their own rows or flags, and refusals found there are thrown after the tasks
 * have finished.
 */
#include "umap/host/sparse_graph_host.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::umap::host {
namespace {

namespace sf = deruzo::checks::soft_f64;
using deruzo::flush;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
// Reads the bits, so -0 does not count as negative, while a negative subnormal does even if the
// thread treats denormals as zero in comparisons. A NaN with its sign bit set would pass as
// negative, so callers test nonfinite first.
bool negative(float x) { return (bits(x) >> 31) != 0 && (bits(x) & 0x7fffffffu) != 0; }

// Row i occupies positions offsets[i] to offsets[i + 1] - 1 of columns and weights, so offsets
// holds one entry more than there are rows.
struct Csr {
  std::vector<std::int64_t> offsets;
  std::vector<std::uint32_t> columns;
  std::vector<float> weights;
};

// Row c of the result lists the rows i with an entry (i, c), ascending (counting sort).
Csr transpose(std::span<const std::int64_t> offsets, std::span<const std::uint32_t> columns,
              std::span<const float> weights, std::int64_t n) {
  Csr t;
  t.offsets.assign(static_cast<std::size_t>(n + 1), 0);
  // Counting into slot c + 1 lets the running sum below turn the counts into row starts. Every
  // column must be below n, or this writes past the end of offsets.
  for (const std::uint32_t c : columns) ++t.offsets[c + 1];
  for (std::int64_t i = 0; i < n; ++i) t.offsets[i + 1] += t.offsets[i];
  t.columns.resize(columns.size());
  t.weights.resize(columns.size());
  std::vector<std::int64_t> next(t.offsets.begin(), t.offsets.end() - 1);
  // Visiting the source rows in ascending order is what leaves each result row sorted: entries (0,
  // 2) and (1, 2) become row 2 with columns 0, 1.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t p = offsets[i]; p < offsets[i + 1]; ++p) {
      const std::int64_t q = next[columns[p]]++;
      t.columns[q] = static_cast<std::uint32_t>(i);
      t.weights[q] = weights[p];
    }
  return t;
}

// Merges row i of A and row i of B by column; combine(p, q) gives the entry's weight
// (a missing side counts 0); keep_zero keeps entries whose weight is 0. A count pass sizes
// every row first, so the rows fill in parallel with the bits of the serial merge.
template <class Combine>
Csr merge_rows(const std::vector<std::int64_t>& ao, const std::vector<std::uint32_t>& ac,
               const std::vector<float>& aw, const Csr& b, std::int64_t n, bool keep_zero, Combine combine) {
  auto walk = [&](std::int64_t i, auto&& emit) {
    std::int64_t x = ao[i], xe = ao[i + 1], y = b.offsets[i], ye = b.offsets[i + 1];
    while (x < xe || y < ye) {
      // An exhausted side reports column n, which is above every real column, so the minimum picks
      // the live side and the finished one is not read. Rows {1, 3} and {3, 5} give column 1 with
      // q = 0, column 3 with both weights and column 5 with p = 0.
      const std::uint64_t ca = x < xe ? ac[x] : static_cast<std::uint64_t>(n);
      const std::uint64_t cb = y < ye ? b.columns[y] : static_cast<std::uint64_t>(n);
      const std::uint64_t col = ca < cb ? ca : cb;
      const float p = ca == col ? aw[x] : 0.0f;
      const float q = cb == col ? b.weights[y] : 0.0f;
      const float w = combine(p, q);
      if (keep_zero || w != 0.0f) emit(static_cast<std::uint32_t>(col), w);
      if (ca == col) ++x;
      if (cb == col) ++y;
    }
  };
  Csr out;
  out.offsets.assign(static_cast<std::size_t>(n + 1), 0);
  const std::int64_t cost = 4 * (static_cast<std::int64_t>(ac.size()) / (n > 0 ? n : 1) + 1);
  core::parallel_work(n, cost, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      std::int64_t count = 0;
      // The fill pass repeats this walk and must emit exactly as many entries, so combine has to
      // give the same result for the same inputs in both passes.
      walk(i, [&](std::uint32_t, float) { ++count; });
      out.offsets[i + 1] = count;
    }
  });
  for (std::int64_t i = 0; i < n; ++i) out.offsets[i + 1] += out.offsets[i];
  out.columns.resize(static_cast<std::size_t>(out.offsets[n]));
  out.weights.resize(static_cast<std::size_t>(out.offsets[n]));
  core::parallel_work(n, cost, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      std::int64_t q = out.offsets[i];
      walk(i, [&](std::uint32_t c, float w) {
        out.columns[q] = c;
        out.weights[q] = w;
        ++q;
      });
    }
  });
  return out;
}

// The sigma search's task count: serial below 256 rows, else the requested workers.
std::int64_t sigma_tasks(std::int64_t n) { return n < 256 ? 1 : core::host_task_count(n, 1024); }

}  // namespace

SparseFuzzySimplicialGraph sparse_fuzzy_simplicial_graph(std::span<const std::uint32_t> knn_indices,
                                                         std::span<const float> knn_distances, std::int64_t n,
                                                         std::int64_t k, float mix, float local_connectivity) {
  // With k of at least 2 each row has a neighbour besides itself, and w = k - 1 below is at least
  // 1.
  if (n < k || n < 2 || k < 2) throw Refusal("invalid UMAP k-NN graph shape");
  std::int64_t nk = 0;
  if (__builtin_mul_overflow(n, k, &nk) || knn_indices.size() != knn_distances.size() ||
      static_cast<std::int64_t>(knn_indices.size()) != nk)
    throw Refusal("UMAP k-NN arrays do not match their shape");
  if (nonfinite(mix)) throw Refusal("UMAP set operation mix ratio must be finite");
  if (negative(mix) || mix > 1.0f) throw Refusal("UMAP set operation mix ratio must be in [0, 1]");

  SparseFuzzySimplicialGraph g;
  g.n_samples = n;
  g.n_neighbors = k;
  g.rhos.resize(static_cast<std::size_t>(n));
  g.sigmas.resize(static_cast<std::size_t>(n));
  const float* dp = knn_distances.data();
  for (std::int64_t i = 0; i < n; ++i) {
    if (knn_indices[i * k] != static_cast<std::uint64_t>(i)) throw Refusal("UMAP expects self in k-NN slot zero");
    const float* d = dp + i * k;
    for (std::int64_t j = 0; j < k; ++j)
      if (nonfinite(d[j]) || negative(d[j]) || (j > 0 && d[j] < d[j - 1]))
        throw Refusal("UMAP k-NN distances must be finite and sorted");
    // Reached only once row i has passed its checks, so rho is computed from finite, nonnegative,
    // ascending distances.
    g.rhos[i] = ug_row_rho_kern(dp, i, k, kRhoTolerance, local_connectivity);
  }

  // Sigma search: one failure flag per task, read after all tasks finished.
  const std::uint64_t target = std::bit_cast<std::uint64_t>(checks::numerics::portable_log2_64(static_cast<double>(k)));
  const std::uint64_t big = std::bit_cast<std::uint64_t>(1e20);
  const std::int64_t tasks = sigma_tasks(n);
  // Rounded up so the chunks cover all rows: 1000 rows in 3 tasks give 334, 334 and 332. A task
  // whose start lies past n gets an empty range.
  const std::int64_t chunk = n / tasks + (n % tasks != 0 ? 1 : 0);
  std::vector<std::int64_t> failed(static_cast<std::size_t>(tasks), 0);
  const float* rp = g.rhos.data();
  float* sp = g.sigmas.data();
  std::int64_t* fp = failed.data();
  const auto _sigma_rows = [&](std::int64_t task) {
    const std::int64_t r0 = task * chunk, r1 = r0 + chunk < n ? r0 + chunk : n;
    for (std::int64_t i = r0; i < r1; ++i)
      if (!ug_row_sigma(dp + i * k, k, rp[i], target, big, sp[i])) {
        // The task stops at its first failing row and leaves the rest of its sigmas unset; that is
        // harmless because the refusal below discards the whole graph.
        fp[task] = 1;
        return;
      }
  };
  core::host_parallelize(_sigma_rows, tasks);
  for (const std::int64_t f : failed)
    if (f != 0) throw Refusal("UMAP sigma search did not bracket its target");

  // Directed memberships into k - 1 slots per row, then compacted.
  const std::int64_t w = k - 1;
  std::vector<std::uint32_t> cols(static_cast<std::size_t>(n * w));
  std::vector<float> vals(static_cast<std::size_t>(n * w));
  std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
  // One byte per row, not vector<bool>, whose packed bits would make tasks writing neighbouring
  // rows race on the same word.
  std::vector<std::uint8_t> bad(static_cast<std::size_t>(n), 0);
  core::parallel_work(n, 64 * k, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      std::uint32_t* rc = cols.data() + i * w;
      float* rv = vals.data() + i * w;
      std::int64_t m = 0;
      for (std::int64_t j = 1; j < k; ++j) {
        const std::uint32_t c = knn_indices[i * k + j];
        // This also protects the transpose, which indexes by column. The row is left half built,
        // but no later step reads it since the flag leads to a refusal.
        if (c >= static_cast<std::uint64_t>(n) || c == static_cast<std::uint64_t>(i)) {
          bad[i] = 1;
          break;
        }
        const float wt = ug_membership(dp[i * k + j], rp[i], sp[i]);
        std::int64_t at = 0;
        while (at < m && rc[at] != c) ++at;
        // A neighbour listed twice keeps its larger weight: columns 7, 3, 7 with weights 0.9, 0.6,
        // 0.4 end as 3 with 0.6 and 7 with 0.9.
        if (at < m) {
          if (wt > rv[at]) rv[at] = wt;
        } else {
          rc[m] = c;
          rv[m] = wt;
          ++m;
        }
      }
      for (std::int64_t a = 1; a < m; ++a) {  // insertion sort by column
        const std::uint32_t c = rc[a];
        const float v = rv[a];
        std::int64_t b = a;
        for (; b > 0 && rc[b - 1] > c; --b) {
          rc[b] = rc[b - 1];
          rv[b] = rv[b - 1];
        }
        rc[b] = c;
        rv[b] = v;
      }
      counts[i] = m;
    }
  });
  for (const std::uint8_t b : bad)
    if (b != 0) throw Refusal("UMAP k-NN index is invalid or repeats self");
  g.directed_offsets.assign(static_cast<std::size_t>(n + 1), 0);
  // Rows with duplicates used fewer than k - 1 slots, so the offsets come from the real counts and
  // the copy below closes the gaps.
  for (std::int64_t i = 0; i < n; ++i) g.directed_offsets[i + 1] = g.directed_offsets[i] + counts[i];
  g.directed_columns.resize(static_cast<std::size_t>(g.directed_offsets[n]));
  g.directed_weights.resize(static_cast<std::size_t>(g.directed_offsets[n]));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t a = 0; a < counts[i]; ++a) {
      g.directed_columns[g.directed_offsets[i] + a] = cols[i * w + a];
      g.directed_weights[g.directed_offsets[i] + a] = vals[i * w + a];
    }

  // Fuzzy union and intersection mixed by the ratio r: fma(p·q, 1 - r, r·(p + q - p·q)).
  const Csr t = transpose(g.directed_offsets, g.directed_columns, g.directed_weights, n);
  const float r = mix, r1 = 1.0f - mix;
  // For p = 0.8 and q = 0.5, r = 1 gives the union 0.9, r = 0 the intersection 0.4 and r = 0.5
  // gives 0.65. Zero weights are kept, so an edge present in one direction only stays in the graph
  // at r = 0 and the pattern of entries does not depend on r.
  Csr s = merge_rows(g.directed_offsets, g.directed_columns, g.directed_weights, t, n, true, [r, r1](float p, float q) {
    const float pp = flush(p), qq = flush(q);
    const float prod = flush(pp * qq);
    const float sum = pp + qq;
    const float tt = flush(sum - prod);
    const float u = flush(r * tt);
    return flush(std::fma(prod, r1, u));
  });
  g.offsets = std::move(s.offsets);
  g.columns = std::move(s.columns);
  g.weights = std::move(s.weights);
  return g;
}

// Copies everything but the merged rows from graph, which stays unchanged; the three new arrays
// are taken by value and moved in. The directed arrays therefore still describe the graph before
// the replacement.
SparseFuzzySimplicialGraph _host_with_csr(const SparseFuzzySimplicialGraph& graph, std::vector<std::int64_t> offsets,
                                          std::vector<std::uint32_t> columns, std::vector<float> weights) {
  SparseFuzzySimplicialGraph g;
  g.n_samples = graph.n_samples;
  g.n_neighbors = graph.n_neighbors;
  g.rhos = graph.rhos;
  g.sigmas = graph.sigmas;
  g.directed_offsets = graph.directed_offsets;
  g.directed_columns = graph.directed_columns;
  g.directed_weights = graph.directed_weights;
  g.offsets = std::move(offsets);
  g.columns = std::move(columns);
  g.weights = std::move(weights);
  return g;
}

// Expects rows with ascending columns below n, as the graph builder produces, and does not check
// them itself.
SparseFuzzySimplicialGraph host_reset_local_connectivity(const SparseFuzzySimplicialGraph& graph) {
  const std::int64_t n = graph.n_samples;
  std::vector<float> norm(graph.weights.size());
  for (std::int64_t i = 0; i < n; ++i) {
    float m = 0.0f;
    for (std::int64_t p = graph.offsets[i]; p < graph.offsets[i + 1]; ++p)
      if (flush(graph.weights[p]) > m) m = flush(graph.weights[p]);
    for (std::int64_t p = graph.offsets[i]; p < graph.offsets[i + 1]; ++p)
      norm[p] = m > 0.0f ? flush(flush(graph.weights[p]) / m) : flush(graph.weights[p]);
  }
  const Csr t = transpose(graph.offsets, graph.columns, norm, n);
  // Each row was divided by its own maximum, so norm need not be symmetric even when the input
  // was; the union p + q - p·q with the transpose restores that, for example 0.25 and 0.5 give
  // 0.625. Entries that come out as 0 are dropped, so rows can shrink.
  Csr s = merge_rows(graph.offsets, graph.columns, norm, t, n, false, [](float p, float q) {
    const float pp = flush(p), qq = flush(q);
    return flush(flush(pp + qq) - flush(pp * qq));
  });
  return _host_with_csr(graph, std::move(s.offsets), std::move(s.columns), std::move(s.weights));
}

float host_validate_sparse_weights(const SparseFuzzySimplicialGraph& graph) {
  const std::int64_t n = graph.n_samples;
  const auto len = static_cast<std::int64_t>(graph.columns.size());
  // The sizes are checked first because the next test reads offsets[n] and the loop reads columns
  // and weights at the same positions.
  if (graph.columns.size() != graph.weights.size() || n < 2 ||
      static_cast<std::int64_t>(graph.offsets.size()) != n + 1)
    throw Refusal("UMAP sparse graph shape mismatch");
  if (graph.offsets[0] != 0 || graph.offsets[n] != len) throw Refusal("UMAP sparse graph terminal offset mismatch");
  float largest = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t start = graph.offsets[i], end = graph.offsets[i + 1];
    // The range is checked before any entry of the row is read, since a middle offset can be out
    // of range even when the first and last are right.
    if (start < 0 || start > end || end > len) throw Refusal("UMAP sparse graph offset out of range");
    std::int64_t prev = -1;
    for (std::int64_t p = start; p < end; ++p) {
      const std::int64_t c = graph.columns[p];
      // Starting prev at -1 admits column 0, and comparing with <= refuses repeats as well as
      // disorder: 2, 5, 5 fails at the third entry.
      if (c == i || c <= prev || c >= n) throw Refusal("UMAP sparse graph needs unique sorted nonself columns");
      prev = c;
      const float w = graph.weights[p];
      if (nonfinite(w) || negative(w)) throw Refusal("UMAP sparse graph weight is invalid");
      if (w > largest) largest = w;
    }
  }
  // A graph without entries passes the checks and returns 0, so a caller that divides by this
  // value has to handle 0.
  return largest;
}

}  // namespace deruzo::umap::host
