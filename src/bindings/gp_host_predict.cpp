/*
 * Runs Gaussian process regression and classification predictions on the host, from raw buffer
 * addresses that Python passes in. A predict binding reads its sizes and addresses with the
 * interpreter lock held, rebuilds the kernel from postfix tables, copies the fitted arrays into
 * vectors and lists the outputs in a Buffers call; only then does it drop the lock and start the
 * run. The run keeps the mean and variance in local vectors until its inputs are used up, then
 * opens a placement scope and stores them. The one-vs-rest combination differs in reading its
 * class columns straight from the caller's memory.
 */
#include "bindings/gp_host_predict.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/host_gemm_simd.hpp"
#include "gaussian_process/gp_var_seg.hpp"
#include "gaussian_process/gpc_common.hpp"
#include "gaussian_process/host/gpc_steps.hpp"
#include "gaussian_process/unnorm.hpp"

namespace deruzo::bindings::gp_host_predict {
namespace {

namespace gph = gaussian_process::host;
using cholesky::host::chol_host_hex32_bits;
using core::PlacedScope;
using std::to_string;

// A listed output the run is about to write, refused as "deruzo: null <type> buffer address"
// when its address was 0.
template <class T>
T* required(T* out, const char* type_name) {
  // The literal 0 makes require_address throw its usual text for the type. The runs call this just
  // before storing, so their refusals of sizes and data come ahead of a null output's.
  if (out == nullptr) hostptr::require_address(0, type_name);
  return out;
}

}  // namespace

GPHostKernelSpec rebuild_listed(Buffers& call, PyObject* addrs, Py_ssize_t first, std::int64_t n_nodes,
                                std::int64_t n_ls, const std::string& who) {
  // Takes four consecutive slots from `first`: the regression entry passes 4 and reads slots 4 to
  // 7, the classification entry passes 6 and reads slots 6 to 9.
  const std::int64_t kinds = int_truncating_item(addrs, first), kparams = int_truncating_item(addrs, first + 1),
                     ls_len = int_truncating_item(addrs, first + 2), ls = int_truncating_item(addrs, first + 3);
  return _rebuild_kernel_spec(call, kinds, kparams, ls_len, ls, n_nodes, n_ls, who);
}

// Listed before the copy: the copy's refusals (address 0, a negative count) are the cases
// that list nothing, so the list is the same either way.
std::vector<float> copy_f32(Buffers& call, PyObject* addrs, Py_ssize_t slot, std::int64_t count) {
  const std::int64_t at = int_truncating_item(addrs, slot);
  // The returned vector owns its values, so the run can use them without the lock whatever later
  // happens to the caller's buffer.
  return hostptr::copy_f32(call.at<const float>(As::read, at, count), count);
}

std::vector<std::int32_t> copy_i32(Buffers& call, PyObject* addrs, Py_ssize_t slot, std::int64_t count) {
  const std::int64_t at = int_truncating_item(addrs, slot);
  return hostptr::copy_i32(call.at<const std::int32_t>(As::read, at, count), count);
}

std::int64_t gp_count(std::int64_t a, std::int64_t b, const char* who) {
  // A negative size counts as zero elements instead of being refused here. With n_star = -1 the
  // output count becomes 0, and the run is left to refuse n_star with its own text.
  if (a < 0 || b < 0) return 0;
  return hostptr::checked_count(a, b, who);
}

// Evaluates the postfix tables with a stack: a leaf pushes one spec, a sum or product pops two and
// pushes their combination, and `consumed` walks the length-scale table from left to right. For
// kinds [0, 2, 5, 1, 4], with ls_len 3 at node 1 and n_ls 3, the constant and the RBF (scales 0 to
// 2) are multiplied, the white noise is pushed and then added, which leaves one spec and consumed
// = 3.
GPHostKernelSpec _rebuild_kernel_spec(Buffers& call, std::int64_t kinds, std::int64_t kparams, std::int64_t ls_len,
                                      std::int64_t ls, std::int64_t n_nodes, std::int64_t n_ls,
                                      const std::string& who) {
  if (n_nodes < 1) {
    throw Refusal(who + ": the kernel spec must have at least one postfix node, got " + to_string(n_nodes));
  }
  if (n_ls < 0) throw Refusal(who + ": n_ls cannot be negative, got " + to_string(n_ls));
  // The node tables hold n_nodes values and the length-scale table n_ls: counts no buffer
  // can have are refused before the first node is read.
  hostptr::checked_count(n_nodes, 1, who.c_str());
  hostptr::checked_count(n_ls, 1, who.c_str());
  hostptr::require_address(kinds, "int32");
  hostptr::require_address(kparams, "float32");
  hostptr::require_address(ls_len, "int32");
  // Required even when n_ls is 0, so a kernel without length scales must still pass a nonzero
  // table address.
  hostptr::require_address(ls, "float32");
  const auto* kind_at = call.at<const std::int32_t>(As::read, kinds, n_nodes);
  const auto* param_at = call.at<const float>(As::read, kparams, n_nodes);
  const auto* len_at = call.at<const std::int32_t>(As::read, ls_len, n_nodes);
  const auto* table = call.at<const float>(As::read, ls, n_ls);
  std::vector<GPHostKernelSpec> stack;
  std::int64_t consumed = 0;
  for (std::int64_t i = 0; i < n_nodes; ++i) {
    const std::int32_t k = kind_at[i];
    const float p = param_at[i];
    if (k == gph::GP_K_CONST || k == gph::GP_K_WHITE) {
      const bool is_const = k == gph::GP_K_CONST;
      // NaN needs its own test because p < 0.0f is false for it, so the sign check below would let
      // it through.
      if (std::isnan(p)) {
        throw Refusal(is_const ? "gp_kernel_const: constant_value is NaN; refused by name (DEVIATION 1768)"
                               : "gp_kernel_white: noise_level is NaN; refused by name (DEVIATION 1768)");
      }
      // -0.0 is not below 0.0f and passes.
      if (p < 0.0f) {
        if (is_const) {
          throw Refusal("gp_kernel_const: constant_value must be non-negative, got bits 0x" + chol_host_hex32_bits(p) +
                        ". A negative constant kernel is not positive semi-definite, so the factorization would "
                        "refuse at a pivot several stages downstream of the actual mistake");
        }
        throw Refusal("gp_kernel_white: noise_level must be non-negative, got bits 0x" + chol_host_hex32_bits(p));
      }
      // Constant and white leaves carry an empty length-scale list; their ls_len entry is not
      // looked at and `consumed` stays where it is.
      stack.push_back(gph::_leaf(k, p, {}));
    } else if (k == gph::GP_K_RBF || k == gph::GP_K_MATERN) {
      const std::int64_t c = len_at[i];
      if (c < 1) {
        throw Refusal(who + ": node " + to_string(i) + " is an RBF or Matern leaf with ls_len " + to_string(c) +
                      "; a leaf consumes at least one length scale, so the two sides of this boundary disagree about "
                      "the spec");
      }
      // End of this leaf's half-open slice, tested before the table is read. With consumed = 2 and
      // c = 3 the leaf covers [2, 5), so a table of 4 is refused and a table of 5 is used up
      // exactly.
      const std::int64_t e = consumed + c;
      if (e > n_ls) {
        throw Refusal(who + ": node " + to_string(i) + " consumes length scales [" + to_string(consumed) + ", " +
                      to_string(e) + ") of a table holding " + to_string(n_ls) +
                      "; the two sides of this boundary disagree about the table");
      }
      const std::vector<float> slice(table + consumed, table + e);
      if (k == gph::GP_K_RBF) {
        gph::_validate_length_scale(slice, "gp_kernel_rbf");
        // An RBF has no scalar parameter: its kparams value is neither checked nor kept, and 0.0f
        // stands in its place.
        stack.push_back(gph::_leaf(gph::GP_K_RBF, 0.0f, slice));
      } else {
        gph::_validate_length_scale(slice, "gp_kernel_matern");
        const std::uint32_t b = std::bit_cast<std::uint32_t>(p);
        // Comparing bits demands exactly 0.5, 1.5 or 2.5. The float next to 1.5, 0x3fc00001, is
        // refused, and so is NaN without a test of its own.
        if (b != 0x3f000000u && b != 0x3fc00000u && b != 0x40200000u) {
          throw Refusal("gp_kernel_matern: refusing nu with bits 0x" + chol_host_hex32_bits(p) +
                        ". Only the three CLOSED FORMS are implemented -- nu = 0.5 (bits 0x3f000000), 1.5 "
                        "(0x3fc00000) and 2.5 (0x40200000), scikit-learn kernels.py:1722-1730. The general case needs "
                        "kv, a modified Bessel function of the second kind, which has no implementation in this "
                        "repository on any column. nu = inf is the RBF and is refused here too. DEVIATION 1765");
        }
        stack.push_back(gph::_leaf(gph::GP_K_MATERN, p, slice));
      }
      // The next RBF or Matern leaf starts where this one ended, so the table must list the scales
      // in the order the leaves appear in the postfix expression.
      consumed = e;
    } else if (k == gph::GP_K_SUM || k == gph::GP_K_PROD) {
      // An operator needs both operands already on the stack; this also refuses an expression that
      // begins with one, before back() is called on an empty stack.
      if (stack.size() < 2) {
        throw Refusal(who + ": node " + to_string(i) + " combines a stack of " + to_string(stack.size()) +
                      " operands; the postfix expression is malformed");
      }
      // The right operand was pushed last and so comes off first. Taking them the other way round
      // would swap the sides of the combined spec.
      GPHostKernelSpec right = std::move(stack.back());
      stack.pop_back();
      GPHostKernelSpec left = std::move(stack.back());
      stack.pop_back();
      stack.push_back(gph::_combine(left, right, k));
    } else {
      throw Refusal(who + ": node " + to_string(i) + " has unknown kind " + to_string(k) +
                    ". The GP_K_* codes are 0 CONST, 1 WHITE, 2 RBF, 3 MATERN, 4 SUM, 5 PROD, mirrored in _gp_impl.py");
    }
  }
  // The stack cannot be empty here, since there is at least one node and an operator turns two
  // operands into one. What this catches is too few operators: kinds [0, 1] leave two operands.
  if (stack.size() != 1) {
    throw Refusal(who + ": the postfix expression leaves " + to_string(stack.size()) +
                  " operands on the stack; a well-formed kernel leaves exactly one");
  }
  // A slice past the end was refused in the loop, so only leftover scales reach this: leaves
  // taking 3 of 5 are refused, because the kernel and its table do not match.
  if (consumed != n_ls) {
    throw Refusal(who + ": the leaves consumed " + to_string(consumed) + " length scales of the " + to_string(n_ls) +
                  " sent; the two sides of this boundary disagree about the table");
  }
  // back() gives a reference into the stack, not a local variable, so without the explicit move
  // the spec would be copied.
  return std::move(stack.back());
}

// The mean is the cross kernel times `dual`; the variance is the kernel diagonal minus the column
// sums of squares of the cross kernel solved against the factor `l`. Returns how many variances
// were clamped. Without return_std that is 0, and var_out, std_out and clamped_out are not
// touched, so they may be null.
std::int64_t _gpr_predict_run(std::span<const float> xtrain, std::span<const float> l, std::span<const float> dual,
                              const GPHostKernelSpec& spec, std::span<const float> xstar, std::int64_t n_train,
                              std::int64_t n_features, std::int64_t n_star, std::int64_t info, bool return_std,
                              float* mean_out, float* var_out, float* std_out, std::int32_t* clamped_out,
                              bool normalize_y, float y_std, float y_mean, bool outputs_meet) {
  using checks::numerics::portable_sqrtf;
  if (info != 0) {
    throw Refusal("gpr_predict_host: refusing to predict from a FAILED fit (info=" + to_string(info) +
                  "). The factor's columns from " + cholesky::host::chol_host_info_minus_one(info) +
                  " onward are unfinished, and solving against them returns infinities that look like numbers. "
                  "DEVIATION 1634");
  }
  if (n_star < 1) throw Refusal("gpr_predict_host: n_star must be positive, got " + to_string(n_star));
  const float y_var = flush(y_std * y_std);
  gph::gpr_host_validate_data(xstar, n_star, n_features, "X_star");
  const float d = flush(gph::gpr_host_kernel_diag(spec));
  std::vector<float> ks = gph::gpr_host_kernel_matrix(xtrain, n_train, xstar, n_star, n_features, spec, false);
  const std::vector<float> mean = core::host_gemm_identical(ks, dual, 2, n_star, 1, n_train);
  std::int64_t clamps = 0;
  std::vector<float> var, sd;
  std::vector<std::int32_t> flag;
  if (return_std) {
    // The solve takes over the storage of `ks`, so the mean has to be computed before this line;
    // nothing may read `ks` afterwards.
    const std::vector<float> v = cholesky::host::chol_host_trsm_lower(l, std::move(ks), n_train, n_star);
    const std::vector<float> sums = gaussian_process::gp_var_seg_sumsq_cols(v, n_train, n_star);
    var.resize(static_cast<std::size_t>(n_star));
    sd.resize(var.size());
    flag.resize(var.size());
    for (std::int64_t j = 0; j < n_star; ++j) {
      const float raw = flush(d - sums[j]);
      // Rounding can push the difference below zero, which has no real square root. With d = 1 and
      // a sum of 1.25, raw is -0.25, the variance and deviation become 0 and the flag 1. A NaN
      // also fails the comparison and becomes 0.
      const float vj = raw > 0.0f ? raw : 0.0f;
      var[j] = vj;
      sd[j] = flush(portable_sqrtf(vj));
      // Comparing bits flags each value the clamp changed, including a -0.0 turned into 0.0, which
      // != on floats would miss. A raw value of exactly 0.0 is not flagged.
      flag[j] = std::bit_cast<std::uint32_t>(vj) != std::bit_cast<std::uint32_t>(raw) ? 1 : 0;
      clamps += flag[j];
    }
  }
  // The results are complete in local vectors by now, so outputs that overlap can affect only the
  // stores below, and a refusal above leaves the caller's buffers unwritten.
  const PlacedScope scope(outputs_meet);
  float* mo = required(mean_out, "float32");
  // With normalize_y the mean goes back to the scale of the targets: mean 1.5, y_std 2 and y_mean
  // 10 give 13.
  for (std::int64_t j = 0; j < n_star; ++j) mo[j] = normalize_y ? flush(y_mean + flush(y_std * mean[j])) : mean[j];
  if (return_std) {
    float* vo = required(var_out, "float32");
    float* so = required(std_out, "float32");
    std::int32_t* co = required(clamped_out, "int32");
    for (std::int64_t j = 0; j < n_star; ++j) {
      vo[j] = var[j];
      // With normalize_y only the deviation is rescaled, while var_out receives the variance as
      // computed. For y_std 2 and a variance of 0.25, var_out gets 0.25 and std_out sqrt(4 * 0.25)
      // = 1.
      so[j] = normalize_y ? flush(portable_sqrtf(flush(y_var * var[j]))) : sd[j];
      co[j] = flag[j];
    }
  }
  return clamps;
}

// The latent mean is the cross kernel times the residual of `y` against `pi`. With want_proba the
// latent variance and the probabilities follow; without it var_out and proba_out are not touched
// and may be null. Success returns 0, and failures are thrown.
std::int64_t _gpc_predict_run(std::span<const float> xtrain, std::span<const float> y, std::span<const float> pi,
                              std::span<const float> wsr, std::span<const float> l, const GPHostKernelSpec& spec,
                              std::span<const float> xstar, std::int64_t n_train, std::int64_t n_features,
                              std::int64_t n_star, bool want_proba, float* mean_out, float* var_out, double* proba_out,
                              bool outputs_meet) {
  if (n_star < 1) throw Refusal("gpc_predict_host: n_star must be positive, got " + to_string(n_star));
  gph::gpr_host_validate_data(xtrain, n_train, n_features, "X_train");
  gph::gpr_host_validate_data(xstar, n_star, n_features, "X_star");
  gph::gpr_host_validate_kernel(spec, n_features);
  gaussian_process::gpc_validate_labels(y, n_train);
  // The steps below get n_train as the size of all three arrays, so the spans must agree with it:
  // n_train = 3 needs 3, 3 and 9 values.
  if (static_cast<std::int64_t>(pi.size()) != n_train || static_cast<std::int64_t>(wsr.size()) != n_train ||
      static_cast<std::int64_t>(l.size()) != n_train * n_train) {
    throw Refusal("gpc_predict_host: the fitted arrays hold pi " + to_string(pi.size()) + ", W_sr " +
                  to_string(wsr.size()) + " and L " + to_string(l.size()) + " values; n_train " + to_string(n_train) +
                  " needs n_train, n_train and n_train^2");
  }
  const float d = gph::gpr_host_kernel_diag(spec);
  const std::vector<float> r = gph::gpc_residual(y, pi);
  const std::vector<float> ks = gph::gpr_host_kernel_matrix(xtrain, n_train, xstar, n_star, n_features, spec, false);
  const std::vector<float> mean = core::host_gemm_identical(ks, r, 2, n_star, 1, n_train);
  std::vector<float> var;
  if (want_proba) {
    // The rows are scaled by `wsr` before the solve, and `ks` is only read here, not moved as in
    // the regression run.
    std::vector<float> v = cholesky::host::chol_host_trsm_lower(l, gph::gpc_scale_rows(ks, wsr, n_train, n_star),
                                                                n_train, n_star);
    var = gph::gpc_latent_var(v, n_train, n_star, d);
  }
  const PlacedScope scope(outputs_meet);
  float* mo = required(mean_out, "float32");
  for (std::int64_t j = 0; j < n_star; ++j) mo[j] = mean[j];
  // Must come before the size comparison: without want_proba `var` is empty while `mean` holds
  // n_star values, so that check would refuse a valid call.
  if (!want_proba) return 0;
  if (mean.size() != var.size()) {
    throw Refusal("gpc_proba: the latent mean holds " + to_string(mean.size()) + " rows and the variance " +
                  to_string(var.size()));
  }
  // Computed after the mean has been stored, but from the local vectors, so an overlap between the
  // outputs cannot change the probabilities.
  const std::vector<double> proba = gph::gpc_proba(mean, var, n_star);
  float* vo = required(var_out, "float32");
  double* po = required(proba_out, "float64");
  for (std::int64_t j = 0; j < n_star; ++j) {
    vo[j] = var[j];
    po[j] = proba[j];
  }
  return 0;
}

// Returns the number of clamped variances as a Python int. Sizes, kernel and input copies are
// settled in that order before any output is listed, so a bad input is refused with the outputs
// unwritten.
PyObject* gpr_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t np = deruzo::bindings::entry_head(
        nargs, args,
        {12,
         "gpr_predict: addrs must contain 12 addresses (xtrain, l, dual, xstar, kinds, kparams, ls_len, ls, "
         "mean_out, var_out, std_out, clamped_out), got "},
        {7,
         "gpr_predict: params must contain 7 values (n_train, n_features, n_star, n_nodes, n_ls, return_std, "
         "info), or 10 (+ normalize_y, y_std, y_mean), got ",
         true, 10});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // The kernel tables are read and the arrays copied before the first store: only outputs
    // over outputs take the scope.
    Buffers call(kArgs, "gpr_predict");
    call.reads_first();
    bool normalize_y = false;
    float y_std = 1.0f, y_mean = 0.0f;
    // The 7-value form keeps normalize_y false, and the run then stores the mean and deviation
    // unscaled.
    if (np == 10) {
      normalize_y = int_truncating_item(params, 7) != 0;
      y_std = f32_item(params, 8);
      y_mean = f32_item(params, 9);
    }
    const std::int64_t mean_out = int_truncating_item(addrs, 8), var_out = int_truncating_item(addrs, 9),
                       std_out = int_truncating_item(addrs, 10), clamped_out = int_truncating_item(addrs, 11);
    const std::int64_t n_train = int_truncating_item(params, 0), n_features = int_truncating_item(params, 1),
                       n_star = int_truncating_item(params, 2), n_nodes = int_truncating_item(params, 3),
                       n_ls = int_truncating_item(params, 4);
    const bool return_std = int_truncating_item(params, 5) != 0;
    const std::int64_t info = int_truncating_item(params, 6);
    const GPHostKernelSpec spec = rebuild_listed(call, addrs, 4, n_nodes, n_ls, "gpr_predict");
    // Every size product is settled before the first copy.
    const char* who = "gpr_predict";
    // For n_train 100, n_features 4 and n_star 10 these are 400, 10000 and 40 elements.
    const std::int64_t c_xtrain = gp_count(n_train, n_features, who), c_l = gp_count(n_train, n_train, who),
                       c_xstar = gp_count(n_star, n_features, who);
    // The outputs hold n_star values and the cross kernel n_train * n_star.
    const std::int64_t c_star = gp_count(n_star, 1, who);
    // Called for its refusal alone: the run allocates a cross kernel of this size, so an
    // impossible product has to stop here.
    gp_count(n_train, n_star, who);
    const std::vector<float> xtrain = copy_f32(call, addrs, 0, c_xtrain);
    const std::vector<float> l = copy_f32(call, addrs, 1, c_l);
    const std::vector<float> dual = copy_f32(call, addrs, 2, gp_count(n_train, 1, who));
    const std::vector<float> xstar = copy_f32(call, addrs, 3, c_xstar);
    float* mean_at = call.at<float>(As::write, mean_out, c_star);
    float *var_at = nullptr, *std_at = nullptr;
    std::int32_t* clamped_at = nullptr;
    // Without return_std these three outputs are not listed, so their addresses may be 0 or
    // overlap the mean without consequence.
    if (return_std) {
      var_at = call.at<float>(As::write, var_out, c_star);
      std_at = call.at<float>(As::write, std_out, c_star);
      clamped_at = call.at<std::int32_t>(As::write, clamped_out, c_star);
    }
    // Ask this only after the last output is listed; one listed later would be missing from the
    // answer.
    const bool outputs_meet = !call.apart();
    std::int64_t clamps = 0;
    {
      // Nothing in this block may touch a Python object. The run works on vectors and raw
      // pointers, and the block ends before the result object is created.
      Unlocked nogil;
      clamps = _gpr_predict_run(xtrain, l, dual, spec, xstar, n_train, n_features, n_star, info, return_std, mean_at,
                                var_at, std_at, clamped_at, normalize_y, y_std, y_mean, outputs_meet);
    }
    return PyLong_FromLongLong(clamps);
  });
}

