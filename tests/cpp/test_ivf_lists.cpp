// The inverted-list layout, the probed-list merge, and the selection contract that the
// list search's in-place scan must reproduce.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "ivf/checks/list_layout.hpp"
#include "ivf/host/ivf_host.hpp"
#include "ivf/host/ivf_resident.hpp"
#include "runtime/one_worker.hpp"

namespace ivf = deruzo::ivf;
using ivf::checks::build_list_layout;
using ivf::checks::merge_probed_lists;

namespace {
// Returns the refusal's message, or an empty string if nothing was refused, so a missing refusal
// shows up as a text mismatch. Other exception types pass through and fail the test.
std::string refusal_of(auto&& fn) {
  try {
    fn();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}
}  // namespace

TEST(IvfListLayout, StableCountingSort) {
  const std::vector<std::uint32_t> labels = {2, 0, 2, 1};
  // Two values per row: row 2 holds -0 and NaN, which must be moved unchanged.
  const std::vector<float> x = {0, 1, 2, 3, -0.0f, std::numeric_limits<float>::quiet_NaN(), 6, 7};
  const auto lay = build_list_layout(labels, x, 4, 2, 3, true);
  // The lists hold 1, 1 and 2 rows, and the running sums give 0, 1, 2, 4. Rows 0 and 2 share label
  // 2 and keep their input order in slots 2 and 3.
  EXPECT_EQ(lay.offsets, (std::vector<std::int32_t>{0, 1, 2, 4}));
  EXPECT_EQ(lay.ids, (std::vector<std::uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(lay.data[0], 2.0f);
  // Slot 3 holds row 2, so its values sit at 3 * 2 = 6 and 7.
  EXPECT_TRUE(std::signbit(lay.data[6]) && std::isnan(lay.data[7]));
  // With the last argument false only offsets and ids are built, and the row data stays empty.
  EXPECT_TRUE(build_list_layout(labels, x, 4, 2, 3, false).data.empty());
  // Without rows there are still n_lists + 1 offsets, so every list reads as an empty range.
  const auto empty = build_list_layout({}, {}, 0, 2, 3, true);
  EXPECT_EQ(empty.offsets, (std::vector<std::int32_t>{0, 0, 0, 0}));
}

TEST(IvfListLayout, Refusals) {
  const std::vector<float> x(8, 0.0f);
  EXPECT_EQ(refusal_of([&] { build_list_layout(std::vector<std::uint32_t>{0, 0, 0}, std::vector<float>(3), 4, 2, 3, true); }),
            "build_list_layout: labels has 3 entries, expected n_rows = 4");
  // The size of x is checked even when the row data is not to be copied.
  EXPECT_EQ(refusal_of([&] { build_list_layout(std::vector<std::uint32_t>{0, 0, 0, 0}, std::vector<float>(7), 4, 2, 3, false); }),
            "build_list_layout: x has 7 values, expected n_rows * dim = 8");
  // Rows 1 and 2 are both out of range; the message names the first.
  EXPECT_EQ(refusal_of([&] { build_list_layout(std::vector<std::uint32_t>{0, 3, 0xFFFFFFFFu, 0}, x, 4, 2, 3, true); }),
            "build_list_layout: row 1 carries label 3, outside [0, 3)");
}

// Growing a layout equals laying out all rows at once: old rows keep their lists.
TEST(IvfListLayout, ExtendEqualsOneBuild) {
  const std::vector<std::uint32_t> labels = {2, 0, 2, 1, 3, 3, 0, 2, 1};
  std::vector<float> x(labels.size() * 2);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) * 0.5f - 3.0f;
  const auto all = build_list_layout(labels, x, 9, 2, 4, true);
  // The old layout takes five rows, which is ten values at dimension 2. The other four rows must
  // receive the ids 5 to 8, so list 2 grows from {0, 2} to {0, 2, 7}.
  const auto old = build_list_layout(std::span(labels).first(5), std::span(x).first(10), 5, 2, 4, true);
  const auto grown = ivf::checks::extend_list_layout(old.offsets, old.ids, old.data, 5, 2, 4,
                                                     std::span(labels).subspan(5), std::span(x).subspan(10));
  EXPECT_EQ(grown.offsets, all.offsets);
  EXPECT_EQ(grown.ids, all.ids);
  EXPECT_EQ(grown.data, all.data);
  EXPECT_EQ(grown.n_rows, 9);
}

TEST(IvfListLayout, ExtendRefusals) {
  using ivf::checks::extend_list_layout;
  // A valid base of two lists with one row each at dimension 2; each call below breaks one thing
  // about it.
  const std::vector<std::int32_t> off = {0, 1, 2};
  const std::vector<std::uint32_t> ids = {1, 0};
  const std::vector<float> data(4, 1.0f);
  const std::vector<std::uint32_t> lab = {1, 0, 2};
  const std::string disagree = "extend_list_layout: the index arrays disagree with n_rows, dim and n_lists";
  // Three lists would need four offsets, but there are three.
  EXPECT_EQ(refusal_of([&] { extend_list_layout(off, ids, data, 2, 2, 3, lab, std::vector<float>(6)); }), disagree);
  // Dimension 3 would need six stored values, but there are four; new_x has 9 values to fit that
  // dimension, so only the index arrays disagree.
  EXPECT_EQ(refusal_of([&] { extend_list_layout(off, ids, data, 2, 3, 2, lab, std::vector<float>(9)); }), disagree);
  EXPECT_EQ(refusal_of([&] { extend_list_layout(off, ids, data, 2, 2, 2, lab, std::vector<float>(5)); }),
            "extend_list_layout: new_labels has 3 entries and new_x 5 values, expected 3 and 6");
  // The row number counts within the new rows: it says 2, not 4, although two rows are already
  // stored.
  EXPECT_EQ(refusal_of([&] { extend_list_layout(off, ids, data, 2, 2, 2, lab, std::vector<float>(6)); }),
            "extend_list_layout: new row 2 carries label 2, outside [0, 2)");
  // The largest uint32 must be reported as itself and not wrap to -1.
  const std::vector<std::uint32_t> none = {0, 0xFFFFFFFFu};
  EXPECT_EQ(refusal_of([&] { extend_list_layout(off, ids, data, 2, 2, 2, none, std::vector<float>(4)); }),
            "extend_list_layout: new row 1 carries label 4294967295, outside [0, 2)");
}

TEST(IvfListLayout, MergeProbedListsAscendingIds) {
  const std::vector<std::uint32_t> labels = {1, 0, 1, 2, 0, 1};
  const auto lay = build_list_layout(labels, std::vector<float>(6), 6, 1, 3, false);
  const std::vector<std::uint32_t> probes = {1, 2, 0};
  // Only the first two probes count, so list 0 with rows 1 and 4 stays out. Lists 1 {0, 2, 5} and
  // 2 {3} merge into one ascending run.
  const auto slots = merge_probed_lists(lay, probes, 2);
  std::vector<std::uint32_t> ids;
  // The merge returns slots into the layout, so the ids have to be looked up.
  for (auto s : slots) ids.push_back(lay.ids[s]);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 2, 3, 5}));
  // A list probed twice would offer each of its rows twice, so it is refused.
  const std::vector<std::uint32_t> twice = {1, 1};
  EXPECT_EQ(refusal_of([&] { merge_probed_lists(lay, twice, 2); }).substr(0, 51),
            "merge_probed_lists: list 1 appears at probe 0 and p");
  const std::vector<std::uint32_t> outside = {3};
  EXPECT_EQ(refusal_of([&] { merge_probed_lists(lay, outside, 1); }),
            "merge_probed_lists: probe 0 names list 3, outside [0, 3)");
}

