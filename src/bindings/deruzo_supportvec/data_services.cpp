// The data-preparation services of svc_pair_epilogue around the Platt cross-validation
// (modes 6 to 10), run with the interpreter lock held, one step after another.
#include "bindings/deruzo_supportvec/data_services.hpp"

#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "svm/host/svc_proba.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace host = deruzo::svm::host;
using deruzo::Refusal;
using deruzo::bindings::int_truncating_item;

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

}  // namespace

std::int64_t svc_data_service(std::int64_t mode, PyObject* const* args, PyObject* params) {
  void* const out = pointer<void>(args[3]);
  if (out == nullptr) throw Refusal("svc_pair_epilogue: null output");
  switch (mode) {
    case 6: {
      const std::int64_t rs = _ix_item(params, 1), cs = _ix_item(params, 2), ro = _ix_item(params, 3),
                         co = _ix_item(params, 4);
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
      const std::int64_t n = _ix_item(params, 1), a = int_truncating_item(params, 2), b = int_truncating_item(params, 3);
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
      const std::int64_t n = _ix_item(params, 1), W = _ix_item(params, 2);
      deruzo::bindings::Item c_item(params, 3);
      const double C = deruzo::bindings::float_arg(c_item.get());
      const auto* sw = pointer<const double>(args[0]);
      const auto* codes = pointer<const std::int32_t>(args[1]);
      const auto* cw = pointer<const double>(args[2]);
      if (cw != nullptr && n > 0) need(codes, "int32");
      return host::svc_c_rows(sw, codes, cw, W, C, n, static_cast<float*>(out));
    }
    case 9: {
      const std::int64_t n = _ix_item(params, 1), b = _ix_item(params, 2), e = _ix_item(params, 3);
      auto* wout = pointer_item<float>(params, 4);
      if (e < b || n < e) throw Refusal("svc fold: bad fold range");
      if (n == 0) return 0;
      const auto* labels = pointer<const std::int32_t>(args[0]);
      const auto* order = pointer<const std::int32_t>(args[1]);
      const auto* weights = pointer<const float>(args[2]);
      // The null checks in the order the services have always made them.
      need(wout, "float32");
      need(weights, "float32");
      need(order, "int32");
      need(labels, "int32");
      auto* fold_out = static_cast<std::int32_t*>(out);
      const auto rows = deruzo::core::span(order, 0, n);
      const bool order_shared =
          rows.meets(deruzo::core::span(fold_out, 0, n)) || rows.meets(deruzo::core::span(wout, 0, n - (e - b)));
      return host::svc_fold(labels, order, weights, n, b, e, fold_out, wout, order_shared);
    }
    default: {  // 10
      const std::int64_t n = _ix_item(params, 1);
      const auto* dec = pointer<const float>(args[0]);
      const auto* order = pointer<const std::int32_t>(args[1]);
      const auto* flags = pointer<const std::int32_t>(args[2]);
      const auto* table = pointer_item<const void>(params, 2);
      auto* y = pointer_item<double>(params, 3);
      if (n == 0) return 0;
      need(y, "float64");
      need(table, "int32");
      need(flags, "int32");
      need(order, "int32");
      need(dec, "float32");
      auto* cv_out = static_cast<double*>(out);
      const auto rows = deruzo::core::span(order, 0, n);
      const bool order_shared = rows.meets(deruzo::core::span(cv_out, 0, n)) || rows.meets(deruzo::core::span(y, 0, n));
      return host::svc_cv_assemble(dec, order, flags, table, n, cv_out, y, order_shared);
    }
  }
}

}  // namespace deruzo_supportvec
