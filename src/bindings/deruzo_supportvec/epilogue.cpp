// svc_pair_epilogue: the row outputs of a one-vs-one classifier (modes 0 to 5, row tasks
// without the interpreter lock) and the data-preparation services around the Platt
// cross-validation (modes 6 to 10, with the lock held).
#include <string>

#include "bindings/buffers.hpp"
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
using deruzo::bindings::int_truncating_item;

std::int64_t ix_item(PyObject* seq, Py_ssize_t i) {
  deruzo::bindings::Item it(seq, i);
  return _ix(it.get());
}

// A buffer the service reads or writes: refused when null, before anything is written.
template <class T>
T* need(std::int64_t address, const char* type_name) {
  hp::require_address(address, type_name);
  return hp::caller_ptr<T>(address);
}

// The gather and glue addresses, read by int(): a null one is judged later, by what the mode touches.
constexpr deruzo::bindings::AddressRule kJudgedLater{{}, deruzo::bindings::IntRule::truncating,
                                                     deruzo::bindings::Nulls::allowed};

template <class T>
T* optional(std::int64_t address) {
  return address == 0 ? nullptr : hp::caller_ptr<T>(address);
}

std::int64_t data_mode(std::int64_t mode, PyObject* const* args, PyObject* params, std::int64_t out) {
  switch (mode) {
    case 6: {
      const std::int64_t rs = ix_item(params, 1), cs = ix_item(params, 2), ro = ix_item(params, 3),
                         co = ix_item(params, 4);
      const std::int64_t rows = kArgs.address(args[1], kJudgedLater), cols = kArgs.address(args[2], kJudgedLater);
      if ((rows == 0 && ro != rs) || (cols == 0 && co != cs)) {
        throw Refusal("svc gather: an identity axis must keep its length");
      }
      const std::int64_t src = kArgs.address(args[0], kJudgedLater);
      hp::checked_count(rs, cs, "svc gather");
      hp::checked_count(ro, co, "svc gather");
      if (rs * cs >= 1) hp::require_address(src, "float32");
      return host::svc_gather(optional<const std::uint32_t>(src), rs, cs, optional<const std::int32_t>(rows), ro,
                              optional<const std::int32_t>(cols), co, hp::caller_ptr<std::uint32_t>(out));
    }
    case 7: {
      const std::int64_t n = ix_item(params, 1), a = int_truncating_item(params, 2), b = int_truncating_item(params, 3);
      const std::int64_t gathered = int_truncating_item(params, 4);
      const std::int64_t src = kArgs.address(args[1], kJudgedLater);
      if (n == 0) return 0;
      const std::int64_t labels = kArgs.address(args[0], kJudgedLater), targets = kArgs.address(args[2], kJudgedLater);
      const bool gather = src != 0 && gathered != 0;
      return host::_glue_select(need<const std::int32_t>(labels, "int32"), n, a, b,
                                optional<const std::uint32_t>(src), gather, hp::caller_ptr<std::int32_t>(out),
                                need<float>(targets, "float32"), optional<std::uint32_t>(gathered));
    }
    case 8: {
      const std::int64_t n = ix_item(params, 1), W = ix_item(params, 2);
      deruzo::bindings::Item c_item(params, 3);
      const double C = deruzo::bindings::float_arg(c_item.get());
      const std::int64_t sw = kArgs.address(args[0], kJudgedLater), codes = kArgs.address(args[1], kJudgedLater),
                         cw = kArgs.address(args[2], kJudgedLater);
      if (cw != 0 && n > 0) hp::require_address(codes, "int32");
      return host::svc_c_rows(optional<const double>(sw), optional<const std::int32_t>(codes),
                              optional<const double>(cw), W, C, n, hp::caller_ptr<float>(out));
    }
    case 9: {
      const std::int64_t n = ix_item(params, 1), b = ix_item(params, 2), e = ix_item(params, 3);
      const std::int64_t wout = int_truncating_item(params, 4);
      if (e < b || n < e) throw Refusal("svc fold: bad fold range");
      if (n == 0) return 0;
      const std::int64_t labels = kArgs.address(args[0], kJudgedLater), order = kArgs.address(args[1], kJudgedLater),
                         weights = kArgs.address(args[2], kJudgedLater);
      return host::svc_fold(need<const std::int32_t>(labels, "int32"), need<const std::int32_t>(order, "int32"),
                            need<const float>(weights, "float32"), n, b, e, hp::caller_ptr<std::int32_t>(out),
                            need<float>(wout, "float32"));
    }
    default: {  // 10
      const std::int64_t n = ix_item(params, 1);
      const std::int64_t dec = kArgs.address(args[0], kJudgedLater), order = kArgs.address(args[1], kJudgedLater),
                         flags = kArgs.address(args[2], kJudgedLater);
      const std::int64_t table = int_truncating_item(params, 2), y = int_truncating_item(params, 3);
      if (n == 0) return 0;
      return host::svc_cv_assemble(need<const float>(dec, "float32"), need<const std::int32_t>(order, "int32"),
                                   need<const std::int32_t>(flags, "int32"), need<const void>(table, "int32"), n,
                                   hp::caller_ptr<double>(out), need<double>(y, "float64"));
    }
  }
}

}  // namespace

