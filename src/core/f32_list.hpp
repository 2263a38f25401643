#pragma once
// An owned float32 list for large read-only operands (weights): either a std::vector it
// adopted, or an uninitialised block (core::alloc_floats) that its maker fills. It may
// carry the index of its first NaN or infinity, found while it was filled, so that checks
// of a list copied once need not scan it again; any mutable access forgets that index.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/float_buffer.hpp"

namespace deruzo::core {

class F32List {
 public:
  // No index known (the list must be scanned to learn it).
  static constexpr std::int64_t kUnscanned = -2;

  F32List() = default;
  // Adopts the vector's storage (implicit, so a std::vector assigns straight in).
  F32List(std::vector<float>&& v) noexcept;  // NOLINT(google-explicit-constructor)
  explicit F32List(const std::vector<float>& v);
  F32List(const F32List& other);
  F32List(F32List&& other) noexcept;
  F32List& operator=(const F32List& other);
  F32List& operator=(F32List&& other) noexcept;
  ~F32List() = default;

  // `count` uninitialised values (count <= 0: empty); the caller writes every one.
  static F32List uninitialised(std::int64_t count);
  // `count` values of +0.0, first touched by parallel ranges for large counts.
  static F32List zeros(std::int64_t count);
  // Copies n values from src (n <= 0: empty) in parallel ranges, finding on the way the
  // first NaN or infinity, which the list then carries (-1 when there is none).
  static F32List copy_scanned(const float* src, std::int64_t n);
  // copy_scanned of every (src, n) source at once, over one set of tasks.
  struct Source {
    const float* src;
    std::int64_t n;
  };
  static std::vector<F32List> copy_scanned_all(std::span<const Source> sources);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const float* data() const { return data_; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }
  const float& operator[](std::size_t i) const { return data_[i]; }
  float* data() { return forget(); }
  float* begin() { return forget(); }
  float* end() { return forget() + size_; }
  float& operator[](std::size_t i) { return forget()[i]; }
  // Shortening keeps the storage; the list then has to be scanned again.
  void pop_back() {
    forget();
    --size_;
  }
  void clear() { *this = F32List(); }

  // The first index whose exponent bits are all ones, or -1; scans when not known.
  std::int64_t first_nonfinite() const;
  // The carried index, or kUnscanned.
  std::int64_t known_first_nonfinite() const { return first_nonfinite_; }

  // Element-wise, as std::vector<float> compares.
  friend bool operator==(const F32List& a, const F32List& b);

 private:
  float* forget() {
    first_nonfinite_ = kUnscanned;
    return data_;
  }
  std::vector<float> vec_;
  FloatBuffer buf_;
  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t first_nonfinite_ = kUnscanned;
};

}  // namespace deruzo::core
