// garch(addrs, ints) -> B; var_fit(addrs, ints) -> 0 or the failing pivot;
// var_forecast(addrs, ints) -> h·K. All on the sequence executor.
#include <cstdint>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/garch_var.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/garch.hpp"
#include "sequence/vecar.hpp"

namespace deruzo_seqmodel {

namespace {

using deruzo::Refusal;
using deruzo::bindings::hostptr::checked_count;
using deruzo::bindings::hostptr::checked_sum;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::ops::record_of;
using deruzo::sequence::pyapi::ival;
namespace cat = deruzo::sequence::catalogue;
namespace vecar = deruzo::sequence::vecar;



}  // namespace

// Fits B series of length n and writes four outputs: params, info, sigma (one value per
// observation) and forecast (h per series). All sizes are checked first, the kernel then runs on
// private buffers, and the caller's memory is written last.
PyObject* garch_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const char* lengths = "garch: requires 5 addresses and 7 (or 9) integer parameters";
    deruzo::bindings::require_count(addrs, {5, lengths, false});
    // Seven integers, or nine with the optional pair at positions 7 and 8; ni records which form
    // came, and eight is refused.
    const Py_ssize_t ni = deruzo::bindings::require_count(ints, {7, lengths, false, 9});
    const std::int64_t B = ival(ints, 0), n = ival(ints, 1), h = ival(ints, 2), p = ival(ints, 3),
                       o = ival(ints, 4), q = ival(ints, 5), mean = ival(ints, 6);
    // Each order is bounded before any are added, so the sums below cannot overflow whatever the
    // caller passes.
    const bool orders_ok = p >= 0 && o >= 0 && q >= 0 && p <= 8 && o <= 8 && q <= 8;
    // Counts the fitted parameters: an optional mean, one constant and the p + o + q terms. A mean
    // with p = 1, o = 0, q = 1 gives 4. Bad orders get 99, which is over the limit of 8.
    const std::int64_t k = orders_ok ? (mean != 0 ? 1 : 0) + 1 + p + o + q : 99;
    if (B < 1 || n < 10 || h < 1 || !orders_ok || p + o + q < 1 || k > 8)
      throw Refusal("garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters");
    const char* me = "garch";
    // The workspace row: 4n + max(128, 3·(h + max order)) + 145 floats.
    const std::int64_t four_n = checked_count(4, n, me, 4);
    // Uses 8, the largest order allowed, in place of the actual maximum, so W is an upper bound on
    // the row. For n = 100 and h = 10, 3·18 = 54 is below 128 and W = 400 + 128 + 145 = 673.
    const std::int64_t fc = checked_count(3, checked_sum(h, 8, me), me, 4);
    const std::int64_t W = checked_sum(checked_sum(four_n, fc > 128 ? fc : 128, me), 145, me);
    const std::int64_t W_exact = deruzo::sequence::garch::workspace_floats(n, h, p, o, q);
    const std::int64_t ny = checked_count(B, n, me, 4);
    // A params row is p + o + q + 2 floats wide whether or not a mean is fitted, so the caller's
    // stride does not depend on that flag.
    const std::int64_t np = checked_count(B, p + o + q + 2, me, 4);
    const std::int64_t nf = checked_count(B, h, me, 4);
    // Called only for its refusal. The allocation size on the next line is an unchecked product
    // and relies on W_exact being no larger than W; a change to the workspace formula has to keep
    // that true.
    checked_count(B, W, me, 4);
    const std::int64_t nw = B * W_exact;
    // The series are copied in first and the four outputs copied out at the end: only
    // outputs over each other meet.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, me);
    float* y = exec.alloc(ny);
    exec.upload(y, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("y"), ny), ny);
    float* params = exec.alloc(np);
    // 4 * B needs no check of its own: B·n floats already passed, and n is at least 10.
    float* info = exec.alloc(4 * B);
    float* sigma = exec.alloc(ny);
    float* forecast = exec.alloc(nf);
    float* work = exec.alloc(nw);
    std::int64_t carried_i = 50;
    float carried_f = 1e-5f;
    if (ni == 9) {
      carried_i = ival(ints, 7);
      // The list holds integers, so this value arrives in units of 1e-9: 10000 means 1e-5, the
      // same as the default. The product is formed in double and narrowed once.
      carried_f = static_cast<float>(static_cast<double>(ival(ints, 8)) * 1e-9);
    }
    const deruzo::sequence::garch::GarchSlots s{
        .p = {.y = y, .params = params, .info = info, .sigma = sigma, .forecast = forecast, .work = work},
        .i = {.n = n, .h = h, .p = p, .o = o, .q = q, .mean = mean, .work_stride = W_exact, .carried = carried_i},
        .f = {.carried = carried_f}};
    exec.launch<deruzo::sequence::kernel::garch>(record_of(s), B);
    // Every output address is converted before the first copy out, so a refusal writes nothing.
    float* const params_out = call.write<float>({addrs, 1}, DERUZO_SEQ_F32("params"), np);
    float* const info_out = call.write<float>({addrs, 2}, DERUZO_SEQ_F32("info"), 4 * B);
    float* const sigma_out = call.write<float>({addrs, 3}, DERUZO_SEQ_F32("sigma"), ny);
    float* const forecast_out = call.write<float>({addrs, 4}, DERUZO_SEQ_F32("forecast"), nf);
    // Taken after all four outputs are declared, since outputs that share memory change how the
    // copies may run. The scope must stay alive until the last download.
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(params_out, params, np);
    exec.download(info_out, info, 4 * B);
    exec.download(sigma_out, sigma, ny);
    exec.download(forecast_out, forecast, nf);
    return PyLong_FromLongLong(B);
  });
}

