#pragma once
// Settings of support vector training and prediction, and the checks a fit applies to
// them and to its data before any work.
#include <cstdint>
#include <span>
#include <string>

namespace deruzo::svm::impl {

// Problem kinds.
inline constexpr std::int64_t C_SVC = 0;
inline constexpr std::int64_t EPSILON_SVR = 2;

// Kernel codes.
inline constexpr std::int64_t LINEAR = 0;
inline constexpr std::int64_t POLYNOMIAL = 1;
inline constexpr std::int64_t RBF = 2;
inline constexpr std::int64_t TANH = 3;
inline constexpr std::int64_t PRECOMPUTED = 4;

struct SvmParameter {
  double C = 1.0;
  double cache_size = 0.0;
  double tol = 1e-3;
  double epsilon = 0.0;
  std::int64_t outer_iter_limit = -1;  // -1: the solver's default
  std::int64_t inner_iter_limit = -1;  // -1: no limit on the total
  std::int64_t stall_steps = 0;
  std::int64_t log_level = 0;  // kept in the record's layout; nothing reads it
  std::int64_t svmType = C_SVC;
};

struct KernelParams {
  std::int64_t kernel = LINEAR;
  std::int64_t degree = 3;
  double gamma = 1.0;
  double coef0 = 0.0;
};

// The kernel settings of a call (argument order kernel, gamma, degree, coef0). Refuses a
// code outside 0..4 with "svm: unknown kernel <code>"; nothing else is looked at.
KernelParams _kernel_params(std::int64_t kernel, double gamma, std::int64_t degree, double coef0);

// The implemented scope: C-SVC or epsilon-SVR, no kernel cache, codes 0..4 with finite,
// bounded coefficients, finite positive C and tol (tol also as the flushed float32 the
// solver compares with); "finite" means finite as the float32 the solver computes with. Refuses the first violation in the order problem kind/epsilon,
// cache_size, kernel code, kernel fields, C, tol, RBF gamma.
void check_rung1_scope(const SvmParameter& param, const KernelParams& kp);

// Refuses at the lowest index whose exponent field is all ones (inf or NaN):
// "svm: <name> contains a non-finite value at flat index <i> (DEVIATION 636: ...)".
void check_finite_list(std::span<const float> values, const std::string& name);

// The refusal text for a non-finite value of `name` at flat index `index`.
std::string non_finite_message(const std::string& name, std::int64_t index);

}  // namespace deruzo::svm::impl
