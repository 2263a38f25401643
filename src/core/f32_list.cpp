/*
 * Implements an owning float list backed by an adopted vector or an aligned block, with one
 * pointer and size describing whichever is in use. The index of the first non-finite value travels
 * with copies and moves, and the scanning copies record it while they write. Code here writes
 * through the raw pointer, because the public mutable accessors discard that index.
 */
#include "core/f32_list.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/host_lanes.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"

namespace deruzo::core {

// Reading the pointer from vec_ relies on vec_ being declared, and so initialised, before data_.
F32List::F32List(std::vector<float>&& v) noexcept
    : vec_(std::move(v)), data_(vec_.data()), size_(vec_.size()) {}

F32List::F32List(const std::vector<float>& v) : F32List(std::vector<float>(v)) {}

F32List::F32List(const F32List& other) : first_nonfinite_(other.first_nonfinite_) {
  if (other.size_ == 0) return;
  buf_ = alloc_floats(static_cast<std::int64_t>(other.size_));
  data_ = buf_.get();
  size_ = other.size_;
  host_lanes::host_f32_copy(data_, other.data_, static_cast<std::int64_t>(size_));
}

// A moved vector hands over its heap storage, so the copied pointer stays valid. The source ends
// up empty and unscanned.
F32List::F32List(F32List&& other) noexcept
    : vec_(std::move(other.vec_)),
      buf_(std::move(other.buf_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      first_nonfinite_(std::exchange(other.first_nonfinite_, kUnscanned)) {
  other.vec_.clear();
}

F32List& F32List::operator=(const F32List& other) {
  // The copy is completed before this list releases its old storage.
  if (this != &other) *this = F32List(other);
  return *this;
}

F32List& F32List::operator=(F32List&& other) noexcept {
  if (this == &other) return *this;
  vec_ = std::move(other.vec_);
  other.vec_.clear();
  buf_ = std::move(other.buf_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  first_nonfinite_ = std::exchange(other.first_nonfinite_, kUnscanned);
  return *this;
}

F32List F32List::uninitialised(std::int64_t count) {
  F32List l;
  if (count <= 0) return l;
  l.buf_ = alloc_floats(count);
  l.data_ = l.buf_.get();
  l.size_ = static_cast<std::size_t>(count);
  return l;
}

F32List F32List::zeros(std::int64_t count) {
  F32List l = uninitialised(count);
  l.first_nonfinite_ = -1;
  if (count <= 0) return l;
  float* p = l.data_;
  // Work is measured in units of 65536 values: a count of 1,000,000 passes 15.
  parallel_split(count, host_task_count(count >> 16), [&](std::int64_t b, std::int64_t e) {
    std::memset(p + b, 0, static_cast<std::size_t>(e - b) * sizeof(float));
  });
  return l;
}

// Compares as floats, so a list holding a NaN is unequal even to itself, while +0 equals -0.
bool operator==(const F32List& a, const F32List& b) {
  return a.size_ == b.size_ && std::equal(a.data_, a.data_ + a.size_, b.data_);
}

F32List F32List::copy_scanned(const float* src, std::int64_t n) {
  F32List l = uninitialised(n);
  l.first_nonfinite_ = n > 0 ? copy_first_nonfinite(l.data_, src, n) : -1;
  return l;
}

std::vector<F32List> F32List::copy_scanned_all(std::span<const Source> sources) {
  std::vector<F32List> out;
  std::vector<CopyPart> parts;
  out.reserve(sources.size());
  parts.reserve(sources.size());
  for (const Source& s : sources) {
    out.push_back(uninitialised(s.n));
    // Empty and negative counts become zero-length parts, keeping parts, results and lists on the
    // same indices.
    parts.push_back({out.back().data_, s.src, s.n > 0 ? s.n : 0});
  }
  std::vector<std::int64_t> first(sources.size(), -1);
  copy_first_nonfinite_all(parts, first);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].first_nonfinite_ = first[i];
  return out;
}

// The result of a scan is not stored, so an unscanned list is scanned again on each call.
std::int64_t F32List::first_nonfinite() const {
  if (first_nonfinite_ != kUnscanned) return first_nonfinite_;
  return core::first_nonfinite(std::span<const float>(data_, size_));
}

}  // namespace deruzo::core
