/*
 * Runs HDBSCAN on the CPU, from rows to labels. hdbh_fit checks the parameters, takes core
 * distances and builds a minimum spanning tree of the mutual reachability graph, either from a
 * dense matrix by Boruvka rounds or by Prim's method without a matrix. The sorted tree becomes a
 * dendrogram, which is condensed, scored, cut into selected clusters and labelled. Stages hand
 * plain vectors on and rely on their order: the dendrogram needs edges by ascending weight, the
 * stabilities need condensed edges grouped by parent. Both tree builders break weight ties by
 * vertex ids, so splitting the work into tasks does not change the edges chosen.
 */
#include "hdbscan/host/hdbscan_host_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "hdbscan/checks/mutual_reachability_dense.hpp"
#include "hdbscan/host/labelling_host.hpp"
#include "hdbscan/impl/detail/condense.hpp"
#include "hdbscan/impl/detail/extract.hpp"
#include "hdbscan/impl/detail/sparse_mr.hpp"
#include "hdbscan/impl/detail/stability_fold.hpp"
#include "hdbscan/impl/detail/utils.hpp"
#include "hierarchy/checks/linkage_oracle.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hdbscan::host {

namespace {

using std::to_string;
constexpr float kMaxFloat = std::numeric_limits<float>::max();
// One above the largest signed weight key, NaN's 0x7FFFFFFE, so an empty slot loses to any real
// edge.
constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();
// 46340 squared is 2147395600, the last square below 2^31.
constexpr std::int64_t kDenseLimit = 46340;
// Vertices per chunk of the Prim scan. It is a multiple of eight, so only the last chunk can have
// a scalar tail.
constexpr std::int64_t kChunk = 2048;

// M(a, b): the larger by the unsigned weight key of the flushed values; NaN if either is.
float mr_max(float a, float b) {
  // One fixed NaN pattern comes back, whichever operand was NaN and whatever its payload.
  if (std::isnan(a) || std::isnan(b)) return std::bit_cast<float>(0x7FC00000u);
  const float fa = flush(a), fb = flush(b);
  return weight_key_unsigned(fa) > weight_key_unsigned(fb) ? fa : fb;
}

// The last steps of a cell from its dot product: h, the root, the alpha scale, the cores.
float cell_from_dot(float dot, float norm_i, float norm_j, float inv_alpha, float core_i, float core_j) {
  // Squared distance as |a|^2 + |b|^2 - 2ab: rows (3,4) and (0,2) have norms 25 and 4 and dot
  // product 8, so h = 29 - 16 = 13.
  const float s = flush(flush(norm_i) + flush(norm_j));
  float h = flush(std::fma(dot, -2.0f, s));
  // Rounding can leave a slightly negative h for nearly equal rows, which the root could not take.
  // A NaN fails the comparison and passes through to the later checks.
  if (h <= 0.0f) h = 0.0f;
  const float r = flush(deruzo::checks::numerics::portable_sqrtf(h));
  return mr_max(mr_max(r * inv_alpha, core_i), core_j);
}

// cell_from_dot of eight pairs (i, j_l) at once, lane for lane the same bits.
__m256 cells_from_dots8(__m256 dot, float norm_i, __m256 norm_j, float inv_alpha, float core_i, __m256 core_j) {
  const __m256 s = flush8(_mm256_add_ps(flush8(_mm256_set1_ps(norm_i)), flush8(norm_j)));
  __m256 h = flush8(_mm256_fmadd_ps(dot, _mm256_set1_ps(-2.0f), s));
  // The ordered comparison is false for NaN, so NaN lanes stay NaN as in the scalar version.
  h = _mm256_blendv_ps(h, _mm256_setzero_ps(), _mm256_cmp_ps(h, _mm256_setzero_ps(), _CMP_LE_OQ));
  const __m256 t = _mm256_mul_ps(flush8(deruzo::checks::numerics::portable_sqrtf8(h)), _mm256_set1_ps(inv_alpha));
  // M(M(t, core_i), core_j): the larger unsigned weight key of the flushed values, NaN
  // when either value is NaN.
  auto larger = [](__m256 a, __m256 b) {
    const __m256 nan = _mm256_or_ps(_mm256_cmp_ps(a, a, _CMP_UNORD_Q), _mm256_cmp_ps(b, b, _CMP_UNORD_Q));
    const __m256 fa = flush8(a), fb = flush8(b);
    // AVX2 compares 32-bit integers as signed only, hence signed order keys here instead of those
    // of weight_key_unsigned.
    const __m256 a_wins = _mm256_castsi256_ps(_mm256_cmpgt_epi32(order_key8(fa), order_key8(fb)));
    const __m256 r = _mm256_blendv_ps(fb, fa, a_wins);
    return _mm256_blendv_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), nan);
  };
  return larger(larger(t, _mm256_set1_ps(core_i)), core_j);
}

// Eight dot products side by side: lane l is the flushed fma chain of q with column
// block[f * 8 + l] over the features in order (block already flushed).
__m256 dot8(const float* q, const float* block, std::int64_t d, std::int64_t stride) {
  __m256 acc = _mm256_setzero_ps();
  // The eight values of feature f start at f * stride: stride is 8 in the packed blocks of the
  // dense path and m in the column-wise copy of the Prim path. Feature order fixes the rounding,
  // so it must match the scalar chain in hdbh_sparse_prim.
  for (std::int64_t f = 0; f < d; ++f)
    acc = flush8(_mm256_fmadd_ps(_mm256_set1_ps(q[f]), _mm256_loadu_ps(block + f * stride), acc));
  return acc;
}

using Triple = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

}  // namespace

// Maps float order to unsigned integer order. Non-negative values get the top bit set, negative
// ones are inverted so that a larger magnitude sorts lower, and any NaN sorts above +infinity. For
// example -1.0f (0xBF800000) gives 0x407FFFFF, -0.0f gives 0x7FFFFFFF, +0.0f gives 0x80000000 and
// 1.0f gives 0xBF800000.
std::uint32_t weight_key_unsigned(float w) {
  if (std::isnan(w)) return 0xFFFFFFFEu;
  const std::uint32_t b = std::bit_cast<std::uint32_t>(w);
  return (b >> 31) == 0 ? (b | 0x80000000u) : ~b;
}

