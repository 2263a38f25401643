#include "core/placement.hpp"

#include <cstdio>
#include <string>

#include "core/parallel.hpp"

namespace deruzo::core {

std::int64_t rows_reached(const void* base, std::int64_t width, std::size_t elem, const std::int32_t* idx,
                          std::int64_t count, const void* out, std::int64_t out_bytes) {
  if (count < 1 || width < 1 || out_bytes < 1 || idx == nullptr) return 0;
  const auto b = reinterpret_cast<std::uintptr_t>(base), o = reinterpret_cast<std::uintptr_t>(out);
  constexpr std::int64_t kRows = std::int64_t{1} << 31;
  if (o < b) return width;
  // The output's first element past base, in elements of the buffer (rounded down).
  const std::uint64_t gap = (o - b) / elem;
  // Row r reaches the output exactly when (r + 1)·width > gap, i.e. r >= gap div width.
  const std::uint64_t first = gap / static_cast<std::uint64_t>(width);
  if (first >= static_cast<std::uint64_t>(kRows)) return host_sat_mul(kRows, width);
  std::int64_t top = -1;
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t r = idx[t];
    if (r <= top) continue;
    top = r;
    if (static_cast<std::uint64_t>(r) >= first) break;
  }
  return host_sat_mul(top + 1, width);
}

void Placement::spill(std::uintptr_t at, std::uint64_t bytes, std::uint64_t lane, Use use) {
  if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
  more_.push_back(PlacedBuffer{at, bytes, lane, use});
}

bool Placement::long_apart() const {
  const PlacedBuffer* v = more_.data();
  for (std::size_t i = 0; i < count_; ++i) {
    const PlacedBuffer& a = v[i];
    if (is_read(a.use)) continue;
    const std::uint64_t a0 = a.at, a1 = a0 + a.bytes;
    for (std::size_t j = 0; j < count_; ++j) {
      // The ranges first (most pairs do not share a byte), the uses only of pairs that do.
      if (a0 >= v[j].at + v[j].bytes || v[j].at >= a1) continue;
      if (j != i && !pair_apart(a, v[j])) return false;
    }
  }
  return true;
}

void Placement::print() const {
  static const char kUse[] = {'r', 'f', 'w', 'u'};
  // One write per list, so that lines of calls on other threads do not interleave.
  std::string text;
  char line[96];
  for (std::size_t i = 0; i < size(); ++i) {
    const PlacedBuffer& b = (*this)[i];
    std::snprintf(line, sizeof line, "placement %#llx %llu %c %llu\n", static_cast<unsigned long long>(b.at),
                  static_cast<unsigned long long>(b.bytes), kUse[static_cast<int>(b.use)],
                  static_cast<unsigned long long>(b.lane));
    text += line;
  }
  text += apart() ? "placement end apart\n" : "placement end meet\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace deruzo::core
