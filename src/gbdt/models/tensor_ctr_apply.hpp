#pragma once
// Tensor CTR tables: a CTR over the combined categories of one or more raw columns and the
// outcomes of splits on quantised columns (the split history).
#include <cstdint>
#include <vector>

namespace deruzo::gbdt::models {

struct TTensorCtrApplyTable {
  std::vector<std::int64_t> sources;               // raw columns, at least one
  std::vector<std::int64_t> source_cardinalities;  // one per source: codes at or above are unseen
  std::vector<std::int64_t> split_columns;         // per split: the quantised column it tests
  std::vector<std::int64_t> split_values;          // per split: the bin or code it compares with
  std::vector<std::int64_t> split_types;           // per split: 0 equality, 1 greater-than
  std::int64_t target_classes_count = 0;           // 0: counter table; else Borders with K classes
  std::int64_t target_border_idx = 0;
  float prior_num = 0;
  float prior_denom = 0;
  std::int64_t counter_denominator = 0;
  std::vector<std::int64_t> counts;
};

// raw: R = C - T raw columns, column-major (column j, row r at j * n_rows + r);
// column_borders: C lists; column_one_hot: C flags or empty. Returns the C * n_rows values
// of the raw columns followed by one CTR column per table, column-major. Refuses bad
// shapes, NaN or bad category codes in the raw columns, bad sources or splits and bad
// Borders class data, in column then row order, before anything is returned.
std::vector<float> expand_tensor_ctr_columns(const std::vector<TTensorCtrApplyTable>& tables,
                                             const std::vector<float>& raw, std::int64_t n_rows,
                                             const std::vector<std::vector<float>>& column_borders,
                                             const std::vector<bool>& column_one_hot);

}  // namespace deruzo::gbdt::models