// Flipping the top bit carries the unsigned order over to signed integers. A non-negative float
// ends up with its own bits: 1.0f gives 0x3F800000 and +0.0f gives 0.
std::int32_t weight_key_signed(float w) {
  return static_cast<std::int32_t>(weight_key_unsigned(w) ^ 0x80000000u);
}

// Searches x against itself and takes the last of each row's k neighbour distances; k must be at
// least 1. With k = 3, row 2 reads dist[8].
std::vector<float> hdbh_core_distances(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t k) {
  std::vector<float> dist(static_cast<std::size_t>(n * k), 0.0f);
  std::vector<std::uint32_t> idx(static_cast<std::size_t>(n * k), 0);
  core::host_knn_search(x, n, x, n, d, k, -1, true, dist, idx, 2.0f);
  std::vector<float> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out[i] = dist[i * k + k - 1];
  // A NaN or infinite core distance would carry over into every cell of its row through mr_max, so
  // it is refused before the graph is built.
  checks::refuse_nonfinite_host(out, "hdbscan.compute_core_dists", "core distances");
  return out;
}

// Fills the symmetric n x n matrix from its upper triangle, eight columns at a time. Each cell is
// the largest of the scaled distance and the two core distances. The result holds no NaN or
// infinity, which hdbh_boruvka counts on for its weights.
std::vector<float> hdbh_mutual_reachability(std::span<const float> x, std::int64_t n, std::int64_t d,
                                            std::span<const float> core, float alpha) {
  const std::vector<float> norms = hierarchy::checks::host_row_norms_pinned(x, n, d);
  // Computed the same way in hdbh_sparse_prim, so both paths scale distances by the same bits.
  const float inv_alpha = flush(1.0f / flush(alpha));
  const std::vector<float> packed = core::host_pack_index(x, n, d);
  // Norms and core distances padded to whole blocks of eight for the vector loads.
  std::vector<float> norms_pad(norms), core_pad(core.begin(), core.end());
  // For n = 10 the length becomes 16, so the eight-wide load at j0 = 8 stays inside the vector.
  norms_pad.resize(static_cast<std::size_t>((n + 7) / 8 * 8), 0.0f);
  core_pad.resize(norms_pad.size(), 0.0f);
  std::vector<float> mr(static_cast<std::size_t>(n * n), 0.0f);
  auto rows = [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> q(static_cast<std::size_t>(d));
    alignas(32) float cells[8];
    for (std::int64_t i = r0; i < r1; ++i) {
      // Finite, so the infinity scan below accepts it. Boruvka never takes it as an edge, because
      // a vertex shares its own colour.
      mr[i * n + i] = kMaxFloat;
      for (std::int64_t f = 0; f < d; ++f) q[f] = flush(x[i * d + f]);
      // Starts at the block that holds column i + 1. For i = 10 that is block 1, columns 8 to 15,
      // of which the test below skips 8, 9 and 10.
      for (std::int64_t blk = (i + 1) / 8; blk * 8 < n; ++blk) {
        const std::int64_t j0 = blk * 8;
        const __m256 dot = dot8(q.data(), packed.data() + blk * d * 8, d, 8);
        _mm256_store_ps(cells, cells_from_dots8(dot, norms[i], _mm256_loadu_ps(norms_pad.data() + j0), inv_alpha,
                                                core[i], _mm256_loadu_ps(core_pad.data() + j0)));
        for (std::int64_t l = 0; l < 8; ++l) {
          const std::int64_t j = j0 + l;
          if (j <= i || j >= n) continue;
          // A pair is computed by its lower row alone, so tasks write disjoint cells even where
          // the mirrored cell lies in another task's rows.
          mr[i * n + j] = cells[l];
          mr[j * n + i] = cells[l];
        }
      }
    }
  };
  core::parallel_ranges(n, rows);
  // The NaN and infinity scans over the n * n cells: exact counts, joined per task.
  const std::int64_t cells = n * n;
  const std::int64_t tasks = core::host_task_count(cells / 65536 + 1);
  std::vector<std::int64_t> nan_per(static_cast<std::size_t>(tasks), 0), inf_per(static_cast<std::size_t>(tasks), 0);
  auto scan = [&](std::int64_t t) {
    const auto [c0, c1] = core::task_range(t, cells, tasks);
    std::int64_t nans = 0, infs = 0;
    for (std::int64_t c = c0; c < c1; ++c) {
      nans += std::isnan(mr[c]);
      infs += std::isinf(mr[c]);
    }
    // Each task writes only its own slot, so no locking is needed, and integer sums do not depend
    // on the split.
    nan_per[t] = nans;
    inf_per[t] = infs;
  };
  if (tasks == 1) scan(0);
  else core::host_parallelize(scan, tasks);
  std::int64_t nan_cells = 0, inf_cells = 0;
  for (std::int64_t t = 0; t < tasks; ++t) {
    nan_cells += nan_per[t];
    inf_cells += inf_per[t];
  }
  // NaN is reported before infinity, so a matrix with both gets this message.
  if (nan_cells > 0)
    throw Refusal("hierarchy.pairwise_distances: " + to_string(nan_cells) + " of " + to_string(n * n) +
                  " distance cells are NaN (a non-finite input row, or two rows whose squared norms overflow "
                  "Float32); refused by name (DEVIATION 623, IDENTITY_PATHS row 39)");
  // Rescans the matrix to find the first index for its message; the count above avoids that second
  // pass in the usual case.
  if (inf_cells > 0) checks::refuse_nonfinite_host(mr, "hdbscan.build_mr_linkage", "mutual reachability cells");
  return mr;
}

