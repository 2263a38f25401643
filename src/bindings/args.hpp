#pragma once
// Shared readers of Python arguments for every module's entry functions.
//
// Entries follow one pattern:
//   PyObject* foo_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
//     return guarded([&]() -> PyObject* {
//       check_arity(nargs, 6);
//       ... read arguments (interpreter lock held) ...
//       { Unlocked nogil; ... checks, copies, kernels, writes ... }
//       return PyLong_FromLong(1);
//     });
//   }
// A refusal (deruzo::Refusal) or a failed Python conversion anywhere in the body becomes
// a Python Exception with the exact message, raised with the lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/refusal.hpp"

namespace deruzo::bindings {

// Thrown when a Python API call failed and left its error pending; `guarded` re-raises
// it as Exception(str(error)).
struct PyFailure {};

// A new reference released on every way out unless handed over; constructed from a null
// result (a failed Python API call, error pending) it throws PyFailure.
class Owned {
 public:
  explicit Owned(PyObject* p) : p_(p) {
    if (!p_) throw PyFailure{};
  }
  ~Owned() { Py_XDECREF(p_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_;
};

// Releases the interpreter lock for its scope and takes it back on every way out.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Refuses a wrong positional count with the placeholder text shared by every function:
// "TypeError: <dizu function>() takes 6 positional arguments but 7 were given" or
// "TypeError: <dizu function>() missing 1 required positional argument".
void check_arity(Py_ssize_t given, Py_ssize_t expected);
std::string arity_message(Py_ssize_t given, Py_ssize_t expected);

// str(obj.__class__.__name__); an interpreter failure is passed on.
std::string class_name(PyObject* obj);

// The integer readers, each named by its rule:
//   int_no_bool: booleans (class name "bool" or "bool_") refused, then operator.index(obj)
//                (so floats are refused by the interpreter), then int(), read as int64;
//   int_truncating: int(obj) read as int64, booleans counting as 0/1 and floats truncated
//                toward zero;
//   ssize_truncating: the same values as int_truncating, read as a Py_ssize_t; a value past
//                its range passes the interpreter's own ssize_t text on.
// A failed conversion passes the interpreter's error on.
//
// int_no_bool with the base module's refusal text, or `bool_message`.
std::int64_t int_no_bool(PyObject* obj, const char* bool_message = "core host: integers expected, not booleans");
std::int64_t int_truncating(PyObject* obj);
std::int64_t ssize_truncating(PyObject* obj);

// Which of the integer readers an address argument is read by.
enum class IntRule { no_bool, truncating, ssize_truncating };
// Whether address 0 is refused or passed on (an absent optional buffer).
enum class Nulls { refused, allowed };

// How one address argument is read: its integer rule, then address 0 refused with
// `null_message` (the caller's whole text), unless nulls are allowed. A module names its
// rules once: `constexpr AddressRule kF32{"x_cnn: null float32 buffer address",
// IntRule::truncating};`.
struct AddressRule {
  std::string_view null_message;
  IntRule conversion = IntRule::no_bool;
  Nulls nulls = Nulls::refused;
};

// The rules of the house's null-buffer texts, "deruzo: null <type> buffer address" (those of
// hostptr::require_address), under one integer rule: a module's `kBuffers.f32` and so on.
struct BufferRules {
  AddressRule f32, f64, i32, i64, u32;
};
constexpr BufferRules buffer_rules(IntRule conversion) {
  return {{"deruzo: null float32 buffer address", conversion},
          {"deruzo: null float64 buffer address", conversion},
          {"deruzo: null int32 buffer address", conversion},
          {"deruzo: null int64 buffer address", conversion},
          {"deruzo: null uint32 buffer address", conversion}};
}

// The argument readers of one module's entries, each refusal worded with the module's
// prefix, so that every module keeps its own texts: `Readers{"rf host"}.int_no_bool(obj)`
// refuses a boolean with "rf host: integers expected, not booleans". A module holds one
// constant `kArgs` of this type; its entries read every integer argument through it.
class Readers {
 public:
  constexpr explicit Readers(const char* prefix) : prefix_(prefix) {}
  // int_no_bool, a boolean refused with "<prefix>: integers expected, not booleans".
  std::int64_t int_no_bool(PyObject* obj) const;
  // int_no_bool() of seq[i], the item fetched by subscript with a Python integer.
  std::int64_t int_no_bool_item(PyObject* seq, Py_ssize_t i) const;

  // The address in obj read by rule.conversion (under IntRule::no_bool a boolean is refused
  // with this module's text), then refused when 0 with rule.null_message, in that order.
  std::int64_t address(PyObject* obj, const AddressRule& rule) const;
  // address() of seq[i], the item fetched by subscript with a Python integer.
  std::int64_t address_item(PyObject* seq, Py_ssize_t i, const AddressRule& rule) const;
  // The same address as a pointer to caller memory.
  template <class T>
  T* pointer(PyObject* obj, const AddressRule& rule) const {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address(obj, rule)));
  }
  // address() for a null text that names the buffer: message() composes it, only when
  // refusing (entries read dozens of named buffers on every call).
  template <class Message>
  std::int64_t address(PyObject* obj, IntRule conversion, Nulls nulls, Message&& message) const {
    const std::int64_t a = address(obj, AddressRule{{}, conversion, Nulls::allowed});
    if (a == 0 && nulls == Nulls::refused) throw Refusal(message());
    return a;
  }
  // address_item() for a null text that names the slot: message() composes it, only when
  // refusing (lists of addresses are read on every step of a decode loop).
  template <class Message>
  std::int64_t address_item(PyObject* seq, Py_ssize_t i, IntRule conversion, Nulls nulls, Message&& message) const {
    const std::int64_t a = address_item(seq, i, AddressRule{{}, conversion, Nulls::allowed});
    if (a == 0 && nulls == Nulls::refused) throw Refusal(message());
    return a;
  }

