/*
 * Builds the full column-major feature matrix of a boosted-tree model from its raw inputs,
 * computing some columns from count tables. The entry function checks the counts, then hands over
 * to one of two paths: tables with several sources and splits, read from a variable-length integer
 * stream, or fixed-size records that each fill one output column. Both paths cut their counts out
 * of one shared array through the same bounds-checked slice helper. A model with no table of
 * either kind takes the fixed-record path, which then copies the raw columns through.
 */
#include "core/gbdt_host_ctr.hpp"

#include <string>

#include "common/refusal.hpp"
#include "gbdt/models/ctr_value_table.hpp"
#include "gbdt/models/tensor_ctr_apply.hpp"

namespace deruzo::core {
namespace {

using gbdt::models::TCtrValueTable;
using gbdt::models::TTensorCtrApplyTable;
using std::to_string;

// Decodes the tables from tensor_ints strictly in stream order, then leaves the expansion to
// expand_tensor_ctr_columns. A table takes 1 + 2 * sources + 1 + 3 * splits + 5 integers, so two
// sources and one split make 14.
std::vector<float> tensor_path(const std::vector<float>& raw, std::int64_t n_rows, std::int64_t n_cols,
                               const std::vector<std::int32_t>& tensor_ints, const std::vector<float>& priors,
                               std::int64_t n_tables, const std::vector<std::int32_t>& counts,
                               const std::vector<std::int32_t>& border_offsets, const std::vector<float>& borders,
                               const std::vector<std::int32_t>& one_hot) {
  // Dividing the size instead of doubling n_tables cannot overflow; five values serve two tables.
  if (static_cast<std::int64_t>(priors.size()) / 2 < n_tables) {
    throw Refusal("gbdt host ctr: the tensor prior array is short");
  }
  if (static_cast<std::int64_t>(border_offsets.size()) != n_cols + 1 ||
      static_cast<std::int64_t>(one_hot.size()) != n_cols) {
    throw Refusal("gbdt host ctr: border offsets or one-hot flags do not match the columns");
  }
  std::vector<std::vector<float>> column_borders;
  std::vector<bool> column_one_hot;
  for (std::int64_t c = 0; c < n_cols; ++c) {
    // The range is checked before it is used to form iterators. Equal offsets are allowed and give
    // the column an empty border list.
    const std::int64_t s = border_offsets[c], e = border_offsets[c + 1];
    if (s < 0 || e < s || e > static_cast<std::int64_t>(borders.size())) {
      throw Refusal("gbdt host ctr: border offsets are not a prefix scan");
    }
    column_borders.emplace_back(borders.begin() + s, borders.begin() + e);
    column_one_hot.push_back(one_hot[c] != 0);
  }
  std::vector<TTensorCtrApplyTable> tables;
  std::int64_t pos = 0;
  // Each call moves the shared cursor on by one, so the order of the calls below is the stream
  // format and must not change.
  auto take = [&]() {
    const auto [value, next] = _take(tensor_ints, pos);
    pos = next;
    return value;
  };
  for (std::int64_t t = 0; t < n_tables; ++t) {
    TTensorCtrApplyTable table;
    const std::int64_t n_sources = take();
    if (n_sources < 1) throw Refusal("gbdt host ctr: a tensor table has no source");
    // All sources come first, then all cardinalities, hence two loops. A count larger than the
    // rest of the stream ends in the refusal of _take, so it cannot grow the vectors past the
    // stream's length.
    for (std::int64_t i = 0; i < n_sources; ++i) table.sources.push_back(take());
    for (std::int64_t i = 0; i < n_sources; ++i) table.source_cardinalities.push_back(take());
    const std::int64_t n_splits = take();
    if (n_splits < 0) throw Refusal("gbdt host ctr: a tensor table has a negative split count");
    for (std::int64_t i = 0; i < n_splits; ++i) {
      table.split_columns.push_back(take());
      table.split_values.push_back(take());
      table.split_types.push_back(take());
    }
    table.target_classes_count = take();
    table.target_border_idx = take();
    table.counter_denominator = take();
    // Offset and number are read in separate statements because C++ does not fix the order in
    // which function arguments are evaluated.
    const std::int64_t offset = take();
    const std::int64_t number = take();
    table.counts = _counts(counts, offset, number);
    table.prior_num = priors[2 * t];
    table.prior_denom = priors[2 * t + 1];
    tables.push_back(std::move(table));
  }
  // Leftover integers mean that the table count and the stream disagree, so the tables decoded so
  // far may be misread.
  if (pos != static_cast<std::int64_t>(tensor_ints.size())) {
    throw Refusal("gbdt host ctr: trailing values in the tensor table array");
  }
  return gbdt::models::expand_tensor_ctr_columns(tables, raw, n_rows, column_borders, column_one_hot);
}

// Works in three steps: decode the records, assign a raw input to every output column, then copy
// or look up column by column. The caller has already checked that ints and floats hold 8 and 4
// values per table.
std::vector<float> simple_path(const std::vector<float>& raw, std::int64_t n_rows, std::int64_t n_cols,
                               const std::vector<std::int32_t>& ints, const std::vector<float>& floats,
                               std::int64_t n_tables, const std::vector<std::int32_t>& counts) {
  std::vector<TCtrValueTable> tables;
  for (std::int64_t t = 0; t < n_tables; ++t) {
    // Table 2, for example, starts at integer 16 and float 8.
    const std::int32_t* in = ints.data() + 8 * t;
    const float* fl = floats.data() + 4 * t;
    TCtrValueTable table;
    table.column = in[0];
    table.input_feature = in[1];
    table.ctr_type = in[2];
    table.prior_num = fl[0];
    table.prior_denom = fl[1];
    table.shift = fl[2];
    table.scale = fl[3];
    table.counter_denominator = in[3];
    table.target_classes_count = in[4];
    table.target_border_idx = in[5];
    table.counts = _counts(counts, in[6], in[7]);
    tables.push_back(std::move(table));
  }
  // Index of the table that fills each output column, or -1 for a column copied from the raw
  // input.
  std::vector<std::int64_t> column_map(static_cast<std::size_t>(n_cols), -1);
  for (std::int64_t t = 0; t < n_tables; ++t) {
    const std::int64_t c = tables[t].column;
    if (c < 0 || c >= n_cols) throw Refusal("a CTR table names column " + to_string(c) + " of " + to_string(n_cols));
    if (column_map[c] != -1) throw Refusal("two CTR tables name column " + to_string(c));
    column_map[c] = t;
  }
  std::vector<std::int64_t> raw_map(static_cast<std::size_t>(n_cols));
  std::int64_t k = 0;
  // k counts raw inputs and moves once per pass, while c moves inside the body, since neighbouring
  // table columns may share one input. With four columns and tables on columns 1 and 2 that both
  // name input 1, raw_map becomes 0, 1, 1, 2 and k ends at 3.
  for (std::int64_t c = 0; c < n_cols; ++k) {
    if (column_map[c] == -1) {
      raw_map[c++] = k;
      continue;
    }
    const std::int64_t feature = tables[column_map[c]].input_feature;
    if (feature != k) {
      throw Refusal("CTR table for column " + to_string(c) + " names input feature " + to_string(feature) +
                    ", but the columns before it account for " + to_string(k) + " inputs");
    }
    raw_map[c++] = k;
    while (c < n_cols && column_map[c] != -1 && tables[column_map[c]].input_feature == k) raw_map[c++] = k;
  }
  // k is now the number of raw inputs the plan consumes; this check keeps the column pointers
  // below inside raw.
  if (static_cast<std::int64_t>(raw.size()) != k * n_rows) {
    throw Refusal("expected " + to_string(k) + " raw input columns x " + to_string(n_rows) + " rows = " +
                  to_string(k * n_rows) + " values, got " + to_string(raw.size()));
  }
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n_cols * n_rows));
  for (std::int64_t c = 0; c < n_cols; ++c) {
    const std::int64_t j = raw_map[c];
    const float* x = raw.data() + j * n_rows;
    if (column_map[c] == -1) {
      out.insert(out.end(), x, x + n_rows);
      continue;
    }
    const TCtrValueTable& table = tables[column_map[c]];
    for (std::int64_t r = 0; r < n_rows; ++r) {
      out.push_back(gbdt::models::ctr_lookup(table, gbdt::models::dense_category_code(x[r], j, r)));
    }
  }
  return out;
}

}  // namespace