PyObject* svc_pair_epilogue_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    PyObject* params = args[4];
    deruzo::bindings::require_count(params, {5, "svc_pair_epilogue: params must contain 5 values", false});
    const std::int64_t mode = ix_item(params, 0);
    const std::int64_t out = int_truncating(args[3]);
    if (out == 0) throw Refusal("svc_pair_epilogue: null output");
    if (mode >= 6 && mode <= 10) return PyLong_FromLongLong(data_mode(mode, args, params, out));
    const std::int64_t n = ix_item(params, 1), P = ix_item(params, 2), k = ix_item(params, 3);
    const double x = deruzo::bindings::f64_item(params, 4);
    if (mode > 5) throw Refusal("svc_pair_epilogue: unknown mode");
    if (n == 0) return PyLong_FromLong(0);
    if (P < 1 || k < 2) throw Refusal("svc_pair_epilogue: needs a pair and two classes");
    const std::int64_t dec = int_truncating(args[0]), pairs = int_truncating(args[1]), ab = int_truncating(args[2]);
    hp::checked_count(n, P, "svc_pair_epilogue");
    hp::checked_count(n, k, "svc_pair_epilogue");
    hp::checked_count(k, 2 * k + 1, "svc_pair_epilogue");
    hp::require_address(dec, "float32");
    if (mode <= 4) hp::require_address(pairs, "int32");
    if (mode == 3 || mode == 4) hp::require_address(ab, "float64");
    // The class pairs are checked here and read again by every row: when the output meets an
    // input, checked where they lie first, then copied, so the pair checked is the pair used.
    using deruzo::bindings::As;
    deruzo::bindings::Buffers call(kArgs, "svc_pair_epilogue");
    call.at<const float>(As::read, dec, n * P);
    if (mode <= 4) call.at<const std::int32_t>(As::read, pairs, 2 * P);
    if (mode == 3 || mode == 4) call.at<const double>(As::read, ab, 2 * P);
    if (mode == 0) {
      call.at<float>(As::write, out, n * P);
    } else if (mode == 2 || mode == 5) {
      call.at<std::int64_t>(As::write, out, n);
    } else {
      call.at<double>(As::write, out, n * k);
    }
    const deruzo::core::PlacedScope scope(call.placement());
    const auto check_pairs = [&](const std::int32_t* pl) {
      for (std::int64_t p = 0; p < P; ++p) {
        const std::int64_t i = pl[2 * p], j = pl[2 * p + 1];
        if (i < 0 || j < 0 || i >= k || i == j || j >= k) throw Refusal("svc_pair_epilogue: invalid class pair");
      }
    };
    const deruzo::core::HeldInput<std::int32_t> held(optional<const std::int32_t>(pairs), 2 * P,
                                                           scope.shared() && mode <= 4, check_pairs);
    const std::int32_t* pl = held.get();
    if (mode != 5) check_pairs(pl);
    bool ok = true;
    {
      deruzo::bindings::Unlocked nogil;
      ok = host::pair_epilogue(mode, hp::caller_ptr<const float>(dec), n, P, k, pl, optional<const double>(ab), x,
                               hp::caller_ptr<void>(out));
    }
    if (!ok) throw Refusal("svc epilogue: a row raised (float division by zero or math domain error)");
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo_supportvec
