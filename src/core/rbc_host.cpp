/*
 * Answers nearest-neighbour and radius queries by comparing each query row with each index row,
 * eight index rows per vector. A driver checks the inputs, packs the index once, and splits the
 * query rows into tasks that share the packed index read-only. Each task runs _rbc_scan_rows,
 * which keeps its own scratch buffers and writes only results belonging to its rows. For radius
 * queries the fill needs row ranges prepared beforehand, which the counting driver's results can
 * supply.
 */
#include "core/rbc_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/distance.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

using checks::numerics::portable_sqrtf;

// Query rows are handled in blocks of 128, which also sizes the scratch buffers. A group is eight
// index rows, one per float lane of a 256-bit vector. kTileRows and kTileGroups must agree with
// the tiles[8][4] array in _rbc_scan_rows.
constexpr std::int64_t kBlockRows = 128;
constexpr std::int64_t kGroupRows = 8;
constexpr std::int64_t kTileRows = 8;
constexpr std::int64_t kTileGroups = 4;  // index groups per tile call

// Translates a metric code into the kernel's kind number. Code 9 takes the default, kind 3, and
// its root is applied later by the scan, not by this mapping.
int tile_kind_of(std::int64_t metric) {
  switch (metric) {
    case 3: return 1;
    case 7: return 2;
    case 5: return 4;
    default: return 3;
  }
}

// Lanes whose value is <= limit (ordered: NaN never is), as bits 0..7.
inline unsigned within_mask(const std::array<float, 8>& v, float limit) {
  // The load is unaligned because std::array<float, 8> promises no 32-byte alignment. Lane 0
  // becomes bit 0: with limit 2, lanes 1, 3, 2, NaN give bits 0 and 2, that is 5.
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v.data()), _mm256_set1_ps(limit), _CMP_LE_OQ)));
}

// Lanes whose value is < limit (ordered), as bits 0..7.
inline unsigned below_mask(const std::array<float, 8>& v, float limit) {
  // Unlike within_mask, a lane equal to the limit is left out, which matches the strict test in
  // offer_best.
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v.data()), _mm256_set1_ps(limit), _CMP_LT_OQ)));
}

// Per-task buffers of one scan call.
struct ScanState {
  // Rows are indexed by position within the current block, not by absolute query number. counter
  // holds hits in the radius modes and the filled length of the list in k-NN mode. cursor is the
  // next output position of a fill. best_d and best_i hold one ascending list per query, of which
  // only the first counter entries are meaningful.
  std::vector<float> qblock;
  std::vector<std::int64_t> counter;
  std::vector<std::int64_t> cursor;
  std::vector<float> best_d;
  std::vector<std::int64_t> best_i;
};

// Mode 2 step: sorted insertion into a list of k with ordered float comparisons.
inline void offer_best(float dist, std::int64_t index, float* bd, std::int64_t* bi, std::int64_t& c,
                       std::int64_t k) {
  // A full list accepts only a value strictly below its last one. Since candidates arrive by
  // ascending index, an equal later row never displaces an earlier one.
  if (c == k && !(dist < bd[k - 1])) return;
  std::int64_t i = std::min(c, k - 1);
  // Larger entries move one slot back and equal ones stay put. With k = 3 and list 1, 2, 4,
  // offering 2 drops the 4 and places the new entry after the old 2.
  while (i > 0 && bd[i - 1] > dist) {
    bd[i] = bd[i - 1];
    bi[i] = bi[i - 1];
    --i;
  }
  bd[i] = dist;
  bi[i] = index;
  if (c < k) ++c;
}

// Task split shared by the drivers: body(r0, r1) per non-empty range of query rows, in tasks
// of ceil(n_queries / t) rows; t = workers when positive (at most n_queries), else the
// requested worker count.
template <class Body>
void split_queries(std::int64_t n_queries, std::int64_t workers, Body&& body) {
  if (workers <= 0) {
    parallel_ranges(n_queries, body);
    return;
  }
  const std::int64_t t = std::min(workers, n_queries);
  // A single task runs directly on the calling thread, without host_parallelize.
  if (t == 1) {
    body(std::int64_t{0}, n_queries);
    return;
  }
  host_parallelize(
      [&](std::int64_t i) {
        const auto [r0, r1] = task_range(i, n_queries, t);
        // Rounding the task size up can leave trailing tasks empty: 5 rows over 4 workers make
        // tasks of 2, 2 and 1 rows, and the fourth has none.
        if (r0 < r1) body(r0, r1);
      },
      t);
}

