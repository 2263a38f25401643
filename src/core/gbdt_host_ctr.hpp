#pragma once
// CTR expansion of a boosted-tree model's raw columns: pass-through columns and CTR
// columns from simple or tensor tables, written column-major (column c, row r at
// c * n_rows + r), the layout the boosted-tree prediction reads by default.
#include <cstdint>
#include <utility>
#include <vector>

namespace deruzo::core {

// counts_array[offset, offset + number) widened; "gbdt host ctr: a table's counts run past
// the counts array" when the slice does not lie inside.
std::vector<std::int64_t> _counts(const std::vector<std::int32_t>& counts_array, std::int64_t offset,
                                  std::int64_t number);
// (stream[position], position + 1); "gbdt host ctr: the tensor table array is short" outside.
std::pair<std::int64_t, std::int64_t> _take(const std::vector<std::int32_t>& stream, std::int64_t position);

// raw: n_raw * n_rows values (n_raw = raw.size() / n_rows is checked by the plan);
// ctr_ints / ctr_floats: 8 and 4 values per simple table; tensor_ints: the tensor table
// stream, tensor_priors 2 per table; ctr_counts shared by all tables; border_offsets
// (n_cols + 1), borders and one_hot (n_cols) describe the output columns for the tensor
// path. Returns n_cols * n_rows values; every refusal comes before the result exists.
std::vector<float> gbdt_host_expand_ctr(const std::vector<float>& raw, std::int64_t n_rows, std::int64_t n_cols,
                                        const std::vector<std::int32_t>& ctr_ints, const std::vector<float>& ctr_floats,
                                        std::int64_t n_ctr_tables, const std::vector<std::int32_t>& tensor_ints,
                                        const std::vector<float>& tensor_priors, std::int64_t n_tensor_tables,
                                        const std::vector<std::int32_t>& ctr_counts,
                                        const std::vector<std::int32_t>& border_offsets,
                                        const std::vector<float>& borders, const std::vector<std::int32_t>& one_hot);

}  // namespace deruzo::core
