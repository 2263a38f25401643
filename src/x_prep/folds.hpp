#pragma once
// K-fold and stratified K-fold assignment, optionally shuffled by a SplitMix64 stream in
// integer arithmetic, so a seed gives the same folds on every platform.
#include <cstdint>

namespace deruzo::x_prep::folds {

// out[s] = fold of sample s, s < n. The first n mod k folds take one sample more; with
// shuffle, one Fisher-Yates pass (draws below i + 1, i = n-1 .. 1) permutes the order first.
// Requires k >= 1 and n >= 0 (the binding refuses the rest before calling).
void kfold_folds(std::int64_t n, std::int64_t k, std::uint64_t seed, bool shuffle, std::int32_t* out);

// Stratified: classes numbered by first appearance, samples grouped by class dealt
// round-robin to the folds, each class's fold list shuffled from one stream when asked.
// Returns -1 with out untouched when n = 0 or every class has fewer than k samples, else
// 0. Requires k >= 1 and every label in [0, max_label]; the class table is sized by
// max_label + 1.
int strat_folds(const std::int32_t* labels, std::int64_t n, std::int64_t max_label, std::int64_t k,
                std::uint64_t seed, bool shuffle, std::int32_t* out);
// Every label is encoded before the first fold is stored.
inline constexpr bool strat_folds_reads_first = true;

}  // namespace deruzo::x_prep::folds