 private:
  const char* prefix_;
};
// The interpreter's float conversion (__float__, or __index__ for integers) as a binary64 value.
double float_arg(PyObject* obj);
// float(obj), which also parses strings: the reading of the utility functions.
double float_ctor_arg(PyObject* obj);

// len(seq), with a failing len() passed on.
Py_ssize_t seq_length(PyObject* seq);
// Refuses unless len(seq) == count: "<what> must hold <count> values, got <len>".
void require_length(PyObject* seq, Py_ssize_t count, const std::string& what);
// How many values a sequence argument must hold, and the refusal when it does not: `message`,
// followed by the length found when `with_length` ("<entry>: params must contain 5 values,
// got " + "4"). `alternative`, when not -1, is a second accepted length.
struct CountRule {
  Py_ssize_t count;
  std::string_view message;
  bool with_length = true;
  Py_ssize_t alternative = -1;
};
// Refuses unless len(seq) is the rule's count (or its alternative); returns the length.
Py_ssize_t require_count(PyObject* seq, const CountRule& rule);
// Refuses unless len(seq) == count: "<name>: <what> must contain <count> <unit>, got <len>"
// (what = "params", unit = "values" by default), the house's usual text; returns the length.
Py_ssize_t require_count(PyObject* seq, Py_ssize_t count, std::string_view name, std::string_view what = "params",
                         std::string_view unit = "values");

// The head of an entry called f(addrs, params): the arity (2), then the number of addresses,
// then the number of parameters, each refused with its rule's text, in that order and before
// any slot is read. Returns the number of parameters found.
Py_ssize_t entry_head(Py_ssize_t nargs, PyObject* const* args, const CountRule& addrs, const CountRule& params);

// The head of an entry whose every argument is a sequence, judged together: the arity
// (one argument per entry of `accepted`), then len() of every argument, all taken before
// any is judged, refused with `message` unless each length is its entry's count or
// alternative ({4, 5} accepts 4 or 5; {3, -1} accepts only 3). Returns the lengths found.
std::vector<Py_ssize_t> require_counts(PyObject* const* args, Py_ssize_t nargs,
                                       std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> accepted,
                                       const char* message);

// seq[i], fetched by subscript with a Python integer; a new reference owned by the holder.
class Item {
 public:
  Item(PyObject* seq, Py_ssize_t i);
  ~Item() { Py_XDECREF(obj_); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_;
};

void raise_pending_as_exception();
[[noreturn]] void abort_alloc_failed();

// The integer readers of seq[i], the item fetched by subscript with a Python integer;
// float_arg of seq[i], as it is and rounded once to float32.
std::int64_t int_no_bool_item(PyObject* seq, Py_ssize_t i);
std::int64_t int_truncating_item(PyObject* seq, Py_ssize_t i);
std::int64_t ssize_truncating_item(PyObject* seq, Py_ssize_t i);
double f64_item(PyObject* seq, Py_ssize_t i);
float f32_item(PyObject* seq, Py_ssize_t i);

// Runs an entry body, translating refusals and pending Python errors into Exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const Refusal& r) {
    PyErr_SetString(PyExc_Exception, r.what());
  } catch (const PyFailure&) {
    raise_pending_as_exception();
  } catch (const std::bad_alloc&) {
    abort_alloc_failed();
  } catch (const std::length_error&) {
    abort_alloc_failed();
  }
  return nullptr;
}

