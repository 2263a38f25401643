// deruzo_models: pca_fit, pca_fit_full, tsvd_fit, tsvd_explained, tsvd_fit_explained and
// pca_rank_finish.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "decomposition/host/pca_full_oracle.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "decomposition/impl/pca_rank.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace dh = deruzo::decomposition::host;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::Item;
using deruzo::bindings::PyFailure;
using deruzo::bindings::Unlocked;

// Each float64 result rounded once to float32 into the caller's buffer.
void write_narrowed(float* out, std::span<const double> values) {
  // The length comes from `values` alone, so `out` must have room for that many floats; the
  // callers list their buffers with matching counts.
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
}

// Output addresses in argument order, each refused when 0 before the next is converted.
template <std::size_t N>
std::array<std::int64_t, N> output_addresses(PyObject* const* args) {
  std::array<std::int64_t, N> a{};
  // Indexes are relative to the pointer passed in: a caller giving args + 1 gets args[1] in a[0].
  for (std::size_t i = 0; i < N; ++i) a[i] = kArgs.address(args[i], kBuffers.f32);
  return a;
}

// Counts exactly as the caller passed them. They may be zero or negative until one of the host
// validators has run, so no size product should be formed before that.
struct Shape {
  std::int64_t rows, features, components;
};

Shape read_shape(PyObject* params) {
  // Braced initialisation evaluates left to right, so the items convert in the order rows,
  // features, components, and the first bad one decides the error.
  return Shape{kArgs.int_no_bool_item(params, 0), kArgs.int_no_bool_item(params, 1), kArgs.int_no_bool_item(params, 2)};
}

// pca_fit and pca_fit_full: `full` selects the SVD route and its validation before the
// lock is released.
PyObject* pca_fit_like(PyObject* const* args, Py_ssize_t nargs, bool full) {
  const char* entry = full ? "pca_fit_full" : "pca_fit";
  check_arity(nargs, 7);
  PyObject* params = args[6];
  deruzo::bindings::require_count(params, {3,
                                           full ? "pca_fit_full: params must contain n_rows, n_features, n_components"
                                                : "pca_fit: params must contain n_rows, n_features, n_components",
                                           false});
  const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
  // The slots are components, mean, explained variance, variance ratio and singular values,
  // matching args[1] to args[5].
  const auto out = output_addresses<5>(args + 1);
  const Shape s = read_shape(params);
  if (full) dh::host_pca_full_validate(s.rows, s.features, s.components);
  // Declared outside the block because noise_variance is turned into a Python object after the
  // lock is taken back.
  dh::PcaFit fit;
  {
    Unlocked nogil;
    if (!full) dh::host_pca_validate(s.rows, s.features, s.components);
    const std::int64_t cells = hp::checked_count(s.rows, s.features, entry);
    // Components are stored as one row per component over all features: 2 components of 5 features
    // need 10 floats.
    const std::int64_t c_cells = hp::checked_count(s.components, s.features, entry);
    // Refused here, before anything is listed; the copy below then cannot refuse.
    hp::require_address(x_addr, "float32");
    // X is copied before the fit, and the results are stored after it, one list after another.
    Buffers call(kArgs, entry);
    // True for both routes, since the fit works on the copy X and the first store comes after it.
    // Storing a result before the copy would break this.
    call.reads_first();
    const std::vector<float> X = hp::copy_f32(call.at<const float>(As::read, x_addr, cells), cells);
    // The five outputs are listed before the fit runs, and no byte of them is written until it has
    // returned.
    float* components = call.at<float>(As::write, out[0], c_cells);
    float* mean = call.at<float>(As::write, out[1], s.features);
    float* ev = call.at<float>(As::write, out[2], s.components);
    float* ratio = call.at<float>(As::write, out[3], s.components);
    float* sv = call.at<float>(As::write, out[4], s.components);
    fit = full ? dh::host_pca_fit_full(X, s.rows, s.features, s.components)
               : dh::host_pca_fit(X, s.rows, s.features, s.components);
    // Opened once the list is complete and the fit is done, so the placement governs the stores
    // below and not the solver.
    const deruzo::core::PlacedScope scope(call.placement());
    write_narrowed(components, fit.components);
    // These three outputs share one length, the component count, so a single loop fills them,
    // narrowing each value to float32.
    for (std::int64_t k = 0; k < s.components; ++k) {
      ev[k] = static_cast<float>(fit.explained_variance[k]);
      ratio[k] = static_cast<float>(fit.explained_variance_ratio[k]);
      sv[k] = static_cast<float>(fit.singular_values[k]);
    }
    // The copy runs for the length of fit.mean, which has to equal the feature count that `mean`
    // was listed with.
    std::copy(fit.mean.begin(), fit.mean.end(), mean);
  }
  // The noise variance has no output buffer; it is the return value and is not narrowed to
  // float32.
  return PyFloat_FromDouble(fit.noise_variance);
}

