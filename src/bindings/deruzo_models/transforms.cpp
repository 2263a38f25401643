// deruzo_models: pca_transform, tsvd_transform, inverse_transform and the whitening pair.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "core/classical_host_predict.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace core = deruzo::core;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;

// The field order matters, because read_counts fills the struct by position.
struct Shape {
  std::int64_t rows, features, components;
};

// The three counts of the plain transforms: read, then (lock released by the caller)
// each at least 1 and every size product within int64.
Shape read_counts(PyObject* params) {
  // Braced initializers are evaluated left to right, so when several values are bad the first one
  // in params is the one reported.
  return Shape{kArgs.int_no_bool_item(params, 0), kArgs.int_no_bool_item(params, 1), kArgs.int_no_bool_item(params, 2)};
}

// The element counts of the three matrices, checked (the kernels' footprints then list them).
void check_counts(const Shape& s, const char* entry) {
  // Positivity comes first so that the products below are formed from counts of at least 1. For
  // 100 rows, 20 features and 3 components they are 2000, 300 and 60 cells.
  positive(s.rows, "n_rows");
  positive(s.features, "n_features");
  positive(s.components, "n_components");
  hp::checked_count(s.rows, s.features, entry);
  hp::checked_count(s.rows, s.components, entry);
  hp::checked_count(s.components, s.features, entry);
}

// pca_transform (with a mean) and tsvd_transform.
PyObject* project(PyObject* const* args, Py_ssize_t nargs, bool centre) {
  // The name goes into both the count refusals and the buffer listing. With a mean, the arguments
  // are X, mean, components, out, params; without one, everything after X moves down a slot.
  const char* entry = centre ? "pca_transform" : "tsvd_transform";
  check_arity(nargs, centre ? 5 : 4);
  PyObject* params = args[centre ? 4 : 3];
  deruzo::bindings::require_count(
      params,
      {3, centre ? "pca_transform: params must contain 3 values" : "tsvd_transform: params must contain 3 values",
       false});
  const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
  // The 0 is a placeholder: without a mean this address is neither judged nor listed.
  const std::int64_t mean_addr = centre ? kArgs.int_no_bool(args[1]) : 0;
  const std::int64_t c_addr = kArgs.int_no_bool(args[centre ? 2 : 1]);
  const std::int64_t out_addr = kArgs.int_no_bool(args[centre ? 3 : 2]);
  // The output address is judged before params are read, the inputs only after the counts have
  // passed.
  hp::require_address(out_addr, "float32");
  const Shape s = read_counts(params);
  {
    Unlocked nogil;
    check_counts(s, entry);
    hp::require_address(x_addr, "float32");
    if (centre) hp::require_address(mean_addr, "float32");
    hp::require_address(c_addr, "float32");
    // Listed by the footprint of the kernel the entry runs, X, the components, the mean, then
    // the scores.
    Buffers call(kArgs, entry);
    // The task count depends on the rows only and is shared by both branches.
    const std::int64_t tasks = core::host_task_count(s.rows);
    if (centre) {
      const core::PcaTransformFootprint f = core::pca_transform_footprint(s.rows, s.features, s.components);
      const float* X = call.at<const float>(x_addr, f.X);
      const float* C = call.at<const float>(c_addr, f.components);
      const float* mean = call.at<const float>(mean_addr, f.mean);
      float* out = call.at<float>(out_addr, f.out);
      const core::PlacedScope scope(call.placement());
      // The kernel takes the mean before the components, while the listing above has the
      // components first. Both pointers are const float*, so a swap would compile silently.
      core::host_pca_transform_into(X, mean, C, out, s.rows, s.features, s.components, tasks, scope.shared());
    } else {
      // Exactly over X, the later columns read the row as the earlier ones left it, on every task.
      const core::GemmNtFootprint f = core::gemm_nt_footprint(s.rows, s.components, s.features);
      // The product is X times the transposed components: rows by features against components by
      // features gives rows by components. The footprint uses the product's names, so f.B covers
      // the components and f.C the scores, not the pointer called C.
      const float* X = call.at<const float>(x_addr, f.A);
      const float* C = call.at<const float>(c_addr, f.B);
      float* out = call.at<float>(out_addr, f.C);
      const core::PlacedScope scope(call.placement());
      core::host_gemm_nt_into(X, C, out, s.rows, s.components, s.features, tasks, scope.shared());
    }
  }
  return PyLong_FromLong(0);
}

