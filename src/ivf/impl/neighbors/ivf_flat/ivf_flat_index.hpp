#pragma once
// The owned IVF-Flat index and the checks every stored or incoming array passes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::ivf::impl::neighbors::ivf_flat {

// An index held in memory. centers: n_lists × dim; center_norms: n_lists squared norms;
// list_offsets: n_lists + 1; list_indices: n_rows row ids in slot order; list_data:
// n_rows × dim rows in slot order. metric 0 (squared L2) or 1 (L2).
struct IvfHostIndex {
  std::int64_t n_lists = 0;
  std::int64_t dim = 0;
  std::int64_t n_rows = 0;
  std::int64_t metric = 0;
  std::vector<float> centers;
  std::vector<float> center_norms;
  std::vector<std::int32_t> list_offsets;
  std::vector<std::uint32_t> list_indices;
  std::vector<float> list_data;
};

// Checks values (n_rows × dim) against its shape and the value rule (finite, |x| < 2^63).
// Refuses "ivf_flat: <name> has <len> values, expected n_rows * dim = <p>", then the first
// offending value with its "is not finite" or "magnitude at or above 2^63" text.
void ivf_validate_data(std::span<const float> values, std::int64_t n_rows, std::int64_t dim, const std::string& name);

// Checks a whole index in order: sizes, rows against lists (unless allow_fewer_rows),
// metric, the three float arrays, array lengths, offset ends, then list by list the
// offsets (decrease, end past n_rows) and the ids (range, repeats, ascending). Messages
// begin "ivf_flat index: ". Reads only; no slot at or past n_rows is read.
void ivf_validate_index_arrays(std::int64_t n_lists, std::int64_t dim, std::int64_t n_rows, std::int64_t metric,
                               std::span<const float> centers, std::span<const float> center_norms,
                               std::span<const std::int32_t> list_offsets,
                               std::span<const std::uint32_t> list_indices, std::span<const float> list_data,
                               bool allow_fewer_rows);

}  // namespace deruzo::ivf::impl::neighbors::ivf_flat