// Covers the index and query buffers only; output buffers are checked by _rbc_scan_rows for the
// rows of each task. The 2^31 bound lets every index row number fit the int32 outputs. who is the
// abort message.
void check_inputs(std::span<const float> x, std::int64_t n_index, std::span<const float> q, std::int64_t n_queries,
                  std::int64_t n_features, const char* who) {
  if (n_index < 1 || n_index >= (std::int64_t{1} << 31) || n_queries < 1 || n_features < 1 ||
      !host_rows_fit(x.size(), n_index, n_features) || !host_rows_fit(q.size(), n_queries, n_features)) {
    DERUZO_ABORT(who);
  }
}

}  // namespace

// Works block by block: copy the queries, reset the per-row state, walk the whole index in steps
// of 32 rows, then write the block's results. The index loop lies outside the query loop, so one
// stretch of index rows serves all queries of the block before the next is read. Mode is a
// compile-time value, so each instantiation keeps only its own branch in the inner loop.
template <int Mode>
void _rbc_scan_rows(std::span<const float> pan, std::int64_t n_index, std::span<const float> qp,
                    std::int64_t row0, std::int64_t row1, std::int64_t d, std::int64_t metric, float p,
                    float eps_cmp, bool sqrt_distances, std::int64_t k, std::span<std::int32_t> cp,
                    std::span<const std::int32_t> ipp, std::span<std::int32_t> colp, std::span<float> dp) {
  if (row0 >= row1) return;
  // The packed index holds whole groups, so its size is checked against the rounded-up row count:
  // 70 rows need 9 groups, or room for 72 rows.
  const std::int64_t ngroups = (n_index + kGroupRows - 1) / kGroupRows;
  bool ok = d >= 1 && n_index >= 1 && n_index < (std::int64_t{1} << 31) && row0 >= 0 &&
            host_rows_fit(qp.size(), row1, d) && host_rows_fit(pan.size(), ngroups * kGroupRows, d);
  if constexpr (Mode == kRbcCount || Mode == kRbcFill) ok = ok && cp.size() >= static_cast<std::size_t>(row1);
  // The size must exceed row1, because the last query reads ipp[row1] as the end of its range.
  if constexpr (Mode == kRbcFill) ok = ok && ipp.size() > static_cast<std::size_t>(row1);
  if constexpr (Mode == kRbcKnn) {
    ok = ok && k >= 1 && k <= n_index && k <= RBC_KNN_MAX_K && host_rows_fit(colp.size(), row1, k) &&
         host_rows_fit(dp.size(), row1, k);
  }
  if (!ok) DERUZO_ABORT("_rbc_scan_rows: sizes outside the buffers");

  const int kind = tile_kind_of(metric);
  const float rp = flush(1.0f / flush(p));
  const bool root = metric == 9;
  // Code 5 is compared as a sum of squares, and the root is taken only when a value is written
  // out. The k-NN mode reports the root regardless of sqrt_distances.
  const bool report_sqrt = metric == 5 && (Mode == kRbcKnn || sqrt_distances);
  // The radius drivers pass k = 0. In k-NN mode the check above has ensured k >= 1, so kk equals k
  // there.
  const std::int64_t kk = std::max<std::int64_t>(k, 1);

  ScanState st;
  st.qblock.assign(static_cast<std::size_t>(kBlockRows * d), 0.0f);
  st.counter.assign(kBlockRows, 0);
  if constexpr (Mode == kRbcFill) st.cursor.assign(kBlockRows, 0);
  if constexpr (Mode == kRbcKnn) {
    st.best_d.assign(static_cast<std::size_t>(kBlockRows * kk), 0.0f);
    st.best_i.assign(static_cast<std::size_t>(kBlockRows * kk), -1);
  }
  // tiles[t][g] holds the values of query t of the tile against the eight rows of group g.
  __m256 tiles[8][4];

  for (std::int64_t start = row0; start < row1; start += kBlockRows) {
    const std::int64_t nb = std::min(kBlockRows, row1 - start);
    for (std::int64_t i = 0; i < nb * d; ++i) st.qblock[i] = flush(qp[start * d + i]);
    // Resetting the counters is enough to empty the best lists too, since offer_best never reads
    // past the filled length.
    std::fill(st.counter.begin(), st.counter.begin() + nb, 0);
    if constexpr (Mode == kRbcFill) {
      // Ranges are checked against both colp and dp before this block writes anything, so the
      // stores below need only compare the cursor with the range end.
      for (std::int64_t m = 0; m < nb; ++m) {
        const std::int32_t lo = ipp[start + m];
        const std::int32_t hi = ipp[start + m + 1];
        if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > colp.size() ||
            static_cast<std::size_t>(hi) > dp.size()) {
          DERUZO_ABORT("_rbc_scan_rows: row pointers outside the buffers");
        }
        st.cursor[m] = lo;
      }
    }

    // Several index groups per tile call share each query broadcast; every query still
    // meets the index rows in ascending order (group b0 before b0 + 8).
    for (std::int64_t b0 = 0; b0 < n_index; b0 += kTileGroups * kGroupRows) {
      // The last step may have fewer groups: with 70 index rows, b0 = 64 leaves (6 + 7) / 8 = 1.
      const int groups = static_cast<int>(std::min<std::int64_t>(kTileGroups, (n_index - b0 + kGroupRows - 1) / kGroupRows));
      const float* blk = pan.data() + b0 * d;
      for (std::int64_t t0 = 0; t0 < nb; t0 += kTileRows) {
        const std::int64_t nt = std::min(kTileRows, nb - t0);
        const float* qrow[kTileRows];
        // Only the first nt pointers are set; the last tile of a block can have fewer than eight
        // queries, and nt is passed on to the kernel.
        for (std::int64_t t = 0; t < nt; ++t) qrow[t] = st.qblock.data() + (t0 + t) * d;
        _host_tile_span(kind, qrow, static_cast<int>(nt), blk, groups, d, p, tiles);
        for (int g = 0; g < groups; ++g) {
          const std::int64_t gb = b0 + g * kGroupRows;
          // The last group may be partly padding. With 70 rows the group at 64 has 6 real rows, so
          // valid is 63 and lanes 6 and 7 can neither count as hits nor enter a list.
          const int nvalid = static_cast<int>(std::min(kGroupRows, n_index - gb));
          for (std::int64_t t = 0; t < nt; ++t) {
            std::array<float, 8> v;
            // For code 9 the root is taken before any comparison, so the radius and the k-NN order
            // apply to the rooted value.
            _mm256_storeu_ps(v.data(), root ? minkowski_root8(tiles[t][g], rp) : tiles[t][g]);
            const std::int64_t m = t0 + t;
            const unsigned valid = (1u << nvalid) - 1u;
            if constexpr (Mode == kRbcCount) {
              st.counter[m] += std::popcount(within_mask(v, eps_cmp) & valid);
            } else if constexpr (Mode == kRbcFill) {
              const std::int64_t end = ipp[start + m + 1];
              std::int64_t& cur = st.cursor[m];
              // Clearing the lowest set bit each round visits the lanes in ascending order, which
              // keeps the hits sorted by index: mask 18 gives lane 1, then lane 4.
              for (unsigned mask = within_mask(v, eps_cmp) & valid; mask != 0; mask &= mask - 1) {
                const int j = std::countr_zero(mask);
                // A hit beyond the end of the range is not stored but still counted, so the caller
                // can see from cp that the range was too short.
                if (cur < end) {
                  colp[cur] = static_cast<std::int32_t>(gb + j);
                  dp[cur] = report_sqrt ? portable_sqrtf(v[j]) : v[j];
                  ++cur;
                }
                ++st.counter[m];
              }
            } else {
              float* bd = st.best_d.data() + m * kk;
              std::int64_t* bi = st.best_i.data() + m * kk;
              std::int64_t& c = st.counter[m];
              // Once a list is full its k-th value never grows, so a lane that does not beat
              // it now would be rejected by offer_best as well.
              unsigned mask = c == k ? below_mask(v, bd[k - 1]) & valid : valid;
              // The mask was taken once for all eight lanes, while the k-th value may shrink as
              // lanes are inserted. offer_best therefore tests each candidate again.
              for (; mask != 0; mask &= mask - 1) {
                const int j = std::countr_zero(mask);
                offer_best(v[j], gb + j, bd, bi, c, k);
              }
            }
          }
        }
      }
    }

    for (std::int64_t m = 0; m < nb; ++m) {
      const std::int64_t r = start + m;
      if constexpr (Mode == kRbcKnn) {
        const float* bd = st.best_d.data() + m * kk;
        const std::int64_t* bi = st.best_i.data() + m * kk;
        // All k slots are filled by now: a list that is not full accepts every valid lane, and k
        // <= n_index supplies enough of them.
        for (std::int64_t j = 0; j < k; ++j) {
          colp[r * k + j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(bi[j]));
          dp[r * k + j] = report_sqrt ? portable_sqrtf(bd[j]) : bd[j];
        }
      } else {
        // A count is at most n_index, which is below 2^31, so the narrowing keeps its value.
        cp[r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.counter[m]));
      }
    }
  }
}

