/*
 * Collects the distinct labels by sorting a widened copy and keeping the first of each run of
 * equal values: {2, 1, 2} gives {1, 2}.
 */
#include "svm/impl/svc_impl.hpp"

#include <algorithm>

namespace deruzo::svm::impl {

std::vector<float> unique_labels_sorted(std::span<const float> labels) {
  std::vector<double> wide(labels.begin(), labels.end());
  std::sort(wide.begin(), wide.end());
  std::vector<float> out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (i == 0 || wide[i] != wide[i - 1]) out.push_back(static_cast<float>(wide[i]));
  }
  return out;
}

}  // namespace deruzo::svm::impl
