#pragma once
// The per-pair results of a one-vs-one fit, as the layout reads them.
#include <cstdint>
#include <vector>

namespace deruzo::svm::impl {

// One entry per pair, in pair order: m support rows (int32 training indices) and their
// dual coefficients (float32; negative marks a row of class i, anything else class j).
struct OvoPairs {
  std::vector<const std::int32_t*> supports;
  std::vector<const float*> duals;
  std::vector<std::int64_t> i;
  std::vector<std::int64_t> j;
  std::vector<std::int64_t> m;
};

}  // namespace deruzo::svm::impl
