// svc_ovo_layout and svc_dual_gemv: the one-vs-one layout of a multi-class SVC and its
// dual products.
#include <string>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/hostptr.hpp"
#include "svm/host/svc_ovo_host.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;

// A pair's support and dual addresses, read by int(): a null one is refused by its pair's count.
constexpr deruzo::bindings::AddressRule kPairBuffer{{}, deruzo::bindings::IntRule::truncating,
                                                    deruzo::bindings::Nulls::allowed};

}  // namespace

// Works in three stages: each pair's addresses, classes and count are gathered into pairs, then
// the output sizes are settled and the outputs listed, and only then does the host routine run
// without the interpreter lock. All Python objects are read before that release. The result is L,
// the value the host routine returns when it is not one of its two error codes.
PyObject* svc_ovo_layout_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    PyObject *sup = args[0], *dual = args[1], *meta = args[2], *outs = args[3];
    // P is read first because the other lengths depend on it: three pairs need three support
    // addresses, three dual addresses and 3 * 3 + 3 = 12 meta values.
    const std::int64_t P = int_truncating_item(meta, 2);
    if (P < 0 || deruzo::bindings::seq_length(sup) != P || deruzo::bindings::seq_length(dual) != P ||
        deruzo::bindings::seq_length(meta) != 3 * P + 3) {
      throw Refusal("svc_ovo_layout: one support and one dual address per pair, meta [k, n, P, (i, j, m) * P]");
    }
    // Each pair's support rows and dual values; the support list and the dual rows hold up
    // to cap columns, n_support the k counts.
    Buffers call(kArgs, "svc_ovo_layout");
    deruzo::svm::impl::OvoPairs pairs;
    for (std::int64_t p = 0; p < P; ++p) {
      // Both addresses are declared before the pair's length m is known and resolved once it has
      // been checked. Meta holds three values per pair after its three leading ones, so pair 1
      // reads slots 6, 7 and 8. A pair with m = 0 may have null addresses.
      const auto s = call.declare<const std::int32_t>(As::read, {sup, static_cast<Py_ssize_t>(p)}, kPairBuffer);
      const auto d = call.declare<const float>(As::read, {dual, static_cast<Py_ssize_t>(p)}, kPairBuffer);
      const std::int64_t i = int_truncating_item(meta, 3 * p + 3), j = int_truncating_item(meta, 3 * p + 4),
                         m = int_truncating_item(meta, 3 * p + 5);
      if (m < 0 || (m > 0 && (!s.given() || !d.given()))) {
        throw Refusal("svc_ovo_layout: a pair's support or dual buffer is null");
      }
      hp::checked_count(m, 1, "svc_ovo_layout");
      pairs.supports.push_back(call.resolve(s, m));
      pairs.duals.push_back(call.resolve(d, m));
      pairs.i.push_back(i);
      pairs.j.push_back(j);
      pairs.m.push_back(m);
    }
    const std::int64_t k = int_truncating_item(meta, 0), n = int_truncating_item(meta, 1);
    deruzo::bindings::require_count(outs, {4, "svc_ovo_layout: out_addrs [support, n_support, dual_coef, cap]", false});
    const std::int64_t o_sup = int_truncating_item(outs, 0), o_ns = int_truncating_item(outs, 1),
                       o_dual = int_truncating_item(outs, 2);
    const std::int64_t cap = int_truncating_item(outs, 3);
    // At least two classes are needed, since dual_coef has k - 1 rows.
    if (k < 2 || n < 0 || o_sup == 0 || o_ns == 0 || o_dual == 0) {
      throw Refusal("svc_ovo_layout: needs two classes and three output buffers");
    }
    // n_support holds k counts and dual_coef (k - 1) rows of up to cap columns.
    hp::checked_count(k, 1, "svc_ovo_layout");
    // With k = 3 and cap = 10 the dual output holds 2 * 10 = 20 floats. A negative cap counts as
    // zero columns here, so the product is never negative.
    const std::int64_t dual_count = hp::checked_count(k - 1, cap > 0 ? cap : 0, "svc_ovo_layout");
    // Classes outside 0 <= i < j < k would place coefficients outside dual_coef.
    for (std::int64_t p = 0; p < P; ++p) {
      if (!(0 <= pairs.i[p] && pairs.i[p] < pairs.j[p] && pairs.j[p] < k)) {
        throw Refusal("svc_ovo_layout: a pair's classes must satisfy 0 <= i < j < k");
      }
    }
    std::int32_t* support = call.at<std::int32_t>(As::write, o_sup, cap);
    std::int32_t* n_support = call.at<std::int32_t>(As::write, o_ns, k);
    float* dual_coef = call.at<float>(As::write, o_dual, dual_count);
    std::int64_t L = 0;
    {
      deruzo::bindings::Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      L = deruzo::svm::host::ovo_layout_host(pairs, k, n, cap, support, n_support, dual_coef);
      // The host routine reports failure through negative values; they are turned into refusals
      // here so that neither can reach the caller as a length.
      if (L == -2) throw Refusal("svc_ovo_layout: more support vectors than the output holds");
      if (L == -1) throw Refusal("svc_ovo_layout: a support index is outside the training rows");
    }
    return PyLong_FromLongLong(L);
  });
}

// Takes the coefficients, the kernel values, dims [m, n] with an optional third value, and the
// output address. The host routine gets m coefficients and m * n kernel values and fills n sums;
// the return value is n.
PyObject* svc_dual_gemv_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    PyObject* dims = args[2];
    const std::int64_t m = int_truncating_item(dims, 0), n = int_truncating_item(dims, 1);
    // The third slot may be left out, which means no negation; when present, a nonzero value turns
    // it on.
    const bool negate = deruzo::bindings::seq_length(dims) >= 3 && int_truncating_item(dims, 2) != 0;
    const std::int64_t out = int_truncating(args[3]);
    // This test comes before the early return below, so a null output is refused even when n is 0.
    if (m < 0 || n < 0 || out == 0) throw Refusal("svc_dual_gemv: bad dims or null output");
    if (n == 0) return PyLong_FromLong(0);
    const std::int64_t coef = int_truncating(args[0]), kmat = int_truncating(args[1]);
    // With m = 0 both inputs may be null, and the host routine is still called for the n outputs.
    if (m > 0 && (coef == 0 || kmat == 0)) throw Refusal("svc_dual_gemv: null input");
    const std::int64_t mn = hp::checked_count(m, n, "svc_dual_gemv");
    hp::checked_count(n, 1, "svc_dual_gemv");  // the output holds n values even when m is 0
    Buffers call(kArgs, "svc_dual_gemv");
    const float* coefs = call.at<const float>(As::read, coef, m);
    const float* kernel = call.at<const float>(As::read, kmat, mn);
    float* sums = call.at<float>(As::write, out, n);
    {
      deruzo::bindings::Unlocked nogil;
      // The placement is asked for after the three buffers are listed, so it can take account of
      // them all.
      const deruzo::core::PlacedScope scope(call.placement());
      deruzo::svm::host::dual_gemv_host(coefs, kernel, m, n, negate, sums);
    }
    return PyLong_FromLongLong(n);
  });
}

// The registered names are these two wrappers, which pass their arguments on unchanged to the host
// bindings above.
PyObject* svc_ovo_layout_binding(PyObject* s, PyObject* const* a, Py_ssize_t n) {
  return svc_ovo_layout_host_binding(s, a, n);
}
PyObject* svc_dual_gemv_binding(PyObject* s, PyObject* const* a, Py_ssize_t n) {
  return svc_dual_gemv_host_binding(s, a, n);
}

}  // namespace deruzo_supportvec
