// deruzo_randforest: the column-major fit calls and the readers every fit call shares.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_randforest/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/utility_args.hpp"
#include "checks/fixed_point.hpp"
#include "common/refusal.hpp"
#include "core/abs_sum_blocked_host.hpp"
#include "ensemble/host/importance.hpp"
#include "ensemble/host/oob.hpp"

namespace deruzo_randforest {

using deruzo::Refusal;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
namespace hostptr = deruzo::bindings::hostptr;
namespace rf = deruzo::ensemble::host;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Declared;
using deruzo::core::PlacedScope;

namespace {
// The value is narrowed to float32, so 0.1 arrives as the nearest float32 and not as the double
// the caller wrote.
float f32_slot(PyObject* seq, Py_ssize_t i) {
  Item item(seq, i);
  return static_cast<float>(deruzo::bindings::float_arg(item.get()));
}
}  // namespace

// Slots 0 to 2 hold the row, column and class counts, which the caller reads itself. The length of
// params must have been checked before, as the slots are fetched by position. Conversion follows
// slot order, so the first bad slot decides the error.
RfHostParams _params_from(PyObject* params, std::int64_t split_criterion) {
  using rf::narrow32;
  RfHostParams p;
  p.n_trees = narrow32(_index_item(params, 3));
  p.max_depth = narrow32(_index_item(params, 4));
  p.max_leaves = narrow32(_index_item(params, 5));
  p.max_features = f32_slot(params, 6);
  p.n_bins = narrow32(_index_item(params, 7));
  p.min_samples_leaf = narrow32(_index_item(params, 8));
  p.min_samples_split = narrow32(_index_item(params, 9));
  p.min_split_gain = f32_slot(params, 10);
  // Any nonzero integer turns bootstrapping on. A Python True is refused by the conversion, so the
  // flag has to arrive as an integer such as 1.
  p.bootstrap = _index_item(params, 11) != 0;
  p.max_samples = f32_slot(params, 12);
  // A negative seed wraps modulo 2^64, so -1 becomes 18446744073709551615 and is still a valid,
  // repeatable seed.
  p.seed = static_cast<std::uint64_t>(_index_item(params, 13));
  p.n_streams = narrow32(_index_item(params, 14));
  p.max_batch_size = narrow32(_index_item(params, 15));
  p.split_criterion = split_criterion;
  return p;
}

void check_params_length(const std::string& fn, PyObject* params) {
  deruzo::bindings::require_length(params, 16, fn + ": params");
}

std::int64_t check_n_classes(const std::string& fn, PyObject* params, bool classifier) {
  const std::int64_t n_classes = _index_item(params, 2);
  if (!classifier && n_classes != 0) throw Refusal(fn + ": n_classes (slot 2) must be 0");
  if (classifier && n_classes < 2) throw Refusal(fn + ": n_classes must be >= 2");
  // A tree holds at most 2 n_rows - 1 nodes and a split histogram at most n_rows bins, each
  // with n_classes slots: products that no buffer can hold are refused before any is sized.
  if (classifier) {
    // The row count has not been validated yet at this point, so it is clamped for this check
    // only: -5 counts as 1, and 2 * n_rows stays at or below 2^32. For 1000 rows and 3 classes the
    // product checked is 3 · 2000 = 6000.
    const std::int64_t n_rows = std::clamp<std::int64_t>(_index_item(params, 0), 1, std::int64_t{1} << 31);
    // Called only for its refusal; the count it returns is not needed.
    hostptr::checked_count(n_classes, 2 * n_rows, fn.c_str());
  }
  return n_classes;
}

std::int64_t check_fit_extent(const char* fn, std::int64_t n_rows, std::int64_t n_cols) {
  // 2147483647 is still accepted and 2147483648 is refused, so row and column indices fit a signed
  // 32-bit integer.
  if (n_rows > 2147483647 || n_cols > 2147483647)
    throw Refusal(std::string(fn) + ": n_rows and n_cols must be below 2^31");
  // The limits above do not bound the byte count: with both extents at 2^31 - 1 the element count
  // is just under 2^62 and fits int64, but four bytes each do not.
  return deruzo::bindings::utility::extent(fn, n_rows, n_cols, sizeof(float));
}

// An empty result means unweighted, both for a null address and for weights that are all 1. So {1,
// 1, 1} returns empty, {2, 2, 2} and {1, 0, 1} are copied, and {0, 0, 0} is refused.
std::vector<float> _read_weights(const float* w, std::int64_t n) {
  if (w == nullptr) return {};
  if (n < 1) throw Refusal("class weights must have positive total");
  std::vector<float> out(static_cast<std::size_t>(n));
  // Summed in double, where even 2^31 weights of FLT_MAX stay far below the largest finite value,
  // so the total cannot become infinite.
  double sum = 0.0;
  bool ones = true;
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = w[i];
    // The comparison with FLT_MAX catches positive infinity; negative infinity already fails v <
    // 0.
    if (std::isnan(v) || v < 0.0f || v > FLT_MAX) throw Refusal("class weights must be finite and nonnegative");
    out[i] = v;
    sum += static_cast<double>(v);
    ones = ones && v == 1.0f;
  }
  if (!(sum > 0.0)) throw Refusal("class weights must have positive total");
  if (ones) return {};
  return out;
}

