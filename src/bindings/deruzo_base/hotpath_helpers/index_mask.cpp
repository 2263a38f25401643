/*
 * Validates, compares and converts index lists and byte masks in single loops over caller buffers.
 * The two list checks collect indices in an IndexSet and test in_range before they touch it,
 * because its bitset form finds a word from the index without a bound check. The mask builder
 * needs no such set, as the mask it fills already records what was seen. Bad indices come back as
 * a code from check_indices_i64 but throw Refusal from the overlap test and the mask builder.
 */
#include "bindings/deruzo_base/hotpath_helpers/index_mask.hpp"

#include <unordered_set>
#include <vector>

#include "common/refusal.hpp"

namespace deruzo::bindings::hotpath_helpers {
namespace {

// A set of indices known to be in [0, bound): a bitset of ceil(bound / 64) words, or, when
// that would dwarf the number of indices to hold, a hash set, so that a huge bound with a
// short list costs no huge allocation. Both answer the same.
class IndexSet {
 public:
  IndexSet(std::int64_t bound, std::int64_t expected) {
    // Rounds up, so bound 65 gives (65 + 63) / 64 = 2 words; bound 0 gives none, which holds
    // because no index is then in range.
    const std::uint64_t words = (static_cast<std::uint64_t>(bound) + 63) / 64;
    // With expected = 10 the limit is 4136 words, so bounds up to 264704 use the bitset and larger
    // ones the hash set.
    if (words <= 4 * static_cast<std::uint64_t>(expected) + 4096) {
      bits_.assign(words, 0);
    } else {
      use_hash_ = true;
      hash_.reserve(static_cast<std::size_t>(expected));
    }
  }
  // Adds v; returns whether it was present already.
  bool insert(std::int64_t v) {
    if (use_hash_) return !hash_.insert(v).second;
    std::uint64_t& w = bits_[static_cast<std::uint64_t>(v) / 64];
    // v must be non-negative, or the shift count would be too; v = 70 lands in word 1, bit 6.
    const std::uint64_t bit = std::uint64_t{1} << (v % 64);
    const bool had = (w & bit) != 0;
    w |= bit;
    return had;
  }
  bool contains(std::int64_t v) const {
    if (use_hash_) return hash_.count(v) != 0;
    return (bits_[static_cast<std::uint64_t>(v) / 64] >> (v % 64)) & 1;
  }

 private:
  bool use_hash_ = false;
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::int64_t> hash_;
};

}  // namespace

void arange_i64(std::int64_t* out, std::int64_t start, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(i));
  }
}

int check_indices_i64(const std::int64_t* indices, std::int64_t n, std::int64_t bound) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (!in_range(indices[i], bound)) return 1;
  }
  // Built only after the whole range pass, so a bad index yields 1 even when a repeat comes
  // earlier in the list.
  IndexSet seen(bound, n);
  for (std::int64_t i = 0; i < n; ++i) {
    if (seen.insert(indices[i])) return 2;
  }
  return 0;
}

int indices_overlap_i64(const std::int64_t* a, std::int64_t na, const std::int64_t* b, std::int64_t nb,
                        std::int64_t bound) {
  IndexSet in_a(bound, na);
  for (std::int64_t i = 0; i < na; ++i) {
    if (!in_range(a[i], bound)) throw Refusal("indices_overlap_i64: index out of range");
    in_a.insert(a[i]);
  }
  for (std::int64_t i = 0; i < nb; ++i) {
    if (!in_range(b[i], bound)) throw Refusal("indices_overlap_i64: index out of range");
    if (in_a.contains(b[i])) return 1;
  }
  return 0;
}

std::int64_t mask_from_indices_u8(const std::int64_t* indices, std::int64_t k, std::int64_t n,
                                  unsigned char* mask) {
  for (std::int64_t i = 0; i < n; ++i) mask[i] = 0;
  std::int64_t distinct = 0;
  for (std::int64_t i = 0; i < k; ++i) {
    const std::int64_t v = indices[i];
    if (!in_range(v, n)) throw Refusal("mask_from_indices_u8: index out of range");
    // Counted before the byte is set, so a repeat adds nothing: indices {3, 1, 3} return 2.
    if (mask[v] == 0) ++distinct;
    mask[v] = 1;
  }
  return distinct;
}

std::int64_t select_mask_u8_i64(const unsigned char* mask, std::int64_t n, std::int64_t* selected,
                                std::int64_t* rest) {
  return split_positions(n, [mask](std::int64_t j) { return mask[j] != 0; }, selected, rest);
}

std::int64_t count_mask_u8(const unsigned char* mask, std::int64_t n) {
  std::int64_t c = 0;
  for (std::int64_t i = 0; i < n; ++i) c += mask[i] != 0 ? 1 : 0;
  return c;
}

int next_combination_i64(std::int64_t* comb, std::int64_t p, std::int64_t n) {
  for (std::int64_t i = p - 1; i >= 0; --i) {
    // n - p + i is the largest value slot i can hold. For n = 5 and {0, 3, 4}, slots 2 and 1 are
    // at their limit, slot 0 is not, and the tail is rebuilt from it as {1, 2, 3}.
    if (comb[i] != n - p + i) {
      // Unvalidated caller values: wrap rather than overflow.
      const std::uint64_t v = static_cast<std::uint64_t>(comb[i]) + 1;
      for (std::int64_t t = 0; t <= p - 1 - i; ++t) comb[i + t] = static_cast<std::int64_t>(v + static_cast<std::uint64_t>(t));
      return 1;
    }
  }
  return 0;
}

}  // namespace deruzo::bindings::hotpath_helpers
