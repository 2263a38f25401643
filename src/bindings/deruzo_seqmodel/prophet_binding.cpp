// The Prophet-style entries: day numbers and changepoints on caller memory, then time
// features, the MAP fit and prediction on the executor.
#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/deruzo_seqmodel/stl_prophet.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/prophet.hpp"
#include "sequence/prophet_prep.hpp"

namespace deruzo_seqmodel {

namespace {

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Item;
using deruzo::bindings::hostptr::checked_count;
using deruzo::bindings::hostptr::checked_sum;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::pyapi::ival;
using deruzo::sequence::pyapi::kArgs;
namespace pp = deruzo::sequence::prophet_prep;
namespace pyapi = deruzo::sequence::pyapi;
namespace prophet = deruzo::sequence::prophet;

// Sizes buffers for parts that may be absent: 0 becomes 1 and 5 stays 5, so the allocation is
// never empty. The true count travels beside the pointer, and the kernels have to go by that.
inline std::int64_t at_least_1(std::int64_t v) { return v > 1 ? v : 1; }

}  // namespace

// Turns N stamps into day numbers and then summarises them in three doubles. Kind 0 means the
// input already holds days as doubles; kind 1 means int64 nanosecond stamps.
PyObject* prophet_days_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{3, -1}, {2, -1}},
        "prophet_days: requires 3 addresses and 2 integer parameters");
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const std::int64_t N = ival(ints, 0), kind = ival(ints, 1);
    if (N < 1) throw Refusal("prophet_days: N >= 1");
    checked_count(N, 1, "prophet_days");
    // Day i from stamp i alone, then the summary from the days: serial, so a placement that
    // meets runs as it does at one worker.
    deruzo::bindings::Buffers call(kArgs, "prophet_days");
    double* days = call.lane_write<double>({addrs, 1}, DERUZO_PROPHET_BUF("days"), N);
    double* info = call.write<double>({addrs, 2}, DERUZO_PROPHET_BUF("info"), 3);
    if (kind != 0 && kind != 1) throw Refusal("prophet_days: kind must be 0 or 1");
    // Taken as double for both kinds. An int64 stamp is 8 bytes wide as well, so the extent of N
    // items is right either way, and the pointer is reinterpreted for kind 1.
    const double* src = call.lane_read<double>({addrs, 0}, DERUZO_PROPHET_BUF("t"), N);
    const deruzo::core::PlacedScope scope(call.placement());
    if (kind == 1) {
      pp::days_from_ns(reinterpret_cast<const std::int64_t*>(src), N, days);
    } else {
      // memmove rather than memcpy, because the caller may pass the same or overlapping memory for
      // t and days.
      std::memmove(days, src, static_cast<std::size_t>(N) * sizeof(double));
    }
    // Reads the converted days, not src: when the two share memory the stamps are already
    // overwritten by now.
    const pp::DaysInfo d = pp::days_info(days, N);
    // The status goes out twice, as a double in info[0] and as the return value.
    info[0] = static_cast<double>(d.status);
    info[1] = d.span;
    info[2] = d.spacing;
    return PyLong_FromLongLong(d.status);
  });
}