// Builds the minimum spanning tree in rounds. Each vertex finds its least edge to another colour,
// each colour keeps the least of its vertices' edges, and the colours so joined are merged.
// Comparing (key, lower id, higher id) orders the edges strictly, so equal weights cannot make the
// chosen edges close a cycle. This needs mr to be symmetric.
SpanningTree hdbh_boruvka(std::span<const float> mr, std::int64_t m) {
  std::int64_t tasks = m < 2 ? 1 : core::host_task_count(m);
  // Matrices up to 127 x 127 (16129 cells) run on one task.
  if (m * m < 16384) tasks = 1;
  std::vector<std::int64_t> color(static_cast<std::size_t>(m)), cand(static_cast<std::size_t>(m));
  std::vector<Triple> cand_t(static_cast<std::size_t>(m)), comp_t(static_cast<std::size_t>(m));
  for (std::int64_t v = 0; v < m; ++v) color[v] = v;
  const Triple none{kNone, kNone, kNone};
  SpanningTree out;
  for (std::int64_t round = 0; round < m; ++round) {
    std::fill(comp_t.begin(), comp_t.end(), none);
    auto vertex_min = [&](std::int64_t t) {
      const auto [w0, w1] = core::task_range(t, m, tasks);
      for (std::int64_t w = w0; w < w1; ++w) {
        // Along one row the triple order is the order of (key, j): the lower end is j
        // below w and w above it, the higher end the other one.
        std::int32_t best_key = kNone;
        std::int64_t best_j = -1;
        const float* row = mr.data() + w * m;
        const std::int64_t cw = color[w];
        for (std::int64_t j = 0; j < m; ++j) {
          if (color[j] == cw) continue;
          const std::int32_t k = weight_key_signed(row[j]);
          // The strict test keeps the lowest j among equal keys, which is the smallest triple.
          if (k < best_key) {
            best_key = k;
            best_j = j;
          }
        }
        // No other colour is left for this vertex; once one component remains, this holds for
        // every vertex.
        if (best_j < 0) {
          cand[w] = -1;
          cand_t[w] = none;
        } else {
          cand[w] = best_j;
          cand_t[w] = Triple{best_key, static_cast<std::int32_t>(std::min(w, best_j)),
                             static_cast<std::int32_t>(std::max(w, best_j))};
        }
      }
    };
    if (tasks == 1) vertex_min(0);
    else core::host_parallelize(vertex_min, tasks);
    // Runs serially after the tasks, since vertices of one colour can be spread over several of
    // them.
    for (std::int64_t w = 0; w < m; ++w)
      if (cand[w] >= 0 && cand_t[w] < comp_t[color[w]]) comp_t[color[w]] = cand_t[w];
    std::vector<std::pair<std::int64_t, std::int64_t>> selected;
    for (std::int64_t xv = 0; xv < m; ++xv) {
      // The two ends of a candidate edge differ in colour, so exactly one vertex of a colour can
      // match that colour's least triple.
      if (cand[xv] < 0 || cand_t[xv] != comp_t[color[xv]]) continue;
      const std::int64_t y = cand[xv], c = color[xv], c2 = color[y];
      // Two colours may pick the same edge from opposite ends, and the larger colour then gives
      // way so that it is added once. If 0 and 1 pick each other in the first round, xv = 0 adds
      // the edge and xv = 1 skips it.
      if (cand[y] == xv && cand_t[y] == comp_t[c2] && c > c2) continue;
      selected.emplace_back(xv, y);
    }
    // The closing round that finds nothing counts too: two vertices give rounds = 2.
    ++out.rounds;
    if (selected.empty()) break;
    std::vector<std::int64_t> parent(static_cast<std::size_t>(m));
    for (std::int64_t v = 0; v < m; ++v) parent[v] = v;
    auto root = [&](std::int64_t v) {
      while (parent[v] != v) v = parent[v];
      return v;
    };
    for (const auto& [xv, y] : selected) {
      out.src.push_back(static_cast<std::int32_t>(xv));
      out.dst.push_back(static_cast<std::int32_t>(y));
      out.weights.push_back(mr[xv * m + y]);
    }
    for (const auto& [xv, y] : selected) {
      const std::int64_t r = root(color[xv]), r2 = root(color[y]);
      // Hanging the larger root under the smaller makes a component's colour its lowest vertex id,
      // in whatever order the edges are joined. Joining colours 1 and 4 sets parent[4] = 1.
      if (r != r2) parent[std::max(r, r2)] = std::min(r, r2);
    }
    for (std::int64_t v = 0; v < m; ++v) color[v] = root(color[v]);
  }
  // hdbh_fit passes n_rows - 1 to the dendrogram as the edge count, so a shorter list must not get
  // through.
  const std::int64_t edges = static_cast<std::int64_t>(out.src.size());
  if (edges != m - 1)
    throw Refusal("hierarchy.build_sorted_mst: the MST has " + to_string(edges) + " edges for " + to_string(m) +
                  " vertices; a spanning tree has m - 1");
  return out;
}

// Orders the edges by weight, then lower id, then higher id, using one 64-bit key per edge, and
// puts the lower id in src. The sort moves the keys and an index; the edges are then copied in
// index order.
SpanningTree hdbh_sort_tree(SpanningTree tree) {
  const std::size_t e = tree.src.size();
  std::vector<std::uint64_t> keys(e);
  std::vector<std::int64_t> idx(e);
  for (std::size_t i = 0; i < e; ++i) {
    const std::uint64_t lo = static_cast<std::uint32_t>(std::min(tree.src[i], tree.dst[i]));
    const std::uint64_t hi = static_cast<std::uint32_t>(std::max(tree.src[i], tree.dst[i]));
    // The two ids share the low 32 bits, so each must be below 65536; hdbh_fit comes here with at
    // most 46340 rows. Ids 3 and 5 give 3 * 65536 + 5 = 196613.
    keys[i] = (static_cast<std::uint64_t>(weight_key_unsigned(tree.weights[i])) << 32) + (lo << 16) + hi;
    idx[i] = static_cast<std::int64_t>(i);
  }
  hierarchy::impl::sparse::op::merge_sort_u64_with_index_host(keys, idx);
  SpanningTree out;
  out.rounds = tree.rounds;
  for (std::size_t p = 0; p < e; ++p) {
    const std::int64_t i = idx[p];
    out.src.push_back(std::min(tree.src[i], tree.dst[i]));
    out.dst.push_back(std::max(tree.src[i], tree.dst[i]));
    out.weights.push_back(tree.weights[i]);
  }
  return out;
}