PyObject* gpc_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const Py_ssize_t np = seq_length(params);
    // The length of params is not checked until later, so the output kind is read only when a
    // seventh value exists; otherwise it is 0, meaning no conversion.
    const std::int64_t out_kind = np == 7 ? int_truncating_item(params, 6) : 0;
    const Py_ssize_t na = seq_length(addrs);
    // The fourteenth address is the conversion's output, accepted only together with a nonzero
    // output kind.
    if (!(na == 13 || (na == 14 && out_kind != 0))) {
      throw Refusal(
          "gpc_predict: addrs must contain 13 addresses (xtrain, y, pi, wsr, l, xstar, kinds, kparams, ls_len, ls, "
          "mean_out, var_out, proba_out), got " +
          to_string(na));
    }
    if (np != 6 && np != 7) {
      throw Refusal(
          "gpc_predict: params must contain 6 values (n_train, n_features, n_star, n_nodes, n_ls, want_proba), got " +
          to_string(np));
    }
    const std::int64_t n_train = int_truncating_item(params, 0), n_features = int_truncating_item(params, 1),
                       n_star = int_truncating_item(params, 2), n_nodes = int_truncating_item(params, 3),
                       n_ls = int_truncating_item(params, 4);
    const bool want_proba = int_truncating_item(params, 5) != 0;
    // The kernel tables are read and the arrays copied before the first store; the binary
    // form reads the mean or the probabilities back from the caller's outputs, so only
    // outputs over outputs take the scope.
    Buffers call(kArgs, "gpc_predict");
    call.reads_first();
    const std::int64_t mean_out = int_truncating_item(addrs, 10), var_out = int_truncating_item(addrs, 11),
                       proba_out = int_truncating_item(addrs, 12);
    const GPHostKernelSpec spec = rebuild_listed(call, addrs, 6, n_nodes, n_ls, "gpc_predict");
    const char* who = "gpc_predict";
    const std::int64_t c_xtrain = gp_count(n_train, n_features, who), c_l = gp_count(n_train, n_train, who),
                       c_xstar = gp_count(n_star, n_features, who);
    // The outputs hold n_star values and the cross kernel n_train * n_star.
    const std::int64_t c_star = gp_count(n_star, 1, who);
    gp_count(n_train, n_star, who);
    const std::vector<float> xtrain = copy_f32(call, addrs, 0, c_xtrain);
    const std::vector<float> y = copy_f32(call, addrs, 1, gp_count(n_train, 1, who));
    const std::vector<float> pi = copy_f32(call, addrs, 2, gp_count(n_train, 1, who));
    const std::vector<float> wsr = copy_f32(call, addrs, 3, gp_count(n_train, 1, who));
    const std::vector<float> l = copy_f32(call, addrs, 4, c_l);
    const std::vector<float> xstar = copy_f32(call, addrs, 5, c_xstar);
    float* mean_at = call.at<float>(As::write, mean_out, c_star);
    float* var_at = nullptr;
    double* proba_at = nullptr;
    // A call for the mean alone leaves both pointers null and unlisted, and the run does not look
    // at them.
    if (want_proba) {
      var_at = call.at<float>(As::write, var_out, c_star);
      proba_at = call.at<double>(As::write, proba_out, c_star);
    }
    // The conversion's output is settled before the run, so that it never writes through
    // address 0 or turns stale memory into probabilities.
    std::int64_t binary_out = 0;
    std::int64_t* labels = nullptr;
    double* pairs = nullptr;
    if (out_kind != 0) {
      binary_out = int_truncating_item(addrs, 13);
      if (out_kind == 1) hostptr::require_address(binary_out, "int64");
      if (out_kind == 2) {
        hostptr::require_address(binary_out, "float64");
        // Kind 2 builds its pairs from the probabilities, and proba_at is null when they were not
        // asked for.
        if (!want_proba) throw Refusal("gpc_predict: output kind 2 needs want_proba");
      }
      // Labels as int64, or (1 - p, p) pairs of float64; another kind is refused unwritten.
      if (out_kind == 1) labels = call.at<std::int64_t>(As::write, binary_out, c_star);
      // Two values per row: n_star = 3 needs room for 6 doubles.
      if (out_kind == 2) pairs = call.at<double>(As::write, binary_out, 2 * c_star);
    }
    // The conversion's output is listed by now, so its overlap with the mean, variance or
    // probabilities counts too.
    const bool outputs_meet = !call.apart();
    {
      Unlocked nogil;
      _gpc_predict_run(xtrain, y, pi, wsr, l, spec, xstar, n_train, n_features, n_star, want_proba, mean_at, var_at,
                       proba_at, outputs_meet);
    }
    if (out_kind != 0) {
      // The conversion reads what the run has just stored, so it must follow it. The run's own
      // scope closed when it returned, hence a new one. A null mean_at cannot get here, because
      // the run has refused it.
      const PlacedScope scope(outputs_meet);
      gaussian_process::gpc_binary_out(mean_at, proba_at, n_star, out_kind, labels, pairs);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* gpc_ovr_combine_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const Py_ssize_t na = seq_length(addrs);
    // Slots 0 and 1 are the outputs and each further slot is one class column, so 5 addresses mean
    // 3 classes.
    if (na <= 2) {
      throw Refusal(
          "gpc_ovr_combine: addrs must contain proba_out, codes_out and at least one class column, got " +
          to_string(na) + " addresses");
    }
    deruzo::bindings::require_count(params, {1, "gpc_ovr_combine: params must contain 1 value (n), got "});
    const std::int64_t n = int_truncating_item(params, 0);
    const std::int64_t proba_out = int_truncating_item(addrs, 0), codes_out = int_truncating_item(addrs, 1);
    std::vector<std::int64_t> cols;
    for (Py_ssize_t i = 2; i < na; ++i) cols.push_back(int_truncating_item(addrs, i));
    // Every address is settled before the rows are touched.
    hostptr::require_address(proba_out, "float64");
    hostptr::require_address(codes_out, "int32");
    for (const std::int64_t c : cols) hostptr::require_address(c, "float64");
    // One probability per row and class: n = 4 with 3 classes gives 12. For n of 0 or less the
    // product is skipped and the buffers are listed with no elements, while the combination still
    // receives n as it came.
    const std::int64_t cells =
        n > 0 ? hostptr::checked_count(n, static_cast<std::int64_t>(cols.size()), "gpc_ovr_combine") : 0;
    // Only the probabilities over the codes take the scope.
    Buffers call(kArgs, "gpc_ovr_combine");
    call.reads_first(gph::gpc_ovr_combine_rows_reads_first);
    const std::int64_t rows = n > 0 ? n : 0;
    double* const proba = call.at<double>(As::write, proba_out, cells);
    std::int32_t* const codes = call.at<std::int32_t>(As::write, codes_out, rows);
    std::vector<const double*> columns;
    columns.reserve(cols.size());
    // Only the pointers are gathered; the class columns are not copied, so the caller's memory
    // must stay valid while the lock is released.
    for (const std::int64_t c : cols) columns.push_back(call.at<const double>(As::read, c, rows));
    {
      Unlocked nogil;
      // Declared after `nogil`, so it closes first, before the lock is taken back.
      const PlacedScope scope(call.placement());
      gaussian_process::host::gpc_ovr_combine_rows(columns, proba, codes, n);
    }
    return PyLong_FromLong(0);
  });
}

// This probe and the three below answer with constants and ignore their arguments; only the
// argument count goes to gp_probe.
PyObject* gp_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return gp_probe(nargs, [] { return new_str("cpu"); });
}
PyObject* gp_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return gp_probe(nargs, [] { return PyLong_FromLong(1); });
}
PyObject* gp_py2dizu_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return gp_probe(nargs, [] { return PyLong_FromLong(1); });
}
PyObject* gp_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return gp_probe(nargs, [] {
    // The macro is itself a return statement, which gives the lambda its PyObject* result type.
    Py_RETURN_FALSE;
  });
}

}  // namespace deruzo::bindings::gp_host_predict