TEST(IvfSelect, TopKThenSortOrdersByDistanceThenPosition) {
  const std::vector<float> v = {3, 1, 2, 1, 0, 2};
  const auto pos = ivf::host::host_select_top_k(v, 6, 4);
  // The 1s at positions 1 and 3 come in that order, and the 2 at position 2 takes the last place
  // ahead of the equal one at 5.
  EXPECT_EQ(pos, (std::vector<std::uint32_t>{4, 1, 3, 2}));
  // 1025 also exceeds the six elements, so this text shows that the capacity is tested before the
  // row length.
  EXPECT_EQ(refusal_of([&] { ivf::host::host_select_top_k(v, 6, 1025); }),
            "ivf_flat: selection k exceeds the mode's bounded rank capacity 1024");
  EXPECT_EQ(refusal_of([&] { ivf::host::host_select_top_k(v, 6, 7); }).substr(0, 57),
            "ivf_flat: a selection of k = 7 over a row of 6 elements. ");
  std::vector<float> d = {2, 1, 1, 0};
  std::vector<std::uint32_t> ids = {0, 9, 4, 7};
  ivf::host::host_sort_slots_by_distance_then_index(d, ids, 0, 4);
  // The two rows at distance 1 are ordered by id, 4 before 9, although 9 came first.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 4, 9, 0}));
}