// Grows the tree from row 0 without storing the matrix. Each step computes the cells of the newest
// row cur, lowers best for the rows still outside, and adds the outside row with the least triple.
// Memory grows with m * d instead of m * m, at the price of computing cells again from both ends.
// Needs m of at least 1.
SpanningTree hdbh_sparse_prim(std::span<const float> x, std::int64_t m, std::int64_t d, std::span<const float> core,
                              float alpha) {
  const std::vector<float> nr = hierarchy::checks::host_row_norms_pinned(x, m, d);
  const float inv_alpha = flush(1.0f / flush(alpha));
  std::vector<float> xt(static_cast<std::size_t>(m * d));
  // Stored by feature, so eight neighbouring rows load as one vector. With m = 4, feature 1 of row
  // 3 is at xt[7].
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < d; ++j) xt[j * m + i] = flush(x[i * d + j]);
  std::vector<std::uint8_t> in_tree(static_cast<std::size_t>(m), 0);
  std::vector<Triple> best(static_cast<std::size_t>(m), Triple{kNone, kNone, kNone});
  std::vector<float> bw(static_cast<std::size_t>(m), 0.0f);
  // Rounded up: 5000 rows give 3 chunks, the last with 904 rows.
  const std::int64_t nchunks = (m + kChunk - 1) / kChunk;
  std::vector<std::int64_t> ca(static_cast<std::size_t>(nchunks), -1), cb(static_cast<std::size_t>(nchunks), -1);
  bool parallel = false;
  if (m * d >= 16384 && nchunks >= 2) parallel = core::host_task_count(nchunks) >= 2;
  std::vector<std::int32_t> elo, ehi;
  std::vector<float> ew;
  std::vector<float> q(static_cast<std::size_t>(d));
  std::int64_t cur = 0;
  in_tree[0] = 1;
  for (std::int64_t step = 0; step + 1 < m; ++step) {
    for (std::int64_t j = 0; j < d; ++j) q[j] = xt[j * m + cur];
    const float n_cur = nr[cur], c_cur = core[cur];
    // Weight w of (cur, v): refused later when not finite, else kept when lighter.
    auto take = [&](std::int64_t v, float w, std::int64_t& first_bad) {
      // The eight-lane path also computes cells for rows already in the tree, cur among them; they
      // must leave before the finite test.
      if (in_tree[v]) return;
      if (!std::isfinite(w)) {
        // Only noted here, because this may run on a worker; the serial join below throws.
        if (first_bad < 0) first_bad = v;
        return;
      }
      const Triple t{weight_key_signed(w), static_cast<std::int32_t>(std::min(cur, v)),
                     static_cast<std::int32_t>(std::max(cur, v))};
      if (t < best[v]) {
        // best holds just the order key, so the weight itself is kept beside it.
        best[v] = t;
        bw[v] = w;
      }
    };
    auto chunk = [&](std::int64_t c) {
      const std::int64_t v0 = c * kChunk, v1 = std::min(v0 + kChunk, m);
      std::int64_t first_bad = -1;
      alignas(32) float dots[8];
      std::int64_t v = v0;
      for (; v + 8 <= v1; v += 8) {
        const __m256 dot = dot8(q.data(), xt.data() + v, d, m);
        _mm256_store_ps(dots, cells_from_dots8(dot, n_cur, _mm256_loadu_ps(nr.data() + v), inv_alpha, c_cur,
                                               _mm256_loadu_ps(core.data() + v)));
        for (std::int64_t l = 0; l < 8; ++l) take(v + l, dots[l], first_bad);
      }
      for (; v < v1; ++v) {
        if (in_tree[v]) continue;
        float dot = 0.0f;
        // The same flushed fma chain as dot8, so a row gets the same bits in the tail as in a
        // vector lane.
        for (std::int64_t j = 0; j < d; ++j) dot = flush(std::fma(q[j], xt[j * m + v], dot));
        // The norms come in the opposite order to the vector call, which is harmless because a
        // float addition gives the same result either way round.
        take(v, cell_from_dot(dot, nr[v], n_cur, inv_alpha, c_cur, core[v]), first_bad);
      }
      std::int64_t arg = -1;
      for (std::int64_t u = v0; u < v1; ++u)
        if (!in_tree[u] && (arg < 0 || best[u] < best[arg])) arg = u;
      // Stays -1 when the whole chunk is already in the tree.
      ca[c] = arg;
      cb[c] = first_bad;
    };
    if (parallel) core::host_parallelize(chunk, nchunks);
    else
      for (std::int64_t c = 0; c < nchunks; ++c) chunk(c);
    std::int64_t choice = -1;
    for (std::int64_t c = 0; c < nchunks; ++c) {
      // Chunks are read in ascending order and each kept its lowest bad row, so the refusal names
      // the same row whichever task finished first.
      if (cb[c] >= 0)
        throw Refusal("hdbscan.build_mr_linkage: the mutual reachability weight of rows " + to_string(cur) + " and " +
                      to_string(cb[c]) +
                      " is NaN or infinite; refused by name (DEVIATION 623 / 1607, IDENTITY_PATHS row 39)");
      if (ca[c] >= 0 && (choice < 0 || best[ca[c]] < best[choice])) choice = ca[c];
    }
    // At this step the tree holds step + 1 < m rows, so at least one is outside and choice is set.
    elo.push_back(std::get<1>(best[choice]));
    ehi.push_back(std::get<2>(best[choice]));
    ew.push_back(bw[choice]);
    in_tree[choice] = 1;
    // Only the new row's cells are needed next, since best already covers the earlier tree rows.
    cur = choice;
  }
  // Prim adds edges in joining order, which need not be by weight, while the dendrogram needs them
  // sorted.
  impl::detail::sort_prim_edges(elo, ehi, ew);
  SpanningTree out;
  // Prim has no rounds of its own, so the number is worked out from the finished edge list.
  out.rounds = impl::detail::boruvka_round_count(elo, ehi, ew, m);
  out.src = std::move(elo);
  out.dst = std::move(ehi);
  out.weights = std::move(ew);
  return out;
}

