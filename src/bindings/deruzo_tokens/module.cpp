// The deruzo_tokens module: init, registration table, handle types, probes and the
// argument helpers its families share.
#include "bindings/deruzo_tokens/module.hpp"

#include <iterator>

#include "bindings/hostptr.hpp"
#include "core/parallel.hpp"
#include "tokenizer/impl/pretokenize.hpp"
#include "runtime/runtime.hpp"

using deruzo::Refusal;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;
using deruzo::bindings::Owned;

namespace deruzo_tokens {

std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

// The header declares these const objects extern, which gives them external linkage, so every unit
// that includes it uses the same three instances.
const deruzo::bindings::HandleType<BpeHandle> kBpeHandle({"_BpeHandle", "deruzo_tokens.BpeHandle", "loaded",
                                                          "tokenizer host: the handle holds no tokenizer; bpe_load it"});
const deruzo::bindings::HandleType<BpeTrainedHandle> kBpeTrainedHandle(
    {"_BpeTrainedHandle", "deruzo_tokens.BpeTrainedHandle", "trained",
     "tokenizer host: the handle holds no trained vocabulary"});
const deruzo::bindings::HandleType<VocabHandle> kVocabHandle({"_VocabHandle", "deruzo_tokens.VocabHandle", "loaded",
                                                              "tokenizer host: the handle holds no vocabulary"});

PyObject* tokenizer_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_int(n, 1);
}
PyObject* tokenizer_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "cpu");
}
PyObject* tokenizer_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "cpu");
}
PyObject* tokenizer_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_false(n);
}

// An int such as 1 is refused even though it has a truth value, so the class test has to come
// before PyObject_IsTrue.
bool _flag(PyObject* obj, const char* name) {
  const std::string cls = deruzo::bindings::class_name(obj);
  if (cls != "bool") throw Refusal(std::string("tokenizer host: ") + name + " must be a bool, got " + cls);
  const int truth = PyObject_IsTrue(obj);
  // A negative answer means that a Python exception is already set, so it is passed on as
  // PyFailure and not worded anew as a Refusal.
  if (truth < 0) throw deruzo::bindings::PyFailure{};
  return truth == 1;
}

// The copy refuses only a null pointer, and a count of 0 or less reads nothing: in either
// case the listing lists nothing, so listing first changes no list.
std::vector<std::uint8_t> _u8_listed(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count) {
  const std::uint8_t* p = call.at<const std::uint8_t>(deruzo::bindings::As::read, address, count);
  return deruzo::bindings::hostptr::copy_u8_list(p, count);
}

std::vector<std::int64_t> _i64_listed(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count) {
  const std::int64_t* p = call.at<const std::int64_t>(deruzo::bindings::As::read, address, count);
  return deruzo::bindings::hostptr::copy_i64_list(p, count);
}

// An empty list totals 0. All signs are checked before anything is added, so a negative length is
// reported ahead of an overflow: for {INT64_MAX, 1, -1} the refusal names length 2 as negative,
// not length 1 as passing int64.
std::int64_t _bytes_total(const std::vector<std::int64_t>& lengths) {
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] < 0) throw Refusal("ValueError: length " + std::to_string(i) + " is negative");
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (__builtin_add_overflow(total, lengths[i], &total)) {
      throw Refusal("ValueError: length " + std::to_string(i) + " takes the total past int64");
    }
  }
  return total;
}

// len and operator.index are called as Python functions, so lists, tuples and other objects with a
// length and integer item access all work.
std::vector<std::int64_t> _ids_from_seq(PyObject* seq) {
  Owned builtins(PyImport_ImportModule("builtins"));
  Owned op(PyImport_ImportModule("operator"));
  Owned len_fn(PyObject_GetAttrString(builtins.get(), "len"));
  Owned index_fn(PyObject_GetAttrString(op.get(), "index"));
  Owned len_obj(PyObject_CallOneArg(len_fn.get(), seq));
  Owned len_int(PyNumber_Long(len_obj.get()));
  const long long n = PyLong_AsLongLong(len_int.get());
  // -1 is also a value that PyLong_AsLongLong can return normally, so only a pending exception
  // tells a failure apart.
  if (n == -1 && PyErr_Occurred()) throw deruzo::bindings::PyFailure{};
  // Grown as the ids are read: n is len()'s word, and an item may fail before it.
  std::vector<std::int64_t> ids;
  for (long long i = 0; i < n; ++i) {
    deruzo::bindings::Item item(seq, static_cast<Py_ssize_t>(i));
    const std::string name = deruzo::bindings::class_name(item.get());
    // bool is a subclass of int and operator.index accepts it, so without this test True would be
    // read as id 1.
    if (name == "bool") throw Refusal("TypeError: ids must be int, not bool, at position " + std::to_string(i));
    // Each step runs only if the one before gave an object, so any failure ends with v == -1 and
    // an exception pending. An id of -1 leaves no exception and is kept, while an int beyond
    // int64, such as 2**63, is refused here with "got int".
    PyObject* idx = PyObject_CallOneArg(index_fn.get(), item.get());
    PyObject* as_long = idx ? PyNumber_Long(idx) : nullptr;
    Py_XDECREF(idx);
    long long v = as_long ? PyLong_AsLongLong(as_long) : -1;
    Py_XDECREF(as_long);
    if (v == -1 && PyErr_Occurred()) {
      // The Python exception is dropped because the Refusal replaces it with a message that names
      // the position.
      PyErr_Clear();
      throw Refusal("TypeError: ids must be int, got " + name + " at position " + std::to_string(i));
    }
    ids.push_back(v);
  }
  return ids;
}

