#pragma once
// Inverted-list grouping of rows by label: list 0's rows first, then list 1's, with an
// offset table. Offsets are int32 and ids uint32, so a layout holds at most 2^31 - 1 rows.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::ivf::checks {

struct ListLayout {
  std::int64_t n_lists = 0;
  std::int64_t n_rows = 0;
  std::int64_t dim = 0;
  std::vector<std::int32_t> offsets;  // n_lists + 1; list l holds slots [offsets[l], offsets[l+1])
  std::vector<std::uint32_t> ids;     // n_rows; the row each slot carries, ascending within a list
  std::vector<float> data;            // n_rows × dim in slot order when vectors are copied, else empty
};

// Stable counting sort of rows by label. labels: n_rows uint32; x: n_rows × dim float32.
// Refuses, in order: "build_list_layout: labels has <len> entries, expected n_rows = <n>",
// "build_list_layout: x has <len> values, expected n_rows * dim = <n*dim>",
// "build_list_layout: row <r> carries label <l>, outside [0, <n_lists>)" (first such row).
// Vectors are bit copies of the rows.
ListLayout build_list_layout(std::span<const std::uint32_t> labels, std::span<const float> x, std::int64_t n_rows,
                             std::int64_t dim, std::int64_t n_lists, bool copy_vectors);

// The layout grown by new rows without moving old ones: list l keeps its old slots in
// order, then the new rows labelled l in ascending r; new row r carries id n_rows + r.
// new_labels: n_new uint32; new_x: n_new × dim. Refuses, in order: "extend_list_layout: the
// index arrays disagree with n_rows, dim and n_lists", "extend_list_layout: new_labels has
// <n_new> entries and new_x <len> values, expected <n_new> and <n_new*dim>",
// "extend_list_layout: new row <r> carries label <l>, outside [0, <n_lists>)" (first such
// row). The caller bounds n_rows + n_new by 2^31 - 1.
ListLayout extend_list_layout(std::span<const std::int32_t> offsets, std::span<const std::uint32_t> ids,
                              std::span<const float> data, std::int64_t n_rows, std::int64_t dim,
                              std::int64_t n_lists, std::span<const std::uint32_t> new_labels,
                              std::span<const float> new_x);

// Every slot of the probed lists (the first n_probes entries of probe_list_ids) in
// ascending order of carried row id. Refuses a short probe list, a list id outside
// [0, n_lists), a list probed twice, and offsets that disagree with the list contents
// ("merge_probed_lists: ..."). The search scans lists in place; this is its contract.
std::vector<std::int32_t> merge_probed_lists(const ListLayout& layout, std::span<const std::uint32_t> probe_list_ids,
                                             std::int64_t n_probes);

}  // namespace deruzo::ivf::checks