// Least squares through the normal equations: build the lagged design X (T rows of D columns) and
// targets Y, scale X's columns, solve XᵀX·B = XᵀY by Cholesky, then form residuals and their
// covariance. The coefficients stay in scaled units until the end.
PyObject* var_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{4, -1}, {4, -1}},
        "var_fit: requires 4 addresses and 4 integer parameters");
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const std::int64_t n = ival(ints, 0), K = ival(ints, 1), p = ival(ints, 2), kt = ival(ints, 3);
    // The cast turns a negative kt into a huge value, so one comparison refuses both -1 and 2.
    if (K < 1 || p < 1 || static_cast<std::uint64_t>(kt) > 1)
      throw Refusal("var_fit: K >= 1, p >= 1 and k_trend 0 or 1");
    // Exact arithmetic: a lag order too large for the series is that refusal, not an overflow.
    const __int128 df = (static_cast<__int128>(n) - p) - (kt + static_cast<__int128>(K) * p);
    // With n = 20, K = 2, p = 3 and kt = 1, T = 17, D = 7 and df = 10. Passing this test also
    // proves n > p, so T below is positive and cannot overflow, and df is a divisor of at least 1.
    if (df < 1) throw Refusal("var_fit: too few observations for the lag order (need n - p > k_trend + K p)");
    const char* me = "var_fit";
    const std::int64_t D = checked_sum(kt, checked_count(K, p, me, 4), me);
    const std::int64_t T = n - p;
    const std::int64_t nyk = checked_count(n, K, me, 4);
    const std::int64_t nX = checked_count(D, T, me, 4);
    const std::int64_t nA = checked_count(D, D, me, 4);
    const std::int64_t nB = checked_count(D, K, me, 4);
    const std::int64_t nT = checked_count(T, K, me, 4);
    const std::int64_t nS = checked_count(K, K, me, 4);
    // The series are copied in first and the three outputs copied out at the end: only
    // outputs over each other meet.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, me);
    float* y = exec.alloc(nyk);
    exec.upload(y, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("y"), nyk), nyk);
    float* X = exec.alloc(nX);
    float* Y = exec.alloc(nT);
    float* scales = exec.alloc(D);
    float* A = exec.alloc(nA);
    float* Bm = exec.alloc(nB);
    float* fitted = exec.alloc(nT);
    float* resid = exec.alloc(nT);
    float* su = exec.alloc(nS);
    float* status = exec.alloc(1);
    const vecar::VarDesignSlots design{.p = {.y = y, .x = X, .targets = Y},
                                       .i = {.vars = K, .lags = p, .trend = kt, .cols = D}};
    if (T > vecar::design_block_rows(D)) {
      // Several row blocks: built and scaled by blocks, each touching only its own rows.
      vecar::design_by_rows(design, scales, T, exec.threads());
    } else {
      // The design must be complete before its columns are scaled. Both branches have to leave the
      // same state: Y filled, X scaled and the factors in scales, because every later step reads
      // them.
      exec.launch<deruzo::sequence::kernel::var_design>(record_of(design), nX);
      const vecar::ColscaleSlots colscale{.p = {.x = X, .scales = scales}, .i = {.rows = T, .cols = D}};
      exec.launch<deruzo::sequence::kernel::colscale>(record_of(colscale), D);
    }
    // The three products: each element one flushed FMA chain over the rows in order.
    auto gemm = [&exec](float* A0, float* B0, float* C0, std::int64_t M, std::int64_t N, std::int64_t Kd,
                        std::int64_t a_row, std::int64_t a_depth, std::int64_t b_depth, std::int64_t b_col) {
      // Element (i, j) sums a[i·a_row + k·a_depth] · b[k·b_depth + j·b_col] over k. Transposes are
      // therefore expressed by strides alone, with no copy: row step 1 and depth step D read X as
      // Xᵀ.
      const deruzo::sequence::ops::GemmSlots g{
          .p = {.a = A0, .b = B0, .c = C0, .partials = nullptr},
          .i = {.m = M, .n = N, .k = Kd, .a_row = a_row, .a_depth = a_depth, .b_depth = b_depth, .b_col = b_col,
                .accumulate = 0, .c_ld = N, .chunks = 0, .chunk_depth = 0, .phase = 0}};
      exec._gemm(record_of(g));
    };
    // XᵀX, D by D, summed over the T rows; the next call forms XᵀY, D by K, in Bm.
    gemm(X, X, A, D, D, T, 1, D, D, 1);
    gemm(X, Y, Bm, D, K, T, 1, D, K, 1);
    const vecar::CholsolveSlots solve{.p = {.a = A, .b = Bm, .status = status}, .i = {.dim = D, .rhs = K}};
    // One system, so one launch item. The solution replaces the right-hand side in Bm, which the
    // following products read as the coefficients.
    exec.launch<deruzo::sequence::kernel::cholsolve>(record_of(solve), 1);
    const auto st = static_cast<std::int64_t>(*status);
    // A failed factorization is an ordinary return value, not an exception. The output addresses
    // have not been converted and nothing has been written, so the caller must see 0 before
    // reading the outputs.
    if (st != 0) return PyLong_FromLongLong(st);
    // X is still scaled and so are the coefficients, and the two cancel in the product. This must
    // come before Bm is unscaled, or the fitted values and residuals would be wrong.
    gemm(X, Bm, fitted, T, K, D, D, 1, K, 1);
    const cat::SubtractSlots sub{.p = {.x = Y, .y = fitted, .out = resid}};
    exec.launch<deruzo::sequence::kernel::subtract>(record_of(sub), nT);
    gemm(resid, resid, su, K, K, T, 1, K, K, 1);
    // Turns the residual cross products into a covariance by dividing by df, not T: a factor of
    // 0.1 for df = 10. Narrowing df to 64 bits is exact, as it is below n.
    const cat::ScaleSlots scale{.p = {.x = su},
                                .f = {.scale = 1.0f / static_cast<float>(static_cast<std::int64_t>(df))}};
    exec.launch<deruzo::sequence::kernel::scale>(record_of(scale), nS);
    // Returns the coefficients to the units of the original columns. Bm has one row of K per
    // design column, so group K applies scales[0] to the first K values, scales[1] to the next K,
    // and so on.
    const cat::ScaleBySlots unscale{.p = {.x = Bm, .by = scales}, .i = {.n = 0, .group = K}};
    exec.launch<deruzo::sequence::kernel::scale_by>(record_of(unscale), nB);
    // The outputs are converted after the status test and before the first copy out.
    float* const params_out = call.write<float>({addrs, 1}, DERUZO_SEQ_F32("params"), nB);
    float* const sigma_out = call.write<float>({addrs, 2}, DERUZO_SEQ_F32("sigma_u"), nS);
    float* const resid_out = call.write<float>({addrs, 3}, DERUZO_SEQ_F32("resid"), nT);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(params_out, Bm, nB);
    exec.download(sigma_out, su, nS);
    exec.download(resid_out, resid, nT);
    return PyLong_FromLong(0);
  });
}

