#pragma once
// Where a call's caller buffers lie against each other, and the one rule that decides what
// the call does about it: when no written buffer shares a byte with another buffer of the
// call, its fast paths run as they are; when one does, the call runs under the one-worker
// scope (every loop on the calling thread, in task order), so that it gives its one-worker
// bits at every worker count. Every question of whether two byte ranges meet is answered
// here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/one_worker.hpp"

namespace deruzo::core {

// ---- Byte ranges -------------------------------------------------------------------------

// Bytes [lo, hi) of memory; empty when hi <= lo.
struct Span {
  std::uintptr_t lo = 0, hi = 0;
  // True when both are non-empty and share a byte.
  bool meets(const Span& o) const { return lo < hi && o.lo < o.hi && lo < o.hi && o.lo < hi; }
};

// `count` elements of p from element `first` (empty for a null p or count <= 0).
template <class T>
Span span(const T* p, std::int64_t first, std::int64_t count) {
  if (p == nullptr || count <= 0) return {};
  const auto a = reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(first) * sizeof(T);
  return {a, a + static_cast<std::uintptr_t>(count) * sizeof(T)};
}

// The element count of a buffer at `base` that a call reads at rows idx[0 .. count) of
// `width` elements of `elem` bytes (trusted indices; the call is given no row count):
// (largest index + 1)·width. Its only use is to tell whether the buffer meets the output
// [out, out + out_bytes), so the indices are scanned only when that output starts at or past
// base within reach of an int32 row, and the scan stops at the first index that reaches it;
// elsewhere a count with the same verdict is returned (one row when the output starts before
// base, every row an int32 names when it lies beyond them). Saturates; 0 for no rows.
std::int64_t rows_reached(const void* base, std::int64_t width, std::size_t elem, const std::int32_t* idx,
                          std::int64_t count, const void* out, std::int64_t out_bytes);

// ---- A call's buffers --------------------------------------------------------------------

// How a call uses a buffer. update: read and written element by element at the same
// position (an optimizer's parameter): apart from itself. read_first: read whole before the
// call's first store (into a scratch or registers), so no store can change what it reads.
enum class Use : std::uint8_t { read, read_first, write, update };
static_assert(static_cast<int>(Use::write) == 2 && static_cast<int>(Use::update) == 3, "written uses: top bit set");

inline bool is_read(Use u) { return u <= Use::read_first; }

// How a reader names a buffer's use: read, written, updated in place element by element, an
// element loop's input or output (lanes), a row loop's input or output (row lanes), or read
// whole before the call's first store.
enum class As : std::uint8_t { read, write, update, lane_read, lane_write, row_read, row_write, read_first };

// One caller buffer: `bytes` bytes from address `at`. lane, when not 0: the buffer is a
// lane of `lane` bytes a step (an element, or a row): step i of it is read or written only
// by step i of the call's loop, so that two lane buffers laid exactly over each other (same
// start, same length, same step) touch each step's bytes in that step only.
struct PlacedBuffer {
  std::uintptr_t at;
  std::uint64_t bytes;
  std::uint64_t lane;
  Use use;
};

// Test builds trace the lists: when DERUZO_PLACEMENT_TRACE is set and not empty (read once,
// when a module is loaded), every list prints its buffers and its verdict to standard error
// at its end of life, one "placement" line a buffer.
inline const bool kPlacementTrace = [] {
  const char* t = std::getenv("DERUZO_PLACEMENT_TRACE");
  return t != nullptr && *t != '\0';
}();

// Which kinds of listed buffers meet: a written one another written one, or a read one.
struct Meeting {
  bool outputs = false;
  bool inputs = false;
  bool any() const { return outputs || inputs; }
};

class Placement {
 public:
  Placement() = default;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement() {
    if (kPlacementTrace) [[unlikely]]
      print();
  }

  // `n` elements of T from p; a null p or n <= 0 lists nothing, and an extent past any
  // real buffer is cut (which only ever keeps two ranges apart that could not both exist).
  template <class T>
  Placement& read(const T* p, std::int64_t n) {
    return list(p, n, sizeof(T), As::read);
  }
  template <class T>
  Placement& write(const T* p, std::int64_t n) {
    return list(p, n, sizeof(T), As::write);
  }
  template <class T>
  Placement& update(const T* p, std::int64_t n) {
    return list(p, n, sizeof(T), As::update);
  }
  // The input and the output of an element loop (element i of the output from element i
  // of the input): an output exactly over its input is an update in place.
  template <class T>
  Placement& lane_read(const T* p, std::int64_t n) {
    return list(p, n, sizeof(T), As::lane_read);
  }
  template <class T>
  Placement& lane_write(const T* p, std::int64_t n) {
    return list(p, n, sizeof(T), As::lane_write);
  }
  // The input and the output of a row loop, `rows` rows of `cols` elements (row r of the
  // output from row r of the input alone): an output exactly over its input, with rows of
  // the same length, is apart from it. The element count saturates, as every extent does.
  template <class T>
  Placement& row_read(const T* p, std::int64_t rows, std::int64_t cols) {
    return list(p, saturated(rows, cols), sizeof(T), As::row_read, cols);
  }
  template <class T>
  Placement& row_write(const T* p, std::int64_t rows, std::int64_t cols) {
    return list(p, saturated(rows, cols), sizeof(T), As::row_write, cols);
  }

