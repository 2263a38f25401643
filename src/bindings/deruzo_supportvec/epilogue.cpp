// svc_pair_epilogue: the row outputs of a one-vs-one classifier (modes 0 to 5, row tasks
// without the interpreter lock); modes 6 to 10 are the data services (data_services.hpp).
#include <string>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/data_services.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "svm/host/svc_proba.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace host = deruzo::svm::host;
using deruzo::Refusal;
using deruzo::bindings::int_truncating;

// The output address, read by int(): address 0 refused with the entry's own text.
constexpr deruzo::bindings::AddressRule kOutput{{}, deruzo::bindings::IntRule::truncating,
                                                deruzo::bindings::Nulls::allowed};

}  // namespace

PyObject* svc_pair_epilogue_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    PyObject* params = args[4];
    deruzo::bindings::require_count(params, {5, "svc_pair_epilogue: params must contain 5 values", false});
    const std::int64_t mode = _ix_item(params, 0);
    if (mode >= 6 && mode <= 10) return PyLong_FromLongLong(svc_data_service(mode, args, params));
    const std::int64_t out = kArgs.address(args[3], kOutput);
    if (out == 0) throw Refusal("svc_pair_epilogue: null output");
    const std::int64_t n = _ix_item(params, 1), P = _ix_item(params, 2), k = _ix_item(params, 3);
    const double x = deruzo::bindings::f64_item(params, 4);
    if (mode > 5) throw Refusal("svc_pair_epilogue: unknown mode");
    if (n == 0) return PyLong_FromLong(0);
    if (P < 1 || k < 2) throw Refusal("svc_pair_epilogue: needs a pair and two classes");
    const std::int64_t dec = int_truncating(args[0]), pairs = int_truncating(args[1]), ab = int_truncating(args[2]);
    const std::int64_t nP = hp::checked_count(n, P, "svc_pair_epilogue");
    const std::int64_t nk = hp::checked_count(n, k, "svc_pair_epilogue");
    hp::checked_count(k, 2 * k + 1, "svc_pair_epilogue");
    hp::require_address(dec, "float32");
    if (mode <= 4) hp::require_address(pairs, "int32");
    if (mode == 3 || mode == 4) hp::require_address(ab, "float64");
    // The class pairs are checked here and read again by every row: when the output meets an
    // input, checked where they lie first, then copied, so the pair checked is the pair used.
    // A mode that reads no pairs (5) or no Platt pairs (0 to 2, 5) is given none.
    using deruzo::bindings::As;
    deruzo::bindings::Buffers call(kArgs, "svc_pair_epilogue");
    const float* d = call.at<const float>(As::read, dec, nP);
    const std::int32_t* pair_list = mode <= 4 ? call.at<const std::int32_t>(As::read, pairs, 2 * P) : nullptr;
    const double* platt = mode == 3 || mode == 4 ? call.at<const double>(As::read, ab, 2 * P) : nullptr;
    void* o = nullptr;
    if (mode == 0) {
      o = call.at<float>(As::write, out, nP);
    } else if (mode == 2 || mode == 5) {
      o = call.at<std::int64_t>(As::write, out, n);
    } else {
      o = call.at<double>(As::write, out, nk);
    }
    const deruzo::core::PlacedScope scope(call.placement());
    const auto check_pairs = [&](const std::int32_t* pl) {
      for (std::int64_t p = 0; p < P; ++p) {
        const std::int64_t i = pl[2 * p], j = pl[2 * p + 1];
        if (i < 0 || j < 0 || i >= k || i == j || j >= k) throw Refusal("svc_pair_epilogue: invalid class pair");
      }
    };
    const deruzo::core::HeldInput<std::int32_t> held(pair_list, 2 * P, scope.shared() && mode <= 4, check_pairs);
    const std::int32_t* pl = held.get();
    if (mode != 5) check_pairs(pl);
    bool ok = true;
    {
      deruzo::bindings::Unlocked nogil;
      ok = host::pair_epilogue(mode, d, n, P, k, pl, platt, x, o);
    }
    if (!ok) throw Refusal("svc epilogue: a row raised (float division by zero or math domain error)");
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo_supportvec
