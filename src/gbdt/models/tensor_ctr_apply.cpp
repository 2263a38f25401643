/*
 * Appends one CTR column per table to the column-major raw columns. expand_tensor_ctr_columns
 * first quantises the raw columns, then evaluates the tables in order and quantises each result as
 * it is made, so a later table's splits can test an earlier table's output. For each row,
 * table_value folds category codes and split outcomes into one mixed-radix key, looks up the
 * counts there and smooths them with the prior.
 */
#include "gbdt/models/tensor_ctr_apply.hpp"

#include <cmath>

#include "common/refusal.hpp"
#include "gbdt/models/ctr_value_table.hpp"

namespace deruzo::gbdt::models {
namespace {

std::uint32_t count_below(float value, const std::vector<float>& borders) {
  std::uint32_t n = 0;
  for (const float b : borders) n += value > b ? 1 : 0;
  return n;
}

// The value of one row of a table. The key is kept exact only while it can still address
// the counts: a key never shrinks, so once it reaches `cap` it stays beyond the counts and
// reads as an unseen one; this also keeps every product far below 2^63.
float table_value(const TTensorCtrApplyTable& table, const std::vector<float>& raw, std::int64_t n_rows,
                  std::int64_t n_raw, std::int64_t n_cols, const std::vector<std::uint32_t>& quantised, std::int64_t r) {
  const std::int64_t k = table.target_classes_count;
  const auto n_counts = static_cast<std::int64_t>(table.counts.size());
  // Number of whole keys the counts hold: 12 counts with 3 classes give 4, so keys 0 to 3 are
  // readable. A negative class count gives 0, so nothing is indexed before the refusal further
  // down.
  const std::int64_t cap = k == 0 ? n_counts : (k > 0 ? n_counts / k : 0);
  std::int64_t key = 0;
  bool beyond = key >= cap;
  bool seen = true;
  for (std::size_t i = 0; i < table.sources.size(); ++i) {
    const std::int64_t s = table.sources[i];
    if (s < 0 || s >= n_raw) throw Refusal("gbdt host ctr: a tensor table source is not a raw column");
    const std::int64_t code = dense_category_code(raw[s * n_rows + r], s, r);
    const std::int64_t card = table.source_cardinalities[i];
    if (code >= card) {
      seen = false;
      break;
    }
    if (!beyond) {
      // Horner step: cardinalities 3 and 4 with codes 2 and 1 give 2 * 4 + 1 = 9.
      key = key * card + code;
      beyond = key >= cap;
    }
  }
  if (seen) {
    for (std::size_t p = 0; p < table.split_columns.size(); ++p) {
      const std::int64_t column = table.split_columns[p], value = table.split_values[p];
      if (column < 0 || value < 0 || column >= n_cols) {
        throw Refusal("split-history tensor references an invalid quantized column");
      }
      const std::int64_t type = table.split_types[p];
      if (type != 0 && type != 1) throw Refusal("split-history tensor has an unknown split type");
      const std::int64_t q = quantised[column * n_rows + r];
      const std::int64_t bit = type == 0 ? (q == value ? 1 : 0) : (value < q ? 1 : 0);
      // Only the key stops growing here; the loop goes on because the remaining splits must still
      // be validated.
      if (!beyond) {
        key = 2 * key + bit;
        beyond = key >= cap;
      }
    }
  }
  const float p = table.prior_num, d = table.prior_denom;
  if (k != 0) {
    const std::int64_t i = table.target_border_idx;
    // K classes have K - 1 borders between them. Checked before the early return, so bad metadata
    // is refused for unseen keys too.
    if (i >= k - 1 || k < 2 || i < 0) throw Refusal("invalid Borders tensor target-class metadata");
    if (!seen || beyond) return p / d;
    std::int64_t total = 0, good = 0;
    // Classes above the border count as good: counts 5, 3, 2 with border 0 give 5 of 10, and a
    // prior of 0.5 over 1 makes that 5.5 / 11 = 0.5.
    for (std::int64_t j = 0; j < k; ++j) {
      total += table.counts[key * k + j];
      if (j > i) good += table.counts[key * k + j];
    }
    return (static_cast<float>(good) + p) / (static_cast<float>(total) + d);
  }
  // An unseen key counts as 0 but keeps the full denominator, unlike the Borders branch, which
  // falls back to the bare prior.
  const std::int64_t n = seen && !beyond ? table.counts[key] : 0;
  return (static_cast<float>(n) + p) / (static_cast<float>(table.counter_denominator) + d);
}

}  // namespace

std::vector<float> expand_tensor_ctr_columns(const std::vector<TTensorCtrApplyTable>& tables,
                                             const std::vector<float>& raw, std::int64_t n_rows,
                                             const std::vector<std::vector<float>>& column_borders,
                                             const std::vector<bool>& column_one_hot) {
  const auto n_cols = static_cast<std::int64_t>(column_borders.size());
  // Table columns come last: 5 border lists and 2 tables leave 3 raw columns.
  const std::int64_t n_raw = n_cols - static_cast<std::int64_t>(tables.size());
  if (n_raw < 0) throw Refusal("tensor CTR registry/model border count mismatch");
  if (!column_one_hot.empty() && static_cast<std::int64_t>(column_one_hot.size()) != n_cols) {
    throw Refusal("tensor CTR registry/model one-hot count mismatch");
  }
  if (static_cast<std::int64_t>(raw.size()) != n_raw * n_rows) throw Refusal("tensor CTR model apply raw shape mismatch");
  std::vector<float> out(raw);
  out.reserve(static_cast<std::size_t>(n_cols * n_rows));
  std::vector<std::uint32_t> quantised(static_cast<std::size_t>(n_cols * n_rows), 0);
  for (std::int64_t j = 0; j < n_raw; ++j) {
    const bool one_hot = !column_one_hot.empty() && column_one_hot[j];
    for (std::int64_t r = 0; r < n_rows; ++r) {
      const float x = raw[j * n_rows + r];
      if (std::isnan(x)) throw Refusal("tensor CTR split history cannot quantize NaN");
      quantised[j * n_rows + r] = one_hot ? static_cast<std::uint32_t>(dense_category_code(x, j, r))
                                          : count_below(x, column_borders[j]);
    }
  }
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const std::int64_t c = n_raw + static_cast<std::int64_t>(t);
    for (std::int64_t r = 0; r < n_rows; ++r) {
      const float value = table_value(tables[t], raw, n_rows, n_raw, n_cols, quantised, r);
      out.push_back(value);
      quantised[c * n_rows + r] = count_below(value, column_borders[c]);
    }
  }
  return out;
}

}  // namespace deruzo::gbdt::models
