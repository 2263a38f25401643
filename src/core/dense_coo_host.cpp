/*
 * Builds a symmetric k-nearest-neighbour affinity from a dense distance matrix or a COO list. COO
 * entries are first checked and grouped by row with a counting sort; parallel row ranges then mark
 * the columns of each row's k smallest keys, or record a failure code. Each row writes just its
 * own marks and status slot, so the ranges need no locking. A serial pass reports the lowest
 * failing row, and the affinity is written only if there is none.
 */
#include "core/dense_coo_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::core::dense_coo_host {
namespace {

// Distance in the high half (-0 read as +0), column in the low half: ascending keys are
// ascending distance, ties by ascending column.
std::uint64_t sort_key(float d, std::int64_t column) {
  // Bit patterns of non-negative floats sort like their values, but -0 has the top bit set and
  // would sort behind infinity. Distance 1.0 at column 3 gives the key 0x3F80000000000003.
  const std::uint32_t bits = d == 0.0f ? 0u : std::bit_cast<std::uint32_t>(d);
  return (static_cast<std::uint64_t>(bits) << 32) | static_cast<std::uint32_t>(column);
}

}  // namespace

void knn_affinity_f32(const float* dense, const std::int32_t* entry_rows, const std::int32_t* entry_cols,
                      const float* entry_dists, std::int64_t nnz, bool coo_input, std::int64_t n, std::int64_t k,
                      float* affinity, std::int32_t* status) {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> order;  // entry numbers grouped by row; nnz may pass int32
  if (coo_input) {
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t e = 0; e < nnz; ++e) {
      const std::int64_t r = entry_rows[e], c = entry_cols[e];
      if (r < 0 || r >= n || c < 0 || c >= n) throw Refusal("knn_affinity_f32: a COO entry lies outside the square graph");
      // Counted one slot up so that the running sum below yields row starts: counts 2, 0, 1 become
      // offsets 0, 2, 2, 3.
      offsets[static_cast<std::size_t>(r) + 1] += 1;
    }
    for (std::int64_t i = 0; i < n; ++i) offsets[static_cast<std::size_t>(i) + 1] += offsets[static_cast<std::size_t>(i)];
    order.resize(static_cast<std::size_t>(nnz));
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(n), 0);
    for (std::int64_t e = 0; e < nnz; ++e) {
      const auto r = static_cast<std::size_t>(entry_rows[e]);
      order[static_cast<std::size_t>(offsets[r] + cursor[r]++)] = e;
    }
  }
  const auto un = static_cast<std::size_t>(n);
  std::vector<std::uint8_t> marks(un * un, 0);
  // Failures are collected per row rather than written to status, so the reported row does not
  // depend on which range finishes first.
  std::vector<std::int32_t> row_status(un, 0);

  auto rows = [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::uint64_t> keys;
    for (std::int64_t i = begin; i < end; ++i) {
      keys.clear();
      bool bad = false;
      auto take = [&](std::int64_t column, float d) {
        // Has to come before the key is built, since the key order holds only for non-negative
        // distances. Positive infinity is accepted and sorts last.
        if (std::isnan(d) || d < 0.0f) {
          bad = true;
          return false;
        }
        keys.push_back(sort_key(d, column));
        return true;
      };
      if (coo_input) {
        for (std::int64_t p = offsets[static_cast<std::size_t>(i)]; p < offsets[static_cast<std::size_t>(i) + 1]; ++p) {
          const std::int64_t e = order[static_cast<std::size_t>(p)];
          if (!take(entry_cols[e], entry_dists[e])) break;
        }
      } else {
        for (std::int64_t j = 0; j < n; ++j) {
          if (!take(j, dense[i * n + j])) break;
        }
      }
      if (bad) {
        row_status[static_cast<std::size_t>(i)] = 1;
        continue;
      }
      if (static_cast<std::int64_t>(keys.size()) < k) {
        row_status[static_cast<std::size_t>(i)] = 2;
        continue;
      }
      std::sort(keys.begin(), keys.end());
      for (std::int64_t t = 0; t < k; ++t) {
        // The low half of the key is the column. Repeated COO entries for one column use up
        // several of the k places but set a single mark.
        marks[static_cast<std::size_t>(i) * un + (keys[static_cast<std::size_t>(t)] & 0xffffffffu)] = 1;
      }
    }
  };
  parallel_ranges(n, rows);

  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t code = row_status[static_cast<std::size_t>(i)];
    if (code != 0) {
      // Taken from the offsets, so it includes entries behind the bad distance that ended the
      // row's scan.
      const std::int64_t count = coo_input ? offsets[static_cast<std::size_t>(i) + 1] - offsets[static_cast<std::size_t>(i)] : n;
      status[0] = code;
      status[1] = static_cast<std::int32_t>(i);
      status[2] = static_cast<std::int32_t>(count);
      return;
    }
  }
  for (std::size_t i = 0; i < un; ++i) {
    for (std::size_t j = 0; j < un; ++j) {
      // On the diagonal the same mark is added twice, so a row that picked itself gets 1.0 there.
      const int both = marks[i * un + j] + marks[j * un + i];
      affinity[i * un + j] = both == 2 ? 1.0f : both == 1 ? 0.5f : 0.0f;
    }
  }
  status[0] = 0;
  status[1] = 0;
  status[2] = 0;
}

}  // namespace deruzo::core::dense_coo_host