// A float32 is non-finite when its exponent bits are all ones (any NaN payload, +-inf).
bool all_finite(const float* v, std::int64_t count) {
  // Stops at the first non-finite value; a count of zero gives true.
  for (std::int64_t i = 0; i < count; ++i)
    if (deruzo::nonfinite(v[i])) return false;
  return true;
}

// The scan of a caller matrix split over row ranges; the answer does not depend on the split.
bool all_finite_rows(const float* v, std::int64_t rows, std::int64_t width) {
  // Several ranges may fail at the same time, hence the atomic. Only false is ever stored, so the
  // order of those stores does not matter and relaxed is enough.
  std::atomic<bool> ok{true};
  core::parallel_ranges(rows, [&](std::int64_t b, std::int64_t e) {
    // Range bounds are rows and are scaled to cells: rows 2 up to 5 of width 4 scan 12 values
    // starting at cell 8.
    if (!all_finite(v + b * width, (e - b) * width)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

// Shared by the check before the kernel and the one after it, so the text alone does not tell
// which side failed.
constexpr const char* kFinite = "PCA whitening requires finite inputs and outputs";
// The whitening addresses are judged together after they are read (positive and aligned).
constexpr deruzo::bindings::AddressRule kJudgedLater{{}, deruzo::bindings::IntRule::no_bool,
                                                     deruzo::bindings::Nulls::allowed};

// The whitening pair in one internal argument order: input, mean, components, singular
// values, out, params.
PyObject* pca_whiten_apply(PyObject* input_obj, PyObject* mean_obj, PyObject* comp_obj, PyObject* sv_obj,
                           PyObject* out_obj, PyObject* params, bool inverse) {
  // Everything down to the overlap test runs with the lock held; only the scans and the kernel run
  // without it.
  deruzo::bindings::require_count(params,
                                  {4, "PCA whitening params require rows, features, components, fit_rows", false});
  const std::int64_t rows = kArgs.int_no_bool_item(params, 0);
  const std::int64_t features = kArgs.int_no_bool_item(params, 1);
  const std::int64_t comps = kArgs.int_no_bool_item(params, 2);
  const std::int64_t fit_rows = kArgs.int_no_bool_item(params, 3);
  // Since comps may not exceed features, the later limits on features bound comps as well.
  if (rows < 1 || features < 2 || comps < 1 || comps > features || fit_rows < 2)
    throw Refusal("PCA whitening requires positive rows/components, features>=2 and fit_rows>=2");
  constexpr std::int64_t kInt32Max = 2147483647;
  if (rows > kInt32Max || features > kInt32Max || fit_rows > kInt32Max)
    throw Refusal("PCA whitening dimensions exceed Int32");
  // Dividing the limit avoids forming the product. With 1000 features the quotient is 2147483, so
  // that many rows pass with 2147483000 cells and one more row is refused. As comps is at most
  // features, rows * comps fits too.
  if (rows > kInt32Max / features || comps > kInt32Max / features)
    throw Refusal("PCA whitening matrix cell count exceeds Int32");
  const std::int64_t in_addr = kArgs.address(input_obj, kJudgedLater);
  const std::int64_t mean_addr = kArgs.address(mean_obj, kJudgedLater);
  const std::int64_t c_addr = kArgs.address(comp_obj, kJudgedLater);
  const std::int64_t sv_addr = kArgs.address(sv_obj, kJudgedLater);
  const std::int64_t out_addr = kArgs.address(out_obj, kJudgedLater);
  // The remainder test asks for the 4-byte alignment of a float. The null address, which the
  // reading rule let through, is refused here.
  for (std::int64_t a : {in_addr, mean_addr, c_addr, sv_addr, out_addr})
    if (a <= 0 || a % 4 != 0) throw Refusal("PCA whitening requires positive aligned FP32 pointers");
  // The forward direction maps rows of features to rows of comps, the inverse the other way round;
  // the extents and both scans of caller matrices use these widths.
  const std::int64_t in_width = inverse ? comps : features;
  const std::int64_t out_width = inverse ? features : comps;
  // The cell counts are below 2^31 by the checks above.
  const std::int64_t c_cells = comps * features;
  Buffers call(kArgs, "PCA whitening");
  const float* input = call.at<const float>(As::read, in_addr, rows * in_width);
  const float* mean_at = call.at<const float>(As::read, mean_addr, features);
  const float* c_at = call.at<const float>(As::read, c_addr, c_cells);
  const float* sv_at = call.at<const float>(As::read, sv_addr, comps);
  float* out = call.at<float>(As::write, out_addr, rows * out_width);
  // All five ranges have to be listed before this question is asked, and it is asked before the
  // kernel writes anything.
  if (call.placement().meeting().inputs) throw Refusal("PCA whitening output must not overlap any input");
  {
    Unlocked nogil;
    const core::PlacedScope scope(call.placement());
    // The three small arrays are copied first and checked as copies, so the values the kernel uses
    // are the ones that were checked. The input matrix is scanned and read in place.
    const std::vector<float> mean(mean_at, mean_at + features);
    const std::vector<float> components(c_at, c_at + c_cells);
    const std::vector<float> sv(sv_at, sv_at + comps);
    if (!all_finite_rows(input, rows, in_width) || !all_finite(mean.data(), features) ||
        !all_finite(components.data(), c_cells) || !all_finite(sv.data(), comps))
      throw Refusal(kFinite);
    // Runs after the finite check because a NaN compares false with < and would slip past this
    // loop. Negative zero is accepted.
    for (float s : sv)
      if (s < 0.0f) throw Refusal("PCA whitening singular values must be nonnegative");
    const std::int64_t tasks = core::host_task_count(rows);
    // The two kernels order their arguments differently: the inverse takes the mean after the
    // singular values, the forward one right after the input.
    if (inverse) {
      core::host_pca_whiten_inverse_transform_into(input, components, sv, mean, out, rows, features, comps, fit_rows,
                                                   tasks);
    } else {
      core::host_pca_whiten_transform_into(input, mean, components, sv, out, rows, features, comps, fit_rows, tasks);
    }
    // Finite inputs can still overflow float32 in the kernel. The scan comes after the writes, so
    // a refusal here leaves the computed values in out.
    if (!all_finite_rows(out, rows, out_width)) throw Refusal(kFinite);
  }
  return PyLong_FromLong(0);
}

}  // namespace

PyObject* pca_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The flag selects the five-argument form with a mean; tsvd_transform passes false and takes
  // four.
  return guarded([&] { return project(args, nargs, true); });
}

PyObject* tsvd_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return project(args, nargs, false); });
}

