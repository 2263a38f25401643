#pragma once
// Owned lists large enough (a copy of a caller's array, a kernel matrix, a factor) that
// filling them page by page on one thread would cost more than the work that fills them:
// their pages are advised onto huge pages and faulted in by parallel tasks first. A fresh
// 4 KiB-page block costs about nine times a huge-page one here, and a serial first touch
// does not shrink as workers grow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/uninit_list.hpp"

namespace deruzo::core {

// From this many bytes a list takes the large path; below it, the plain list.
inline constexpr std::size_t kLargeBytes = std::size_t{2} << 20;

// Advises the whole 4 KiB pages of [p, p + bytes) onto huge pages and faults them in over
// parallel tasks (the calling thread alone for one piece). Advice only: where the system
// refuses it, the pages are faulted in as any others.
void prepare_pages(void* p, std::size_t bytes);

// dst[0, bytes) = src[0, bytes), in pieces over parallel tasks (inline for one piece): the
// copy, and the faults of fresh destination pages, spread over the cores.
void parallel_copy_bytes(const void* src, std::size_t bytes, void* dst);

// count value-initialised elements (count <= 0: none).
template <class T>
std::vector<T> large_zeros_of(std::int64_t count) {
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  std::vector<T> v;
  if (n * sizeof(T) >= kLargeBytes) {
    v.reserve(n);
    prepare_pages(v.data(), n * sizeof(T));
  }
  v.resize(n);
  return v;
}

// count elements left unset (count <= 0: none), for a list whose every element parallel
// tasks then write: the large path without the serial zero fill.
template <class T>
std::vector<T, UninitAlloc<T>> large_unset_of(std::int64_t count) {
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  std::vector<T, UninitAlloc<T>> v;
  if (n * sizeof(T) >= kLargeBytes) {
    v.reserve(n);
    prepare_pages(v.data(), n * sizeof(T));
  }
  v.resize(n);
  return v;
}

// A copy of the count elements at src (count <= 0: none, src unread).
template <class T>
std::vector<T> large_copy_of(const T* src, std::int64_t count) {
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  if (n * sizeof(T) < kLargeBytes) return std::vector<T>(src, src + n);
  std::vector<T> v = large_zeros_of<T>(count);
  parallel_copy_bytes(src, n * sizeof(T), v.data());
  return v;
}

// count zeros (count >= 0).
inline std::vector<float> large_zeros(std::int64_t count) { return large_zeros_of<float>(count); }

// A copy of the count floats at src (count >= 0), in pieces over parallel tasks.
inline std::vector<float> large_copy(const float* src, std::int64_t count) {
  return large_copy_of<float>(src, count);
}

// dst[0, count) = src[0, count), in pieces of 64 Ki floats over parallel tasks (inline for
// one piece).
inline void parallel_copy(const float* src, std::int64_t count, float* dst) {
  if (count > 0) parallel_copy_bytes(src, static_cast<std::size_t>(count) * sizeof(float), dst);
}

}  // namespace deruzo::core
