// cd_predict, shared by the estimator and solver modules; only their integer conversion
// (and so the text refusing booleans) differs.
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/kernel_method_entries.hpp"
#include "common/flush.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::bindings {

namespace {
// The addresses go by the module's to_int; this reader only words the listing's texts.
constexpr Readers kListing{"cd_predict"};
}  // namespace

PyObject* cd_predict_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    deruzo::bindings::require_count(params, {3, "cd_predict: params must contain n_rows, n_cols, intercept", false});
    const std::int64_t x_addr = to_int(args[0]);
    const std::int64_t coef_addr = to_int(args[1]);
    const std::int64_t out_addr = to_int(args[2]);
    hostptr::require_address(out_addr, "float32");
    const std::int64_t n_rows = [&] { Item it(params, 0); return to_int(it.get()); }();
    const std::int64_t n_cols = [&] { Item it(params, 1); return to_int(it.get()); }();
    const double intercept = [&] { Item it(params, 2); return float_arg(it.get()); }();
    {
      Unlocked nogil;
      if (n_rows < 1 || n_cols < 1) {
        throw Refusal("cd_predict_host needs n_rows and n_cols >= 1: got " + std::to_string(n_rows) + ", " +
                      std::to_string(n_cols));
      }
      if (n_rows == 1) throw Refusal("Parameter n_rows: number of rows cannot be less than two");
      // X and coef are copied before the one result is written: it meets nothing.
      Buffers call(kListing, "cd_predict");
      call.reads_first();
      const std::int64_t cells = hostptr::checked_count(n_rows, n_cols, "cd_predict");
      const std::vector<float> X = hostptr::copy_f32(call.at<const float>(As::read, x_addr, cells), cells);
      const std::vector<float> coef = hostptr::copy_f32(call.at<const float>(As::read, coef_addr, n_cols), n_cols);
      float* const out_p = call.at<float>(As::write, out_addr, n_rows);
      std::vector<float> out = gemm::host::gemm_oracle_at_leaf(X, coef, 2, n_rows, 1, n_cols,
                                                               gemm::host::standard_leaf_length(n_cols));
      const float b = static_cast<float>(intercept);
      if (b != 0.0f)
        for (float& v : out) v = flush(v + b);
      const core::PlacedScope scope(call.placement());
      hostptr::store(out_p, out);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo::bindings
