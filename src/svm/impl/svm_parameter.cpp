/*
 * Validates the settings and data of a fit, throwing a Refusal with a ready message at the first
 * violation. Range tests are made on the double, while finiteness is judged after narrowing to
 * float32, so 1e39 is refused as not finite. The scope check runs from problem kind through kernel
 * fields to C and tol, and that order decides which message a caller sees when several settings
 * are wrong. Data lists are checked separately, by a scan that stops at the first bad value.
 */
#include "svm/impl/svm_parameter.hpp"

#include <cmath>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::svm::impl {
namespace {

// The solver computes with the float32 value of every coefficient, so a double that is
// finite but overflows float32 counts as infinite.
bool finite32(double v) { return std::isfinite(static_cast<float>(v)); }

// NaN, infinite (as float32), or below zero; -0.0 and positive subnormals pass.
bool bad_nonneg(double v) { return !finite32(v) || v < 0.0; }

// Covers the two kernels that use coef0. The others return at once, so an odd degree or coef0
// passes unnoticed with them; the RBF gamma is tested at the end of the scope check.
void check_kernel_fields(const KernelParams& kp) {
  if (kp.kernel != POLYNOMIAL && kp.kernel != TANH) return;
  const std::string kname = kp.kernel == POLYNOMIAL ? "POLYNOMIAL" : "TANH";
  // The unsigned cast folds both bounds into one test: -1 becomes 2^64 - 1 and fails along with
  // 33.
  if (kp.kernel == POLYNOMIAL && static_cast<std::uint64_t>(kp.degree) > 32u) {
    throw Refusal("svm: degree must be an integer in [0, 32] for the POLYNOMIAL kernel, got " +
                  std::to_string(kp.degree) + " (DEVIATION 1663: an ascending repeated product)");
  }
  if (bad_nonneg(kp.gamma)) {
    throw Refusal("svm: gamma must be finite and >= 0 for the " + kname + " kernel, got " + fmt_f64(kp.gamma) +
                  " (DEVIATION 636)");
  }
  if (!finite32(kp.coef0)) {
    throw Refusal("svm: coef0 must be finite for the " + kname + " kernel, got " + fmt_f64(kp.coef0) +
                  " (DEVIATION 636)");
  }
}

void check_positive_finite(double v, const char* name) {
  if (!finite32(v)) throw Refusal(std::string("svm: ") + name + " must be finite, got " + fmt_f64(v) + " (DEVIATION 636)");
  // NaN has already been refused above, which matters because it would compare false here. Zero of
  // either sign is refused.
  if (v <= 0.0) throw Refusal(std::string("svm: ") + name + " must be positive, got " + fmt_f64(v));
}

}  // namespace

// Degree and gamma swap places between the argument list and the record. Both are numeric, so a
// mix-up in a call could convert silently.
KernelParams _kernel_params(std::int64_t kernel, double gamma, std::int64_t degree, double coef0) {
  if (static_cast<std::uint64_t>(kernel) > 4u) throw Refusal("svm: unknown kernel " + std::to_string(kernel));
  return KernelParams{kernel, degree, gamma, coef0};
}

void check_rung1_scope(const SvmParameter& param, const KernelParams& kp) {
  if (param.svmType == C_SVC) {
    // NaN compares unequal to 0.0 and is refused too, while -0.0 passes.
    if (param.epsilon != 0.0) {
      throw Refusal("svm: epsilon=" + fmt_f64(param.epsilon) +
                    " is the SVR parameter; C_SVC ignores it upstream, so it is refused rather than silently dropped");
    }
  } else if (param.svmType == EPSILON_SVR) {
    if (!finite32(param.epsilon)) {
      throw Refusal("svm: epsilon must be finite for EPSILON_SVR, got " + fmt_f64(param.epsilon) + " (DEVIATION 636)");
    }
    // Zero is a valid epsilon here, unlike for C and tol, which must be above zero.
    if (param.epsilon < 0.0) {
      throw Refusal("svm: epsilon must be non-negative for EPSILON_SVR, got " + fmt_f64(param.epsilon));
    }
  } else {
    throw Refusal("svm: svmType=" + std::to_string(param.svmType) +
                  " is not implemented (C_SVC and EPSILON_SVR are; NU_SVC/NU_SVR are unimplemented upstream too)");
  }
  if (param.cache_size != 0.0) {
    throw Refusal("svm: cache_size=" + fmt_f64(param.cache_size) +
                  " MiB: the raft::cache LRU is not implemented in rung 1; pass 0 (their n_cache_sets == 0 path, "
                  "taken exactly). See svm/NOT_IMPLEMENTED.tsv");
  }
  // The code is tested again because KernelParams is a plain struct that can be filled without
  // going through _kernel_params.
  if (static_cast<std::uint64_t>(kp.kernel) > 4u) throw Refusal("svm: unknown kernel " + std::to_string(kp.kernel));
  check_kernel_fields(kp);
  check_positive_finite(param.C, "C");
  check_positive_finite(param.tol, "tol");
  // The solver stops on float32 gaps, which are flushed: a tol whose float32 flushes to
  // zero is no positive tolerance there, and a fit with it runs to its iteration limits.
  if (flush(static_cast<float>(param.tol)) == 0.0f) {
    // A tol of 1e-50 ends here: it is positive as a double but becomes 0 as a float32.
    throw Refusal("svm: tol must be positive, got " + fmt_f64(param.tol));
  }
  // Placed after C and tol, so a bad C is reported before a bad RBF gamma, whereas a bad
  // POLYNOMIAL or TANH gamma is reported before C.
  if (kp.kernel == RBF && bad_nonneg(kp.gamma)) {
    throw Refusal("svm: gamma must be finite and >= 0 for the RBF kernel, got " + fmt_f64(kp.gamma) +
                  " (DEVIATION 636)");
  }
}

std::string non_finite_message(const std::string& name, std::int64_t index) {
  return "svm: " + name + " contains a non-finite value at flat index " + std::to_string(index) +
         " (DEVIATION 636: a NaN or inf input cannot be fitted; a computed NaN has a vendor-specific payload)";
}

// An empty list passes.
void check_finite_list(std::span<const float> values, const std::string& name) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (nonfinite(values[i])) {
      throw Refusal(non_finite_message(name, static_cast<std::int64_t>(i)));
    }
  }
}

}  // namespace deruzo::svm::impl
