#pragma once
// Where a call's caller buffers lie against each other, and the one rule that decides what
// the call does about it: when no written buffer shares a byte with another buffer of the
// call, its fast paths run as they are; when one does, the call runs under the one-worker
// scope (every loop on the calling thread, in task order), so that it gives its one-worker
// bits at every worker count.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/one_worker.hpp"

namespace deruzo::core {

// How a call uses a buffer. update: read and written element by element at the same
// position (an optimizer's parameter): apart from itself. read_first: read whole before the
// call's first store (into a scratch or registers), so no store can change what it reads.
enum class Use : std::uint8_t { read, write, update, read_first };

inline bool is_read(Use u) { return u == Use::read || u == Use::read_first; }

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

// Test builds trace the verdicts: when DERUZO_PLACEMENT_TRACE is set and not empty (read
// once), every verdict prints its buffers to standard error, one "placement" line each.
bool placement_trace();
void print_placement(const class Placement& placement, bool apart);

class Placement {
 public:
  Placement() = default;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // `n` elements of T from p; a null p or n <= 0 lists nothing, and an extent past any
  // real buffer is cut (which only ever keeps two ranges apart that could not both exist).
  template <class T>
  Placement& read(const T* p, std::int64_t n) {
    return add(p, n, sizeof(T), Use::read, 0);
  }
  template <class T>
  Placement& write(const T* p, std::int64_t n) {
    return add(p, n, sizeof(T), Use::write, 0);
  }
  template <class T>
  Placement& update(const T* p, std::int64_t n) {
    return add(p, n, sizeof(T), Use::update, sizeof(T));
  }
  // The input and the output of an element loop (element i of the output from element i
  // of the input): an output exactly over its input is an update in place.
  template <class T>
  Placement& lane_read(const T* p, std::int64_t n) {
    return add(p, n, sizeof(T), Use::read, sizeof(T));
  }
  template <class T>
  Placement& lane_write(const T* p, std::int64_t n) {
    return add(p, n, sizeof(T), Use::write, sizeof(T));
  }
  // The input and the output of a row loop, `rows` rows of `cols` elements (row r of the
  // output from row r of the input alone): an output exactly over its input, with rows of
  // the same length, is apart from it.
  template <class T>
  Placement& row_read(const T* p, std::int64_t rows, std::int64_t cols) {
    return add(p, rows * cols, sizeof(T), Use::read, row_bytes(cols, sizeof(T)));
  }
  template <class T>
  Placement& row_write(const T* p, std::int64_t rows, std::int64_t cols) {
    return add(p, rows * cols, sizeof(T), Use::write, row_bytes(cols, sizeof(T)));
  }
  // By raw caller address (an int the binding read), `n` elements of `size` bytes.
  Placement& read_at(std::int64_t address, std::int64_t n, std::size_t size) {
    return add(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), n, size, Use::read, 0);
  }
  Placement& write_at(std::int64_t address, std::int64_t n, std::size_t size) {
    return add(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), n, size, Use::write, 0);
  }
  // One buffer as listed elsewhere (the binding readers list through this). Extents are
  // cut at 2^60 bytes: no address space holds more, so a cut never joins two buffers.
  Placement& add(const void* p, std::int64_t n, std::size_t size, Use use, std::uint64_t lane) {
    if (p == nullptr || n <= 0) return *this;
    constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 60;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(size), &bytes) ||
        bytes > kMostBytes)
      bytes = kMostBytes;
    const PlacedBuffer b{reinterpret_cast<std::uintptr_t>(p), bytes, lane, use};
    if (count_ < kInline) [[likely]]
      inline_[count_] = b;
    else
      more_.push_back(b);
    ++count_;
    return *this;
  }

  // The call reads, or copies, every input before its first store to an output: an output
  // over an input cannot change what it reads, and only outputs meeting each other count.
  Placement& reads_first() {
    reads_first_ = true;
    return *this;
  }
  bool reads_inputs_first() const { return reads_first_; }

  // True when no written or updated buffer shares a byte with another listed buffer (two
  // lane buffers laid exactly over each other excepted; reads never meet reads; under
  // reads_first(), written buffers meet written buffers only).
  bool apart() const {
    const bool yes = apart_unseen();
    if (placement_trace()) [[unlikely]]
      print_placement(*this, yes);
    return yes;
  }

  std::size_t size() const { return count_; }
  const PlacedBuffer& operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 32;
  static std::uint64_t row_bytes(std::int64_t cols, std::size_t size) {
    std::uint64_t b = 0;
    return cols <= 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(cols), size, &b) ? 0 : b;
  }
  bool apart_unseen() const;
  static bool pair_meets(const PlacedBuffer& a, const PlacedBuffer& b, bool reads_first);

  // Left unset: an entry is written before it is read, and a small call pays no fill.
  std::array<PlacedBuffer, kInline> inline_;
  std::vector<PlacedBuffer> more_;
  std::size_t count_ = 0;
  bool reads_first_ = false;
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

inline bool Placement::pair_meets(const PlacedBuffer& a, const PlacedBuffer& b, bool reads_first) {
  if (reads_first && (is_read(a.use) || is_read(b.use))) return false;
  return buffers_meet(a, b);
}

// Only a pair with a written buffer can meet: each written one against every other, so a
// call of many reads and few outputs compares few pairs.
inline bool Placement::apart_unseen() const {
  for (std::size_t i = 0; i < count_; ++i) {
    const PlacedBuffer& a = (*this)[i];
    if (is_read(a.use)) continue;
    for (std::size_t j = 0; j < count_; ++j)
      if (j != i && pair_meets(a, (*this)[j], reads_first_)) return false;
  }
  return true;
}

// True when a buffer of `a` meets one of `b`, or a written buffer of `b` another of `b`.
// With a.apart() it gives the verdict of one list holding both: a call with more buffers
// than one list holds inline lists them in several (its written buffers in `a`, its reads
// in the others), and no pair of reads is compared.
bool lists_meet(const Placement& a, const Placement& b);

// While it lives on the calling thread, the parallel-for runs its tasks inline in task
// order, every task count comes out 1, the loops sized by the physical core count see one
// core, and the GEMM engine splits nothing. Scopes nest.
class OneWorkerScope {
 public:
  OneWorkerScope() { runtime::one_worker_enter(); }
  ~OneWorkerScope() { runtime::one_worker_leave(); }
  OneWorkerScope(const OneWorkerScope&) = delete;
  OneWorkerScope& operator=(const OneWorkerScope&) = delete;
};

// The rule applied: enters the one-worker scope for its lifetime when the placement's
// buffers meet, and says whether it did (the call then runs its step-by-step forms).
class PlacedScope {
 public:
  explicit PlacedScope(const Placement& placement) : shared_(!placement.apart()) {
    if (shared_) runtime::one_worker_enter();
  }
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

// The values of a caller array that a call checks and then uses (indices, labels, codes):
// the caller's own when `copy` is false, else a copy taken now, before the call writes
// anything, so that the value checked is the value used whatever an output overwrites.
template <class T>
class HeldInput {
 public:
  HeldInput(const T* p, std::int64_t n, bool copy) : p_(p) {
    if (copy && p != nullptr && n > 0) {
      copy_.assign(p, p + n);
      p_ = copy_.data();
    }
  }
  // A copy exactly when the scope found the call's buffers meeting.
  HeldInput(const PlacedScope& scope, const T* p, std::int64_t n) : HeldInput(p, n, scope.shared()) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  const T* get() const { return p_; }

 private:
  std::vector<T> copy_;
  const T* p_;
};

}  // namespace deruzo::core