// tsvd_fit and tsvd_fit_explained: `explained` adds the two variance outputs.
PyObject* tsvd_fit_like(PyObject* const* args, Py_ssize_t nargs, bool explained) {
  const char* entry = explained ? "tsvd_fit_explained" : "tsvd_fit";
  check_arity(nargs, explained ? 6 : 4);
  // params is the last argument in both layouts, so the two extra outputs move it from slot 3 to
  // slot 5.
  PyObject* params = args[explained ? 5 : 3];
  deruzo::bindings::require_count(
      params,
      {3, explained ? "tsvd_fit_explained: params must contain 3 values" : "tsvd_fit: params must contain 3 values",
       false});
  const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
  std::array<std::int64_t, 4> out{};
  if (explained) {
    out = output_addresses<4>(args + 1);
  } else {
    const auto two = output_addresses<2>(args + 1);
    // The last two slots stay 0 as placeholders. They are not read, because the variance buffers
    // are listed under the same `explained` test.
    out = {two[0], two[1], 0, 0};
  }
  const Shape s = read_shape(params);
  {
    Unlocked nogil;
    dh::host_pca_validate(s.rows, s.features, s.components);
    const std::int64_t cells = hp::checked_count(s.rows, s.features, entry);
    const std::int64_t c_cells = hp::checked_count(s.components, s.features, entry);
    // Refused here, before anything is listed; the copy below then cannot refuse.
    hp::require_address(x_addr, "float32");
    // X is copied before the fit; the explained variances read X and the components again,
    // after the components are stored.
    Buffers call(kArgs, entry);
    // Declared for the plain fit alone. With `explained`, x is read again after the components are
    // stored, so the claim would be false.
    if (!explained) call.reads_first();
    // The caller's pointer is kept besides the copy because host_tsvd_explained reads x in place
    // at the end.
    const float* x = call.at<const float>(As::read, x_addr, cells);
    std::vector<float> X = hp::copy_f32(x, cells);
    float* components = call.at<float>(As::write, out[0], c_cells);
    float* singular = call.at<float>(As::write, out[1], s.components);
    float* ev = nullptr;
    float* ratio = nullptr;
    if (explained) {
      ev = call.at<float>(As::write, out[2], s.components);
      ratio = call.at<float>(As::write, out[3], s.components);
    }
    // X goes in just as it was copied, with no mean subtracted here, which is what separates this
    // route from PCA. The result is then handled as a matrix of order s.features.
    std::vector<float> G = dh::host_gemm_tn(X, s.features, s.rows);
    X = {};
    // G is moved into the solver and must not be used afterwards.
    const dh::Spectrum spec = dh::host_eig_and_truncate(std::move(G), s.features, s.components, 1);
    const deruzo::core::PlacedScope scope(call.placement());
    write_narrowed(components, spec.components);
    write_narrowed(singular, spec.singular_values);
    // Must follow write_narrowed: it reads the components back from the caller's buffer, so the
    // variances belong to the float32 values the caller receives, not to the float64 ones in
    // `spec`.
    if (explained) dh::host_tsvd_explained(x, components, ev, ratio, s.rows, s.features, s.components);
  }
  return PyLong_FromLong(0);
}

}  // namespace

// Arguments are x, the five outputs and params; validation happens with the lock released.
PyObject* pca_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return pca_fit_like(args, nargs, false); });
}