// A probe entry: no arguments, the constant that make() builds.
template <class Make>
PyObject* probe(Py_ssize_t nargs, Make make) noexcept {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 0);
    return make();
  });
}

// A method record of a module's table.
struct Entry {
  const char* name;
  PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t);
};

// Creates module `name` from the records whose function is present (entries not linked
// into this build stay unregistered), each with the docstring `doc` and its name preceded
// by `name_prefix`. Every failure prints the ABORT line "failed to create <name>: <error>"
// and ends the process.
PyObject* create_module(const char* name, const Entry* entries, std::size_t count, const char* doc = " ",
                        const char* name_prefix = "");

// Probe results.
PyObject* new_str(const char* text);

// Constant capability probes: no arguments (the arity refusal otherwise), then the value.
PyObject* probe_int(Py_ssize_t nargs, long value);
PyObject* probe_str(Py_ssize_t nargs, const char* text);
PyObject* probe_false(Py_ssize_t nargs);
PyObject* probe_true(Py_ssize_t nargs);

}  // namespace deruzo::bindings

// The records of a module's table, in registration order. Written where the module's entry
// functions are visible unqualified (its namespace, or a using-directive in its init):
//   DERUZO_ENTRY(name)      registers `name`, bound to name_binding;
//   DERUZO_ENTRY(name, fn)  registers `name`, bound to fn_binding (fn may be qualified:
//                           deruzo::bindings::foo binds deruzo::bindings::foo_binding);
//   DERUZO_ENTRY(name, fn, suffix)  registers `name`, bound to fn##suffix, for a module whose
//                           entry functions carry another suffix (api::gemm, _py binds api::gemm_py).
// Each record carries its own comma, so a module's list of entries can be written as a
// sequence of X(...) items and expanded with DERUZO_ENTRY for the table and
// DERUZO_DECLARE_ENTRY for the declarations.
#define DERUZO_ENTRY(...) \
  DERUZO_ENTRY_PICK_(__VA_ARGS__, DERUZO_ENTRY_SUFFIXED_, DERUZO_ENTRY_AS_, DERUZO_ENTRY_SAME_, )(__VA_ARGS__)
// Declares name_binding for DERUZO_ENTRY(name); a record bound to another function
// (DERUZO_ENTRY(name, fn) or (name, fn, suffix)) declares nothing, its function being declared
// where it is defined.
#define DERUZO_DECLARE_ENTRY(...) \
  DERUZO_ENTRY_PICK_(__VA_ARGS__, DERUZO_DECLARE_NONE_, DERUZO_DECLARE_NONE_, DERUZO_DECLARE_STRONG_, )(__VA_ARGS__)
// The same, weak: an entry whose unit is not part of this build has a null address and
// create_module leaves its name unregistered.
#define DERUZO_DECLARE_OPTIONAL_ENTRY(...) \
  DERUZO_ENTRY_PICK_(__VA_ARGS__, DERUZO_DECLARE_NONE_, DERUZO_DECLARE_NONE_, DERUZO_DECLARE_WEAK_, )(__VA_ARGS__)

#define DERUZO_ENTRY_PICK_(a, b, c, pick, ...) pick
#define DERUZO_ENTRY_SAME_(name) ::deruzo::bindings::Entry{#name, &name##_binding},
#define DERUZO_ENTRY_AS_(name, fn) ::deruzo::bindings::Entry{#name, &fn##_binding},
#define DERUZO_ENTRY_SUFFIXED_(name, fn, suffix) ::deruzo::bindings::Entry{#name, &fn##suffix},
#define DERUZO_DECLARE_STRONG_(name) PyObject* name##_binding(PyObject*, PyObject* const*, Py_ssize_t);
#define DERUZO_DECLARE_WEAK_(name) \
  __attribute__((weak)) PyObject* name##_binding(PyObject*, PyObject* const*, Py_ssize_t);
#define DERUZO_DECLARE_NONE_(name, fn, ...)
