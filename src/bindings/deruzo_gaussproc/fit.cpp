// deruzo_gaussproc entries of the regression fit, the predictive covariance and the
// Cholesky factor and solve.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/deruzo_gaussproc/module.hpp"
#include "bindings/gp_host_predict.hpp"
#include "bindings/hostptr.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "gaussian_process/gpc_items.hpp"
#include "gaussian_process/host/gpr_oracle.hpp"
#include "gaussian_process/host/sample_y_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::entry_head;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::bindings::gp_host_predict::copy_f32;
using deruzo::bindings::gp_host_predict::gp_count;
using deruzo::bindings::gp_host_predict::rebuild_listed;
using deruzo::bindings::gp_host_predict::kArgs;
using deruzo::bindings::gp_host_predict::kBuffers;
using deruzo::core::PlacedScope;
namespace hostptr = deruzo::bindings::hostptr;
namespace chol = deruzo::cholesky::host;
namespace gph = deruzo::gaussian_process::host;

namespace deruzo_gaussproc {
namespace {

// A factor into the caller's buffer, a large one in pieces over tasks: its copy, and the
// faults of fresh caller pages, would otherwise take a good part of the factorisation's time.
void write_lower(float* l_out, const std::vector<float>& lower) {
  // The length comes from the factor, not from the destination, so l_out must have room for all of
  // lower. The entries list it with n·n elements.
  deruzo::core::parallel_copy(lower.data(), static_cast<std::int64_t>(lower.size()), l_out);
}

// Writes the factor and its scalars {info, nb, logdet, jitter} (float64).
void write_factor(const chol::CholHostFactor& f, float* l_out, double* s) {
  // The four scalars keep the order in which cholesky_solve takes them back as params 2 to 5. A
  // change here has to be made there too.
  write_lower(l_out, f.lower);
  s[0] = static_cast<double>(f.info);
  s[1] = static_cast<double>(f.nb);
  s[2] = f.logdet;
  s[3] = f.jitter;
}

// params 0..5 of the posterior entries: n_train, n_features, n_star, n_nodes, n_ls, info.
struct PosteriorSizes {
  // info is the status of the earlier fit, passed in by the caller and handed on to the prediction
  // or sampling routine.
  std::int64_t n_train, d, n_star, n_nodes, n_ls, info;
};

// Both posterior entries keep these six values at the same positions, so their own extra params
// start at index 6.
PosteriorSizes read_posterior_sizes(PyObject* params) {
  PosteriorSizes z{};
  z.n_train = int_truncating_item(params, 0);
  z.d = int_truncating_item(params, 1);
  z.n_star = int_truncating_item(params, 2);
  z.n_nodes = int_truncating_item(params, 3);
  z.n_ls = int_truncating_item(params, 4);
  z.info = int_truncating_item(params, 5);
  return z;
}

// The kernel (addrs 4..7) and the copies of xtrain, l, dual and xstar (addrs 0..3) of a fitted
// regression, every size product settled before the first copy.
struct PosteriorInputs {
  gph::GPHostKernelSpec spec;
  std::vector<float> xtrain, l, dual, xstar;
};

// The results are vectors owned by the returned struct, so the computation can run without the
// interpreter lock and without looking at the caller's input buffers again.
PosteriorInputs read_posterior_inputs(Buffers& call, PyObject* addrs, const PosteriorSizes& z, const char* who) {
  PosteriorInputs in;
  // The kernel's four addresses start at index 4 here, after the four arrays; in gpr_fit they
  // start at index 2.
  in.spec = rebuild_listed(call, addrs, 4, z.n_nodes, z.n_ls, who);
  const std::int64_t c_xtrain = gp_count(z.n_train, z.d, who), c_l = gp_count(z.n_train, z.n_train, who),
                     c_xstar = gp_count(z.n_star, z.d, who);
  // The count is dropped: the call is made for its check, before any of the arrays is copied.
  gp_count(z.n_star, z.n_star, who);  // the posterior covariance
  in.xtrain = copy_f32(call, addrs, 0, c_xtrain);
  in.l = copy_f32(call, addrs, 1, c_l);
  in.dual = copy_f32(call, addrs, 2, gp_count(z.n_train, 1, who));
  in.xstar = copy_f32(call, addrs, 3, c_xstar);
  return in;
}

// Takes copied inputs and raw output pointers, no Python objects, so it can run with the
// interpreter lock released. Every validation and all the arithmetic come before the first store,
// so a refusal leaves the three outputs as they were.
std::int64_t _gpr_fit_run(const Buffers& call, std::span<const float> x, std::span<const float> y,
                          const gph::GPHostKernelSpec& spec, std::int64_t n, std::int64_t d, float alpha, float* l_out,
                          float* dual_out, double* s) {
  gph::gpr_host_validate_data(x, n, d, "X");
  gph::gpr_host_validate_targets(y, n);
  gph::gpr_host_validate_kernel(spec, d);
  gph::gpr_host_validate_alpha(alpha);
  // The training rows are passed on both sides, which gives the n by n matrix of x against itself.
  std::vector<float> k = gph::gpr_host_kernel_matrix(x, n, x, n, d, spec, true);
  // The matrix is checked before it is moved into the factorisation; k must not be read after that
  // move.
  chol::chol_host_validate_matrix(k, n, "the matrix");
  chol::chol_host_validate_jitter(alpha);
  // alpha is passed as the factor's jitter, which is why it is also checked by the jitter rule
  // above.
  const chol::CholHostFactor f = chol::chol_host_factor_lower(std::move(k), n, alpha);
  // Starts as n zeros so that a failed factorisation still has a full dual to write out.
  std::vector<float> dual(static_cast<std::size_t>(n), 0.0f);
  float ydot = 0.0f, lml = 0.0f;
  // The solve needs a usable factor. With a nonzero info it is skipped, and dual, ydot and lml
  // stay 0.
  if (f.info == 0) {
    dual = chol::chol_host_solve(f, y, 1);
    ydot = deruzo::gaussian_process::gpr_ydot_host(y.data(), dual.data(), n);
    lml = gph::gpr_host_lml(ydot, f.logdet, n);
  }
  // Opened only now because the stores below are the only writes to caller memory, and results may
  // overlap one another.
  const PlacedScope scope(call.placement());
  // The factor is written whatever info says, so a caller has to test info before using it.
  write_lower(l_out, f.lower);
  std::copy(dual.begin(), dual.end(), dual_out);
  s[0] = static_cast<double>(f.info);
  s[1] = static_cast<double>(f.nb);
  // A failed factorisation reports 0 instead of the factor's own logdet, in line with the zero
  // ydot and lml.
  s[2] = f.info == 0 ? f.logdet : 0.0;
  s[3] = ydot;
  s[4] = lml;
  // A failed factorisation is reported through this value and s[0], not by an exception.
  return f.info;
}

}  // namespace

PyObject* gpr_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // The counts are checked first, so the fixed indices used below exist in both sequences.
    entry_head(
        nargs, args,
        {9,
         "gpr_fit: addrs must contain 9 addresses (x, y, kinds, kparams, ls_len, ls, l_out, dual_out, scalars_out), "
         "got "},
        {5, "gpr_fit: params must contain 5 values (n_train, n_features, n_nodes, n_ls, alpha), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // The kernel is read and x, y copied before the first store; the results are plain
    // copies at the end: only results over results take the scope.
    Buffers call(kArgs, "gpr_fit");
    call.reads_first();
    const std::int64_t l_out = kArgs.address_item(addrs, 6, kBuffers.f32),
                       dual_out = kArgs.address_item(addrs, 7, kBuffers.f32),
                       scalars_out = kArgs.address_item(addrs, 8, kBuffers.f64);
    const std::int64_t n = int_truncating_item(params, 0), d = int_truncating_item(params, 1),
                       n_nodes = int_truncating_item(params, 2), n_ls = int_truncating_item(params, 3);
    // alpha is narrowed to float32 as it is read, so the validation and the fit see the same
    // rounded value.
    const float alpha = f32_item(params, 4);
    const gph::GPHostKernelSpec spec = rebuild_listed(call, addrs, 2, n_nodes, n_ls, "gpr_fit");
    const std::int64_t c_x = gp_count(n, d, "gpr_fit");
    const std::int64_t c_l = gp_count(n, n, "gpr_fit");  // l_out
    const std::vector<float> x = copy_f32(call, addrs, 0, c_x);
    // One count serves y and dual, which both have n elements.
    const std::int64_t c_y = gp_count(n, 1, "gpr_fit");
    const std::vector<float> y = copy_f32(call, addrs, 1, c_y);
    float* l = call.at<float>(As::write, l_out, c_l);
    float* dual = call.at<float>(As::write, dual_out, c_y);
    // The length 5 matches the scalars s[0] to s[4] that _gpr_fit_run fills: info, nb, logdet,
    // ydot and lml.
    double* scalars = call.at<double>(As::write, scalars_out, 5);
    std::int64_t info = 0;
    {
      Unlocked nogil;
      // The output pointers were taken while the lock was held; from here the work needs no Python
      // object.
      info = _gpr_fit_run(call, x, y, spec, n, d, alpha, l, dual, scalars);
    }
    return PyLong_FromLongLong(info);
  });
}