// The searched index's result equals the serial contract: every probed row's distance by
// the scalar formula, the selector over candidates in ascending-id order (only rows the
// filter admits), then the (distance, id) sort; a partial search pads with (+0, 0) and keeps
// squares. Enough queries that one list serves several tile groups.
struct SearchCase {
  std::int64_t n_probes, k;
  bool filtered, partial;
  // 1 reports the square root of the squared distance, except in a partial search; 0 reports the
  // square.
  std::int64_t metric;
};

class IvfSearchContract : public ::testing::TestWithParam<SearchCase> {};

TEST_P(IvfSearchContract, MatchesSerialContract) {
  const SearchCase c = GetParam();
  std::mt19937 gen(5);
  std::normal_distribution<float> g;
  const std::int64_t n = 700, d = 13, m = 41, nl = 8;
  std::vector<float> x(n * d), q(m * d);
  for (auto& v : x) v = g(gen);
  for (auto& v : q) v = g(gen);
  // A subnormal feature in row 0, so the build and the search meet one in ordinary data.
  x[5] = 1e-40f;
  std::copy(x.begin() + 3 * d, x.begin() + 4 * d, q.begin());  // a query equal to row 3
  std::vector<std::int32_t> filter;
  if (c.filtered) {
    // Zero bars a row and any other value admits it: row 4 gets 0, row 3 gets 4. Varying the
    // nonzero values catches a test against 1.
    for (std::int64_t r = 0; r < n; ++r) filter.push_back(r % 3 == 1 ? 0 : static_cast<std::int32_t>(r % 5) + 1);
  }
  auto index = ivf::host::host_ivf_build(x, n, d, nl, 4, c.metric, 0);
  // A row of the first list and one of the last, each with a query equal to it but in feature
  // 1, where one side holds 1e-20 and the other 0: the square is subnormal, so the distance is
  // +0 only if flushed. The first list and query 1 hold values the unflushed tile may not take.
  // Each row is the first of its list whose query has that list's centre nearest, so that one
  // probe reaches it.
  auto nearest = [&](const float* v) {
    // The strict comparison keeps the lowest list on a tie, the same choice the selector makes by
    // position.
    std::int64_t best = 0;
    for (std::int64_t l = 1; l < nl; ++l) {
      if (ivf::host::ivf_l2_distance(v, &index.centers[l * d], d) <
          ivf::host::ivf_l2_distance(v, &index.centers[best * d], d)) {
        best = l;
      }
    }
    return best;
  };
  // Turns a query into a near copy of a row in the given list and returns the row's slot. It edits
  // the stored rows but not the centres, so it has to run after the build and before the search.
  auto plant = [&](std::int64_t list, std::int64_t query, float row_value, float query_value) {
    for (std::int64_t slot = index.list_offsets[list]; slot < index.list_offsets[list + 1]; ++slot) {
      std::copy_n(index.list_data.begin() + slot * d, d, q.begin() + query * d);
      q[query * d + 1] = query_value;
      // The test uses the altered query, since that is what the search will compare with the
      // centres. The row is changed only after this, so rejected rows keep their values.
      if (nearest(&q[query * d]) != list) continue;
      index.list_data[slot * d + 1] = row_value;
      return slot;
    }
    ADD_FAILURE() << "no row of list " << list << " to plant";
    return std::int64_t{0};
  };
  // Query 0 is already the copy of row 3, so queries 2 and 1 are used here. The difference 1e-20
  // squares to 1e-40, below the smallest normal float of about 1.18e-38.
  const std::int64_t s_a = plant(0, 2, 1e-20f, 0.0f), s_b = plant(nl - 1, 1, 0.0f, 1e-20f);
  const auto res = ivf::host::host_ivf_search(index, q, m, c.k, c.n_probes, c.partial, filter);
  // Wraps the index arrays, including the planted values, in the type that the merge takes.
  ivf::checks::ListLayout lay{nl, n, d, index.list_offsets, index.list_indices, index.list_data};
  int padded = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    std::vector<float> cd(nl);
    for (std::int64_t l = 0; l < nl; ++l) cd[l] = ivf::host::ivf_l2_distance(&q[i * d], &index.centers[l * d], d);
    const auto pp = ivf::host::host_select_top_k(cd, nl, c.n_probes);
    const auto slots = merge_probed_lists(lay, pp, c.n_probes);
    std::vector<float> fd;
    std::vector<std::uint32_t> fid;
    for (auto s : slots) {
      const std::uint32_t id = index.list_indices[s];
      // The filter is indexed by row id, not by slot.
      if (c.filtered && filter[id] == 0) continue;
      fd.push_back(ivf::host::ivf_l2_distance(&q[i * d], &index.list_data[s * d], d));
      fid.push_back(id);
    }
    const auto cands = static_cast<std::int64_t>(fd.size());
    // The candidate count is taken after the filter.
    ASSERT_EQ(res.n_candidates[i], cands);
    const std::int64_t v = std::min(c.k, cands);
    // The selector breaks ties by position, and as candidates stand in ascending id order, that
    // means the lower id wins.
    const auto top = ivf::host::host_select_top_k(fd, cands, v);
    // Slots past v keep these zeros and so serve as the expected padding.
    std::vector<float> td(c.k, 0.0f);
    std::vector<std::uint32_t> tid(c.k, 0);
    for (std::int64_t j = 0; j < v; ++j) {
      td[j] = fd[top[j]];
      tid[j] = fid[top[j]];
    }
    ivf::host::host_sort_slots_by_distance_then_index(td, tid, 0, v);
    // Roots come after the sort: two different squares can round to the same root, and sorting
    // then would let the id decide their order.
    if (c.metric == 1 && !c.partial) {
      for (std::int64_t j = 0; j < v; ++j) td[j] = deruzo::checks::numerics::portable_sqrtf(td[j]);
    }
    padded += v < c.k;
    for (std::int64_t j = 0; j < c.k; ++j) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(res.distances[i * c.k + j]), std::bit_cast<std::uint32_t>(td[j]))
          << "query " << i << " slot " << j;
      ASSERT_EQ(res.neighbours[i * c.k + j], tid[j]) << "query " << i << " slot " << j;
    }
  }
  // Guards against a partial case that never pads. Lists average 700 / 8 = 87.5 rows, so one probe
  // can fall short of k = 90.
  if (c.partial) {
    EXPECT_GT(padded, 0);
  }
  // Filtered cases are left out because the filter may bar a planted row, which then cannot come
  // first.
  if (!c.filtered) {
    EXPECT_EQ(res.neighbours[0], 3u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(res.distances[0]), 0u);
    for (const std::int64_t i : {1, 2}) {
      // Query 1 was planted in the last list and query 2 in the first, hence the crossed slots.
      EXPECT_EQ(res.neighbours[i * c.k], index.list_indices[i == 1 ? s_b : s_a]) << "query " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(res.distances[i * c.k]), 0u) << "query " << i;
    }
  }
}

