/*
 * Assigns each quantised feature a bit field in a compressed row and a start in the global fold
 * numbering. Features are first sorted into three width classes, then one pass per class packs
 * them in input order, so both words and fold numbers follow class order.
 */
#include "gbdt/gpu_data/compressed_index_builder.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::gbdt::gpu_data {

CompressedIndexLayout build_layout(const std::vector<std::int64_t>& folds, const std::vector<bool>& one_hot) {
  const std::size_t n = folds.size();
  CompressedIndexLayout layout;
  layout.storage_classes.reserve(n);
  for (std::size_t g = 0; g < n; ++g) {
    if (folds[g] < 0) throw Refusal("feature " + std::to_string(g) + " has a negative fold count");
    layout.storage_classes.push_back(folds[g] < 2 ? 0 : folds[g] < 16 ? 1 : 2);
  }
  if (!one_hot.empty() && one_hot.size() != n) {
    throw Refusal("one_hot flags must be empty or one per feature: got " + std::to_string(one_hot.size()) + " for " +
                  std::to_string(n));
  }
  layout.features.assign(n, CFeature{});
  std::int64_t running = 0;
  constexpr std::uint32_t kWidth[3] = {1, 4, 8};
  for (std::int64_t cls = 0; cls < 3; ++cls) {
    const std::uint32_t width = kWidth[cls];
    const std::uint32_t per_word = 32 / width;
    // Starting full makes the first feature with folds open a new word, so widths never share one.
    std::uint32_t slot = per_word;  // no word open yet in this pass
    std::uint32_t word = 0;
    for (std::size_t g = 0; g < n; ++g) {
      if (layout.storage_classes[g] != cls) continue;
      CFeature& f = layout.features[g];
      // Set before the skip, so a feature without folds still gets its position.
      f.first_fold = static_cast<std::uint32_t>(running);
      if (folds[g] == 0) continue;
      if (slot == per_word) {
        word = static_cast<std::uint32_t>(layout.words_per_row++);
        slot = 0;
      }
      f.word = word;
      f.mask = (1u << width) - 1;
      // For 4-bit fields, slot 0 gives shift 28 and slot 7 gives shift 0.
      f.shift = 32 - (slot + 1) * width;
      f.folds = static_cast<std::uint32_t>(folds[g]);
      f.one_hot = !one_hot.empty() && one_hot[g];
      ++slot;
      // Folds {20, 1, 3} give first_fold {4, 0, 1} and total_folds 24.
      running += folds[g];
    }
  }
  layout.total_folds = running;
  return layout;
}

}  // namespace deruzo::gbdt::gpu_data