PyObject* gpr_predict_cov_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args, {10, "gpr_predict_cov: addrs must contain 10 addresses, got "},
               {6, "gpr_predict_cov: params must contain 6 or 9 values, got ", true, 9});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    bool normalize_y = false;
    float y_std = 1.0f, y_mean = 0.0f;
    // The head check leaves 6 or 9 values. With 6, normalize_y stays false and the predictions go
    // out unscaled.
    if (seq_length(params) == 9) {
      normalize_y = int_truncating_item(params, 6) != 0;
      y_std = f32_item(params, 7);
      y_mean = f32_item(params, 8);
    }
    // A covariance scales with the square of the target's scale: y_std = 2 gives a factor of 4.
    const float y_var = deruzo::flush(y_std * y_std);
    // Inputs copied first, the two results plain copies at the end.
    Buffers call(kArgs, "gpr_predict_cov");
    call.reads_first();
    const std::int64_t mean_out = kArgs.address_item(addrs, 8, kBuffers.f32),
                       cov_out = kArgs.address_item(addrs, 9, kBuffers.f32);
    const PosteriorSizes z = read_posterior_sizes(params);
    const PosteriorInputs in = read_posterior_inputs(call, addrs, z, "gpr_predict_cov");
    float* mean_at = call.at<float>(As::write, mean_out, gp_count(z.n_star, 1, "gpr_predict_cov"));
    float* cov_at = call.at<float>(As::write, cov_out, gp_count(z.n_star, z.n_star, "gpr_predict_cov"));
    {
      Unlocked nogil;
      // Both results are local vectors, so the rescaling below is finished before any caller
      // memory is touched.
      auto [mean, cov] =
          gph::gpr_host_predict_cov(in.xtrain, in.l, in.dual, z.n_train, z.d, in.spec, z.info, in.xstar, z.n_star);
      if (normalize_y) {
        // Maps the mean back to the target's units, flushing after the product and again after the
        // sum. With y_std = 2 and y_mean = 10, a mean of 1.5 becomes 3 and then 13.
        for (float& m : mean) m = deruzo::flush(deruzo::flush(y_std * m) + y_mean);
        // The covariance is scaled but not shifted, since adding a constant to the targets leaves
        // it unchanged: 0.25 with y_std = 2 becomes 1.
        for (float& c : cov) c = deruzo::flush(y_var * c);
      }
      const PlacedScope scope(call.placement());
      std::copy(mean.begin(), mean.end(), mean_at);
      std::copy(cov.begin(), cov.end(), cov_at);
    }
    // Returns the number of predicted rows, not a status.
    return PyLong_FromLongLong(z.n_star);
  });
}