// Eight probes visit all eight lists, so that case is an exhaustive search; the single-probe cases
// are the partial ones.
INSTANTIATE_TEST_SUITE_P(IvfSearch, IvfSearchContract,
                         ::testing::Values(SearchCase{3, 12, false, false, 0}, SearchCase{8, 9, false, false, 1},
                                           SearchCase{2, 20, true, false, 1}, SearchCase{1, 90, false, true, 1},
                                           SearchCase{1, 45, true, true, 0}));

// Queries are grouped by probed list a batch at a time, and a batch holds fewer queries the
// wider they are: a wide search on one task, over several batches (the last one short),
// equals each query searched alone, bit for bit.
TEST(IvfSearchBatches, ManyBatchesEqualEachQueryAlone) {
  std::mt19937 gen(9);
  std::normal_distribution<float> g;
  const std::int64_t n = 1200, d = 1536, m = 1100, nl = 12, k = 5, probes = 3;
  std::vector<float> x(n * d), q(m * d);
  for (auto& v : x) v = g(gen);
  for (auto& v : q) v = g(gen);
  const auto index = ivf::host::host_ivf_build(x, n, d, nl, 4, 0, 0);
  // Enter and leave have to stay paired around this one search, or the searches below would also
  // run under the one-worker setting.
  deruzo::runtime::one_worker_enter();
  const auto all = ivf::host::host_ivf_search(index, q, m, k, probes, false, {});
  deruzo::runtime::one_worker_leave();
  for (std::int64_t i = 0; i < m; ++i) {
    // A view into q, not a copy, so q has to outlive the search.
    const std::span<const float> row(q.data() + i * d, static_cast<std::size_t>(d));
    const auto one = ivf::host::host_ivf_search(index, row, 1, k, probes, false, {});
    ASSERT_EQ(all.n_candidates[i], one.n_candidates[0]) << "query " << i;
    for (std::int64_t j = 0; j < k; ++j) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(all.distances[i * k + j]), std::bit_cast<std::uint32_t>(one.distances[j]))
          << "query " << i << " slot " << j;
      ASSERT_EQ(all.neighbours[i * k + j], one.neighbours[j]) << "query " << i << " slot " << j;
    }
  }
}