PyObject* inverse_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    deruzo::bindings::require_count(params, {4, "inverse_transform: params must contain 4 values", false});
    const std::int64_t z_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t c_addr = kArgs.int_no_bool(args[1]);
    const std::int64_t mean_addr = kArgs.int_no_bool(args[2]);
    const std::int64_t out_addr = kArgs.int_no_bool(args[3]);
    hp::require_address(out_addr, "float32");
    const Shape s = read_counts(params);
    const bool add_mean = kArgs.int_no_bool_item(params, 3) != 0;
    {
      Unlocked nogil;
      check_counts(s, "inverse_transform");
      // Refused in this order, before anything is listed; the copies below then cannot refuse.
      hp::require_address(c_addr, "float32");
      // The mean slot must hold an integer in each call, but its address is judged only when the
      // mean is to be added.
      if (add_mean) hp::require_address(mean_addr, "float32");
      hp::require_address(z_addr, "float32");
      const core::InverseTransformFootprint f =
          core::inverse_transform_footprint(s.rows, s.features, s.components, add_mean);
      Buffers call(kArgs, "inverse_transform");
      const float* Z = call.at<const float>(z_addr, f.Z);
      // Components and mean become owned copies, sized by the footprint's element count n, while Z
      // is read from the caller's memory as the kernel runs.
      const std::vector<float> components = hp::copy_f32(call.at<const float>(c_addr, f.components), f.components.n);
      // Without add_mean nothing is listed for the mean, and the kernel gets an empty vector
      // together with the false flag.
      const std::vector<float> mean =
          add_mean ? hp::copy_f32(call.at<const float>(mean_addr, f.mean), f.mean.n) : std::vector<float>();
      float* out = call.at<float>(out_addr, f.out);
      const core::PlacedScope scope(call.placement());
      core::host_inverse_transform_into(Z, components, mean, out, s.rows, s.features, s.components, add_mean,
                                        core::host_task_count(s.rows), scope.shared());
    }
    return PyLong_FromLong(0);
  });
}

PyObject* pca_whiten_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    // The forward arguments already stand in the internal order, so they pass straight through.
    return pca_whiten_apply(args[0], args[1], args[2], args[3], args[4], args[5], false);
  });
}

PyObject* pca_whiten_inverse_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    // The inverse entry receives input, components, singular values, mean, out, params. The mean
    // is therefore taken from slot 3, and slots 1 and 2 move back one place.
    return pca_whiten_apply(args[0], args[3], args[1], args[2], args[4], args[5], true);
  });
}

}  // namespace deruzo_models