// The header declares these three instantiations extern, and the template body is visible only
// here. A further mode would need an instantiation here to link from other sources.
template void _rbc_scan_rows<kRbcCount>(std::span<const float>, std::int64_t, std::span<const float>, std::int64_t,
                                        std::int64_t, std::int64_t, std::int64_t, float, float, bool, std::int64_t,
                                        std::span<std::int32_t>, std::span<const std::int32_t>,
                                        std::span<std::int32_t>, std::span<float>);
template void _rbc_scan_rows<kRbcFill>(std::span<const float>, std::int64_t, std::span<const float>, std::int64_t,
                                       std::int64_t, std::int64_t, std::int64_t, float, float, bool, std::int64_t,
                                       std::span<std::int32_t>, std::span<const std::int32_t>,
                                       std::span<std::int32_t>, std::span<float>);
template void _rbc_scan_rows<kRbcKnn>(std::span<const float>, std::int64_t, std::span<const float>, std::int64_t,
                                      std::int64_t, std::int64_t, std::int64_t, float, float, bool, std::int64_t,
                                      std::span<std::int32_t>, std::span<const std::int32_t>,
                                      std::span<std::int32_t>, std::span<float>);

void host_rbc_knn_search(std::span<const float> x, std::int64_t n_index, std::span<const float> q,
                         std::int64_t n_queries, std::int64_t n_features, std::int64_t k, std::int64_t metric,
                         float p, std::span<std::int32_t> out_idx, std::span<float> out_dist,
                         std::int64_t workers) {
  check_inputs(x, n_index, q, n_queries, n_features, "host_rbc_knn_search: sizes outside the buffers");
  const std::vector<float> pan = host_pack_index(x, n_index, n_features);
  split_queries(n_queries, workers, [&](std::int64_t r0, std::int64_t r1) {
    // The zero radius limit, the false flag and the empty spans are placeholders for arguments
    // that k-NN mode does not read.
    _rbc_scan_rows<kRbcKnn>(pan, n_index, q, r0, r1, n_features, metric, p, 0.0f, false, k, {}, {}, out_idx,
                            out_dist);
  });
}

