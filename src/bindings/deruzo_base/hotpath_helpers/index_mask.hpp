#pragma once
// Index lists (int64) and byte masks (uint8, non-zero = set) of samplers and splitters.
// An index is in range for a bound when 0 <= index < bound. Buffers are caller memory of
// the sizes named.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// 0 <= v < bound, as one unsigned comparison. bound >= 0.
inline bool in_range(std::int64_t v, std::int64_t bound) {
  return static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(bound);
}

// Positions j < n with is_selected(j) go to selected, the others to rest, both ascending;
// returns the number selected.
template <class Pred>
std::int64_t split_positions(std::int64_t n, Pred is_selected, std::int64_t* selected, std::int64_t* rest) {
  std::int64_t s = 0, r = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    if (is_selected(j)) {
      selected[s++] = j;
    } else {
      rest[r++] = j;
    }
  }
  return s;
}

// out[i] = start + i (wrapping), i < n.
void arange_i64(std::int64_t* out, std::int64_t start, std::int64_t n);

// 1 when some index is out of range for `bound` (checked over the whole list first),
// else 2 when some index repeats, else 0.
int check_indices_i64(const std::int64_t* indices, std::int64_t n, std::int64_t bound);

// 1 when some index of b also occurs in a (b is scanned in order and the scan stops at
// the first shared index), else 0. An index out of range for `bound`, in a or in the part
// of b scanned, is refused with "indices_overlap_i64: index out of range".
int indices_overlap_i64(const std::int64_t* a, std::int64_t na, const std::int64_t* b, std::int64_t nb,
                        std::int64_t bound);

// Zeroes mask (n bytes), sets mask[index] = 1 for each index in order and returns the
// number of distinct indices. An index out of range for n is refused with
// "mask_from_indices_u8: index out of range", the indices before it already set.
std::int64_t mask_from_indices_u8(const std::int64_t* indices, std::int64_t k, std::int64_t n,
                                  unsigned char* mask);

// Positions j < n with mask[j] != 0 go to selected, the others to rest, both ascending;
// returns the number selected.
std::int64_t select_mask_u8_i64(const unsigned char* mask, std::int64_t n, std::int64_t* selected,
                                std::int64_t* rest);

// Number of non-zero bytes of mask[0..n).
std::int64_t count_mask_u8(const unsigned char* mask, std::int64_t n);

// Advances the ascending p-subset comb of 0..n-1 to its lexicographic successor and
// returns 1; returns 0 and leaves comb unchanged when it is the last. 1 <= p <= n.
int next_combination_i64(std::int64_t* comb, std::int64_t p, std::int64_t n);

}  // namespace deruzo::bindings::hotpath_helpers
