/*
 * Refuses malformed index arrays and out-of-range values by throwing a Refusal that names the
 * first offence in a fixed order. The value check is the shared base: the index check runs it over
 * centres, norms and list data before it walks offsets and ids. The order carries meaning, since
 * later steps index arrays whose lengths earlier steps have proved.
 */
#include "ivf/impl/neighbors/ivf_flat/ivf_flat_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::ivf::impl::neighbors::ivf_flat {

namespace {
std::string s(std::int64_t v) { return std::to_string(v); }
constexpr std::uint32_t kExpLimit = 190;  // biased exponent of 2^63
// Drops the 23 mantissa bits and masks off the sign, so 2^63 and -2^63 both give 190 while the
// largest float below 2^63 gives 189. Infinities and NaN give 255, so one comparison with
// kExpLimit catches them too.
std::uint32_t exp_field(float v) { return (std::bit_cast<std::uint32_t>(v) >> 23) & 0xffu; }
}  // namespace

void ivf_validate_data(std::span<const float> values, std::int64_t n_rows, std::int64_t dim, const std::string& name) {
  const std::int64_t len = static_cast<std::int64_t>(values.size());
  if (len != n_rows * dim) {
    throw Refusal("ivf_flat: " + name + " has " + s(len) + " values, expected n_rows * dim = " + s(n_rows * dim));
  }
  if (len == 0) return;
  // Any offending value? Large arrays are scanned in pieces over the workers; the first one
  // is then found and refused on this thread.
  constexpr std::int64_t kPiece = std::int64_t{1} << 16;
  const auto any_bad = [&](std::int64_t lo, std::int64_t hi) {
    std::int64_t bad = 0;
    for (std::int64_t i = lo; i < hi; ++i) bad += exp_field(values[static_cast<std::size_t>(i)]) >= kExpLimit ? 1 : 0;
    return bad != 0;
  };
  // Rounds up: 65537 values make 2 pieces, the second holding a single value.
  const std::int64_t pieces = (len + kPiece - 1) / kPiece;
  if (pieces == 1) {
    if (!any_bad(0, len)) return;
  } else {
    // One byte per piece lets workers write their flags without a lock. A std::vector<bool> would
    // pack neighbouring flags into one word and make those writes race.
    std::vector<std::uint8_t> hit(static_cast<std::size_t>(pieces), 0);
    core::parallel_ranges(pieces, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t piece = b; piece < e; ++piece)
        hit[static_cast<std::size_t>(piece)] = any_bad(piece * kPiece, std::min(len, (piece + 1) * kPiece));
    });
    if (std::find(hit.begin(), hit.end(), std::uint8_t{1}) == hit.end()) return;
  }
  for (std::int64_t i = 0; i < len; ++i) {
    const float v = values[static_cast<std::size_t>(i)];
    if (exp_field(v) < kExpLimit) continue;
    if (!std::isfinite(v)) {
      // Rows are contiguous, so with dim = 4 flat position 11 is reported as row 2, column 3.
      throw Refusal("ivf_flat: " + name + " value at flat position " + s(i) + " (row " + s(i / dim) + ", column " +
                    s(i % dim) +
                    ") is not finite. Every stage here is a card stage and a computed NaN carries the vendor's "
                    "payload (IDENTITY_PATHS row 39).");
    }
    throw Refusal("ivf_flat: " + name + " value at flat position " + s(i) +
                  " has magnitude at or above 2^63; the expanded L2 squares it and the square overflows to +inf.");
  }
}

