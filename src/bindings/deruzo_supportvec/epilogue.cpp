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
T* need(T* p, const char* type_name) {
  if (p == nullptr) hp::require_address(0, type_name);
  return p;
}

// The gather and glue addresses, read by int(): a null one is judged later, by what the mode touches.
constexpr deruzo::bindings::AddressRule kJudgedLater{{}, deruzo::bindings::IntRule::truncating,
                                                     deruzo::bindings::Nulls::allowed};

// The data services run with the lock held, one step after another: their buffers are read
// as pointers, in the order of the services' refusals, and not listed.
template <class T>
T* pointer(PyObject* arg) {
  return kArgs.pointer<T>(arg, kJudgedLater);
}
template <class T>
T* pointer_item(PyObject* params, Py_ssize_t i) {
  return kArgs.pointer_item<T>(params, i, kJudgedLater);
}

std::int64_t data_mode(std::int64_t mode, PyObject* const* args, PyObject* params, void* out) {
  switch (mode) {
    case 6: {
      const std::int64_t rs = ix_item(params, 1), cs = ix_item(params, 2), ro = ix_item(params, 3),
                         co = ix_item(params, 4);
      const auto* rows = pointer<const std::int32_t>(args[1]);
      const auto* cols = pointer<const std::int32_t>(args[2]);
      if ((rows == nullptr && ro != rs) || (cols == nullptr && co != cs)) {
        throw Refusal("svc gather: an identity axis must keep its length");
      }
      const auto* src = pointer<const std::uint32_t>(args[0]);
      const std::int64_t src_cells = hp::checked_count(rs, cs, "svc gather");
      hp::checked_count(ro, co, "svc gather");
      if (src_cells >= 1) need(src, "float32");
      return host::svc_gather(src, rs, cs, rows, ro, cols, co, static_cast<std::uint32_t*>(out));
    }
    case 7: {
      const std::int64_t n = ix_item(params, 1), a = int_truncating_item(params, 2), b = int_truncating_item(params, 3);
      auto* gathered = pointer_item<std::uint32_t>(params, 4);
      const auto* src = pointer<const std::uint32_t>(args[1]);
      if (n == 0) return 0;
      const auto* labels = pointer<const std::int32_t>(args[0]);
      auto* targets = pointer<float>(args[2]);
      const bool gather = src != nullptr && gathered != nullptr;
      return host::_glue_select(need(labels, "int32"), n, a, b, src, gather, static_cast<std::int32_t*>(out),
                                need(targets, "float32"), gathered);
    }
    case 8: {
      const std::int64_t n = ix_item(params, 1), W = ix_item(params, 2);
      deruzo::bindings::Item c_item(params, 3);
      const double C = deruzo::bindings::float_arg(c_item.get());
      const auto* sw = pointer<const double>(args[0]);
      const auto* codes = pointer<const std::int32_t>(args[1]);
      const auto* cw = pointer<const double>(args[2]);
      if (cw != nullptr && n > 0) need(codes, "int32");
      return host::svc_c_rows(sw, codes, cw, W, C, n, static_cast<float*>(out));
    }
    case 9: {
      const std::int64_t n = ix_item(params, 1), b = ix_item(params, 2), e = ix_item(params, 3);
      auto* wout = pointer_item<float>(params, 4);
      if (e < b || n < e) throw Refusal("svc fold: bad fold range");
      if (n == 0) return 0;
      const auto* labels = pointer<const std::int32_t>(args[0]);
      const auto* order = pointer<const std::int32_t>(args[1]);
      const auto* weights = pointer<const float>(args[2]);
      return host::svc_fold(need(labels, "int32"), need(order, "int32"), need(weights, "float32"), n, b, e,
                            static_cast<std::int32_t*>(out), need(wout, "float32"));
    }
    default: {  // 10
      const std::int64_t n = ix_item(params, 1);
      const auto* dec = pointer<const float>(args[0]);
      const auto* order = pointer<const std::int32_t>(args[1]);
      const auto* flags = pointer<const std::int32_t>(args[2]);
      const auto* table = pointer_item<const void>(params, 2);
      auto* y = pointer_item<double>(params, 3);
      if (n == 0) return 0;
      return host::svc_cv_assemble(need(dec, "float32"), need(order, "int32"), need(flags, "int32"),
                                   need(table, "int32"), n, static_cast<double*>(out), need(y, "float64"));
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
    void* const out = pointer<void>(args[3]);
    if (out == nullptr) throw Refusal("svc_pair_epilogue: null output");
    if (mode >= 6 && mode <= 10) return PyLong_FromLongLong(data_mode(mode, args, params, out));
    const std::int64_t n = ix_item(params, 1), P = ix_item(params, 2), k = ix_item(params, 3);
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
      o = call.list<float>(As::write, static_cast<float*>(out), nP);
    } else if (mode == 2 || mode == 5) {
      o = call.list<std::int64_t>(As::write, static_cast<std::int64_t*>(out), n);
    } else {
      o = call.list<double>(As::write, static_cast<double*>(out), nk);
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
