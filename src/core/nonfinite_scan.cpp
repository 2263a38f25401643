#include "core/nonfinite_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "core/parallel.hpp"

namespace deruzo::core {

namespace {

std::int64_t scan_scalar(const float* v, std::int64_t b, std::int64_t e) {
  for (std::int64_t i = b; i < e; ++i)
    if (nonfinite(v[i])) return i;
  return -1;
}

// Non-zero when one of the eight lanes has all exponent bits set.
inline int nonfinite_mask(__m256 x) { return _mm256_movemask_ps(_mm256_castsi256_ps(nonfinite8(x))); }

constexpr std::int64_t kBlock = 4096;  // values checked per flag test

// [b, e) of src to dst (a null dst: scan only); the first non-finite index or -1. Stream:
// dst is written with non-temporal stores (a copy too large to stay in cache).
template <bool Stream>
std::int64_t copy_scan_range(float* dst, const float* src, std::int64_t b, std::int64_t e) {
  std::int64_t found = -1;
  if (Stream) {
    // Up to seven values first, so that the vector stores are 32-byte aligned.
    const auto mis = static_cast<std::int64_t>((reinterpret_cast<std::uintptr_t>(dst + b) & 31u) / sizeof(float));
    const std::int64_t lead = std::min<std::int64_t>((8 - mis) & 7, e - b);
    if (lead > 0) {
      std::memcpy(dst + b, src + b, static_cast<std::size_t>(lead) * sizeof(float));
      found = scan_scalar(src, b, b + lead);
      b += lead;
    }
  }
  for (std::int64_t b0 = b; b0 < e; b0 += kBlock) {
    const std::int64_t b1 = std::min(b0 + kBlock, e);
    std::int64_t i = b0;
    int flag = 0;
    for (; i + 32 <= b1; i += 32) {
      const __m256 x0 = _mm256_loadu_ps(src + i), x1 = _mm256_loadu_ps(src + i + 8);
      const __m256 x2 = _mm256_loadu_ps(src + i + 16), x3 = _mm256_loadu_ps(src + i + 24);
      if (Stream) {
        _mm256_stream_ps(dst + i, x0);
        _mm256_stream_ps(dst + i + 8, x1);
        _mm256_stream_ps(dst + i + 16, x2);
        _mm256_stream_ps(dst + i + 24, x3);
      } else if (dst != nullptr) {
        _mm256_storeu_ps(dst + i, x0);
        _mm256_storeu_ps(dst + i + 8, x1);
        _mm256_storeu_ps(dst + i + 16, x2);
        _mm256_storeu_ps(dst + i + 24, x3);
      }
      if (found < 0) flag |= nonfinite_mask(x0) | nonfinite_mask(x1) | nonfinite_mask(x2) | nonfinite_mask(x3);
    }
    const bool tail = i < b1;
    if (tail && dst != nullptr) std::memcpy(dst + i, src + i, static_cast<std::size_t>(b1 - i) * sizeof(float));
    if (found < 0 && (flag != 0 || tail)) found = scan_scalar(src, b0, b1);
    if (found >= 0 && dst == nullptr) return found;
  }
  // Non-temporal stores are weakly ordered: drain them before the task reports done.
  if (Stream) _mm_sfence();
  return found;
}

// Copies from 2^20 values on bypass the cache.
constexpr std::int64_t kStreamFrom = std::int64_t{1} << 20;

std::int64_t split_first(float* dst, const float* src, std::int64_t n, std::int64_t tasks) {
  const bool stream = dst != nullptr && n >= kStreamFrom;
  auto range = [&](std::int64_t b, std::int64_t e) {
    return stream ? copy_scan_range<true>(dst, src, b, e) : copy_scan_range<false>(dst, src, b, e);
  };
  if (tasks <= 1) return range(0, n);
  std::vector<std::int64_t> first(static_cast<std::size_t>(tasks), -1);
  host_parallelize(
      [&](std::int64_t t) {
        const auto [b, e] = task_range(t, n, tasks);
        first[static_cast<std::size_t>(t)] = range(b, e);
      },
      tasks);
  for (const std::int64_t i : first)
    if (i >= 0) return i;
  return -1;
}

constexpr std::int64_t kChunk = std::int64_t{1} << 18;

}  // namespace

void copy_first_nonfinite_all(std::span<const CopyPart> parts, std::span<std::int64_t> first) {
  struct Range {
    std::size_t part;
    std::int64_t b, e;
  };
  std::vector<Range> ranges;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    first[p] = -1;
    for (std::int64_t b = 0; b < parts[p].n; b += kChunk) ranges.push_back({p, b, std::min(b + kChunk, parts[p].n)});
  }
  const auto count = static_cast<std::int64_t>(ranges.size());
  std::vector<std::int64_t> found(ranges.size(), -1);
  parallel_split(count, host_task_count(count), [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      const Range& g = ranges[static_cast<std::size_t>(r)];
      const CopyPart& c = parts[g.part];
      found[static_cast<std::size_t>(r)] = c.n >= kStreamFrom ? copy_scan_range<true>(c.dst, c.src, g.b, g.e)
                                                              : copy_scan_range<false>(c.dst, c.src, g.b, g.e);
    }
  });
  // Ranges are in part order, then position order: the first hit of a part is its index.
  for (std::size_t r = ranges.size(); r-- > 0;)
    if (found[r] >= 0) first[ranges[r].part] = found[r];
}

std::int64_t first_nonfinite(std::span<const float> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return split_first(nullptr, values.data(), n, host_work_task_count(n, 1));
}

std::int64_t copy_first_nonfinite(float* dst, const float* src, std::int64_t n) {
  if (n <= 0) return -1;
  // Ranges of at least 2^16 values: page faults of the first touch and the copy both scale.
  return split_first(dst, src, n, host_task_count(n >> 16, 1024));
}

}  // namespace deruzo::core
