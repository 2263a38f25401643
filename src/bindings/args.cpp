/*
 * Turns the Python arguments of an entry call into C++ values and builds the module tables that
 * expose those entries. A call is expected to pass its arity and length checks first, then have
 * its slots read one by one; a bad value leaves as a Refusal and a failed interpreter call as a
 * PyFailure with the error still pending. The guarded wrapper catches both, and
 * raise_pending_as_exception rewrites the pending error as a plain Exception. Everything here
 * calls the Python API, so the interpreter lock must be held throughout.
 */
#include "bindings/args.hpp"

#include <cstring>
#include <deque>
#include <vector>

#include "runtime/runtime.hpp"

namespace deruzo::bindings {
namespace {

std::int64_t long_to_i64(PyObject* as_long) {
  const long long v = PyLong_AsLongLong(as_long);
  // -1 is both a legal value and the error return, so only a pending error tells them apart. An
  // int past int64, such as 2**63, ends here as an OverflowError.
  if (v == -1 && PyErr_Occurred()) throw PyFailure{};
  return static_cast<std::int64_t>(v);
}

// Takes the pending error (normalised) off the interpreter; null when none is pending.
PyObject* take_pending() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return nullptr;
  // A fetched value may still be a bare message or null; normalising makes it an exception
  // instance, so str() of it gives the usual text. The caller owns the returned reference.
  PyErr_NormalizeException(&type, &value, &trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return value;
}

}  // namespace

// Equal counts are a precondition left to check_arity; here they would take the "missing" branch.
// The plural follows expected in one branch and the shortfall in the other: 2 given for 1 reads
// "takes 1 positional argument but 2 were given", 4 given for 6 reads "missing 2 required
// positional arguments".
std::string arity_message(Py_ssize_t given, Py_ssize_t expected) {
  std::string m = "TypeError: <dizu function>()";
  if (given > expected) {
    m += " takes " + std::to_string(expected) + " positional " + (expected == 1 ? "argument" : "arguments") +
         " but " + std::to_string(given) + " were given";
  } else {
    const Py_ssize_t missing = expected - given;
    m += " missing " + std::to_string(missing) + " required positional " +
         (missing == 1 ? "argument" : "arguments");
  }
  return m;
}

void check_arity(Py_ssize_t given, Py_ssize_t expected) {
  if (given != expected) throw Refusal(arity_message(given, expected));
}

std::string class_name(PyObject* obj) {
  Owned cls(PyObject_GetAttrString(obj, "__class__"));
  Owned name(PyObject_GetAttrString(cls.get(), "__name__"));
  Owned text(PyObject_Str(name.get()));
  // The bytes belong to text, so they must be copied into the returned string before text is
  // released.
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8) throw PyFailure{};
  return utf8;
}

namespace {

// Matching by name catches NumPy's boolean scalars without importing NumPy; an unrelated class
// with either name is refused too.
bool is_bool_class(PyObject* obj) {
  const std::string name = class_name(obj);
  return name == "bool" || name == "bool_";
}

std::int64_t index_value(PyObject* obj) {
  Owned op(PyImport_ImportModule("operator"));
  Owned index_fn(PyObject_GetAttrString(op.get(), "index"));
  Owned idx(PyObject_CallOneArg(index_fn.get(), obj));
  Owned as_long(PyNumber_Long(idx.get()));
  return long_to_i64(as_long.get());
}

}  // namespace

std::int64_t int_no_bool(PyObject* obj, const char* bool_message) {
  // An exact int is no boolean, and operator.index() and int() of it are the object itself:
  // read it as it is, without the class name and the calls (most of a decode step's
  // argument reading, with dozens of addresses a call).
  if (PyLong_CheckExact(obj)) return long_to_i64(obj);
  // bool is a subclass of int, so True fails the exact check above and lands here. Without this
  // test operator.index() would accept it as 1.
  if (is_bool_class(obj)) throw Refusal(bool_message);
  return index_value(obj);
}

std::int64_t Readers::int_no_bool(PyObject* obj) const {
  if (PyLong_CheckExact(obj)) return long_to_i64(obj);  // as in the free int_no_bool()
  if (is_bool_class(obj)) throw Refusal(std::string(prefix_) + ": integers expected, not booleans");
  return index_value(obj);
}

std::int64_t Readers::int_no_bool_item(PyObject* seq, Py_ssize_t i) const {
  Item it(seq, i);
  return int_no_bool(it.get());
}

