// The coarse quantiser the compressed inverted-file indexes share: its checks, its lists and
// the probe choice of one query.
#include "x_ann/host/ivf_pq_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "ivf/checks/list_layout.hpp"
#include "ivf/host/ivf_host.hpp"
#include "ivf/impl/neighbors/ivf_flat/ivf_flat_index.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/ivf_list_search.hpp"

namespace deruzo::x_ann::host {

using namespace ivf_list_search;

namespace {

std::string s(std::int64_t v) { return std::to_string(v); }

}  // namespace

void check_build_rows(std::int64_t n_rows, std::int64_t dim) {
  if (n_rows < 1 || dim < 1) throw Refusal("IVF-PQ: positive dimensions required");
  if (n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw Refusal("IVF-PQ: n_rows = " + s(n_rows) + " does not fit int32 list offsets and ids (at most 2^31 - 1)");
  }
}

// Throws at the first violation. Offsets that start at 0, end at n_rows and never decrease all lie
// in [0, n_rows], so a slice of ids taken between two neighbouring offsets stays inside the array.
// The caller must supply n_lists + 1 offsets and n_rows ids, since both are read here without a
// length.
void check_search_lists(std::int64_t n_rows, std::int64_t n_lists, std::int64_t dim, const std::int32_t* offsets,
                        const std::int32_t* ids) {
  if (n_rows < 1 || n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw Refusal("x_ann: n_rows = " + s(n_rows) + " is outside [1, 2^31)");
  }
  if (offsets[0] != 0 || offsets[n_lists] != n_rows) {
    throw Refusal("x_ann: list offsets must run from 0 to n_rows = " + s(n_rows) + ", got " + s(offsets[0]) + " to " +
                  s(offsets[n_lists]));
  }
  // Equal neighbours pass, so a list may be empty.
  for (std::int64_t l = 0; l < n_lists; ++l) {
    if (offsets[l + 1] < offsets[l]) {
      throw Refusal("x_ann: list offsets decrease at list " + s(l) + " (" + s(offsets[l]) + " then " +
                    s(offsets[l + 1]) + ")");
    }
  }
  // Only the range is tested; an id held by two slots passes.
  for (std::int64_t slot = 0; slot < n_rows; ++slot) {
    if (ids[slot] < 0 || ids[slot] >= n_rows) {
      throw Refusal("x_ann: list slot " + s(slot) + " carries row id " + s(ids[slot]) + ", outside [0, " + s(n_rows) +
                    ")");
    }
  }
  if (dim < 0) throw Refusal("x_ann: dim must be non-negative, got " + s(dim));
}

// Checks sizes and data before clustering, then turns the row labels into offsets and ids, so the
// labels and the lists returned describe the same assignment.
CoarseLists _coarse_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                         std::int64_t kmeans_n_iters, std::int64_t seed) {
  ivf::host::host_ivf_check_build_sizes(n_rows, dim, n_lists, kmeans_n_iters);
  ivf::impl::neighbors::ivf_flat::ivf_validate_data(x, n_rows, dim, "dataset");
  // The cast wraps modulo 2^64, so a seed of -1 becomes 2^64 - 1.
  ivf::host::CoarseQuantizer q =
      ivf::host::host_ivf_quantize(x, n_rows, dim, n_lists, kmeans_n_iters, 0, static_cast<std::uint64_t>(seed));
  ivf::checks::ListLayout layout = ivf::checks::build_list_layout(q.labels, x, n_rows, dim, n_lists, false);
  CoarseLists out;
  out.centres = std::move(q.centers);
  out.offsets = std::move(layout.offsets);
  out.ids.assign(layout.ids.begin(), layout.ids.end());
  out.labels.assign(q.labels.begin(), q.labels.end());  // every row once, each label below n_lists
  return out;
}

std::vector<float> _centers_t(const float* centres, std::int64_t n_lists, std::int64_t dim) {
  // With no features there is nothing to pack; tile_rows then gives +0 for every list, and the
  // index tie-break makes the probes the lowest-numbered lists.
  if (dim < 1) return std::vector<float>(sz(ceil8(n_lists)), 0.0f);
  return core::host_pack_index(std::span<const float>(centres, sz(n_lists * dim)), n_lists, dim);
}

// Expects query already flushed, and scratch with room for n_lists rounded up to a multiple of 8,
// because the padding lanes are written too.
std::int64_t _query_probes(const float* query, std::span<const float> ctp, std::int64_t n_lists, std::int64_t dim,
                           std::int64_t n_probes, float* scratch, float* best, std::int32_t* probe_ids) {
  const float* qrow[1] = {query};
  tile_rows(qrow, 1, ctp.data(), n_lists, dim, scratch, 0);
  return _pick_probes(scratch, n_lists, n_probes, best, probe_ids);
}

// Returns how many entries of probe_ids were set, in ascending (distance, index) order. Needs
// n_probes >= 1 and n_probes slots in both best and probe_ids; best is touched only when no
// distance is NaN.
std::int64_t _pick_probes(const float* scratch, std::int64_t n_lists, std::int64_t n_probes, float* best,
                          std::int32_t* probe_ids) {
  bool any_nan = false;
  for (std::int64_t l = 0; l < n_lists; ++l) any_nan |= std::isnan(scratch[l]);
  if (!any_nan) {
    std::int64_t held = 0;
    for (std::int64_t l = 0; l < n_lists; ++l) {
      const float d = scratch[l];
      std::int64_t j;
      if (held < n_probes) {
        j = held++;
      } else {
        // The list is full, so a candidate must beat the worst entry held, which then drops off
        // the end.
        const std::int64_t last = n_probes - 1;
        if (!(d < best[last] || (d == best[last] && l < probe_ids[last]))) continue;
        j = last;
      }
      // Shifts worse entries right to keep the order. Distances 5, 3, 4, 3 with n_probes = 2 give
      // lists {0}, {1, 0}, {1, 2} and finally {1, 3}.
      while (j > 0 && (best[j - 1] > d || (best[j - 1] == d && probe_ids[j - 1] > l))) {
        best[j] = best[j - 1];
        probe_ids[j] = probe_ids[j - 1];
        --j;
      }
      best[j] = d;
      probe_ids[j] = static_cast<std::int32_t>(l);
    }
    return std::min(n_probes, n_lists);
  }
  // With a NaN among the distances: one pass per pick, each taking the smallest distance
  // above the previous pick (ties by index); comparisons with NaN are false.
  std::int64_t picks = 0;
  float prev_d = 0.0f;
  std::int64_t prev_l = -1;
  while (picks < n_probes) {
    std::int64_t choice = -1;
    for (std::int64_t l = 0; l < n_lists; ++l) {
      const float d = scratch[l];
      const bool lower = choice < 0 || d < scratch[choice];
      // A pick must come strictly after the previous one in (distance, index) order, so no list is
      // chosen twice. Distances 2, NaN, 1 pick list 2, then list 0, then nothing, returning 2 even
      // for n_probes = 3. A NaN at list 0 is itself the first pick, and as nothing compares above
      // it the loop ends with one.
      const bool after = picks == 0 || d > prev_d || (d == prev_d && l > prev_l);
      if (lower && after) choice = l;
    }
    if (choice < 0) break;
    probe_ids[picks++] = static_cast<std::int32_t>(choice);
    prev_d = scratch[choice];
    prev_l = choice;
  }
  return picks;
}

}  // namespace deruzo::x_ann::host