// The end is exclusive, so offset 8 with number 3 is refused for an array of 10, while an empty
// slice at the very end passes. Callers pass widened int32 values, so the sum cannot overflow.
std::vector<std::int64_t> _counts(const std::vector<std::int32_t>& counts_array, std::int64_t offset,
                                  std::int64_t number) {
  if (offset < 0 || number < 0 || offset + number > static_cast<std::int64_t>(counts_array.size())) {
    throw Refusal("gbdt host ctr: a table's counts run past the counts array");
  }
  return std::vector<std::int64_t>(counts_array.begin() + offset, counts_array.begin() + offset + number);
}

// Keeps no state: the caller stores the returned position and passes it back for the next read.
std::pair<std::int64_t, std::int64_t> _take(const std::vector<std::int32_t>& stream, std::int64_t position) {
  if (position < 0 || position >= static_cast<std::int64_t>(stream.size())) {
    throw Refusal("gbdt host ctr: the tensor table array is short");
  }
  return {stream[position], position + 1};
}

std::vector<float> gbdt_host_expand_ctr(const std::vector<float>& raw, std::int64_t n_rows, std::int64_t n_cols,
                                        const std::vector<std::int32_t>& ctr_ints, const std::vector<float>& ctr_floats,
                                        std::int64_t n_ctr_tables, const std::vector<std::int32_t>& tensor_ints,
                                        const std::vector<float>& tensor_priors, std::int64_t n_tensor_tables,
                                        const std::vector<std::int32_t>& ctr_counts,
                                        const std::vector<std::int32_t>& border_offsets,
                                        const std::vector<float>& borders, const std::vector<std::int32_t>& one_hot) {
  if (n_ctr_tables != 0 && n_tensor_tables != 0) {
    throw Refusal("combined simple-CTR and tensor-CTR model apply needs a composed column plan and is not wired yet");
  }
  if (n_cols < 1 || n_rows < 1 || n_ctr_tables < 0 || n_tensor_tables < 0) {
    throw Refusal("gbdt host ctr: counts must be non-negative and shapes positive");
  }
  // Whole records are counted by division, so 15 integers hold one table. simple_path reads
  // through raw pointers and relies on this check.
  if (static_cast<std::int64_t>(ctr_ints.size()) / 8 < n_ctr_tables ||
      static_cast<std::int64_t>(ctr_floats.size()) / 4 < n_ctr_tables) {
    throw Refusal("gbdt host ctr: the CTR table arrays are short");
  }
  if (n_tensor_tables > 0) {
    return tensor_path(raw, n_rows, n_cols, tensor_ints, tensor_priors, n_tensor_tables, ctr_counts, border_offsets,
                       borders, one_hot);
  }
  return simple_path(raw, n_rows, n_cols, ctr_ints, ctr_floats, n_ctr_tables, ctr_counts);
}

}  // namespace deruzo::core