std::int64_t Readers::address(PyObject* obj, const AddressRule& rule) const {
  std::int64_t a = 0;
  switch (rule.conversion) {
    case IntRule::no_bool:
      a = int_no_bool(obj);
      break;
    case IntRule::truncating:
      a = int_truncating(obj);
      break;
    case IntRule::ssize_truncating:
      a = ssize_truncating(obj);
      break;
  }
  // Tested after the conversion, so a conversion error wins over the null text. False is refused
  // as a boolean under no_bool, but under the truncating rules it becomes 0 and gets the null
  // text, as does 0.5.
  if (a == 0 && rule.nulls == Nulls::refused) throw Refusal(std::string(rule.null_message));
  return a;
}

std::int64_t Readers::address_item(PyObject* seq, Py_ssize_t i, const AddressRule& rule) const {
  Item it(seq, i);
  return address(it.get(), rule);
}

std::int64_t int_truncating(PyObject* obj) {
  // An exact int is its own int() (the interpreter returns it, a new reference): read it as
  // it is, without that reference, the call's largest cost for small calls.
  if (PyLong_CheckExact(obj)) return long_to_i64(obj);
  // int() semantics: -2.7 gives -2, True gives 1, and the string "12" is parsed to 12.
  Owned as_long(PyNumber_Long(obj));
  return long_to_i64(as_long.get());
}

double float_arg(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw PyFailure{};
  return v;
}

double float_ctor_arg(PyObject* obj) {
  Owned as_float(PyNumber_Float(obj));
  return float_arg(as_float.get());
}

Py_ssize_t seq_length(PyObject* seq) {
  const Py_ssize_t n = PyObject_Length(seq);
  if (n < 0) throw PyFailure{};
  return n;
}

void require_length(PyObject* seq, Py_ssize_t count, const std::string& what) {
  const Py_ssize_t n = seq_length(seq);
  if (n != count) throw Refusal(what + " must hold " + std::to_string(count) + " values, got " + std::to_string(n));
}

Py_ssize_t require_count(PyObject* seq, const CountRule& rule) {
  const Py_ssize_t n = seq_length(seq);
  // The returned length tells the caller which accepted form it got: count 4 with alternative 5
  // returns 4 or 5 and refuses 6.
  if (n == rule.count || (rule.alternative != -1 && n == rule.alternative)) return n;
  std::string m(rule.message);
  if (rule.with_length) m += std::to_string(n);
  throw Refusal(m);
}

Py_ssize_t require_count(PyObject* seq, Py_ssize_t count, std::string_view name, std::string_view what,
                         std::string_view unit) {
  const Py_ssize_t n = seq_length(seq);
  if (n != count) {
    throw Refusal(std::string(name) + ": " + std::string(what) + " must contain " + std::to_string(count) + " " +
                  std::string(unit) + ", got " + std::to_string(n));
  }
  return n;
}

Py_ssize_t entry_head(Py_ssize_t nargs, PyObject* const* args, const CountRule& addrs, const CountRule& params) {
  // Must come first: args holds only nargs slots, so args[0] and args[1] may be touched only once
  // the count is known to be 2.
  check_arity(nargs, 2);
  require_count(args[0], addrs);
  return require_count(args[1], params);
}

std::vector<Py_ssize_t> require_counts(PyObject* const* args, Py_ssize_t nargs,
                                       std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> accepted,
                                       const char* message) {
  check_arity(nargs, static_cast<Py_ssize_t>(accepted.size()));
  std::vector<Py_ssize_t> lengths;
  lengths.reserve(accepted.size());
  // Measuring everything before judging means that a failing len() on a later argument is reported
  // ahead of a wrong length on an earlier one. With {4, 5} and {3, -1} accepted, lengths 5 and 3
  // pass and are returned as such.
  for (std::size_t i = 0; i < accepted.size(); ++i) lengths.push_back(seq_length(args[i]));
  std::size_t i = 0;
  for (const auto& [count, alternative] : accepted) {
    const Py_ssize_t n = lengths[i++];
    if (n != count && (alternative == -1 || n != alternative)) throw Refusal(message);
  }
  return lengths;
}

Item::Item(PyObject* seq, Py_ssize_t i) : obj_(nullptr) {
  // An exact list or tuple subscripted in range gives its item, as the subscript does, with
  // no key object made and no call through the type (most of a small call's reading).
  if (PyList_CheckExact(seq) && i >= 0 && i < PyList_GET_SIZE(seq)) {
    obj_ = PyList_GET_ITEM(seq, i);
    // The macro gives a borrowed reference. Converting the item can run Python code that drops it
    // from the list, so the holder keeps its own.
    Py_INCREF(obj_);
    return;
  }
  if (PyTuple_CheckExact(seq) && i >= 0 && i < PyTuple_GET_SIZE(seq)) {
    obj_ = PyTuple_GET_ITEM(seq, i);
    Py_INCREF(obj_);
    return;
  }
  // Subclasses may override subscripting, so they come here, as do indexes outside the range: -1
  // gives a list's last item, and one past the end raises IndexError.
  Owned key(PyLong_FromSsize_t(i));
  obj_ = PyObject_GetItem(seq, key.get());
  if (!obj_) throw PyFailure{};
}

