#include "core/host_gemm_simd.hpp"

#include <algorithm>
#include <string>

#include "core/large_floats.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

// The oracle's order on the packed engine, in at most `max_tasks` parallel tasks.
std::vector<float> oracle_product(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                  std::int64_t m, std::int64_t n, std::int64_t k, const char* who,
                                  std::int64_t max_tasks = 1) {
  if (m < 1 || n < 1)
    return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(m, 0) * std::max<std::int64_t>(n, 0)),
                              0.0f);
  // Spread over the workers, a large output is also zeroed by them (in huge pages where
  // the system allows); on the calling thread it stays a plain list.
  std::vector<float> C = max_tasks > 1 ? large_zeros(m * n) : std::vector<float>(static_cast<std::size_t>(m * n), 0.0f);
  if (k < 1) return C;
  if (static_cast<std::int64_t>(A.size()) < m * k || static_cast<std::int64_t>(B.size()) < n * k)
    DERUZO_ABORT(std::string(who) + ": operand shorter than its shape");
  using namespace gemm::host;
  EngineOptions opt;
  opt.max_tasks = max_tasks;
  engine_gemm({standard_leaf_length(k), ChainFold::Tree, false}, m, n, k,
              op == 2 ? Operand{A.data(), 1, m} : Operand{A.data(), k, 1},
              op == 1 ? Operand{B.data(), 1, k} : Operand{B.data(), n, 1}, Output{C.data(), n, 1}, opt);
  return C;
}

}  // namespace

std::vector<float> _host_gemm_cols(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                   std::int64_t m, std::int64_t n, std::int64_t k) {
  return oracle_product(A, B, op, m, n, k, "_host_gemm_cols");
}

std::vector<float> host_gemm_identical(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                       std::int64_t m, std::int64_t n, std::int64_t k) {
  return oracle_product(A, B, op, m, n, k, "host_gemm_identical");
}

std::vector<float> host_gemm_identical_on_workers(std::span<const float> A, std::span<const float> B,
                                                  std::int64_t op, std::int64_t m, std::int64_t n, std::int64_t k) {
  return oracle_product(A, B, op, m, n, k, "host_gemm_identical_on_workers", gemm::host::engine_default_tasks());
}

}  // namespace deruzo::core