// The last handle is never given out, and a refused prepare changes nothing.
TEST(IvfResidentRegistry, HandleSpaceExhaustedUsesNoHandle) {
  // The registry is shared by the whole process, so the counter is saved here and put back at the
  // end. Entries are compared with the count at the start, as others may be live.
  auto& reg = ivf::host::host_ivf_registry();
  const std::int64_t saved = reg.next_handle;
  const std::size_t live = reg.entries.size();
  // One below the maximum is the last handle to be issued; issuing it moves the counter to the
  // maximum, where the next prepare is refused.
  reg.next_handle = std::numeric_limits<std::int64_t>::max() - 1;
  const std::int64_t last = ivf::host::host_ivf_resident_prepare({});
  EXPECT_EQ(last, std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(refusal_of([] { ivf::host::host_ivf_resident_prepare({}); }),
            "resident IVF-Flat index handle space exhausted");
  // Counter and entry count are read after the refusal, which must have left both as the
  // successful prepare set them.
  EXPECT_EQ(reg.next_handle, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reg.entries.size(), live + 1);
  const auto held = ivf::host::host_ivf_resident_find(last);
  ivf::host::host_ivf_resident_release(last);
  EXPECT_EQ(held.use_count(), 1);  // a search's own reference outlives the release
  // A released handle, zero and a negative number are all refused with the same text, by find and
  // by release.
  for (const std::int64_t h : {last, std::int64_t{0}, std::int64_t{-3}}) {
    EXPECT_EQ(refusal_of([h] { ivf::host::host_ivf_resident_find(h); }),
              "unknown or released resident IVF-Flat index handle");
    EXPECT_EQ(refusal_of([h] { ivf::host::host_ivf_resident_release(h); }),
              "unknown or released resident IVF-Flat index handle");
  }
  // The checks above are non-fatal, so a failed one still lets this restore run.
  reg.next_handle = saved;
}