// K picks the mode: K >= 1 takes the caller's changepoints, K = 0 asks for none, and a negative K
// places S of them automatically. K = -1 with S = 25 gives 25, while K = -1 with S = 0 is treated
// like K = 0.
PyObject* prophet_changepoints_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{3, -1}, {4, -1}, {2, -1}},
        "prophet_changepoints: requires 3 addresses, 4 integer and 2 float parameters");
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const std::int64_t N = ival(ints, 0), K = ival(ints, 1), hist = ival(ints, 2), S = ival(ints, 3);
    const double start = deruzo::bindings::f64_item(floats, 0);
    const double scale = deruzo::bindings::f64_item(floats, 1);
    // Serial: a placement that meets runs as it does at one worker.
    deruzo::bindings::Buffers call(kArgs, "prophet_changepoints");
    // The addresses are converted before the mode is known, but their lengths depend on it: days
    // is read over N or hist items, and the output takes K, 1 or S floats. Each branch therefore
    // registers its own extent through call.at.
    const std::int64_t days_at = kArgs.address_item(addrs, 0, DERUZO_PROPHET_BUF("days"));
    const std::int64_t out_at = kArgs.address_item(addrs, 2, DERUZO_PROPHET_BUF("changepoints"));
    checked_count(N, 1, "prophet_changepoints");
    if (K >= 1) {
      // The range test reads the first and the last day.
      if (N < 1) throw Refusal("prophet_changepoints: N >= 1");
      checked_count(K, 1, "prophet_changepoints");
      const double* days = call.at<double>(As::read, days_at, N);
      float* out = call.at<float>(As::write, out_at, K);
      // The second address is converted in this branch alone; the other modes leave it unread.
      const double* user = call.read<double>({addrs, 1}, DERUZO_PROPHET_BUF("user changepoints"), K);
      const deruzo::core::PlacedScope scope(call.placement());
      // The count returned is the one user_changepoints reports; the output must have room for K
      // floats whatever it turns out to be.
      return PyLong_FromLongLong(pp::user_changepoints(days, N, user, K, start, scale, out));
    }
    if (K == 0 || S <= 0) {
      float* out = call.at<float>(As::write, out_at, 1);
      const deruzo::core::PlacedScope scope(call.placement());
      // No changepoints is expressed as a single one at 0 with a count of 1, so the caller gets a
      // filled, nonempty output.
      out[0] = 0.0f;
      return PyLong_FromLongLong(1);
    }
    // The automatic mode looks at the first hist days, so hist may not pass the N the caller
    // vouches for: with N = 100, 80 is accepted and 101 is refused.
    if (hist < 1 || hist > N) throw Refusal("prophet_changepoints: hist must be in [1, N]");
    checked_count(S, 1, "prophet_changepoints");
    const double* days = call.at<double>(As::read, days_at, hist);
    float* out = call.at<float>(As::write, out_at, S);
    const deruzo::core::PlacedScope scope(call.placement());
    pp::auto_changepoints(days, hist, S, start, scale, out);
    return PyLong_FromLongLong(S);
  });
}

// Computes the scaled time and the seasonal fractions on the executor. Doubles travel through its
// float buffers as raw pairs of 32-bit words, and start and scale as integer pieces, so no
// precision is lost on the way to the kernel.
PyObject* prophet_features_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{4, -1}, {2, -1}, {2, -1}},
        "prophet_features: requires 4 addresses, 2 integer and 2 float parameters");
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const std::int64_t N = ival(ints, 0), ns = ival(ints, 1);
    if (N < 1 || ns < 0) throw Refusal("prophet_features: N >= 1, ns >= 0");
    const double start = deruzo::bindings::f64_item(floats, 0);
    const double scale = deruzo::bindings::f64_item(floats, 1);
    // The days and periods are copied in first and the outputs copied out at the end: only
    // outputs over each other meet.
    deruzo::bindings::Buffers call(kArgs, "prophet_features");
    const double* days = call.read<double>({addrs, 0}, DERUZO_PROPHET_BUF("days"), N);
    float* t_out = call.write<float>({addrs, 2}, DERUZO_PROPHET_BUF("t"), N);
    // The address is converted here, but its pointer has to wait until nfrac has been formed and
    // checked.
    const std::int64_t frac_at = kArgs.address_item(addrs, 3, DERUZO_PROPHET_BUF("frac"));
    const char* me = "prophet_features";
    // Without seasons frac still has one column, so the caller must provide N floats there even
    // when ns = 0.
    const std::int64_t ns1 = at_least_1(ns);
    // With N = 10 and ns = 2 this is 30 items, the same total as the 10 entries of t and the 20 of
    // frac; with ns = 0 it is 20.
    const std::int64_t items = checked_count(checked_sum(ns1, 1, me), N, me);
    const std::int64_t nfrac = checked_count(N, ns1, me, 4);
    float* frac_out = call.at<float>(As::write, frac_at, nfrac);
    // Two float-sized words per double day, so N = 10 needs 20.
    const std::int64_t day_words = checked_count(2, N, me, 4);
    checked_count(ns, 1, me);
    float* periods = exec.alloc(2 * ns1);
    if (ns >= 1) {
      const double* p = call.read<double>({addrs, 1}, DERUZO_PROPHET_BUF("periods"), ns);
      for (std::int64_t s = 0; s < ns; ++s) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // periods.
        if (!(p[s] > 0.0)) throw Refusal("prophet_features: periods must be positive");
      }
      // A copy of bits, not a conversion: the double array is viewed as 2 * ns words, which mean
      // nothing when read as float values.
      exec.upload(periods, reinterpret_cast<const float*>(p), 2 * ns);
    }
    float* dbuf = exec.alloc(day_words);
    exec.upload(dbuf, reinterpret_cast<const float*>(days), day_words);
    float* tbuf = exec.alloc(N);
    float* fbuf = exec.alloc(nfrac);
    std::uint64_t sb, cb;
    // memcpy takes the exact bit pattern of each double, which split_f64 then cuts into the four
    // integers that fit the slots.
    std::memcpy(&sb, &start, 8);
    std::memcpy(&cb, &scale, 8);
    const prophet::F64Pieces ps = prophet::split_f64(sb), pc = prophet::split_f64(cb);
    const prophet::ProphetPrepSlots s{
        .p = {.days = dbuf, .periods = periods, .t = tbuf, .frac = fbuf},
        .i = {.n = N, .seasons = ns, .start0 = ps.p0, .start1 = ps.p1, .start2 = ps.p2, .start3 = ps.p3,
              .scale0 = pc.p0, .scale1 = pc.p1, .scale2 = pc.p2, .scale3 = pc.p3}};
    exec.launch<deruzo::sequence::kernel::prophet_prep>(deruzo::sequence::ops::record_of(s), items);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(t_out, tbuf, N);
    exec.download(frac_out, fbuf, nfrac);
    return PyLong_FromLong(0);
  });
}

