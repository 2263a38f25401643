/*
 * Gives two entry points one shared product; they differ only in the name an abort reports. The
 * helper settles empty shapes, checks the operand sizes, then describes each operand to the packed
 * engine by pointer and strides, so no operand is transposed or copied here.
 */
#include "core/host_gemm_simd.hpp"

#include <algorithm>
#include <string>

#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

// The oracle's order on the packed engine, on the calling thread.
std::vector<float> oracle_product(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                  std::int64_t m, std::int64_t n, std::int64_t k, const char* who) {
  // At least one factor is 0 here, so the list is empty; the clamps keep a negative size from
  // reaching the unsigned cast.
  if (m < 1 || n < 1)
    return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(m, 0) * std::max<std::int64_t>(n, 0)),
                              0.0f);
  std::vector<float> C(static_cast<std::size_t>(m * n), 0.0f);
  if (k < 1) return C;
  if (static_cast<std::int64_t>(A.size()) < m * k || static_cast<std::int64_t>(B.size()) < n * k)
    DERUZO_ABORT(std::string(who) + ": operand shorter than its shape");
  using namespace gemm::host;
  // Row step, then column step. For op 2 element (i, p) of A lies at p * m + i, hence steps 1 and
  // m; otherwise at i * k + p, hence k and 1.
  engine_gemm({standard_leaf_length(k), ChainFold::Tree, false}, m, n, k,
              op == 2 ? Operand{A.data(), 1, m} : Operand{A.data(), k, 1},
              op == 1 ? Operand{B.data(), 1, k} : Operand{B.data(), n, 1}, Output{C.data(), n, 1}, EngineOptions{});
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

}  // namespace deruzo::core
