#pragma once
// Simple CTR tables: one table turns the category codes of one input column into one CTR
// column from counts the model stores, densely indexed by code (an unseen code, beyond the
// counts, gets the table's empty value).
#include <cstdint>
#include <vector>

namespace deruzo::gbdt::models {

// CTR type codes: 0 Borders (class counts per code), 4 and 5 FeatureFreq (one count per
// code over counter_denominator); 1, 2, 3 and any other code are refused on lookup.
struct TCtrValueTable {
  std::int64_t column = 0;
  std::int64_t input_feature = 0;
  std::int64_t ctr_type = 0;
  float prior_num = 0;
  float prior_denom = 0;
  float shift = 0;
  float scale = 0;
  std::int64_t counter_denominator = 0;
  std::int64_t target_classes_count = 0;
  std::int64_t target_border_idx = 0;
  std::vector<std::int64_t> counts;
};

// scale * (shift + (count_in_class + prior_num) / (prior_denom + total_count)), five float32
// operations in this order.
float calc(const TCtrValueTable& table, float count_in_class, float total_count);
// The value of a code the table does not hold (Borders and types 4, 5).
float empty_value(const TCtrValueTable& table);
// The value of category `code`; refuses an unsupported type and bad Borders class data.
float ctr_lookup(const TCtrValueTable& table, std::int64_t code);

// The category code of a float32 input: a non-negative integer below 2^32; refuses
// "categorical feature <feature> row <row> ..." when it is not finite, out of range or
// not an exact integer.
std::int64_t dense_category_code(float value, std::int64_t feature, std::int64_t row);

}  // namespace deruzo::gbdt::models
