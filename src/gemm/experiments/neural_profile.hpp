#pragma once
// Shape rules of the neural training GEMM: three storage layouts and 32-bit linear indices.
#include <cstdint>

namespace deruzo::gemm::experiments::neural_profile {

// Refuses the first failing rule: "negative neural GEMM dimension", "neural GEMM supports
// NN, NT and TN" (op outside 0..2), "neural GEMM dimension exceeds Int32", "neural GEMM
// linear index exceeds Int32" (n·k, m·n or m·k above 2^31 - 1). Zero dimensions pass.
void neural_validate(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t op);

}  // namespace deruzo::gemm::experiments::neural_profile