PyObject* gpr_sample_y_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    entry_head(
        nargs, args,
        {9,
         "gpr_sample_y: addrs must contain 9 addresses (xtrain, l, dual, xstar, kinds, kparams, ls_len, ls, y_out), "
         "got "},
        {9,
         "gpr_sample_y: params must contain 9 values (n_train, n_features, n_star, n_nodes, n_ls, info, n_samples, "
         "seed_lo, seed_hi), or 12 (+ normalize_y, y_std, y_mean), got ",
         true, 12});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    bool normalize_y = false;
    float y_std = 1.0f, y_mean = 0.0f;
    // The optional three values follow the nine required ones, so here they sit at 9 to 11 rather
    // than at 6 to 8.
    if (seq_length(params) == 12) {
      normalize_y = int_truncating_item(params, 9) != 0;
      y_std = f32_item(params, 10);
      y_mean = f32_item(params, 11);
    }
    // Inputs copied first, the one result written last.
    Buffers call(kArgs, "gpr_sample_y");
    call.reads_first();
    const std::int64_t y_out = kArgs.address_item(addrs, 8, kBuffers.f32);
    // Reads params 0 to 5 only; n_samples and the two seed halves follow at 6, 7 and 8.
    const PosteriorSizes z = read_posterior_sizes(params);
    const std::int64_t n_samples = int_truncating_item(params, 6);
    const std::int64_t seed_hi = int_truncating_item(params, 8);
    const std::int64_t seed_lo = int_truncating_item(params, 7);
    // Joins the halves into one 64-bit seed: seed_lo = 1 and seed_hi = 2 give 0x200000001. The
    // high half is made unsigned before the shift, so its top bit moves without signed overflow.
    const std::uint64_t seed = static_cast<std::uint64_t>(seed_lo) | (static_cast<std::uint64_t>(seed_hi) << 32);
    // For 50 query rows and 4 samples, y_out holds 200 values.
    const std::int64_t c_y = gp_count(z.n_star, n_samples, "gpr_sample_y");  // y_out
    const PosteriorInputs in = read_posterior_inputs(call, addrs, z, "gpr_sample_y");
    float* y_at = call.at<float>(As::write, y_out, c_y);
    {
      Unlocked nogil;
      std::vector<float> s =
          gph::gpr_host_sample_y(in.xtrain, in.l, in.dual, z.n_train, z.d, in.spec, z.info, in.xstar, z.n_star,
                                 n_samples, seed);
      if (normalize_y) {
        // Samples are values of the target, so they take both the scale and the shift, with the
        // same two flushes as the mean in gpr_predict_cov.
        for (float& v : s) v = deruzo::flush(deruzo::flush(y_std * v) + y_mean);
      }
      const PlacedScope scope(call.placement());
      std::copy(s.begin(), s.end(), y_at);
    }
    return PyLong_FromLongLong(n_samples);
  });
}