  // The one mapping from a use to the listed buffer: `n` elements of `size` bytes from p,
  // rows of `cols` elements for the row lanes.
  [[gnu::always_inline]] Placement& list(const void* p, std::int64_t n, std::size_t size, As as,
                                         std::int64_t cols = 0) {
    if (p == nullptr || n <= 0) return *this;
    std::uint64_t lane = 0;
    Use use = Use::read;
    switch (as) {
      case As::read: break;
      case As::read_first: use = Use::read_first; break;
      case As::write: use = Use::write; break;
      case As::update: use = Use::update; lane = size; break;
      case As::lane_read: lane = size; break;
      case As::lane_write: use = Use::write; lane = size; break;
      case As::row_read: lane = extent(cols, size); break;
      case As::row_write: use = Use::write; lane = extent(cols, size); break;
    }
    const std::uint64_t lo = reinterpret_cast<std::uintptr_t>(p) + kBias;
    const std::uint64_t bytes = extent(n, size);
    if (count_ < kInline) [[likely]] {
      lo_[count_] = lo;
      hi_[count_] = lo + bytes;
      tag_[count_] = lane | static_cast<std::uint64_t>(use) << kUseShift;
    } else {
      spill(PlacedBuffer{lo - kBias, bytes, lane, use});
    }
    ++count_;
    return *this;
  }

  // The call reads, or copies, every input before its first store to an output: an output
  // over an input cannot change what it reads, and only outputs meeting each other count.
  Placement& reads_first() {
    reads_first_ = true;
    return *this;
  }

  // True when no written or updated buffer shares a byte with another listed buffer (two
  // lane buffers laid exactly over each other excepted; reads never meet reads; under
  // reads_first(), written buffers meet written buffers only).
  bool apart() const;
  // Which kinds of buffers a written one meets, by the same rule.
  Meeting meeting() const;

  std::size_t size() const { return count_; }
  PlacedBuffer operator[](std::size_t i) const {
    if (count_ > kInline) [[unlikely]]
      return (*more_)[i];
    return {lo_[i] - kBias, hi_[i] - lo_[i], tag_[i] & kLaneBits, static_cast<Use>(tag_[i] >> kUseShift)};
  }

 private:
  // Enough for every small call (a search lists a dozen); longer lists spill to the heap.
  static constexpr std::size_t kInline = 16;
  // Ranges are held with the top bit flipped, so that the verdict's signed vector compares
  // order them as unsigned addresses.
  static constexpr std::uint64_t kBias = std::uint64_t{1} << 63;
  // The use in a record's top two bits, the lane (at most 2^60) below them: the top bit is
  // set exactly for the written and updated buffers.
  static constexpr int kUseShift = 62;
  static constexpr std::uint64_t kLaneBits = (std::uint64_t{1} << kUseShift) - 1;
  // Extents are cut at 2^60 bytes: no address space holds more, so a cut never joins two
  // buffers.
  static std::uint64_t extent(std::int64_t n, std::size_t size) {
    constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 60;
    if (n <= 0 || size == 0) return 0;
    // n·size > 2^60 exactly when n > 2^60 div size (one comparison with a constant, for an
    // element size known where the buffer is listed).
    const auto u = static_cast<std::uint64_t>(n);
    return u > kMostBytes / size ? kMostBytes : u * size;
  }
  static std::int64_t saturated(std::int64_t rows, std::int64_t cols) {
    std::int64_t n = 0;
    if (rows <= 0 || cols <= 0) return 0;
    return __builtin_mul_overflow(rows, cols, &n) ? INT64_MAX : n;
  }
  // Past kInline buffers every record lies in more_, the first kInline copied there.
  void spill(const PlacedBuffer& b);
  // apart() of a list longer than kInline.
  bool long_apart() const;
  // Whether written buffer a and another buffer b are apart (buffers_meet() false, or b a
  // read that reads_first() leaves out).
  bool pair_apart(const PlacedBuffer& a, const PlacedBuffer& b) const {
    if (b.use == Use::read_first || (b.use == Use::read && reads_first_)) return true;
    const std::uint64_t a0 = a.at, b0 = b.at;
    if (!(a0 < b0 + b.bytes && b0 < a0 + a.bytes)) return true;
    return a.lane != 0 && a.lane == b.lane && a0 == b0 && a.bytes == b.bytes;
  }
  // apart() of the inline records for the written ones of bit set `written`, pair by pair.
  [[gnu::noinline]] bool uses_apart(std::uint32_t written) const;
  // The same for inline records a (written) and b whose ranges share a byte.
  bool inline_pair_apart(std::size_t a, std::size_t b) const {
    const auto use = static_cast<Use>(tag_[b] >> kUseShift);
    if (use == Use::read_first || (use == Use::read && reads_first_)) return true;
    const std::uint64_t lane = tag_[a] & kLaneBits;
    return lane != 0 && lane == (tag_[b] & kLaneBits) && lo_[a] == lo_[b] && hi_[a] == hi_[b];
  }
  void print() const;