// Merges along the edges in the given order, which must be ascending by weight. Leaves are 0 to
// n_edges and merge g creates node n_edges + 1 + g. Edges (0,1) and (1,2) first make node 3 from 0
// and 1; then root(1) is 3, so node 4 gets children 3 and 2 and size 3.
Dendrogram hdbh_dendrogram(std::span<const std::int32_t> src, std::span<const std::int32_t> dst,
                           std::span<const float> weights, std::int64_t n_edges) {
  const std::int64_t nodes = 2 * n_edges + 1;
  // A parent of -1 marks a node that has not been merged yet.
  std::vector<std::int64_t> parent(static_cast<std::size_t>(nodes), -1), size(static_cast<std::size_t>(nodes), 0);
  for (std::int64_t v = 0; v <= n_edges; ++v) size[v] = 1;
  Dendrogram out;
  std::int64_t next = n_edges + 1;
  auto root = [&](std::int64_t v) {
    if (v < 0 || v >= nodes) DERUZO_ABORT("hdbh_dendrogram: node outside the dendrogram");
    while (parent[v] != -1) v = parent[v];
    return v;
  };
  for (std::int64_t g = 0; g < n_edges; ++g) {
    const std::int64_t a = root(src[g]), b = root(dst[g]);
    out.children.push_back(static_cast<std::int32_t>(a));
    out.children.push_back(static_cast<std::int32_t>(b));
    out.deltas.push_back(weights[g]);
    out.sizes.push_back(static_cast<std::int32_t>(size[a] + size[b]));
    size[next] = size[a] + size[b];
    parent[a] = next;
    parent[b] = next;
    ++next;
  }
  return out;
}

// Walks the dendrogram from the root and opens new clusters only where both sides of a split reach
// min_cluster_size. A smaller side is collapsed into its parent cluster, while a large side beside
// it carries on under the parent's id. The edges are then packed and sorted by (parent, child),
// the grouping that hdbh_stabilities and hdbh_select read by.
CondensedHierarchy hdbh_condense(std::span<const std::int32_t> children, std::span<const float> deltas,
                                 std::span<const std::int32_t> sizes, std::int64_t min_cluster_size,
                                 std::int64_t n_rows) {
  if (min_cluster_size <= 1)
    throw Refusal("hdbscan.build_condensed_hierarchy: min_cluster_size=" + to_string(min_cluster_size) +
                  " refused by name; it must be at least 2");
  if (min_cluster_size > n_rows)
    throw Refusal("hdbscan.build_condensed_hierarchy: min_cluster_size=" + to_string(min_cluster_size) +
                  " > n_rows=" + to_string(n_rows) + " refused by name; no subtree can reach that size");
  checks::refuse_nonfinite_host(deltas, "hdbscan.build_condensed_hierarchy", "dendrogram deltas");
  const std::int64_t n = n_rows, nodes = 2 * n - 1;
  std::vector<std::int64_t> relabel(static_cast<std::size_t>(nodes), 0);
  std::vector<std::uint8_t> ignore(static_cast<std::size_t>(nodes), 0);
  // Ids below n are rows, so the root cluster takes n and new clusters count up from n + 1.
  relabel[nodes - 1] = n;
  std::int64_t next_label = n + 1;
  impl::detail::EdgeLists edges;
  const std::vector<std::int32_t> walk = impl::detail::bfs_from_node_host(nodes - 1, n, children);
  auto count_of = [&](std::int64_t c) -> std::int64_t { return c < n ? 1 : sizes[c - n]; };
  // Parents come before their children in the walk, so relabel[v] is already set when v is
  // reached.
  for (std::int32_t v : walk) {
    if (v < n || ignore[v]) continue;
    const std::int64_t left = children[2 * (v - n)], right = children[2 * (v - n) + 1];
    const float dist = deltas[v - n];
    // Lambda is the inverse distance: 0.5 gives 2. Distance zero, as between duplicate rows, takes
    // the largest finite float instead of infinity.
    const float lambda = dist > 0.0f ? flush(1.0f / flush(dist)) : kMaxFloat;
    const std::int64_t lc = count_of(left), rc = count_of(right);
    const auto parent = static_cast<std::int32_t>(relabel[v]);
    // With min_cluster_size 5, sides of 7 and 6 rows become two new clusters; with 7 and 3 the 7
    // keep the parent's id and the 3 are collapsed.
    if (lc >= min_cluster_size && rc >= min_cluster_size) {
      relabel[left] = next_label;
      impl::detail::_add_edge(edges, parent, static_cast<std::int32_t>(next_label), lambda, static_cast<std::int32_t>(lc));
      relabel[right] = next_label + 1;
      impl::detail::_add_edge(edges, parent, static_cast<std::int32_t>(next_label + 1), lambda,
                              static_cast<std::int32_t>(rc));
      next_label += 2;
    } else if (lc < min_cluster_size && rc < min_cluster_size) {
      impl::detail::_collapse_host(left, v, n, children, lambda, relabel, ignore, edges);
      impl::detail::_collapse_host(right, v, n, children, lambda, relabel, ignore, edges);
    } else if (rc < min_cluster_size) {
      relabel[left] = relabel[v];
      impl::detail::_collapse_host(right, v, n, children, lambda, relabel, ignore, edges);
    } else {
      relabel[right] = relabel[v];
      impl::detail::_collapse_host(left, v, n, children, lambda, relabel, ignore, edges);
    }
  }
  // Condense: drop unset slots, order by the packed (parent, child) key.
  const std::int64_t slots = static_cast<std::int64_t>(edges.parents.size());
  std::vector<std::int64_t> kept;
  for (std::int64_t i = 0; i < slots; ++i)
    if (edges.sizes[i] != -1) kept.push_back(i);
  if (kept.empty())
    throw Refusal("hdbscan.CondensedHierarchy.condense: the condensed tree is EMPTY (0 of " + to_string(slots) +
                  " slots survived the size != -1 filter). Their minmax_element at condensed_hierarchy.cu:174 "
                  "dereferences an empty range here and their n_clusters becomes whatever that read returned; "
                  "refused by name instead. The cause is upstream of this call -- a min_cluster_size at or above "
                  "n_rows leaves no cluster to condense");
  CondensedHierarchy tree;
  tree.n_leaves = n;
  tree.n_edges = static_cast<std::int64_t>(kept.size());
  std::int32_t pmin = std::numeric_limits<std::int32_t>::max(), pmax = std::numeric_limits<std::int32_t>::min();
  for (std::int64_t i : kept) {
    pmin = std::min(pmin, edges.parents[i]);
    pmax = std::max(pmax, edges.parents[i]);
  }
  // Cluster ids run from n without gaps, so the width of the parent range is their number: parents
  // 10 to 14 give 5.
  tree.n_clusters = static_cast<std::int64_t>(pmax) - pmin + 1;
  std::vector<std::uint64_t> keys(kept.size());
  std::vector<std::int64_t> idx(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::int32_t p = edges.parents[kept[i]], c = edges.children[kept[i]];
    if (p < 0 || c < 0)
      throw Refusal("hdbscan.CondensedHierarchy.condense: node id at edge " + to_string(i) + " is negative (parent=" +
                    to_string(p) + ", child=" + to_string(c) +
                    "); the packed (parent, child) sort key of DEVIATION 1611 is only order-preserving on "
                    "non-negative ids");
    keys[i] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p)) << 32) | static_cast<std::uint32_t>(c);
    // Holds slot numbers, so the sorted index points straight into edges.
    idx[i] = kept[i];
  }
  hierarchy::impl::sparse::op::merge_sort_u64_with_index_host(keys, idx);
  for (std::int64_t i : idx) {
    tree.parents.push_back(edges.parents[i]);
    tree.children.push_back(edges.children[i]);
    tree.lambdas.push_back(edges.lambdas[i]);
    tree.sizes.push_back(edges.sizes[i]);
  }
  // The deltas passed their check earlier, but their reciprocals are new values and need their
  // own.
  checks::refuse_nonfinite_host(tree.lambdas, "hdbscan.build_condensed_hierarchy", "condensed tree lambdas");
  return tree;
}