std::vector<float> _read_x_col_major(const float* src, std::int64_t n_rows, std::int64_t n_cols, bool row_major) {
  // A negative product is raised to 0, since converted to size_t it would ask for an enormous
  // vector.
  const std::int64_t count = std::max<std::int64_t>(n_rows * n_cols, 0);
  if (!row_major) return hostptr::copy_f32(src, count);
  // Transposed on the way in: the source row by row, the destination with a stride of
  // n_rows, so a row-major caller costs one pass and one owned matrix.
  hostptr::require_pointer(src, "float32");
  std::vector<float> t(static_cast<std::size_t>(count));
  // For 2 rows and 3 columns, row 1 column 0 moves from src[3] to t[1], and row 0 column 2 from
  // src[2] to t[4].
  for (std::int64_t r = 0; r < n_rows; ++r)
    for (std::int64_t c = 0; c < n_cols; ++c) t[c * n_rows + r] = src[r * n_cols + c];
  return t;
}

RfHostForest _rf_fit_classifier(std::vector<float> x, const std::int32_t* y, std::int64_t n_rows, std::int64_t n_cols,
                                std::int64_t n_classes, const RfHostParams& params, std::span<const float> weights,
                                std::int64_t tree_offset, bool want_importance) {
  // The codes are copied, so the trees do not depend on the caller's y. The fit gets empty targets
  // and a scale of 1, because the scale is derived only for regression targets.
  const std::vector<std::int32_t> codes = hostptr::copy_i32(y, n_rows);
  return rf::rf_host_fit(std::move(x), codes, {}, n_rows, n_cols, n_classes, true, params, 1.0f, tree_offset, weights,
                         want_importance);
}

RfHostForest _rf_fit_targets(std::vector<float> x, std::vector<float> targets, std::int64_t n_rows,
                             std::int64_t n_cols, const RfHostParams& params, std::int64_t tree_offset,
                             bool want_importance) {
  // The scale depends on the sum of absolute target values and the row count, so it has to be
  // chosen from the complete targets before the fit starts.
  const double sum = deruzo::core::host_abs_sum_blocked(targets.data(), static_cast<std::int64_t>(targets.size()));
  const double scale = deruzo::checks::fixed_point::choose_scale(sum, n_rows);
  // Regression always runs with one output and without weights; the empty braces stand for the
  // class codes and the weights.
  return rf::rf_host_fit(std::move(x), {}, targets, n_rows, n_cols, 1, false, params, static_cast<float>(scale),
                         tree_offset, {}, want_importance);
}

RfHostForest _rf_fit_regressor(std::vector<float> x, const float* y, std::int64_t n_rows, std::int64_t n_cols,
                               const RfHostParams& params, std::int64_t tree_offset, bool want_importance) {
  // Copies the targets and hands over to the fit on owned targets, so both ways in choose the
  // scale alike.
  std::vector<float> targets = hostptr::copy_f32(y, n_rows);
  return _rf_fit_targets(std::move(x), std::move(targets), n_rows, n_cols, params, tree_offset, want_importance);
}

