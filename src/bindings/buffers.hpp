#pragma once
// A call's caller buffers, listed as its entry reads them. Each read takes the address by
// the module's rule (bindings/args.hpp) and lists the buffer in the call's placement with
// the use the call makes of it, so the placement names exactly the buffers the entry
// reads, with the counts it checked, and no second list restates them.
//
//   Buffers call(kArgs, "x_cnn gemm");
//   const float* A = call.read<float>(args[0], kF32, m, k);   // m * k checked, then listed
//   float* C = call.write<float>(args[2], kF32, m * n);
//   ...
//   const PlacedScope scope(call.placement());
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"
#include "core/checked_size.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings {

// An address argument: the object itself, or item `index` of a sequence.
struct Slot {
  Slot(PyObject* o) : obj(o) {}  // NOLINT: an argument stands for its slot
  Slot(PyObject* seq, Py_ssize_t i) : obj(seq), index(i) {}
  PyObject* obj;
  Py_ssize_t index = -1;
};

// How the call uses a buffer: read, written, updated in place element by element, an
// element loop's input or output (lanes), a row loop's input or output (row lanes), or read
// whole before the call's first store.
enum class As : std::uint8_t { read, write, update, lane_read, lane_write, row_read, row_write, read_first };

class Buffers {
 public:
  // `what` words the count-product refusals ("<what>: size product overflows int64").
  Buffers(const Readers& readers, const char* what) : readers_(readers), what_(what) {}
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  // `n` elements of T (n <= 0, or address 0 where the rule lets it pass, lists nothing).
  template <class T>
  T* read(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::read, s, rule, n, 0);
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
  T* read_first(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::read_first, s, rule, n, 0);
  }
  template <class T>
  T* lane_read(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::lane_read, s, rule, n, 0);
  }
  template <class T>
  T* lane_write(Slot s, const AddressRule& rule, std::int64_t n) {
    return take<T>(As::lane_write, s, rule, n, 0);
  }
  // `rows` x `cols` elements of T, the product checked first with this call's text.
  template <class T>
  T* read(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::read, s, rule, count<T>(rows, cols), 0);
  }
  template <class T>
  T* write(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::write, s, rule, count<T>(rows, cols), 0);
  }
  template <class T>
  T* row_read(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::row_read, s, rule, count<T>(rows, cols), cols);
  }
  template <class T>
  T* row_write(Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols) {
    return take<T>(As::row_write, s, rule, count<T>(rows, cols), cols);
  }
  // Any use, by the enum (tables of buffers read in a loop).
  template <class T>
  T* take(As as, Slot s, const AddressRule& rule, std::int64_t n, std::int64_t cols = 0) {
    const std::int64_t a = s.index < 0 ? readers_.address(s.obj, rule) : readers_.address_item(s.obj, s.index, rule);
    return at<T>(as, a, n, cols);
  }
  // An address the entry has read itself (a text composed per slot, an address read before
  // its sizes in the entry's refusal order): listed here, when its count is known.
  template <class T>
  T* at(As as, std::int64_t address, std::int64_t n, std::int64_t cols = 0) {
    T* p = reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
    list(p, n, sizeof(T), as, cols);
    return p;
  }

  // The call reads, or copies, every input before its first store (core::Placement).
  Buffers& reads_first() {
    placed_.reads_first();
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
  void list(const void* p, std::int64_t n, std::size_t size, As as, std::int64_t cols) {
    using core::Use;
    switch (as) {
      case As::read: placed_.add(p, n, size, Use::read, 0); break;
      case As::write: placed_.add(p, n, size, Use::write, 0); break;
      case As::update: placed_.add(p, n, size, Use::update, size); break;
      case As::lane_read: placed_.add(p, n, size, Use::read, size); break;
      case As::lane_write: placed_.add(p, n, size, Use::write, size); break;
      case As::row_read: placed_.add(p, n, size, Use::read, row(cols, size)); break;
      case As::row_write: placed_.add(p, n, size, Use::write, row(cols, size)); break;
      case As::read_first: placed_.add(p, n, size, Use::read_first, 0); break;
    }
  }
  static std::uint64_t row(std::int64_t cols, std::size_t size) {
    std::uint64_t b = 0;
    return cols <= 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(cols), size, &b) ? 0 : b;
  }

  const Readers& readers_;
  const char* what_;
  core::Placement placed_;
};

}  // namespace deruzo::bindings
