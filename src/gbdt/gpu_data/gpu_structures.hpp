#pragma once
// Where one quantised feature lives in a compressed row of 32-bit words.
#include <cstdint>

namespace deruzo::gbdt::gpu_data {

// The feature's field is (word[word] >> shift) & mask; a feature with no folds has mask 0
// and takes no bits. first_fold is the running fold sum of the features laid out before it.
struct CFeature {
  std::uint32_t word = 0;
  std::uint32_t mask = 0;
  std::uint32_t shift = 0;
  std::uint32_t first_fold = 0;
  std::uint32_t folds = 0;
  bool one_hot = false;
};

}  // namespace deruzo::gbdt::gpu_data