// Same arguments and outputs as pca_fit, but the shape is validated with the lock still held.
PyObject* pca_fit_full_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return pca_fit_like(args, nargs, true); });
}

// Writes components and singular values and leaves the variances out; a caller can get them later
// from tsvd_explained.
PyObject* tsvd_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return tsvd_fit_like(args, nargs, false); });
}

// Gives in one call what tsvd_fit followed by tsvd_explained gives in two, using the same variance
// kernel.
PyObject* tsvd_fit_explained_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return tsvd_fit_like(args, nargs, true); });
}

// Computes the variances for components the caller already holds. Both inputs are read in place,
// and the shape must be the one the components were fitted with, because c_cells is derived from
// it.
PyObject* tsvd_explained_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    deruzo::bindings::require_count(params, {3, "tsvd_explained: params must contain 3 values", false});
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t c_addr = kArgs.int_no_bool(args[1]);
    const auto out = output_addresses<2>(args + 2);
    const Shape s = read_shape(params);
    {
      Unlocked nogil;
      dh::host_pca_validate(s.rows, s.features, s.components);
      const std::int64_t x_cells = hp::checked_count(s.rows, s.features, "tsvd_explained");
      const std::int64_t c_cells = hp::checked_count(s.components, s.features, "tsvd_explained");
      hp::require_address(x_addr, "float32");
      hp::require_address(c_addr, "float32");
      Buffers call(kArgs, "tsvd_explained");
      // The answer comes from a constant that belongs to the kernel, so a change in the kernel's
      // read order is made there and not at this call.
      call.reads_first(dh::host_tsvd_explained_reads_first);
      const float* X = call.at<const float>(As::read, x_addr, x_cells);
      const float* C = call.at<const float>(As::read, c_addr, c_cells);
      float* ev = call.at<float>(As::write, out[0], s.components);
      float* ratio = call.at<float>(As::write, out[1], s.components);
      const deruzo::core::PlacedScope scope(call.placement());
      dh::host_tsvd_explained(X, C, ev, ratio, s.rows, s.features, s.components);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* pca_rank_finish_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[2];
    deruzo::bindings::require_count(params, {2, "pca_rank_finish: params must contain nc, keep", false});
    // The Item temporary lives to the end of the full expression, so the object is still held
    // while it is converted.
    const std::int64_t nc = int_truncating(Item(params, 0).get());
    const std::int64_t keep = int_truncating(Item(params, 1).get());
    // This is the answer for nc below 1: nc = 0 returns [0, 0.0], and neither the addresses nor
    // the threshold are converted, so null pointers are accepted in that case.
    deruzo::decomposition::impl::PcaRank r{0, 0.0};
    if (nc >= 1) {
      hp::checked_count(nc, 1, "pca_rank_finish");
      const std::int64_t ratio_addr = int_truncating(args[0]);
      hp::require_address(ratio_addr, "float32");
      const std::int64_t var_addr = int_truncating(args[1]);
      hp::require_address(var_addr, "float32");
      const double threshold = deruzo::bindings::float_arg(args[3]);
      // Only read: the list needs no verdict.
      Buffers call(kArgs, "pca_rank_finish");
      const float* ratio = call.at<const float>(As::read, ratio_addr, nc);
      const float* var = call.at<const float>(As::read, var_addr, nc);
      // Runs with the lock held, since this function has no Unlocked block; both inputs hold nc
      // floats.
      r = deruzo::decomposition::impl::pca_rank_finish(ratio, var, nc, keep, threshold, 0.0);
    }
    deruzo::bindings::Owned list(PyList_New(2));
    // PyList_SET_ITEM takes over the reference, so each value is released from its owner instead
    // of being dropped twice. Callers rely on the order: component count first, noise variance
    // second.
    PyList_SET_ITEM(list.get(), 0, deruzo::bindings::Owned(PyLong_FromLongLong(r.n_components)).release());
    PyList_SET_ITEM(list.get(), 1, deruzo::bindings::Owned(PyFloat_FromDouble(r.noise_variance)).release());
    return list.release();
  });
}

}  // namespace deruzo_models
