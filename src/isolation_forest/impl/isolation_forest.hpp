#pragma once
// Parameters of an isolation forest fit and the finiteness check of its matrices.
#include <cstdint>
#include <span>
#include <string>

namespace deruzo::isolation_forest::impl {

struct IF_params {
  std::int64_t n_estimators = 100;
  std::int64_t max_samples = 256;  // resolved rows per tree, at least 1
  std::int64_t max_depth = -1;     // 0 or negative: automatic
  std::int64_t max_features = 1;   // features per tree, a count
  bool bootstrap = false;
  std::int64_t random_state = 0;   // used as an unsigned 64-bit seed
};

// Refuses when values holds fewer than n_rows · n_cols entries ("<name> holds <len>
// values, expected n_rows * n_cols = <need>") and at the first infinity or NaN ("Input
// <name> contains NaN|infinity at flat index i (row r, column c row-major); Isolation
// Forest does not accept non-finite values (DEVIATION 680)").
void check_finite_by_name_host(const std::string& name, std::span<const float> values, std::int64_t n_rows,
                               std::int64_t n_cols);

}  // namespace deruzo::isolation_forest::impl