namespace {

// The optional inputs of a column-major fit call, declared in `call`; address 0 means not given.
struct FitExtras {
  // A default-constructed field counts as not given, so an entry sets only what its signature
  // carries. A declaration only records the address; its length is supplied in _rf_fit once params
  // has been read.
  Declared<const float> weights;
  std::int64_t tree_offset = 0;
  Declared<double> oob_out;
  Declared<double> oob_score;
  Declared<float> importance;
};

// Checks params and extras, resolves the buffers, grows the forest without the interpreter lock,
// then fills the importances and builds the Python result with the lock held again. The template
// flags choose class codes or float targets, a registry handle or plain lists, and the layout of
// x.
template <bool CLASSIFIER, bool EXPORT, bool ROWMAJOR = false>
PyObject* _rf_fit(Buffers& call, PyObject* x_obj, PyObject* y_obj, PyObject* params, PyObject* criterion_obj,
                  const FitExtras& e) {
  const char* fn = fit_name(CLASSIFIER);
  // Must come before any slot is read, because the reads below index params directly.
  check_params_length(fn, params);
  const std::int64_t n_rows = _index_item(params, 0), n_cols = _index_item(params, 1);
  const std::int64_t n_classes = check_n_classes(fn, params, CLASSIFIER);
  if (n_rows < 1 || n_cols < 1) throw Refusal(std::string(fn) + ": n_rows and n_cols must be >= 1");
  const std::int64_t x_count = check_fit_extent(fn, n_rows, n_cols);
  const std::int64_t criterion = _index(criterion_obj);
  rf::_check_criterion(fn, criterion, CLASSIFIER);
  const RfHostParams p = _params_from(params, criterion);
  const bool oob = e.oob_out.given();
  // Out-of-bag estimates need rows that a tree did not draw, hence the bootstrap, and they are
  // made from the forest of this one call, hence a tree offset of 0. An output address without a
  // score address is refused as well.
  if (oob && (e.tree_offset != 0 || !e.oob_score.given() || !p.bootstrap))
    throw Refusal("RF OOB requires bootstrap, score storage, and an unsharded forest");
  // One double per row and class for a classifier, one per row for a regressor: 1000 rows and 3
  // classes need 3000, the regressor 1000. It stays 0 when the estimates are not requested.
  const std::int64_t n_oob =
      oob ? deruzo::bindings::utility::extent(fn, n_rows, CLASSIFIER ? n_classes : 1, sizeof(double)) : 0;
  // The fit grows its trees from copies of x, the codes or targets and the weights; only the
  // out-of-bag pass reads x and y where they lie, while it stores its estimates, and it alone
  // runs under the scope when an output meets them.
  const std::vector<float> weights = _read_weights(call.resolve(e.weights, n_rows), n_rows);
  const float* x_in = call.read<float>(x_obj, kCopied, x_count);
  using Y = std::conditional_t<CLASSIFIER, std::int32_t, float>;  // int32 codes or float32 targets
  const Y* y = call.read<Y>(y_obj, kCopied, n_rows);
  double* oob_out = call.resolve(e.oob_out, n_oob);
  double* oob_score = call.resolve(e.oob_score, oob ? 1 : 0);
  float* importance = call.resolve(e.importance, n_cols);
  // Asked only after every buffer of the call has been resolved, as an overlap can involve any of
  // them.
  const bool shared = !call.apart();
  RfHostForest forest;
  {
    // This block works on plain memory alone. It must end before the results are built, since both
    // return paths create Python objects.
    Unlocked nogil;
    // The copy is moved into the fit, so the out-of-bag pass goes back to x_in. That pass takes x
    // in the caller's layout; the row-major entries pass no extras and therefore never reach it.
    std::vector<float> x = _read_x_col_major(x_in, n_rows, n_cols, ROWMAJOR);
    if constexpr (CLASSIFIER)
      forest = _rf_fit_classifier(std::move(x), y, n_rows, n_cols, n_classes, p, weights, e.tree_offset,
                                  importance != nullptr);
    else
      forest = _rf_fit_regressor(std::move(x), y, n_rows, n_cols, p, e.tree_offset, importance != nullptr);
    // Without out-of-bag output the scope is given false even when buffers overlap, because the
    // fit has only read copies by then.
    const PlacedScope scope(shared && oob);
    if (oob) rf::oob::rf_host_oob<CLASSIFIER>(forest, p, x_in, y, weights, n_rows, oob_out, oob_score);
  }
  // Has to run before the return below moves the forest into the registry. The fit was told
  // through want_importance to prepare for it.
  if (importance != nullptr) rf::rf_host_importance(forest, n_cols, importance);
  if constexpr (EXPORT) return _retain_rf_export(std::move(forest));
  else return _forest_out(forest);
}

// Shared frame of all the fit entries in this unit. The arity is checked before any argument is
// read, so the extras readers may index up to the count their entry passes. A null reader means
// that no optional input exists.
template <bool CLASSIFIER, bool EXPORT, bool ROWMAJOR = false>
PyObject* plain_fit(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t arity,
                    FitExtras (*extras)(const Buffers&, PyObject* const*) = nullptr) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, arity);
    Buffers call(kArgs, fit_name(CLASSIFIER));
    // Extras are read before params, so a bad tree offset is reported ahead of a bad params list.
    const FitExtras e = extras ? extras(call, args) : FitExtras{};
    return _rf_fit<CLASSIFIER, EXPORT, ROWMAJOR>(call, args[0], args[1], args[2], args[3], e);
  });
}

constexpr deruzo::bindings::AddressRule kOobAddresses{"RF OOB requires nonzero output and score addresses"};