// Scores each cluster from the lambdas and sizes of its outgoing edges and its birth lambda. The
// parents must be ascending, as hdbh_condense leaves them, because each cluster is read as one
// slice between two offsets.
std::vector<float> hdbh_stabilities(const CondensedHierarchy& tree) {
  const std::int64_t nc = tree.n_clusters;
  if (nc < 1)
    throw Refusal("hdbscan.compute_stabilities: n_clusters=" + to_string(nc) +
                  " < 1; the condensed tree has no cluster to score");
  std::vector<std::int32_t> rows(static_cast<std::size_t>(tree.n_edges));
  for (std::int64_t e = 0; e < tree.n_edges; ++e) rows[e] = static_cast<std::int32_t>(tree.parents[e] - tree.n_leaves);
  const std::vector<std::int32_t> offset = impl::detail::sorted_rows_to_indptr(rows, nc);
  // The root is nobody's child, so its birth stays 0.
  std::vector<float> birth(static_cast<std::size_t>(nc), 0.0f);
  for (std::int64_t e = 0; e < tree.n_edges; ++e)
    if (tree.children[e] >= tree.n_leaves) birth[tree.children[e] - tree.n_leaves] = tree.lambdas[e];
  std::vector<float> out(static_cast<std::size_t>(nc));
  for (std::int64_t c = 0; c < nc; ++c) {
    const std::span<const float> lam(tree.lambdas.data() + offset[c], static_cast<std::size_t>(offset[c + 1] - offset[c]));
    const std::span<const std::int32_t> sz(tree.sizes.data() + offset[c], lam.size());
    if (c > 0) {
      // Lowers the birth to the cluster's least own lambda where that is smaller, so none of the
      // lambdas handed to the fold lies below it.
      float m = kMaxFloat;
      for (float l : lam) m = impl::detail::total_order_min(m, l);
      if (m < birth[c]) birth[c] = m;
    }
    out[c] = impl::detail::stability_fold(lam, sz, birth[c]);
  }
  return out;
}

namespace {

// Deselects every descendant of the clusters flagged in `frontier`, level by level.
void negation_rounds(std::vector<std::int32_t> frontier, const CondensedHierarchy& ct,
                     const std::vector<std::int32_t>& offset, std::vector<std::int32_t>& flag) {
  const std::int64_t nc = ct.n_clusters;
  // Flagged clusters keep their own flag; only what lies below them is cleared. Each pass goes one
  // level down the tree, so the loop ends once the frontier has no children.
  while (std::any_of(frontier.begin(), frontier.end(), [](std::int32_t f) { return f != 0; })) {
    std::vector<std::int32_t> next(static_cast<std::size_t>(nc), 0);
    for (std::int64_t y = 0; y < nc; ++y) {
      if (!frontier[y]) continue;
      for (std::int64_t j = offset[y]; j < offset[y + 1]; ++j) {
        next[ct.children[j]] = 1;
        flag[ct.children[j]] = 0;
      }
    }
    frontier.swap(next);
  }
}

}  // namespace

