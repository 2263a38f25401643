#include "core/placement.hpp"

#include <cstdio>
#include <string>

#include <immintrin.h>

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

namespace {

// Four inline fields from record k on (past the list, records left unset: their bits are
// masked off by the callers).
__m256i four(const std::uint64_t* field, std::size_t k) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(field + k));
}
// Bit j set: the j-th of the four tags is a written buffer's (its top bit).
std::uint32_t written_bits(__m256i tags) {
  return static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(tags)));
}
// Bit j set: the j-th of the four ranges [lo, hi) shares a byte with [a0, a1).
std::uint32_t meeting_bits(__m256i a0, __m256i a1, __m256i lo, __m256i hi) {
  const __m256i meet = _mm256_and_si256(_mm256_cmpgt_epi64(hi, a0), _mm256_cmpgt_epi64(a1, lo));
  return static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(meet)));
}
__m256i broadcast(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

}  // namespace

// Only a pair with a written buffer can meet: each written one against every other, so a
// call of many reads and few outputs compares few pairs. The verdict of a small call is
// most of what the rule costs it: each written buffer (the top bit of its tag) is asked
// against four records at a time (one by one in lists of four or fewer) whether the ranges
// share a byte, and only when some pair does are the uses asked, pair by pair (a tail call,
// so that no vector lives across a call and the frame needs no realigning). The answers are
// those of buffers_meet(). Out of line and calling nothing, it needs no frame of its own.
bool Placement::apart() const {
  if (count_ > kInline) [[unlikely]]
    return long_apart();
  const std::size_t n = count_;
  const std::uint32_t listed = (std::uint32_t{1} << n) - 1;
  if (n <= 4) {
    // Most small calls: word by word, as the records were just stored (a vector load of
    // words still on their way to memory waits for them, longer than these compares take).
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<std::int64_t>(tag_[i]) >= 0) continue;
      const auto a0 = static_cast<std::int64_t>(lo_[i]), a1 = static_cast<std::int64_t>(hi_[i]);
      for (std::size_t j = 0; j < n; ++j)
        if (j != i && a0 < static_cast<std::int64_t>(hi_[j]) && static_cast<std::int64_t>(lo_[j]) < a1) [[unlikely]]
          return uses_apart(written_bits(four(tag_, 0)) & listed & ~((1u << i) - 1));
    }
    return true;
  }
  std::uint32_t written = 0;
  for (std::size_t k = 0; k < n; k += 4) written |= written_bits(four(tag_, k)) << k;
  for (std::uint32_t w = written & listed; w != 0; w &= w - 1) {
    const auto i = static_cast<std::size_t>(__builtin_ctz(w));
    const __m256i a0 = broadcast(lo_[i]), a1 = broadcast(hi_[i]);
    std::uint32_t hit = 0;
    for (std::size_t k = 0; k < n; k += 4) hit |= meeting_bits(a0, a1, four(lo_, k), four(hi_, k)) << k;
    if ((hit & listed & ~(1u << i)) != 0) [[unlikely]]
      return uses_apart(w);
  }
  return true;
}

bool Placement::uses_apart(std::uint32_t written) const {
  const std::size_t n = count_;
  for (; written != 0; written &= written - 1) {
    const auto a = static_cast<std::size_t>(__builtin_ctz(written));
    // The ranges compared as the vectors compare them: signed, on the flipped top bit.
    const auto a0 = static_cast<std::int64_t>(lo_[a]), a1 = static_cast<std::int64_t>(hi_[a]);
    for (std::size_t b = 0; b < n; ++b) {
      if (b == a || a0 >= static_cast<std::int64_t>(hi_[b]) || static_cast<std::int64_t>(lo_[b]) >= a1) continue;
      if (!inline_pair_apart(a, b)) return false;
    }
  }
  return true;
}

void Placement::spill(const PlacedBuffer& b) {
  if (!more_) {
    more_ = std::make_unique<std::vector<PlacedBuffer>>();
    more_->reserve(2 * kInline);
    for (std::size_t i = 0; i < kInline; ++i) more_->push_back((*this)[i]);
  }
  more_->push_back(b);
}

bool Placement::long_apart() const {
  const PlacedBuffer* v = more_->data();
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
    const PlacedBuffer b = (*this)[i];
    // A read under reads_first() is read first like a buffer listed so: traced as one.
    const Use use = b.use == Use::read && reads_first_ ? Use::read_first : b.use;
    std::snprintf(line, sizeof line, "placement %#llx %llu %c %llu\n", static_cast<unsigned long long>(b.at),
                  static_cast<unsigned long long>(b.bytes), kUse[static_cast<int>(use)],
                  static_cast<unsigned long long>(b.lane));
    text += line;
  }
  text += apart() ? "placement end apart\n" : "placement end meet\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace deruzo::core
