// Symmetric eigen-decompositions of the host executor: one matrix, or a batch run in
// parallel waves whose results are written in matrix order up to the first failure.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "decomposition/host/linalg_public.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/rr.hpp"

namespace deruzo::x_decomp::host {

namespace {

constexpr std::int64_t kSweeps = 60;
constexpr float kTol = 1e-7f;

std::string not_converged(std::int64_t n) {
  return "eigh: the round-robin Jacobi did not converge in " + std::to_string(kSweeps) + " sweeps at n = " +
         std::to_string(n) + ". An unconverged decomposition is not returned as if it were one (DEVIATION 590).";
}

// One matrix into w (n) and v (n × n); the sweeps run, or -1 when the solver did not
// converge.
std::int64_t eigh_into(std::vector<float> a, float* w, float* v, std::int64_t n) {
  const EsScale scale = host_es_scale(a, n * n);
  // v's pages are faulted in by the workers, not by this thread ahead of the sweeps.
  EighResult res = host_eigh_rr(std::move(a), core::large_zeros(n * n), n, kSweeps, kTol);
  if (!res.ok) return -1;
  decomposition::host::host_sign_flip(res.v, n);
  std::vector<float> d(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) d[i] = res.a[i * n + i];
  if (!core::span(w, 0, n).meets(core::span(v, 0, n * n))) {
    // w and v apart: the ordered vectors go straight to v, with no ordered copy between.
    auto order = decomposition::host::ascending_order(d, n);
    host_es_unscale(order.values, scale);
    std::memcpy(w, order.values.data(), sizeof(float) * n);
    decomposition::host::gather_columns(res.v.data(), order.source, n, v);
    return res.sweeps;
  }
  auto ordered = decomposition::host::eigh_ascending(d, res.v, n, true, res.sweeps);
  host_es_unscale(ordered.values, scale);
  std::memcpy(w, ordered.values.data(), sizeof(float) * n);
  core::parallel_copy(ordered.vectors.data(), n * n, v);
  return res.sweeps;
}

}  // namespace

std::int64_t _host_eigh_rr_one(std::vector<float> a, float* w, float* v, std::int64_t n) {
  const std::int64_t sweeps = eigh_into(std::move(a), w, v, n);
  if (sweeps < 0) throw Refusal(not_converged(n));
  return sweeps;
}

void HostExec::eigh(const float* a, float* w, float* v, std::int64_t n, std::int64_t uplo) {
  if (n < 1 || n > 46340)
    throw Refusal("eigh: n must be in [1, 46340] so n * n cells stay addressable, got " + std::to_string(n));
  std::vector<float> c = core::large_copy(a, n * n);
  if (uplo == 1 || uplo == 2)
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j)
        if ((uplo == 1 && i < j) || (uplo == 2 && i > j)) c[i * n + j] = a[j * n + i];
  _host_eigh_rr_one(std::move(c), w, v, n);
}

void HostExec::eigh_batch(const float* a, float* w, float* v, std::int64_t count, std::int64_t n) {
  if (count <= 0 || n < 1) return;
  const std::int64_t nn = n * n;
  // Each matrix is solved on its own, so a wave of them runs in parallel into private
  // slots; the slots are then copied out in matrix order up to the first failure.
  const std::int64_t wave = std::max<std::int64_t>(1, std::min<std::int64_t>(count, (std::int64_t{1} << 22) / (nn + n)));
  std::vector<float> ws(static_cast<std::size_t>(wave * n)), vs(static_cast<std::size_t>(wave * nn));
  std::vector<char> ok(static_cast<std::size_t>(wave));
  for (std::int64_t k0 = 0; k0 < count; k0 += wave) {
    const std::int64_t len = std::min(wave, count - k0);
    core::parallel_ranges(len, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) {
        const float* src = a + (k0 + i) * nn;
        ok[i] = eigh_into(std::vector<float>(src, src + nn), ws.data() + i * n, vs.data() + i * nn, n) >= 0;
      }
    });
    for (std::int64_t i = 0; i < len; ++i) {
      if (!ok[i]) throw Refusal(not_converged(n));
      std::memcpy(w + (k0 + i) * n, ws.data() + i * n, sizeof(float) * n);
      std::memcpy(v + (k0 + i) * nn, vs.data() + i * nn, sizeof(float) * nn);
    }
  }
}

}  // namespace deruzo::x_decomp::host
