#pragma once
// A call's caller buffers, listed as its entry reads them. Each read takes the address by
// the module's rule (bindings/args.hpp) and lists the buffer in the call's placement with
// the use the call makes of it, so the placement names exactly the buffers the entry
// reads, with the counts it checked, and no second list restates them.
//
//   Buffers call(kArgs, "x_cnn gemm");
//   const float* A = call.read<float>(args[0], kF32, m, k);   // m * k checked, then listed
//   float* C = call.write<float>(args[2], kF32, m, n);
//   ...
//   const PlacedScope scope(call.placement());
//
// An address read before the count it is listed with (the entry's refusal order puts the
// address first) is declared where it is read and resolved once the count is known:
//
//   const auto y = call.declare<float>(As::write, args[3], kF32);   // read, null refused
//   ...                                                             // sizes read and checked
//   float* out = call.resolve(y, n);                                // listed: the one pointer
//
// The list prints itself under DERUZO_PLACEMENT_TRACE when the Buffers ends its life, so a
// call that only reads needs no verdict for the record.
#include <Python.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/hostptr.hpp"
#include "core/checked_size.hpp"
#include "core/footprint.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings {

// An address argument: the object itself, or item `index` of a sequence.
struct Slot {
  Slot(PyObject* o) : obj(o) {}  // NOLINT: an argument stands for its slot
  Slot(PyObject* seq, Py_ssize_t i) : obj(seq), index(i) {}
  PyObject* obj;
  Py_ssize_t index = -1;
};

// How the call uses a buffer (core/placement.hpp holds the one mapping to the listed use).
using core::As;

// Elements [first, first + n) of a buffer, at an offset from its base.
struct Window {
  std::int64_t first, n;
};

// A buffer whose address is read, and refused when null, where the entry reads it, and whose
// count is known only later: Buffers::resolve lists it and gives the kernel its one pointer.
// It holds no pointer and converts to none, so a kernel cannot run on a buffer unlisted.
template <class T>
class Declared {
 public:
  // No buffer: an optional one not given.
  Declared() = default;
  // False for address 0 under a rule that lets it pass (the buffer is not given).
  bool given() const { return address_ != 0; }

 private:
  friend class Buffers;
  Declared(As as, std::int64_t address) : as_(as), address_(address) {}
  As as_ = As::read;
  std::int64_t address_ = 0;
};

