#pragma once
// The first NaN or infinity of a float32 list, found by ranges in parallel for large lists:
// the lowest range holding one names the same index a single scan would.
#include <cstdint>
#include <span>

namespace deruzo::core {

// Index of the first value whose exponent bits are all ones, or -1.
std::int64_t first_nonfinite(std::span<const float> values);

// Copies n values from src to dst (no overlap; n <= 0 copies nothing) and returns what
// first_nonfinite(dst) would: one pass over src, in parallel ranges for large n, each range
// first touching its own part of dst.
std::int64_t copy_first_nonfinite(float* dst, const float* src, std::int64_t n);

// The same copy; true when every value copied is finite.
inline bool copy_all_finite(float* dst, const float* src, std::int64_t n) {
  return copy_first_nonfinite(dst, src, n) < 0;
}

// One copy of several lists: part i copies n values from src to dst, as
// copy_first_nonfinite would, and first[i] receives its index. All parts share one set of
// tasks (ranges of at most 2^18 values, none crossing a part), so a call that copies many
// lists waits for its workers once.
struct CopyPart {
  float* dst;
  const float* src;
  std::int64_t n;
};
void copy_first_nonfinite_all(std::span<const CopyPart> parts, std::span<std::int64_t> first);

}  // namespace deruzo::core