PyObject* cholesky_factor_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args, {3, "cholesky_factor: addrs must contain 3 addresses (a, l_out, scalars_out), got "},
               {2, "cholesky_factor: params must contain 2 values (n, jitter), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // The matrix is copied first, the factor and its scalars plain copies at the end.
    Buffers call(kArgs, "cholesky_factor");
    call.reads_first();
    const std::int64_t l_out = kArgs.address_item(addrs, 1, kBuffers.f32),
                       scalars_out = kArgs.address_item(addrs, 2, kBuffers.f64);
    const std::int64_t n = int_truncating_item(params, 0);
    // Item holds the reference to the params element while float_arg converts it; the temporary
    // lasts until the end of this statement.
    const double jitter64 = deruzo::bindings::float_arg(deruzo::bindings::Item(params, 1).get());
    const std::int64_t nn = gp_count(n, n, "cholesky_factor");
    std::vector<float> a = listed_copy_f32(call, int_truncating_item(addrs, 0), nn);
    float* l = call.at<float>(As::write, l_out, nn);
    double* scalars = call.at<double>(As::write, scalars_out, 4);
    // The value is narrowed before its validation below, so what is checked is the float32 that
    // the factorisation uses.
    const auto jitter = static_cast<float>(jitter64);
    std::int64_t info = 0;
    {
      Unlocked nogil;
      // Both checks come before the factorisation and before any store, so a refused matrix or
      // jitter leaves the outputs unwritten.
      chol::chol_host_validate_matrix(a, n, "the matrix");
      chol::chol_host_validate_jitter(jitter);
      // The copy is moved in to spare a second n by n array, so a must not be read afterwards.
      const chol::CholHostFactor f = chol::chol_host_factor_lower(std::move(a), n, jitter);
      const PlacedScope scope(call.placement());
      // The factor and its four scalars are written even when info is nonzero; the caller learns
      // of a failure from info.
      write_factor(f, l, scalars);
      info = f.info;
    }
    return PyLong_FromLongLong(info);
  });
}

// Rebuilds the factor object from the caller's array and the scalars that cholesky_factor wrote,
// then solves for nrhs right-hand sides.
PyObject* cholesky_solve_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args, {3, "cholesky_solve: addrs must contain 3 addresses (l, b, x_out), got "},
               {6, "cholesky_solve: params must contain 6 values (n, nrhs, info, nb, logdet, jitter), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // The factor and b are copied first, the solution written last.
    Buffers call(kArgs, "cholesky_solve");
    call.reads_first();
    const std::int64_t x_out = kArgs.address_item(addrs, 2, kBuffers.f32);
    chol::CholHostFactor f;
    f.n = int_truncating_item(params, 0);
    const std::int64_t nrhs = int_truncating_item(params, 1);
    // The stored status goes back into the factor, so the solver is given the outcome of the
    // factorisation along with its values.
    f.info = int_truncating_item(params, 2);
    f.nb = int_truncating_item(params, 3);
    const double logdet = deruzo::bindings::float_arg(deruzo::bindings::Item(params, 4).get());
    const double jitter = deruzo::bindings::float_arg(deruzo::bindings::Item(params, 5).get());
    // b and the solution share one size: n = 3 with nrhs = 2 makes 6 elements each.
    const std::int64_t c_l = gp_count(f.n, f.n, "cholesky_solve"), c_b = gp_count(f.n, nrhs, "cholesky_solve");
    f.lower = copy_f32(call, addrs, 0, c_l);
    const std::vector<float> b = copy_f32(call, addrs, 1, c_b);
    float* x_at = call.at<float>(As::write, x_out, c_b);
    // A float32 that was widened to float64 on the way out comes back unchanged through this cast.
    f.logdet = static_cast<float>(logdet);
    f.jitter = static_cast<float>(jitter);
    {
      Unlocked nogil;
      // The solution is a separate vector, so x_out may lie over b or the factor without
      // disturbing the solve.
      const std::vector<float> x = chol::chol_host_solve(f, b, nrhs);
      const PlacedScope scope(call.placement());
      std::copy(x.begin(), x.end(), x_at);
    }
    // The return value is the constant 0 and carries no information about info.
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_gaussproc