class Buffers {
 public:
  // `what` words the count-product refusals ("<what>: size product overflows int64").
  Buffers(const Readers& readers, const char* what) : readers_(readers), what_(what) {}
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  // `n` elements of T (n <= 0, or address 0 where the rule lets it pass, lists nothing).
  // Reads give const pointers: a buffer the call stores into is listed as written.
  template <class T>
  const T* read(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::read, s, rule, n, 0);
  }
  template <class T>
  const T* read_first(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::read_first, s, rule, n, 0);
  }
  template <class T>
  T* write(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::write, s, rule, n, 0);
  }
  template <class T>
  T* update(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::update, s, rule, n, 0);
  }
  template <class T>
  const T* lane_read(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::lane_read, s, rule, n, 0);
  }
  template <class T>
  T* lane_write(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::lane_write, s, rule, n, 0);
  }
  // `rows` x `cols` elements of T, the product checked first with this call's text.
  template <class T>
  const T* read(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::read, s, rule, count<T>(rows, cols), 0);
  }
  template <class T>
  const T* read_first(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::read_first, s, rule, count<T>(rows, cols), 0);
  }
  template <class T>
  T* write(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::write, s, rule, count<T>(rows, cols), 0);
  }
  template <class T>
  const T* row_read(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::row_read, s, rule, count<T>(rows, cols), cols);
  }
  template <class T>
  T* row_write(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::row_write, s, rule, count<T>(rows, cols), cols);
  }
  // A buffer as the kernel's footprint states it (core/footprint.hpp): an extent no form of
  // the kernel stores into gives a const pointer, and asking it for a writable one does not
  // compile; an extent the kernel stores into gives a writable pointer (or, by read, a const
  // one).
  template <class T>
  const T* read(Slot s, const AddressRule& rule, const core::Extent& e) {
    return take<T>(e.as, s, rule, e.n, e.cols);
  }
  template <class T>
  T* write(Slot s, const AddressRule& rule, const core::WriteExtent& e) {
    return take<T>(e.as, s, rule, e.n, e.cols);
  }
  template <class T>
  const T* at(std::int64_t address, const core::ReadExtent& e) {
    return at<const T>(e.as, address, e.n, e.cols);
  }
  template <class T>
  T* at(std::int64_t address, const core::WriteExtent& e) {
    return at<T>(e.as, address, e.n, e.cols);
  }
  template <class T>
  [[nodiscard]] const T* list(const T* p, const core::ReadExtent& e) {
    return list<const T>(e.as, p, e.n, e.cols);
  }
  template <class T>
  [[nodiscard]] T* list(T* p, const core::WriteExtent& e) {
    return list<T>(e.as, p, e.n, e.cols);
  }
  // Any use, by the enum (tables of buffers read in a loop).
  template <class T>
  T* take(As as, Slot s, const AddressRule& rule, std::int64_t n, std::int64_t cols = 0) {
    const std::int64_t a = s.index < 0 ? readers_.address(s.obj, rule) : readers_.address_item(s.obj, s.index, rule);
    return at<T>(as, a, n, cols);
  }
  // The address of a buffer read now, in the entry's refusal order; listed by resolve().
  template <class T>
  Declared<T> declare(As as, Slot s, const AddressRule& rule) const {
    return {as, s.index < 0 ? readers_.address(s.obj, rule) : readers_.address_item(s.obj, s.index, rule)};
  }
  // The declared buffer listed with its count, and its only pointer: `n` elements,
  // `rows` x `cols` (the product checked first with this call's text, rows of `cols` for a
  // row use), or the use a later argument settles.
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, std::int64_t n) {
    return at<T>(d.as_, d.address_, n, 0);
  }
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, std::int64_t rows, std::int64_t cols) {
    return at<T>(d.as_, d.address_, count<T>(rows, cols), cols);
  }
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, As as, std::int64_t n, std::int64_t cols = 0) {
    return at<T>(as, d.address_, n, cols);
  }
  // A buffer whose count follows from where it lies (the rows an index list reaches before
  // the extent is cut at an output): `count_of(base)` gives it.
  template <class T, class Count>
    requires std::is_invocable_r_v<std::int64_t, Count, const T*>
  [[nodiscard]] T* resolve(const Declared<T>& d, Count&& count_of) {
    T* base = reinterpret_cast<T*>(static_cast<std::uintptr_t>(d.address_));
    return at<T>(d.as_, d.address_, count_of(static_cast<const T*>(base)), 0);
  }
  // A buffer the footprint states in two pieces: `head` from its start, `tail` from element
  // `at` on (a state that holds two moments); the base pointer.
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, const core::Extent& head, std::int64_t at,
                           const core::Extent& tail) {
    T* base = resolve(d, head);
    if (base != nullptr) placed_.list(base + at, tail.n, sizeof(T), tail.as, tail.cols);
    return base;
  }
  // Elements [w.first, w.first + w.n) of the declared buffer listed, and its base pointer: a
  // kernel handed one buffer and offsets into it (an arena of tables). The address
  // arithmetic wraps: an offset the caller vouches for, never dereferenced here.
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, Window w) {
    const auto base = static_cast<std::uintptr_t>(d.address_);
    if (base != 0)
      placed_.list(reinterpret_cast<const void*>(base + static_cast<std::uintptr_t>(w.first) * sizeof(T)), w.n,
                   sizeof(T), d.as_, 0);
    return reinterpret_cast<T*>(base);
  }
  // As the kernel's footprint states it (core/footprint.hpp), its use over the declared one:
  // an extent no form of the kernel stores into gives a const pointer, whatever the declared
  // type; one it stores into gives a writable pointer.
  template <class T>
  [[nodiscard]] const T* resolve(const Declared<T>& d, const core::ReadExtent& e) {
    return at<const T>(e.as, d.address_, e.n, e.cols);
  }
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, const core::WriteExtent& e) {
    return at<T>(e.as, d.address_, e.n, e.cols);
  }
  template <class T>
  [[nodiscard]] T* resolve(const Declared<T>& d, const core::Extent& e) {
    return at<T>(e.as, d.address_, e.n, e.cols);
  }
  // rows x cols with this call's text ("<what>: size product overflows int64"): a count an
  // entry checks before any address is read, and lists later with that address.
  template <class T>
  std::int64_t counted(std::int64_t rows, std::int64_t cols) const {
    return count<T>(rows, cols);
  }
  // An address the entry has read itself (a text composed per slot, an address read before
  // its sizes in the entry's refusal order): listed here, when its count is known.
  template <class T>
  T* at(As as, std::int64_t address, std::int64_t n, std::int64_t cols = 0) {
    T* p = reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
    placed_.list(p, n, sizeof(T), as, cols);
    return p;
  }
  // A buffer whose address a helper received as a pointer (its binding read the address
  // earlier, in the entry's refusal order), listed once its count is known.
  template <class T>
  [[nodiscard]] T* list(As as, T* p, std::int64_t n, std::int64_t cols = 0) {
    placed_.list(p, n, sizeof(T), as, cols);
    return p;
  }

  // The call reads, or copies, every input before its first store (core::Placement).
  Buffers& reads_first() {
    placed_.reads_first();
    return *this;
  }
  // The same when `on`: a kernel's own statement that it reads first (next to its declaration).
  Buffers& reads_first(bool on) {
    if (on) placed_.reads_first();
    return *this;
  }
  const core::Placement& placement() const { return placed_; }
  core::Placement& placement() { return placed_; }
  bool apart() const { return placed_.apart(); }

 private:
  template <class T>
  std::int64_t count(std::int64_t rows, std::int64_t cols) const {
    return core::checked_count(rows, cols, what_, sizeof(T));
  }

  const Readers& readers_;
  const char* what_;
  core::Placement placed_;
};

// A read extent resolves to a const pointer even for a buffer declared writable.
static_assert(std::is_same_v<decltype(std::declval<Buffers&>().resolve(std::declval<const Declared<float>&>(),
                                                                       std::declval<const core::ReadExtent&>())),
                             const float*>);
static_assert(std::is_same_v<decltype(std::declval<Buffers&>().resolve(std::declval<const Declared<float>&>(),
                                                                       std::declval<const core::WriteExtent&>())),
                             float*>);

// The `count` float32 values at `address`, listed in `call` as read and then copied by
// hostptr::copy_f32 from the pointer the listing gave (address 0 lists nothing and is refused
// there): the one form for an input the entry copies whole.
inline std::vector<float> listed_copy_f32(Buffers& call, std::int64_t address, std::int64_t count) {
  return hostptr::copy_f32(call.at<const float>(As::read, address, count), count);
}

}  // namespace deruzo::bindings