BpeHandle _handle_from_table(deruzo::tokenizer::impl::ranks::RankTable table) {
  // The end-of-text special is not in table.lengths, so its size is the starting maximum: table
  // lengths {1, 5} give 13, and {1, 5, 20} give 20.
  std::int64_t longest = static_cast<std::int64_t>(deruzo::tokenizer::encoding::kEndOfText.size());
  for (const std::int64_t len : table.lengths) longest = len > longest ? len : longest;
  BpeHandle h;
  // The table is moved from here on, so the scan of its lengths has to stay above this statement.
  h.tokenizer.emplace(deruzo::tokenizer::encoding::BpeTokenizer{
      std::move(table), deruzo::tokenizer::impl::unicode_class::builtin_unicode_classes(),
      deruzo::tokenizer::encoding::string_bytes(deruzo::tokenizer::encoding::kEndOfText)});
  h.max_token_bytes = longest;
  return h;
}

// `out` needs room for ids.size() values, which is not checked here; an empty list writes nothing.
void _write_ids(std::int32_t* out, const std::vector<std::int64_t>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<std::int32_t>(ids[i]);
}

PyObject* _pretokenize_out(deruzo::bindings::Buffers& call, const std::vector<std::uint8_t>& bytes,
                           const deruzo::tokenizer::impl::unicode_class::UnicodeClasses& classes,
                           std::int64_t pattern, PyObject* dst_obj) {
  // The scan works on the copied bytes and finishes before the output address is even read, so a
  // refusal during it leaves caller memory untouched.
  const auto offsets = deruzo::tokenizer::impl::pretokenize::pretokenize_pattern(
      bytes.data(), static_cast<std::int64_t>(bytes.size()), classes, pattern);
  const std::int64_t dst = kArgs.address(dst_obj, {"deruzo: null int64 buffer address"});
  // The listed range is the largest result, not the count found: three one-byte pieces need the
  // four offsets 0, 1, 2, 3.
  const auto room = static_cast<std::int64_t>(bytes.size()) + 1;
  std::int64_t* const out = call.at<std::int64_t>(deruzo::bindings::As::write, dst, room);
  // The scope takes the placement, so it is built after the output has been listed, and it stays
  // alive until the store is done.
  const deruzo::core::PlacedScope scope(call.placement());
  deruzo::bindings::hostptr::store(out, offsets);
  return PyLong_FromSize_t(offsets.size());
}

std::vector<std::int64_t> _document_offsets(const char* call, const std::int64_t* src, std::int64_t n_docs,
                                            std::int64_t n_bytes) {
  deruzo::bindings::hostptr::require_pointer(src, "int64");
  const auto lengths = deruzo::bindings::hostptr::copy_i64_list(src, n_docs);
  // Document d spans [offset[d], offset[d + 1]), which takes one entry more than there are
  // documents. Lengths {3, 0, 4} give {0, 3, 3, 7}, where the empty document has two equal
  // offsets.
  std::vector<std::int64_t> offset(lengths.size() + 1, 0);
  for (std::size_t d = 0; d < lengths.size(); ++d) {
    if (lengths[d] < 0) throw Refusal(std::string(call) + ": document " + std::to_string(d) + " has a negative length");
    // Two's-complement sums: a wrapped total is caught below.
    offset[d + 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(offset[d]) + static_cast<std::uint64_t>(lengths[d]));
  }
  if (offset.back() != n_bytes) {
    throw Refusal(std::string(call) + ": document lengths must sum to n_bytes " + std::to_string(n_bytes) + ", got " +
                  std::to_string(offset[0]) + " and " + std::to_string(offset.back()));
  }
  // A matching total is not enough, since the sum may have wrapped around to it. Lengths {2^63-1,
  // 2^63-1, 7} with n_bytes 5 give offsets 0, 2^63-1, -2, 5: the last one matches, but the drop to
  // -2 is refused at document 1. After this loop the offsets rise from 0 to n_bytes without a step
  // back, so each document lies inside the buffer.
  for (std::size_t d = 0; d < lengths.size(); ++d) {
    if (offset[d + 1] < offset[d]) throw Refusal(std::string(call) + ": offsets decrease at document " + std::to_string(d));
  }
  return offset;
}

std::int64_t _document_tasks(std::int64_t documents, std::int64_t n_bytes) {
  if (n_bytes < 16384 || documents < 2) return 1;
  return deruzo::core::host_task_count(documents, 1024);
}

}  // namespace deruzo_tokens

PyMODINIT_FUNC PyInit_deruzo_tokens() {
  using namespace deruzo_tokens;
  // Static storage keeps the table alive after the init has returned.
  static const deruzo::bindings::Entry entries[] = {DERUZO_TOKENS_ENTRIES(DERUZO_ENTRY)};
  PyObject* module = deruzo::bindings::create_module("deruzo_tokens", entries, std::size(entries));
  // The tests short-circuit, so the first handle type that fails stops the rest and its exception
  // is the one read below.
  if (!deruzo_tokens::kBpeHandle.add_to(module) || !deruzo_tokens::kBpeTrainedHandle.add_to(module) ||
      !deruzo_tokens::kVocabHandle.add_to(module)) {
    PyObject *type = nullptr, *exc = nullptr, *trace = nullptr;
    // Fetching takes the exception out of the interpreter, so PyObject_Str runs with none pending.
    // The text falls back to "unknown error" if there was no exception, or if it can't be turned
    // into a str or into UTF-8.
    PyErr_Fetch(&type, &exc, &trace);
    PyObject* text = exc ? PyObject_Str(exc) : nullptr;
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    DERUZO_ABORT(std::string("failed to create deruzo_tokens: ") + (utf8 ? utf8 : "unknown error"));
  }
  return module;
}
