// The deruzo_scoring module: init, registration table, probes and the argument helpers.
#include "bindings/deruzo_scoring/module.hpp"

#include <iterator>
#include <string>

#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"

using deruzo::Refusal;
using std::to_string;

namespace deruzo_scoring {

// Turns the Python integers, addresses and counts of the bindings into checked C++ values, tests
// metric arguments, and builds the extension module from one table. A count is normally settled
// first, the copy helpers then turn an address and that count into a vector, and the check
// functions run on the result. Those checks take plain C++ data and touch no Python object, which
// lets the bindings call them with the lock released. Bad metric arguments surface as a thrown
// Refusal, so an entry must call these helpers inside its guarded body.
std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  // The named Item stays alive until _index has finished converting, so the pointer from get() is
  // used within its lifetime.
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

// A null address or a count below 1 lists nothing, so listing before the copy's refusals
// leaves the list as it was when the copy came first.
std::vector<std::int32_t> _copy_i32(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count) {
  const auto* p = call.at<const std::int32_t>(deruzo::bindings::As::read, address, count);
  return deruzo::bindings::hostptr::copy_i32(p, count);
}

std::vector<float> _copy_f32(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count) {
  const auto* p = call.at<const float>(deruzo::bindings::As::read, address, count);
  return deruzo::bindings::hostptr::copy_f32(p, count);
}

Py_ssize_t _want(const char* name, PyObject* params, Py_ssize_t n) {
  return deruzo::bindings::require_count(params, n, name);
}

namespace {

// Shared scan of _check_classification and _check_classification_ptr after the n test.
void check_classes(const std::int32_t* labels_true, const std::int32_t* labels_pred, std::int64_t n,
                   std::int64_t n_classes, bool admit_unlabelled) {
  const std::int64_t bound = admit_unlabelled ? 4096 : 715827882;
  // Tested before the scan, so an oversized request is refused without reading a label. With
  // n_classes = 5000 the call passes here when admit_unlabelled is false and is refused when it is
  // true.
  if (n > 2147483647 || n_classes < 1 || n_classes > bound)
    throw Refusal("classification metrics: count or class allocation bound exceeded");
  // With n_classes = 3 the accepted labels are 0, 1 and 2, plus -1 in either array when
  // admit_unlabelled is set; 3 and -2 are refused in both modes.
  const std::int64_t lowest = admit_unlabelled ? -1 : 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (labels_true[i] < lowest || labels_true[i] >= n_classes || labels_pred[i] < lowest ||
        labels_pred[i] >= n_classes)
      throw Refusal("classification metrics: encoded label out of range");
}

}  // namespace

void _check_positive(std::int64_t n) {
  if (n < 1) throw Refusal("metrics: n must be positive, got " + to_string(n));
}

using deruzo::bindings::probe_str;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;

PyObject* metrics_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* metrics_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* metrics_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* metrics_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* metrics_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* metrics_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

// Wraps modulo 2^32 instead of refusing: 4294967295 becomes -1, 4294967296 becomes 0, and -3 stays
// -3.
std::int32_t _label_param(PyObject* params, Py_ssize_t i) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(_index_item(params, i))));
}

std::int64_t copy_count(std::int64_t a, std::int64_t b, const char* name) {
  // Handled apart because the product of two negatives is positive: -2 and -3 would otherwise ask
  // for a copy of 6 elements.
  if (a < 0 && b < 0) return 0;
  if (a >= 0 && b >= 0) return deruzo::bindings::hostptr::checked_count(a, b, name);
  std::int64_t r = 0;
  // Exactly one factor is negative here, so the product is zero or below and can overflow only
  // downwards; -5 and 0 give 0.
  if (__builtin_mul_overflow(a, b, &r)) throw Refusal(std::string(name) + ": size product overflows int64");
  return r;
}

// A zero or negative n comes back unchanged, so that a later _check_positive can quote the
// caller's own value.
std::int64_t _sized(std::int64_t n, const char* name) {
  if (n > 0) deruzo::bindings::hostptr::checked_count(n, 1, name);
  return n;
}

void _check_pair(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                 std::int64_t n) {
  // Must come first: with n = 0 two empty arrays would pass the length test below.
  _check_positive(n);
  const auto l1 = static_cast<std::int64_t>(labels_true.size()), l2 = static_cast<std::int64_t>(labels_pred.size());
  // Longer arrays are accepted: lengths 6 and 5 pass for n = 5, while 5 and 4 are refused.
  if (l1 < n || l2 < n)
    throw Refusal("metrics: labels_true holds " + to_string(l1) + " and labels_pred holds " + to_string(l2) +
                  " entries, both must hold at least n = " + to_string(n));
}

// Compares lengths only; the values are not inspected, so a NaN passes this check.
void _check_float_pair(std::span<const float> a, std::span<const float> b, std::int64_t n) {
  _check_positive(n);
  const auto l1 = static_cast<std::int64_t>(a.size()), l2 = static_cast<std::int64_t>(b.size());
  if (l1 < n || l2 < n)
    throw Refusal("metrics: the two float arrays hold " + to_string(l1) + " and " + to_string(l2) +
                  " entries, both must hold at least n = " + to_string(n));
}

void _check_range(std::int32_t lower, std::int32_t upper) {
  // Equal bounds pass, giving a range of a single class.
  if (upper < lower)
    throw Refusal("metrics: upper_class_range (" + to_string(upper) + ") is below lower_class_range (" +
                  to_string(lower) + ")");
}

void _check_classification(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                           std::int64_t n, std::int64_t n_classes, bool admit_unlabelled) {
  // Has to precede the scan, which reads n entries through bare pointers and knows no lengths.
  _check_pair(labels_true, labels_pred, n);
  check_classes(labels_true.data(), labels_pred.data(), n, n_classes, admit_unlabelled);
}

void _check_classification_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred, std::int64_t n,
                               std::int64_t n_classes, bool admit_unlabelled) {
  // Without spans there is no length to test, so the caller must guarantee n readable entries
  // behind both pointers. This line still matters, since the scan would accept n = 0 by looping
  // zero times.
  _check_positive(n);
  check_classes(labels_true, labels_pred, n, n_classes, admit_unlabelled);
}

}  // namespace deruzo_scoring

PyMODINIT_FUNC PyInit_deruzo_scoring() {
  using namespace deruzo_scoring;
  // Static storage keeps the table alive after init returns. The extra row follows the macro's
  // rows, and std::size picks up any row added to either.
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_SCORING_ENTRIES(DERUZO_ENTRY) DERUZO_ENTRY(umap_numeric_mode, metrics_numeric_mode)};
  return deruzo::bindings::create_module("deruzo_scoring", entries, std::size(entries));
}
