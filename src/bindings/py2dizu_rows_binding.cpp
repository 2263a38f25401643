#include "bindings/py2dizu_rows_binding.hpp"

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "core/py2dizu_rows.hpp"

namespace deruzo::bindings {

namespace {
// The addresses are read by int(); this reader only words the listing's texts.
constexpr Readers kListing{"py2dizu_rows"};
}  // namespace

PyObject* py2dizu_rows_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t mode = int_truncating(args[0]);
    if (mode < 1 || mode > 5) throw Refusal("py2dizu_rows: unknown mode");
    PyObject* params = args[3];
    const bool huber = mode == core::kHuberOut;
    require_count(params,
                  {huber ? 4 : 2, "py2dizu_rows: params must contain n, k (and, for HUBER_OUT, the pred address and thr)",
                   false});
    std::int64_t pred = 0;
    double thr = 0.0;
    if (huber) {
      pred = int_truncating(Item(params, 2).get());
      thr = float_arg(Item(params, 3).get());
    }
    const std::int64_t n = int_truncating(Item(params, 0).get());
    const std::int64_t k = int_truncating(Item(params, 1).get());
    const std::int64_t in_addr = int_truncating(args[1]);
    const std::int64_t out_addr = int_truncating(args[2]);
    if (n < 0 || k < 1) throw Refusal("py2dizu_rows: n >= 0 and k >= 1 required");
    if (n >= 1 && (in_addr == 0 || out_addr == 0 || (huber && pred == 0)))
      throw Refusal("py2dizu_rows: null buffer");
    if (n == 0) return PyLong_FromLong(0);
    // Element counts the transform touches must be addressable: rows of k values (two
    // outputs per row when k is 1) in the row modes, n values in the others.
    const bool rows = mode == core::kRowNormalize || mode == core::kSoftmax;
    const std::int64_t out_count = hostptr::checked_count(n, rows ? (k == 1 ? 2 : k) : 1, "py2dizu_rows");
    // The row modes read n rows of k values: out_count is that product when k > 1.
    const std::int64_t in_count = rows && k > 1 ? out_count : n;
    Buffers call(kListing, "py2dizu_rows");
    const void* in = nullptr;
    void* out = nullptr;
    const float* pred_in = nullptr;  // HUBER_OUT's alone
    if (mode == core::kLogF64) {
      in = call.at<const double>(As::read, in_addr, n);
      out = call.at<double>(As::write, out_addr, n);
    } else if (mode == core::kHuberOut) {
      in = call.at<const float>(As::read, in_addr, n);
      pred_in = call.at<const float>(As::read, pred, n);
      out = call.at<std::uint8_t>(As::write, out_addr, n);
    } else {
      in = call.at<const float>(As::read, in_addr, in_count);
      out = call.at<float>(As::write, out_addr, out_count);
    }
    {
      Unlocked nogil;
      // Serial: any placement gives the same bits; the verdict only names the buffers.
      const core::PlacedScope scope(call.placement());
      core::py2dizu_rows(mode, in, out, n, k, pred_in, thr);
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo::bindings
