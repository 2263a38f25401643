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
// The list prints itself under DERUZO_PLACEMENT_TRACE when the Buffers ends its life, so a
// call that only reads needs no verdict for the record.
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"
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

// A buffer whose count is checked and whose address is still to be read: an entry that
// checks every count before any address declares them in order, then resolves them in order.
template <class T>
struct Declared {
  As as;
  Slot slot;
  const AddressRule* rule;
  std::int64_t n, cols;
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
  // A buffer as the kernel's footprint states it (core/footprint.hpp): a read use gives a
  // const pointer, any other use a writable one.
  template <class T>
  const T* read(Slot s, const AddressRule& rule, const core::Extent& e) {
    return take<T>(e.as, s, rule, e.n, e.cols);
  }
  template <class T>
  T* write(Slot s, const AddressRule& rule, const core::Extent& e) {
    return take<T>(e.as, s, rule, e.n, e.cols);
  }
  template <class T>
  T* at(std::int64_t address, const core::Extent& e) {
    return at<T>(e.as, address, e.n, e.cols);
  }
  template <class T>
  T* list(T* p, const core::Extent& e) {
    return list<T>(e.as, p, e.n, e.cols);
  }
  // Any use, by the enum (tables of buffers read in a loop).
  template <class T>
  T* take(As as, Slot s, const AddressRule& rule, std::int64_t n, std::int64_t cols = 0) {
    const std::int64_t a = s.index < 0 ? readers_.address(s.obj, rule) : readers_.address_item(s.obj, s.index, rule);
    return at<T>(as, a, n, cols);
  }
  // Two phases: the count checked now (rows x cols, with this call's text), the address read
  // and listed by resolve(), so that every count can be refused before any address.
  template <class T>
  Declared<T> declare(As as, Slot s, const AddressRule& rule, std::int64_t rows, std::int64_t cols,
                      std::int64_t lane_cols) {
    return {as, s, &rule, count<T>(rows, cols), lane_cols};
  }
  template <class T>
  T* resolve(const Declared<T>& d) {
    return take<T>(d.as, d.slot, *d.rule, d.n, d.cols);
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
  T* list(As as, T* p, std::int64_t n, std::int64_t cols = 0) {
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

}  // namespace deruzo::bindings