void ivf_validate_index_arrays(std::int64_t n_lists, std::int64_t dim, std::int64_t n_rows, std::int64_t metric,
                               std::span<const float> centers, std::span<const float> center_norms,
                               std::span<const std::int32_t> list_offsets,
                               std::span<const std::uint32_t> list_indices, std::span<const float> list_data,
                               bool allow_fewer_rows) {
  if (n_lists < 1 || dim < 1 || n_rows < 1) {
    throw Refusal("ivf_flat index: n_lists, dim and n_rows must all be at least 1, got n_lists=" + s(n_lists) +
                  " dim=" + s(dim) + " n_rows=" + s(n_rows));
  }
  if (n_rows < n_lists && !allow_fewer_rows) {
    throw Refusal("ivf_flat index: number of rows (" + s(n_rows) + ") can't be less than n_lists (" + s(n_lists) + ")");
  }
  // The cast turns a negative code into a huge one, so a single comparison refuses both -1 and 2.
  if (static_cast<std::uint64_t>(metric) > 1) {
    throw Refusal("ivf_flat index: metric code " + s(metric) + " is not 0 (L2Expanded) or 1 (L2SqrtExpanded)");
  }
  ivf_validate_data(centers, n_lists, dim, "index centers");
  // Passed as n_lists rows of one column, so a refusal gives the list number as the row.
  ivf_validate_data(center_norms, n_lists, 1, "index center norms");
  ivf_validate_data(list_data, n_rows, dim, "index list data");
  if (static_cast<std::int64_t>(list_offsets.size()) != n_lists + 1) {
    throw Refusal("ivf_flat index: list offsets has " + s(static_cast<std::int64_t>(list_offsets.size())) +
                  " entries, expected n_lists + 1 = " + s(n_lists + 1));
  }
  if (static_cast<std::int64_t>(list_indices.size()) != n_rows) {
    throw Refusal("ivf_flat index: list indices has " + s(static_cast<std::int64_t>(list_indices.size())) +
                  " entries, expected n_rows = " + s(n_rows));
  }
  // These two reads are in bounds because the length was checked above and n_lists is at least 1.
  const std::int64_t first = list_offsets[0], last = list_offsets[static_cast<std::size_t>(n_lists)];
  if (first != 0 || last != n_rows) {
    throw Refusal("ivf_flat index: list offsets must run from 0 to n_rows = " + s(n_rows) + ", got " + s(first) +
                  " to " + s(last));
  }
  // n_rows ids, each in [0, n_rows) and none seen twice, must be a permutation, so no separate
  // search for missing ids is needed.
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(n_rows), 0);
  // The end test alone is not enough: offsets 0, 5, 3 with n_rows = 3 pass it and are refused here
  // at list 0, because 5 > 3. Equal neighbouring offsets are accepted and mean an empty list.
  for (std::int64_t l = 0; l < n_lists; ++l) {
    const std::int64_t a = list_offsets[static_cast<std::size_t>(l)];
    const std::int64_t b = list_offsets[static_cast<std::size_t>(l) + 1];
    if (b < a) {
      throw Refusal("ivf_flat index: list offsets decrease at list " + s(l) + " (" + s(a) + " then " + s(b) + ")");
    }
    // An intermediate end past n_rows (a later offset falling back) would read past the ids.
    if (b > n_rows) {
      throw Refusal("ivf_flat index: list " + s(l) + " ends at offset " + s(b) + ", past n_rows = " + s(n_rows));
    }
    for (std::int64_t slot = a; slot < b; ++slot) {
      const std::uint32_t id = list_indices[static_cast<std::size_t>(slot)];
      // The id is widened to signed 64 bits here, so the comparison is exact. It must come before
      // seen[id], which it keeps in bounds.
      if (id >= n_rows) {
        throw Refusal("ivf_flat index: slot " + s(slot) + " carries row id " + std::to_string(id) + ", outside [0, " +
                      s(n_rows) + ")");
      }
      if (seen[id]) {
        throw Refusal("ivf_flat index: row id " + std::to_string(id) +
                      " is stored twice; the carried ids must be a permutation");
      }
      seen[id] = 1;
      // slot > a confines the order to one list, as ids may start low again in the next. An equal
      // neighbour was already refused as a repeat, so what fails here is a true decrease.
      if (slot > a && list_indices[static_cast<std::size_t>(slot) - 1] >= id) {
        throw Refusal("ivf_flat index: list " + s(l) + " does not carry its ids ascending at slot " + s(slot) +
                      " (DEVIATION 1783)");
      }
    }
  }
}

}  // namespace deruzo::ivf::impl::neighbors::ivf_flat