// Returns a 0/1 flag per cluster. Method 1 takes the leaves of the cluster tree; method 0 works
// upwards and keeps a cluster unless the clusters below it score more together. With a non-zero
// epsilon, selected clusters born below that distance are then replaced by an ancestor.
std::vector<std::int32_t> hdbh_select(const CondensedHierarchy& tree, std::span<const float> stabilities,
                                      std::int64_t method, bool allow_single_cluster, std::int64_t max_cluster_size,
                                      float cluster_selection_epsilon) {
  const std::int64_t nc = tree.n_clusters, nl = tree.n_leaves;
  CondensedHierarchy ct;  // the cluster tree, in cluster indices
  ct.n_leaves = nl;
  ct.n_clusters = nc;
  for (std::int64_t e = 0; e < tree.n_edges; ++e) {
    // An edge of size 1 is a single row leaving; child clusters have at least min_cluster_size
    // rows, which is 2 or more.
    if (tree.sizes[e] < 2) continue;
    ct.parents.push_back(static_cast<std::int32_t>(tree.parents[e] - nl));
    ct.children.push_back(static_cast<std::int32_t>(tree.children[e] - nl));
    ct.lambdas.push_back(tree.lambdas[e]);
    ct.sizes.push_back(tree.sizes[e]);
  }
  ct.n_edges = static_cast<std::int64_t>(ct.parents.size());
  if (method != 0 && method != 1)
    throw Refusal("hdbscan.select_clusters: cluster_selection_method=" + to_string(method) +
                  " refused by name; their enum has exactly two values, EOM=0 and LEAF=1 (hdbscan.hpp:126)");
  std::vector<std::int32_t> flag(static_cast<std::size_t>(nc), 0);
  if (method == 1) {
    std::vector<std::uint8_t> is_parent(static_cast<std::size_t>(nc), 0);
    for (std::int32_t p : ct.parents)
      if (p >= 0 && p < nc) is_parent[p] = 1;
    // The root is not a child of any cluster, so this method never selects it.
    for (std::int32_t c : ct.children)
      if (c >= 0 && c < nc && !is_parent[c]) flag[c] = 1;
  } else {
    std::vector<std::int64_t> size(static_cast<std::size_t>(nc), 0);
    for (std::int64_t e = 0; e < ct.n_edges; ++e) {
      // No edge leads to the root, so its size is added up from its child clusters.
      if (ct.parents[e] == 0) size[0] += ct.sizes[e];
      const std::int32_t c = ct.children[e];
      if (c < 0 || c >= nc)
        throw Refusal("hdbscan.excess_of_mass: cluster-tree child " + to_string(c) + " at edge " + to_string(e) +
                      " is outside [0, " + to_string(nc) + ")");
      size[c] = ct.sizes[e];
    }
    std::fill(flag.begin(), flag.end(), 1);
    flag[0] = allow_single_cluster ? 1 : 0;
    const std::vector<std::int32_t> offset = impl::detail::select_parent_csr(ct);
    std::vector<float> working(stabilities.begin(), stabilities.begin() + nc);
    std::vector<std::int32_t> frontier(static_cast<std::size_t>(nc), 0);
    // A child cluster has a higher id than its parent, so counting down settles the children
    // first. The root takes part only when it may be selected.
    for (std::int64_t i = nc - 1; i >= (allow_single_cluster ? 0 : 1); --i) {
      float subtree = 0.0f;
      for (std::int64_t j = offset[i]; j < offset[i + 1]; ++j) subtree = flush(subtree + working[ct.children[j]]);
      // Stability 3 over children worth 2 and 1.5 loses to 3.5, which is passed upwards; over 2
      // and 1 the tie keeps the parent. A cluster above the size cap gives way whatever its score.
      if (subtree > working[i] || size[i] > max_cluster_size) {
        working[i] = subtree;
        flag[i] = 0;
      } else {
        frontier[i] = 1;
      }
    }
    // frontier can hold a cluster and its descendants together; clearing below each one leaves
    // only the topmost.
    negation_rounds(std::move(frontier), ct, offset, flag);
  }
  const std::int64_t n_selected = std::count_if(flag.begin(), flag.end(), [](std::int32_t f) { return f != 0; });
  const float eps = cluster_selection_epsilon;
  // Comes down to this: epsilon is non-zero, a cluster edge exists and something is selected,
  // unless method 0 chose the root alone with allow_single_cluster set.
  const bool search = eps != 0.0f && ct.n_edges >= 1 &&
                      (((method == 1 || n_selected != 1) && n_selected >= 1) ||
                       (method == 0 && n_selected == 1 && !(allow_single_cluster && flag[0] == 1)));
  if (!search) return flag;
  std::vector<std::int64_t> parent(static_cast<std::size_t>(nc), -1);
  std::vector<float> birth_distance(static_cast<std::size_t>(nc), 0.0f);
  for (std::int64_t e = 0; e < ct.n_edges; ++e) {
    const std::int32_t c = ct.children[e];
    if (c < 1 || c >= nc)
      throw Refusal("hdbscan.cluster_epsilon_search: cluster-tree child " + to_string(c) + " at edge " + to_string(e) +
                    " is outside [1, " + to_string(nc) + ")");
    parent[c] = ct.parents[e];
    // Back from lambda to distance: lambda 4 gives 0.25.
    birth_distance[c] = flush(1.0f / flush(ct.lambdas[e]));
  }
  std::vector<std::int64_t> selected;
  for (std::int64_t c = 0; c < nc; ++c)
    if (flag[c]) selected.push_back(c);
  std::vector<std::int32_t> new_flag(static_cast<std::size_t>(nc), 0);
  for (std::int64_t c : selected) {
    if (c == 0) continue;
    if (eps > birth_distance[c]) {
      std::int64_t xv = c, target;
      // Climbs to the first ancestor born above epsilon. With epsilon 0.5 and birth distances 0.2,
      // then 0.4 for the parent and 0.7 for the grandparent, the grandparent is taken.
      while (true) {
        const std::int64_t p = parent[xv];
        if (p < 0) DERUZO_ABORT("hdbh_select: cluster without a parent in the epsilon search");
        if (p == 0) {
          // The climb reached the root. If that may not be selected, the last cluster below it
          // stands in.
          target = allow_single_cluster ? 0 : xv;
          break;
        }
        xv = p;
        if (!(eps >= birth_distance[p])) {
          target = p;
          break;
        }
      }
      new_flag[target] = 1;
      flag[target] = 1;
    } else {
      new_flag[c] = 1;
    }
  }
  // Clears the clusters that an ancestor replaced. Several may have climbed to the same target,
  // which simply stays flagged once.
  negation_rounds(std::move(new_flag), ct, impl::detail::select_parent_csr(ct), flag);
  return flag;
}