// Fits B series that share one time axis, one design matrix and one set of changepoints; y,
// params, info and work are sized per series.
PyObject* prophet_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{9, -1}, {8, -1}, {1, -1}},
        "prophet_fit: requires 9 addresses, 8 integer and 1 float parameters");
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const std::int64_t B = ival(ints, 0), N = ival(ints, 1), ns = ival(ints, 2), H = ival(ints, 3),
                       C = ival(ints, 4), S = ival(ints, 5);
    if (B < 1 || N < 2 || ns < 0 || H < 0 || C < 0 || S < 0)
      throw Refusal("prophet_fit: B >= 1, N >= 2 and nonnegative counts");
    const char* me = "prophet_fit";
    // Parameters per series: S + C + 3, so 25 changepoints and 6 columns give 34. prophet_predict
    // forms the same sum, and the two must change together or fitted params would be read at the
    // wrong stride.
    const std::int64_t P = checked_sum(checked_sum(S, C, me), 3, me);
    // Scratch floats for one series: N, plus kWorkPerParam for each parameter, plus kWorkExtra.
    // Each stage is checked by itself, so an overflow in an inner sum or product cannot hide in
    // the outer one.
    const std::int64_t W = checked_sum(checked_sum(N, checked_count(prophet::kWorkPerParam, P, me, 4), me),
                                       prophet::kWorkExtra, me);
    const pyapi::ProphetXSizes xs = pyapi::prophet_x_sizes(N, ns, H, C, me);
    const std::int64_t ny = checked_count(B, N, me, 4);
    const std::int64_t np = checked_count(B, P, me, 4);
    const std::int64_t nw = checked_count(B, W, me, 4);
    const std::int64_t ninfo = checked_count(B, 4, me, 4);
    // Every input is copied in first and the outputs copied out at the end: only outputs over
    // each other meet.
    deruzo::bindings::Buffers call(kArgs, me);
    float* X;
    {
      // The three items need to live just for the call to _prophet_X, so the block releases them
      // early. X is declared outside because the launch still uses it.
      Item fr(addrs, 2), od(addrs, 3), ho(addrs, 4);
      X = pyapi::_prophet_X(exec, call, fr.get(), od.get(), ho.get(), N, ns, H, C, xs, me);
    }
    float* y = exec.alloc(ny);
    exec.upload(y, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("y"), ny), ny);
    float* t = exec.alloc(N);
    exec.upload(t, call.read<float>({addrs, 1}, DERUZO_SEQ_F32("t"), N), N);
    float* cps = exec.alloc(at_least_1(S));
    // With S = 0 the changepoints address is not converted and the one-float buffer stays
    // unfilled; the slots pass S so the kernel can tell. The prior scales follow the same pattern
    // with C.
    if (S >= 1) exec.upload(cps, call.read<float>({addrs, 5}, DERUZO_SEQ_F32("changepoints"), S), S);
    float* prior = exec.alloc(at_least_1(C));
    if (C >= 1) exec.upload(prior, call.read<float>({addrs, 6}, DERUZO_SEQ_F32("prior scales"), C), C);
    float* params = exec.alloc(np);
    float* info = exec.alloc(ninfo);
    float* work = exec.alloc(nw);
    const std::int64_t mult = ival(ints, 6), limit = ival(ints, 7);
    const float tau = deruzo::sequence::pyapi::fval(floats, 0);
    const prophet::ProphetFitSlots s{
        .p = {.y = y, .t = t, .x = X, .cps = cps, .prior = prior, .params = params, .info = info, .work = work},
        .i = {.n = N, .cols = C, .changepoints = S, .mult = mult, .work_per_series = W, .limit = limit},
        .f = {.tau = tau}};
    // One item per series. work_per_series gives the stride into work, which is why nw is B times
    // W.
    exec.launch<deruzo::sequence::kernel::prophet_fit>(deruzo::sequence::ops::record_of(s), B);
    // Both outputs are converted before the first copy out, so a refusal writes nothing.
    float* params_out = call.write<float>({addrs, 7}, DERUZO_SEQ_F32("params"), np);
    float* info_out = call.write<float>({addrs, 8}, DERUZO_SEQ_F32("info"), ninfo);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(params_out, params, np);
    exec.download(info_out, info, ninfo);
    return PyLong_FromLongLong(B);
  });
}

