// deruzo_factorize: multidimensional scaling and the disparity entries of its non-metric form.
#include <algorithm>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/manifold.hpp"
#include "core/placement.hpp"
#include "x_decomp/mds.hpp"
#include "x_decomp/mds_iso.hpp"

namespace deruzo::x_decomp::mds_iso {

namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Item;

constexpr const char* kNull = "x_decomp: null buffer address";

}  // namespace

std::int64_t _fp(PyObject* obj) { return kArgs.address(obj, kAny); }
std::int64_t _ip(PyObject* obj) { return kArgs.address(obj, kAny); }

// x_decomp_mds_setup(D, vals, pos, grp, starts, (n,)) -> (m, g); the lock stays held.
PyObject* mds_setup_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t d = _fp(args[0]), vals = _fp(args[1]);
    const std::int64_t pos = _ip(args[2]), grp = _ip(args[3]), starts = _ip(args[4]);
    const std::int64_t n = ssize_truncating_item(args[5], 0);
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first(mds_iso::mds_setup_host_reads_first);
    const std::int64_t pairs = n >= 1 && n <= 46340 ? std::max<std::int64_t>(n * (n - 1) / 2, 1) : 0;
    const float* const d_p = call.at<const float>(bindings::As::read, d, pairs > 0 ? n * n : 0);
    float* const vals_p = call.at<float>(bindings::As::write, vals, pairs);
    std::int32_t* const pos_p = call.at<std::int32_t>(bindings::As::write, pos, pairs);
    std::int32_t* const grp_p = call.at<std::int32_t>(bindings::As::write, grp, pairs);
    std::int32_t* const starts_p = call.at<std::int32_t>(bindings::As::write, starts, pairs > 0 ? pairs + 1 : 0);
    const core::PlacedScope scope(call.placement());
    const auto [m, g] = mds_setup_host(d_p, vals_p, pos_p, grp_p, starts_p, n);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(g));
  });
}

// x_decomp_mds_disp(dist, disp, addrs[11], (n, m, g, first)) -> m.
PyObject* mds_disp_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    std::int64_t a[11];
    for (Py_ssize_t s = 0; s < 11; ++s) a[s] = ssize_truncating_item(args[2], s);
    const std::int64_t m = ssize_truncating_item(args[3], 1);
    const std::int64_t dist = _fp(args[0]), disp = _fp(args[1]);
    const std::int64_t n = ssize_truncating_item(args[3], 0), g = ssize_truncating_item(args[3], 2);
    const bool first = ssize_truncating_item(args[3], 3) != 0;
    // The lists are sized by the caller from these counts, so they must describe a real
    // pair order: m pairs above the diagonal, g tie groups among them (at least one per pair set).
    if (n < 1 || n > 46340 || n * n > 2147483647 || m < 0 || m > n * (n - 1) / 2 || g < 0 || g > m ||
        (m > 0 && g < 1))
      throw Refusal("x_decomp: mds disp sizes out of range");
    // Slots each mode reads or writes: vals and pos in the first mode, the rest otherwise.
    for (int s = 0; s < 11; ++s) {
      const bool touched = first ? (s < 2 && m > 0) : (s > 0 && g > 0);
      if (touched && a[s] == 0) throw Refusal(kNull);
    }
    // The slots each mode touches: read lists 0 ... 3 (the first mode reads vals and pos
    // only; vals listed in both, its m values being the caller's), written disp and work
    // lists 4 ... 10. An output laid over the checked indices
    // (pos, grp, starts) has the fit run from copies of them, taken as they are checked.
    bindings::Buffers call(kArgs, "x_decomp");
    const float* dist_p = call.at<const float>(bindings::As::read, dist, first ? 0 : n * n);
    float* disp_p = call.at<float>(bindings::As::write, disp, n * n);
    const float* const vals = call.at<const float>(bindings::As::read, a[0], m);
    const std::int32_t* const pos = call.at<const std::int32_t>(bindings::As::read, a[1], m);
    const std::int32_t* const grp = call.at<const std::int32_t>(bindings::As::read, a[2], first ? 0 : m);
    const std::int64_t bounds = first || g == 0 ? 0 : g + 1;
    const std::int32_t* const starts = call.at<const std::int32_t>(bindings::As::read, a[3], bounds);
    const std::int64_t work = first ? 0 : g;
    float* const sums = call.at<float>(bindings::As::write, a[4], work);
    std::int32_t* links[5];  // wts, next, prev, tails, alive
    for (int s = 5; s < 10; ++s) links[s - 5] = call.at<std::int32_t>(bindings::As::write, a[s], work);
    float* const fitted = call.at<float>(bindings::As::write, a[10], work);
    const DispLists lists{vals, pos, grp, starts, sums, links[0], links[1], links[2], links[3], links[4], fitted};
    {
      bindings::Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      mds_disp_host(dist_p, disp_p, lists, n, m, g, first, scope.shared());
    }
    return PyLong_FromSsize_t(m);
  });
}

}  // namespace deruzo::x_decomp::mds_iso

namespace deruzo::x_decomp::mds {

// x_decomp_mds_fit(D, X0, out, (n, k, n_init, max_iter, metric, normalized), (eps,)) -> (stress, n_iter).
PyObject* mds_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bindings::guarded([&]() -> PyObject* {
    bindings::check_arity(nargs, 5);
    PyObject* p = args[3];
    const std::int64_t n = api::_n(p, 0), k = api::_n(p, 1), n_init = api::_n(p, 2);
    const std::int64_t nn = n * n;  // n < 2^31: exact
    if (nn > 2147483647 || n < 1 || n_init < 1 ||
        static_cast<__int128>(n) * n_init * k >= (static_cast<__int128>(1) << 31))
      throw Refusal("x_decomp: mds shape out of range");
    MdsArgs a;
    a.max_iter = ssize_truncating_item(p, 3);
    a.metric = ssize_truncating_item(p, 4) != 0;
    a.normalized_stress = ssize_truncating_item(p, 5) != 0;
    a.eps = bindings::f64_item(args[4], 0);
    const std::int64_t d = api::_f(args[0]), x0 = api::_f(args[1]), out = api::_f(args[2]);
    // D and the starts are copied in; the best configuration is stored after the fit.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* const d_p = call.at<const float>(bindings::As::read, d, nn);
    const float* const x0_p = call.at<const float>(bindings::As::read, x0, n * n_init * k);
    float* const out_p = call.at<float>(bindings::As::write, out, n * k);
    double stress;
    std::int64_t n_iter;
    {
      bindings::Unlocked nogil;
      auto [it, best, s] =
          mds_fit(kit::mat_from(d_p, n, n), kit::mat_from(x0_p, n * n_init, k), n, a, kit::Mat(n, k), 0.0);
      const core::PlacedScope scope(call.placement());
      std::copy(best.cells(), best.cells() + n * k, out_p);
      stress = s;
      n_iter = it;
    }
    return Py_BuildValue("(dn)", stress, static_cast<Py_ssize_t>(n_iter));
  });
}

}  // namespace deruzo::x_decomp::mds