// Refuses most bad parameters before any distance is computed; min_cluster_size is checked in
// hdbh_condense, after the spanning tree is built. A max_cluster_size of zero or less means no
// limit.
FitResult hdbh_fit(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols, std::int64_t min_samples,
                   std::int64_t min_cluster_size, std::int64_t max_cluster_size, float alpha,
                   bool allow_single_cluster, std::int64_t cluster_selection_method,
                   float cluster_selection_epsilon, std::int64_t metric, std::int64_t graph) {
  if (n_rows < 2) throw Refusal("hdbscan_fit_host needs n_rows >= 2, got " + to_string(n_rows));
  if (n_cols < 1) throw Refusal("hdbscan_fit_host needs n_cols >= 1, got " + to_string(n_cols));
  if (min_samples > n_rows)
    throw Refusal("hdbscan.fit_hdbscan: min_samples must be at most the number of samples in X (min_samples=" +
                  to_string(min_samples) + ", n_rows=" + to_string(n_rows) + ")");
  if (metric != 1)
    throw Refusal("hdbscan.fit_hdbscan: metric=" + to_string(metric) +
                  " refused by name; Currently only L2 expanded distance is supported (their RAFT_EXPECTS, "
                  "reachability.cuh:109)");
  if (cluster_selection_method != 0 && cluster_selection_method != 1)
    throw Refusal("hdbscan.fit_hdbscan: cluster_selection_method=" + to_string(cluster_selection_method) +
                  " refused by name; their enum has exactly two values, EOM=0 and LEAF=1 (hdbscan.hpp:126)");
  if (min_samples < 1)
    throw Refusal("hdbscan: min_samples=" + to_string(min_samples) + " refused by name; it must be at least 1");
  if (graph < 0 || graph > 2)
    throw Refusal("hdbscan.build_mr_linkage: graph=" + to_string(graph) +
                  " refused by name; 0 (auto), 1 (dense) or 2 (sparse)");
  if (graph == 1 && n_rows > kDenseLimit)
    throw Refusal("hdbscan.build_mr_linkage: n_rows=" + to_string(n_rows) + " > " + to_string(kDenseLimit) +
                  "; the dense mutual reachability graph is m * m cells (the dense arm was asked for by name; auto "
                  "takes DEVIATION 1620)");
  // Written as a negated range so that a NaN alpha is refused too.
  if (!(alpha > 0.0f && alpha <= kMaxFloat))
    throw Refusal("hdbscan.build_mr_linkage: alpha refused by name; alpha must be finite and strictly positive");

  FitResult out;
  // The search includes the row itself, hence the extra neighbour. With 5 rows and min_samples 5,
  // k stays at 5.
  const std::int64_t k = std::min(min_samples + 1, n_rows);
  out.core = hdbh_core_distances(x, n_rows, n_cols, k);
  const bool sparse = graph == 2 || (graph == 0 && n_rows > kDenseLimit);
  SpanningTree tree;
  if (sparse) {
    tree = hdbh_sparse_prim(x, n_rows, n_cols, out.core, alpha);
  } else {
    std::vector<float> mr = hdbh_mutual_reachability(x, n_rows, n_cols, out.core, alpha);
    SpanningTree raw = hdbh_boruvka(mr, n_rows);
    // Swapping with an empty vector frees the matrix at once; for 40000 rows it takes 6.4 GB.
    std::vector<float>().swap(mr);
    tree = hdbh_sort_tree(std::move(raw));
  }
  out.rounds = tree.rounds;
  Dendrogram dendro = hdbh_dendrogram(tree.src, tree.dst, tree.weights, n_rows - 1);
  tree = SpanningTree{};
  out.tree = hdbh_condense(dendro.children, dendro.deltas, dendro.sizes, min_cluster_size, n_rows);
  dendro = Dendrogram{};
  out.n_clusters = out.tree.n_clusters;
  const std::vector<float> stabilities = hdbh_stabilities(out.tree);
  const std::int64_t cap = max_cluster_size <= 0 ? n_rows : max_cluster_size;
  const std::vector<std::int32_t> flags = hdbh_select(out.tree, stabilities, cluster_selection_method,
                                                      allow_single_cluster, cap, cluster_selection_epsilon);
  std::vector<std::int32_t> label_map(flags.size(), -1);
  std::vector<std::int32_t> node_flags(static_cast<std::size_t>(n_rows + out.n_clusters), 0);
  for (std::size_t c = 0; c < flags.size(); ++c) {
    if (!flags[c]) continue;
    // Labels number the selected clusters in id order: flags 0,1,0,1 map cluster 1 to label 0 and
    // cluster 3 to label 1, and inverse_label_map becomes {1, 3}.
    label_map[c] = static_cast<std::int32_t>(out.inverse_label_map.size());
    out.inverse_label_map.push_back(static_cast<std::int32_t>(c));
    // Indexed by condensed tree id, where clusters follow the n_rows rows.
    node_flags[n_rows + static_cast<std::int64_t>(c)] = 1;
  }
  out.n_selected = static_cast<std::int64_t>(out.inverse_label_map.size());
  const std::vector<std::int32_t> tree_labels =
      do_labelling_on_host(out.tree, node_flags, n_rows, allow_single_cluster, cluster_selection_epsilon);
  out.labels.resize(static_cast<std::size_t>(n_rows));
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const std::int32_t t = tree_labels[i];
    // A row becomes noise when it has no cluster or when its cluster was not selected, since
    // label_map holds -1 there.
    out.labels[i] = t < 0 ? -1 : label_map[static_cast<std::size_t>(t)];
    out.noise += out.labels[i] == -1;
  }
  return out;
}

}  // namespace deruzo::hdbscan::host
