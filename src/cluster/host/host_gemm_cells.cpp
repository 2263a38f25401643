/*
 * Computes float32 matrix products for the clustering code through the shared GEMM engine. One
 * entry produces the unfolded partials of a single row and leaf, the other the whole product.
 */
#include "cluster/host/host_gemm_cells.hpp"

#include <algorithm>

#include "core/host_gemm_simd.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::cluster::host {
namespace {

bool long_enough(std::span<const float> v, std::int64_t need) { return static_cast<std::int64_t>(v.size()) >= need; }

}  // namespace

void _leaf_row(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
               std::int64_t n, std::int64_t K, std::int64_t t, std::span<float> partials) {
  if (m < 1 || n < 1) return;
  const std::int64_t leaf = gemm::host::standard_leaf_length(K);
  // Items run through all rows of one leaf before the next leaf: with m = 3, t = 7 is row 1 of
  // leaf 2. The last leaf is cut at K.
  const std::int64_t i = t % m;
  const std::int64_t lo = (t / m) * leaf;
  const std::int64_t hi = std::min(lo + leaf, K);
  if (t < 0 || !long_enough(A, m * K) || !long_enough(B, K * n) ||
      static_cast<std::int64_t>(partials.size()) < t * n + n) {
    DERUZO_ABORT("_leaf_row: operand or partial buffer shorter than its layout");
  }
  // One leaf is one chain: the engine over depth [lo, hi) of row i, nothing folded.
  using namespace gemm::host;
  // Only A's layout follows op. For op 2 a depth step moves m values down a column, otherwise one
  // value along a row. B is read as K × n for every op, so op 1 gets no transposed read here.
  const float* a = op == 2 ? A.data() + std::max<std::int64_t>(lo, 0) * m + i : A.data() + i * K + lo;
  engine_gemm({0, ChainFold::InOrder, false}, 1, n, std::max<std::int64_t>(hi - lo, 0),
              op == 2 ? Operand{a, 0, m} : Operand{a, 0, 1}, Operand{B.data() + lo * n, n, 1},
              Output{partials.data() + t * n, n, 1}, EngineOptions{});
}

std::vector<float> host_gemm_oracle(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                    std::int64_t m, std::int64_t n, std::int64_t K) {
  if (m < 1 || n < 1) return {};
  return core::host_gemm_identical(A, B, op, m, n, K);
}

}  // namespace deruzo::cluster::host
