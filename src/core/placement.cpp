#include "core/placement.hpp"

namespace deruzo::core {

namespace {
// Extents are cut here: no address space holds more, so a cut never joins two buffers.
constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 60;
}  // namespace

Placement& Placement::add(const void* p, std::int64_t n, std::size_t size, Use use, bool lane) {
  if (p == nullptr || n <= 0) return *this;
  const auto count = static_cast<std::uint64_t>(n);
  const std::uint64_t bytes = count > kMostBytes / size ? kMostBytes : count * size;
  const PlacedBuffer b{reinterpret_cast<std::uintptr_t>(p), bytes, use, lane};
  if (count_ < kInline)
    inline_[count_] = b;
  else
    more_.push_back(b);
  ++count_;
  return *this;
}

bool buffers_meet(const PlacedBuffer& a, const PlacedBuffer& b) {
  if (a.use == Use::read && b.use == Use::read) return false;
  const std::uint64_t a0 = a.at, b0 = b.at;
  // Addresses lie below 2^57 and extents at most 2^60: the sums cannot wrap.
  if (!(a0 < b0 + b.bytes && b0 < a0 + a.bytes)) return false;
  return !(a.lane && b.lane && a0 == b0 && a.bytes == b.bytes);
}

bool Placement::apart() const {
  for (std::size_t i = 0; i < count_; ++i) {
    const PlacedBuffer& a = (*this)[i];
    for (std::size_t j = i + 1; j < count_; ++j)
      if (buffers_meet(a, (*this)[j])) return false;
  }
  return true;
}

bool lists_meet(const Placement& a, const Placement& b) {
  for (std::size_t j = 0; j < b.size(); ++j) {
    const PlacedBuffer& y = b[j];
    for (std::size_t i = 0; i < a.size(); ++i)
      if (buffers_meet(a[i], y)) return true;
    // A written buffer of `b` against the others of `b`, before it and after it.
    if (y.use != Use::read)
      for (std::size_t k = 0; k < b.size(); ++k)
        if (k != j && buffers_meet(b[k], y)) return true;
  }
  return false;
}

}  // namespace deruzo::core