// Evaluates fitted series at M times. It takes the params and info that prophet_fit writes, with
// the same sizes per series, and the design matrix must be built for these M times with the same
// ns, H and C for the columns to line up.
PyObject* prophet_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{9, -1}, {7, -1}},
        "prophet_predict: requires 9 addresses and 7 integer parameters");
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const std::int64_t B = ival(ints, 0), M = ival(ints, 1), ns = ival(ints, 2), H = ival(ints, 3),
                       C = ival(ints, 4), S = ival(ints, 5);
    if (B < 1 || M < 1) throw Refusal("prophet_predict: B, M >= 1");
    if (ns < 0 || H < 0 || C < 0 || S < 0) throw Refusal("prophet_predict: ns, H, C and S must be >= 0");
    const char* me = "prophet_predict";
    const std::int64_t P = checked_sum(checked_sum(S, C, me), 3, me);
    const pyapi::ProphetXSizes xs = pyapi::prophet_x_sizes(M, ns, H, C, me);
    const std::int64_t np = checked_count(B, P, me, 4);
    // Four floats per series, as in prophet_fit, but read here instead of written.
    const std::int64_t ninfo = checked_count(B, 4, me, 4);
    const std::int64_t nout = checked_count(B, M, me, 4);
    // Every input is copied in first and the outputs copied out at the end: only outputs over
    // each other meet.
    deruzo::bindings::Buffers call(kArgs, me);
    float* X;
    {
      Item fr(addrs, 3), od(addrs, 4), ho(addrs, 5);
      X = pyapi::_prophet_X(exec, call, fr.get(), od.get(), ho.get(), M, ns, H, C, xs, me);
    }
    float* params = exec.alloc(np);
    exec.upload(params, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("params"), np), np);
    float* info = exec.alloc(ninfo);
    exec.upload(info, call.read<float>({addrs, 1}, DERUZO_SEQ_F32("info"), ninfo), ninfo);
    float* t = exec.alloc(M);
    exec.upload(t, call.read<float>({addrs, 2}, DERUZO_SEQ_F32("t"), M), M);
    float* cps = exec.alloc(at_least_1(S));
    // Changepoints are passed again by the caller rather than taken from params, so they have to
    // be the ones used in the fit.
    if (S >= 1) exec.upload(cps, call.read<float>({addrs, 6}, DERUZO_SEQ_F32("changepoints"), S), S);
    float* yhat = exec.alloc(nout);
    float* trend = exec.alloc(nout);
    const std::int64_t mult = ival(ints, 6);
    const prophet::ProphetPredictSlots s{
        .p = {.params = params, .info = info, .t = t, .x = X, .cps = cps, .yhat = yhat, .trend = trend},
        .i = {.times = M, .cols = C, .changepoints = S, .mult = mult}};
    // One item per series and time, unlike the fit: B = 2 and M = 30 launch 60 items, and yhat and
    // trend have 60 floats each.
    exec.launch<deruzo::sequence::kernel::prophet_predict>(deruzo::sequence::ops::record_of(s), nout);
    // Both output addresses are converted after the computation but before either copy, so a
    // refusal on trend leaves yhat unwritten as well.
    float* yhat_out = call.write<float>({addrs, 7}, DERUZO_SEQ_F32("yhat"), nout);
    float* trend_out = call.write<float>({addrs, 8}, DERUZO_SEQ_F32("trend"), nout);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(yhat_out, yhat, nout);
    exec.download(trend_out, trend, nout);
    return PyLong_FromLongLong(nout);
  });
}

}  // namespace deruzo_seqmodel
