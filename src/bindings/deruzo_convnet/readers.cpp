// The argument readers shared by the deruzo_convnet entries.
#include "bindings/args.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "common/refusal.hpp"

namespace deruzo_convnet {

using deruzo::Refusal;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Owned;

std::vector<std::int64_t> _ints(PyObject* x, Py_ssize_t most, Py_ssize_t* length) {
  const Py_ssize_t n = deruzo::bindings::seq_length(x);
  if (length) *length = n;
  // len() is only the object's word: entries past those the caller uses are never read, and
  // nothing is sized from it.
  const Py_ssize_t take = n < most ? n : most;
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(take > 0 ? take : 0));
  for (Py_ssize_t i = 0; i < take; ++i) out.push_back(int_truncating_item(x, i));
  return out;
}

std::int64_t _count(PyObject* p) {
  const std::int64_t n = int_truncating_item(p, 0);
  if (n < 1) throw Refusal("x_cnn: a positive element count is required");
  return n;
}

bool _is_list(PyObject* x) {
  Owned builtins(PyImport_ImportModule("builtins"));
  Owned list(PyObject_GetAttrString(builtins.get(), "list"));
  Owned isinstance(PyObject_GetAttrString(builtins.get(), "isinstance"));
  Owned result(PyObject_CallFunctionObjArgs(isinstance.get(), x, list.get(), nullptr));
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) throw deruzo::bindings::PyFailure{};
  return truth == 1;
}

Lin _lin(PyObject* dims) {
  const std::int64_t rows = int_truncating_item(dims, 0);
  const std::int64_t in = int_truncating_item(dims, 1);
  const std::int64_t out = int_truncating_item(dims, 2);
  if (rows < 1 || in < 1 || out < 1) throw Refusal("x_cnn linear: positive rows, in and out features required");
  return {rows, in, out};
}

std::vector<std::int64_t> _list_counts(PyObject* params, PyObject* grads, PyObject* states, PyObject* counts) {
  using deruzo::bindings::seq_length;
  const Py_ssize_t k = seq_length(counts);
  for (PyObject* list : {params, grads, states})
    deruzo::bindings::require_count(
        list, {k, "x_cnn optimizer: one handle per parameter in each list and one count each", false});
  // Grown as the counts are read: k is len()'s word, and a count may fail before it.
  std::vector<std::int64_t> out;
  for (Py_ssize_t i = 0; i < k; ++i) {
    const std::int64_t n = int_truncating_item(counts, i);
    if (n < 1) throw Refusal("x_cnn: a positive element count is required");
    out.push_back(n);
  }
  return out;
}

}  // namespace deruzo_convnet
