/*
 * Converts a raw categorical value to an integer code and looks up that code's CTR value from
 * stored counts. The table type decides how counts are read: one count per code, or a row of class
 * counts per code. Seen and unseen codes end in the same prior-smoothed formula, which differs
 * only in the counts passed in.
 */
#include "gbdt/models/ctr_value_table.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "common/refusal.hpp"

namespace deruzo::gbdt::models {
namespace {

// Used only for refusal text; the supported types 0, 4 and 5 never reach it.
const char* type_name(std::int64_t type) {
  switch (type) {
    case 1:
      return "Buckets";
    case 2:
      return "BinarizedTargetMeanValue";
    case 3:
      return "FloatTargetMeanValue";
    default:
      return "CtrTypesCount";
  }
}

// to_chars without a precision writes the shortest text that reads back as the same float.
std::string shortest(float v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

}  // namespace

float calc(const TCtrValueTable& table, float count_in_class, float total_count) {
  const float a = count_in_class + table.prior_num;
  const float b = table.prior_denom + total_count;
  const float q = a / b;
  const float s = table.shift + q;
  return table.scale * s;
}

float empty_value(const TCtrValueTable& table) {
  // Borders has no total for an unseen code, so only the priors remain; the other types keep their
  // fixed denominator.
  if (table.ctr_type == 0) return calc(table, 0.0f, 0.0f);
  return calc(table, 0.0f, static_cast<float>(table.counter_denominator));
}

float ctr_lookup(const TCtrValueTable& table, std::int64_t code) {
  const auto& counts = table.counts;
  const auto n = static_cast<std::int64_t>(counts.size());
  // code must be non-negative, as dense_category_code guarantees; only the upper bound is tested
  // here.
  if (table.ctr_type == 4 || table.ctr_type == 5) {
    if (code < n) return calc(table, static_cast<float>(counts[code]), static_cast<float>(table.counter_denominator));
    return empty_value(table);
  }
  if (table.ctr_type != 0) {
    throw Refusal(std::string("no apply-time table arithmetic is implemented for ctr type ") +
                  type_name(table.ctr_type) +
                  "; TCatFeatureParams.check() admits only Borders and FeatureFreq (catboost_options), so a table of "
                  "any other type is a corrupt file rather than a missing feature");
  }
  const std::int64_t k = table.target_classes_count, i = table.target_border_idx;
  // Also keeps the division by k below away from zero.
  if (k <= 1) {
    throw Refusal("a Borders table needs at least two target classes and has " + std::to_string(k) +
                  "; their TargetClassesCount is Borders.size() + 1 (libs/model/target_classifier:32-34)");
  }
  if (i < 0 || i >= k) {
    throw Refusal("TargetBorderIdx " + std::to_string(i) + " is outside the " + std::to_string(k) +
                  " target classes this table carries");
  }
  // Counts hold k entries per code, so n / k is the number of complete rows; an incomplete last
  // row counts as unseen.
  if (code >= n / k) return empty_value(table);
  const std::int64_t base = code * k;
  std::int64_t good = 0, total = 0;
  if (k == 2) {
    // With two classes, class 1 is the good one whatever i is.
    good = counts[base + 1];
    total = counts[base] + counts[base + 1];
  } else {
    std::int64_t low = 0;
    // Classes up to i are low, those above are good: counts {5, 3, 2} with i = 0 give good 5,
    // total 10.
    for (std::int64_t j = 0; j <= i; ++j) low += counts[base + j];
    for (std::int64_t j = i + 1; j < k; ++j) good += counts[base + j];
    total = low + good;
  }
  // Summing in int64 first means each value is rounded to float32 only once.
  return calc(table, static_cast<float>(good), static_cast<float>(total));
}

std::int64_t dense_category_code(float value, std::int64_t feature, std::int64_t row) {
  const std::string prefix = "categorical feature " + std::to_string(feature) + " row " + std::to_string(row);
  // Must come first: NaN would pass both range comparisons below.
  if (!std::isfinite(value)) throw Refusal(prefix + " is not finite");
  // The bound is 2^32, which float32 holds exactly; checking it first keeps the cast defined.
  if (value < 0.0f || value >= 4294967296.0f) throw Refusal(prefix + " is outside the UInt32 code range");
  const auto t = static_cast<std::int64_t>(value);
  // The cast truncates, so 2.5 becomes 2 and is refused, while -0.0 passes as code 0.
  if (static_cast<float>(t) != value) {
    throw Refusal(prefix + " must be an exact non-negative integer code; got " + shortest(value));
  }
  return t;
}

}  // namespace deruzo::gbdt::models