// Continues a system for h steps from p rows of history and the coefficients var_fit wrote, in a
// single launch item. The result is h rows of K values, and their total count is returned.
PyObject* var_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{3, -1}, {4, -1}},
        "var_forecast: requires 3 addresses and 4 integer parameters");
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    // The integer order differs from var_fit's: there is no n, and h comes last.
    const std::int64_t K = ival(ints, 0), p = ival(ints, 1), kt = ival(ints, 2), h = ival(ints, 3);
    if (K < 1 || p < 1 || h < 1 || static_cast<std::uint64_t>(kt) > 1)
      throw Refusal("var_forecast: K, p, h >= 1 and k_trend 0 or 1");
    const char* me = "var_forecast";
    const std::int64_t nh = checked_count(K, p, me, 4);
    // Must match the params size of var_fit, (kt + K·p)·K. With K = 2, p = 3, kt = 1 and h = 4
    // that is 14 coefficients, beside 6 history values and 8 forecasts.
    const std::int64_t nB = checked_count(K, checked_sum(nh, kt, me), me, 4);
    const std::int64_t no = checked_count(K, h, me, 4);
    // The history and the coefficients are copied in first and the forecasts copied out at
    // the end.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, me);
    float* hist = exec.alloc(nh);
    // Reads just K·p floats from the given address, so the caller must point it at the p rows to
    // continue from, not at the start of a longer series.
    exec.upload(hist, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("y"), nh), nh);
    float* Bm = exec.alloc(nB);
    exec.upload(Bm, call.read<float>({addrs, 1}, DERUZO_SEQ_F32("params"), nB), nB);
    float* out = exec.alloc(no);
    const vecar::VarForecastSlots s{.p = {.history = hist, .coef = Bm, .out = out},
                                    .i = {.vars = K, .lags = p, .trend = kt, .steps = h}};
    exec.launch<deruzo::sequence::kernel::var_forecast>(record_of(s), 1);
    // The inputs are already private copies, so the destination may overlap the history or the
    // coefficients without changing the forecast.
    float* dst = call.write<float>({addrs, 2}, DERUZO_SEQ_F32("out"), no);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(dst, out, no);
    return PyLong_FromLongLong(no);
  });
}

}  // namespace deruzo_seqmodel