  // The inline records by field, each field an array the verdict reads four at a time. Left
  // unset: an entry is written before it is read, and a small call pays no fill.
  std::uint64_t lo_[kInline];
  std::uint64_t hi_[kInline];
  std::uint64_t tag_[kInline];
  std::size_t count_ = 0;
  bool reads_first_ = false;
  // Allocated only by a long list: a small call constructs and ends one null pointer.
  std::unique_ptr<std::vector<PlacedBuffer>> more_;
};

// True when the two listed buffers are used so that the order of the call's steps over
// them shows (a written one shares a byte with the other, not as lanes laid exactly over
// each other).
inline bool buffers_meet(const PlacedBuffer& a, const PlacedBuffer& b) {
  if (is_read(a.use) && is_read(b.use)) return false;
  if (a.use == Use::read_first || b.use == Use::read_first) return false;
  const std::uint64_t a0 = a.at, b0 = b.at;
  // Addresses lie below 2^57 and extents at most 2^60: the sums cannot wrap.
  if (!(a0 < b0 + b.bytes && b0 < a0 + a.bytes)) return false;
  return !(a.lane != 0 && a.lane == b.lane && a0 == b0 && a.bytes == b.bytes);
}

inline Meeting Placement::meeting() const {
  Meeting m;
  for (std::size_t i = 0; i < count_; ++i) {
    const PlacedBuffer a = (*this)[i];
    if (is_read(a.use)) continue;
    for (std::size_t j = 0; j < count_; ++j) {
      if (j == i) continue;
      const PlacedBuffer b = (*this)[j];
      const bool read = is_read(b.use);
      if ((read ? m.inputs : m.outputs) || (read && reads_first_) || !buffers_meet(a, b)) continue;
      (read ? m.inputs : m.outputs) = true;
      if (m.inputs && m.outputs) return m;
    }
  }
  return m;
}

// The rule applied: enters the one-worker scope for its lifetime when the placement's
// buffers meet (or when `shared` says they do), and says whether it did (the call then runs
// its step-by-step forms).
class PlacedScope {
 public:
  [[gnu::always_inline]] explicit PlacedScope(const Placement& placement) : PlacedScope(!placement.apart()) {}
  explicit PlacedScope(bool shared) : shared_(shared) {
    if (shared_) runtime::one_worker_enter();
  }
  ~PlacedScope() {
    if (shared_) runtime::one_worker_leave();
  }
  PlacedScope(const PlacedScope&) = delete;
  PlacedScope& operator=(const PlacedScope&) = delete;
  // True when the buffers meet (the call runs as with one worker).
  bool shared() const { return shared_; }

 private:
  bool shared_;
};

// The values of a caller array that a call checks and then uses (indices, labels, codes,
// lengths, offsets): the caller's own when `copy` is false, else a copy taken now, before
// the call writes anything, so that the value checked is the value used whatever an output
// overwrites. With a check, check(p) first throws the call's refusal for the first bad value
// of the caller's p[0 .. n), reading them in the call's order, and only then are the values
// copied: the copy never reads or allocates past what the check read (a count the caller
// declares may describe more than its array holds once a refusal is due).
template <class T>
class HeldInput {
 public:
  HeldInput(const T* p, std::int64_t n, bool copy) : p_(p) {
    if (copy && p != nullptr && n > 0) take(n);
  }
  template <class Check>
  HeldInput(const T* p, std::int64_t n, bool copy, Check&& check) : p_(p) {
    if (!copy || p == nullptr || n <= 0) return;
    check(p);
    take(n);
  }
  // A copy exactly when the scope found the call's buffers meeting.
  HeldInput(const PlacedScope& scope, const T* p, std::int64_t n) : HeldInput(p, n, scope.shared()) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  const T* get() const { return p_; }

 private:
  void take(std::int64_t n) {
    copy_.assign(p_, p_ + n);
    p_ = copy_.data();
  }
  std::vector<T> copy_;
  const T* p_;
};

}  // namespace deruzo::core
