#include "mixture/host/gmm_rows.hpp"

#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::mixture::host {

std::vector<float> gmm_gemm(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
                            std::int64_t n, std::int64_t K) {
  if (m < 1 || n < 1) return {};
  std::vector<float> c(static_cast<std::size_t>(m * n), 0.0f);
  if (K < 1) return c;
  using namespace gemm::host;
  EngineOptions opt;
  opt.max_tasks = engine_default_tasks();
  engine_gemm({standard_leaf_length(K), ChainFold::Tree, false}, m, n, K,
              op == 2 ? Operand{A.data(), 1, m} : Operand{A.data(), K, 1}, Operand{B.data(), n, 1},
              Output{c.data(), n, 1}, opt);
  return c;
}

}  // namespace deruzo::mixture::host