void host_rbc_radius_counts(std::span<const float> x, std::int64_t n_index, std::span<const float> q,
                            std::int64_t n_queries, std::int64_t n_features, float radius, std::int64_t metric,
                            float p, std::span<std::int32_t> counts, std::int64_t workers) {
  check_inputs(x, n_index, q, n_queries, n_features, "host_rbc_radius_counts: sizes outside the buffers");
  // Squaring the radius once avoids a root per pair: for radius 3 a sum of squares of 9 still
  // counts, as the limit is inclusive.
  const float eps_cmp = metric == 5 ? radius * radius : radius;
  const std::vector<float> pan = host_pack_index(x, n_index, n_features);
  split_queries(n_queries, workers, [&](std::int64_t r0, std::int64_t r1) {
    _rbc_scan_rows<kRbcCount>(pan, n_index, q, r0, r1, n_features, metric, p, eps_cmp, false, 0, counts, {}, {},
                              {});
  });
}

void host_rbc_radius_fill_rows(std::span<const float> x, std::int64_t n_index, std::span<const float> q,
                               std::int64_t n_queries, std::int64_t n_features, float radius, bool sqrt_distances,
                               std::int64_t metric, float p, std::span<const std::int32_t> indptr,
                               std::span<std::int32_t> counts, std::span<std::int32_t> cols,
                               std::span<float> dists, std::int64_t workers) {
  check_inputs(x, n_index, q, n_queries, n_features, "host_rbc_radius_fill_rows: sizes outside the buffers");
  // The limit is formed just as in host_rbc_radius_counts and the scan compares the same values,
  // so ranges built from those counts with equal arguments fit the hits exactly.
  const float eps_cmp = metric == 5 ? radius * radius : radius;
  const std::vector<float> pan = host_pack_index(x, n_index, n_features);
  split_queries(n_queries, workers, [&](std::int64_t r0, std::int64_t r1) {
    // Each task writes through its own rows' indptr ranges. Because indptr does not decrease,
    // ranges of different tasks do not overlap, and no locking is needed.
    _rbc_scan_rows<kRbcFill>(pan, n_index, q, r0, r1, n_features, metric, p, eps_cmp, sqrt_distances, 0, counts,
                             indptr, cols, dists);
  });
}

}  // namespace deruzo::core
