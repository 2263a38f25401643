/*
 * Checks the dimensions and layout code of a neural GEMM and throws at the first broken rule.
 */
#include "gemm/experiments/neural_profile.hpp"

#include "common/refusal.hpp"

namespace deruzo::gemm::experiments::neural_profile {

void neural_validate(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t op) {
  constexpr std::int64_t kMax = 2147483647;
  if (m < 0 || n < 0 || k < 0) throw Refusal("negative neural GEMM dimension");
  if (op < 0 || op > 2) throw Refusal("neural GEMM supports NN, NT and TN");
  // Must precede the products below: larger factors could overflow int64 there, and the comparison
  // would then mean nothing.
  if (m > kMax || n > kMax || k > kMax) throw Refusal("neural GEMM dimension exceeds Int32");
  // Each factor fits 31 bits, so the products fit int64.
  if (n * k > kMax || m * n > kMax || m * k > kMax) throw Refusal("neural GEMM linear index exceeds Int32");
}

}  // namespace deruzo::gemm::experiments::neural_profile