// Arguments 0 to 3 are x, y, params and the criterion in every entry; the extras start at index 4.
FitExtras weighted_extras(const Buffers& call, PyObject* const* a) {
  FitExtras e;
  e.weights = call.declare<const float>(As::read, a[4], kWeightsRequired);
  return e;
}
// The shard's tree offset is a plain integer, so this reader has no buffer to declare.
FitExtras regressor_shard_extras(const Buffers&, PyObject* const* a) {
  FitExtras e;
  e.tree_offset = _index(a[4]);
  return e;
}
// The offset comes before the weights here, at 4 and 5. Address 0 for the weights is accepted and
// means an unweighted shard.
FitExtras classifier_shard_extras(const Buffers& call, PyObject* const* a) {
  FitExtras e;
  e.weights = call.declare<const float>(As::read, a[5], kCopied);
  e.tree_offset = _index(a[4]);
  return e;
}
// The two out-of-bag addresses at args[i], args[i + 1], both required.
void required_oob(const Buffers& call, PyObject* const* a, int i, FitExtras& e) {
  e.oob_out = call.declare<double>(As::write, a[i], kOobAddresses);
  e.oob_score = call.declare<double>(As::write, a[i + 1], kOobAddresses);
}
// The two out-of-bag addresses at args[i], args[i + 1], given together or not at all.
void optional_oob(const Buffers& call, PyObject* const* a, int i, FitExtras& e) {
  e.oob_out = call.declare<double>(As::write, a[i], kCopied);
  e.oob_score = call.declare<double>(As::write, a[i + 1], kCopied);
  // Both zero means no estimates, both nonzero means estimates; a mix is refused here, before
  // params is read.
  if (e.oob_out.given() != e.oob_score.given())
    throw Refusal("RF OOB output and score must be requested together");
}
FitExtras regressor_oob_extras(const Buffers& call, PyObject* const* a) {
  FitExtras e;
  required_oob(call, a, 4, e);
  return e;
}
// The weights sit at 4 and the two required addresses at 5 and 6, which makes an arity of 7.
FitExtras classifier_oob_extras(const Buffers& call, PyObject* const* a) {
  FitExtras e;
  required_oob(call, a, 5, e);
  e.weights = call.declare<const float>(As::read, a[4], kCopied);
  return e;
}
// Estimates at 4 and 5, importances at 6; any of the features can be left out by passing 0.
FitExtras regressor_aux_extras(const Buffers& call, PyObject* const* a) {
  FitExtras e;
  optional_oob(call, a, 4, e);
  e.importance = call.declare<float>(As::write, a[6], kCopied);
  return e;
}
// The widest signature: weights at 4, estimates at 5 and 6, importances at 7, so the arity must be
// 8.
FitExtras classifier_aux_extras(const Buffers& call, PyObject* const* a) {
  FitExtras e;
  optional_oob(call, a, 5, e);
  e.weights = call.declare<const float>(As::read, a[4], kCopied);
  e.importance = call.declare<float>(As::write, a[7], kCopied);
  return e;
}

}  // namespace

// The first template flag picks the classifier, the second the registry handle as result; the
// number is the exact argument count and has to match the highest index the extras reader uses.
PyObject* rf_regressor_fit_binding(PyObject*, PyObject* const* a, Py_ssize_t n) { return plain_fit<false, false>(a, n, 4); }
PyObject* rf_regressor_fit_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<false, true>(a, n, 4);
}
PyObject* rf_classifier_fit_binding(PyObject*, PyObject* const* a, Py_ssize_t n) { return plain_fit<true, false>(a, n, 4); }
PyObject* rf_classifier_fit_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, true>(a, n, 4);
}
PyObject* rf_classifier_fit_weighted_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, false>(a, n, 5, weighted_extras);
}
PyObject* rf_classifier_fit_weighted_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, true>(a, n, 5, weighted_extras);
}
// Shards return plain lists and not a handle.
PyObject* rf_regressor_fit_shard_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<false, false>(a, n, 5, regressor_shard_extras);
}
PyObject* rf_classifier_fit_shard_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, false>(a, n, 6, classifier_shard_extras);
}
PyObject* rf_regressor_fit_oob_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<false, true>(a, n, 6, regressor_oob_extras);
}
PyObject* rf_classifier_fit_oob_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, true>(a, n, 7, classifier_oob_extras);
}
// With every optional address 0 this is the same fit as the plain export entry.
PyObject* rf_regressor_fit_aux_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<false, true>(a, n, 7, regressor_aux_extras);
}
PyObject* rf_classifier_fit_aux_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, true>(a, n, 8, classifier_aux_extras);
}

// Row-major X: transposed while it is copied, then the same fit (no weights, no extras).
PyObject* rf_classifier_fit_rowmajor_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  // The third flag requests the transposition.
  return plain_fit<true, false, true>(a, n, 4);
}
PyObject* rf_classifier_fit_rowmajor_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<true, true, true>(a, n, 4);
}
PyObject* rf_regressor_fit_rowmajor_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<false, false, true>(a, n, 4);
}
PyObject* rf_regressor_fit_rowmajor_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return plain_fit<false, true, true>(a, n, 4);
}

}  // namespace deruzo_randforest