std::int64_t int_no_bool_item(PyObject* seq, Py_ssize_t i) {
  Item it(seq, i);
  return int_no_bool(it.get());
}

std::int64_t int_truncating_item(PyObject* seq, Py_ssize_t i) {
  Item it(seq, i);
  return int_truncating(it.get());
}

std::int64_t ssize_truncating(PyObject* obj) {
  // An exact int is its own int(), as in int_truncating().
  if (PyLong_CheckExact(obj)) {
    const Py_ssize_t v = PyLong_AsSsize_t(obj);
    if (v == -1 && PyErr_Occurred()) throw PyFailure{};
    return v;
  }
  Owned as_long(PyNumber_Long(obj));
  const Py_ssize_t v = PyLong_AsSsize_t(as_long.get());
  if (v == -1 && PyErr_Occurred()) throw PyFailure{};
  return v;
}

std::int64_t ssize_truncating_item(PyObject* seq, Py_ssize_t i) {
  Item it(seq, i);
  return ssize_truncating(it.get());
}

double f64_item(PyObject* seq, Py_ssize_t i) {
  Item it(seq, i);
  return float_arg(it.get());
}

float f32_item(PyObject* seq, Py_ssize_t i) { return static_cast<float>(f64_item(seq, i)); }

// Must leave an error set, since guarded returns null right after. The original type is lost and
// only its text survives: a ValueError from int("x") arrives as an Exception with the same
// message.
void raise_pending_as_exception() {
  PyObject* exc = take_pending();
  if (!exc) {
    PyErr_SetString(PyExc_Exception, "deruzo: unknown Python error");
    return;
  }
  PyObject* text = PyObject_Str(exc);
  Py_DECREF(exc);
  if (!text) return;  // str() itself raised: that error stands
  PyErr_SetObject(PyExc_Exception, text);
  Py_DECREF(text);
}

void abort_alloc_failed() { DERUZO_ABORT("alloc failed: returned a null pointer"); }

PyObject* create_module(const char* name, const Entry* entries, std::size_t count, const char* doc,
                        const char* name_prefix) {
  auto fail = [name](const std::string& why) {
    DERUZO_ABORT(std::string("failed to create ") + name + ": " + why);
  };
  // Falls back to a fixed text when nothing is pending or str() fails, and copies the bytes before
  // releasing the string that owns them.
  auto pending_text = []() -> std::string {
    PyObject* exc = take_pending();
    if (!exc) return "unknown error";
    PyObject* s = PyObject_Str(exc);
    Py_DECREF(exc);
    const char* u = s ? PyUnicode_AsUTF8(s) : nullptr;
    std::string out = u ? u : "unknown error";
    Py_XDECREF(s);
    return out;
  };
  // The records (and the prefixed names) live for the life of the process: the interpreter keeps pointers into them.
  auto* def = new PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
  PyObject* module = PyModule_Create2(def, 1013);
  if (!module) fail(pending_text());
  auto* table = new std::vector<PyMethodDef>();
  // A deque never moves its strings when it grows at the end, so the c_str() pointers already
  // stored in the table stay valid; a vector could relocate them.
  auto* names = new std::deque<std::string>();
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].fn == nullptr) continue;
    const char* entry_name = entries[i].name;
    if (*name_prefix != '\0') entry_name = names->emplace_back(std::string(name_prefix) + entry_name).c_str();
    table->push_back(PyMethodDef{entry_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(entries[i].fn)),
                                 METH_FASTCALL, doc});
  }
  // The null record ends the table for the interpreter. The table's address is taken only after
  // this last push_back, because growth moves the records.
  table->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  if (PyModule_AddFunctions(module, table->data()) == -1) fail(pending_text());
  if (!runtime::cpu_device_current()) runtime::ensure_runtime();
  return module;
}

PyObject* probe_int(Py_ssize_t nargs, long value) {
  return probe(nargs, [&] { return PyLong_FromLong(value); });
}

PyObject* probe_str(Py_ssize_t nargs, const char* text) {
  return probe(nargs, [&] { return new_str(text); });
}

PyObject* probe_false(Py_ssize_t nargs) {
  return probe(nargs, []() -> PyObject* { Py_RETURN_FALSE; });
}

PyObject* probe_true(Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 0);
    Py_RETURN_TRUE;
  });
}

// Invalid UTF-8 returns null with the decoding error pending; text itself must not be null.
PyObject* new_str(const char* text) { return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict"); }


}  // namespace deruzo::bindings
