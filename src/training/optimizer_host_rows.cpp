#include "training/optimizer_host_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "training/checks/optimizer_oracle.hpp"

namespace deruzo::training::optimizer_host_rows {

namespace oc = checks::optimizer_contract;
namespace oo = checks::optimizer_oracle;

namespace {

struct Lanes {
  __m256 beta1, beta2, eps, wd, decay, omb1, omb2, bc2s, step;
  // |step| / eps when eps is a positive normal number (a bound on the update's reach), else NaN.
  __m256 reach;
  bool decay_on, adamw;
};

// The decayed parameter and the two new moments of adam_element_oracle, operation for
// operation.
[[gnu::always_inline]] inline void moments8(const Lanes& k, __m256 P, __m256 G, __m256 M, __m256 V, __m256& p,
                                            __m256& m_new, __m256& v_new) {
  __m256 g = flush8(G);
  p = flush8(P);
  if (k.decay_on) {
    if (k.adamw)
      p = flush8(_mm256_mul_ps(p, k.decay));
    else
      g = flush8(_mm256_fmadd_ps(p, k.wd, g));
  }
  v_new = flush8(_mm256_fmadd_ps(flush8(_mm256_mul_ps(g, g)), k.omb2, flush8(_mm256_mul_ps(k.beta2, flush8(V)))));
  const __m256 mb = flush8(_mm256_mul_ps(k.beta1, flush8(M)));
  m_new = flush8(_mm256_fmadd_ps(k.omb1, g, mb));
}

// Eight elements of adam_element_oracle, operation for operation; the root's bits by the
// hardware form while the caller rounds to nearest (NearestRoot).
template <bool NearestRoot = false>
[[gnu::always_inline]] inline void adam8(const Lanes& k, __m256 P, __m256 G, __m256 M, __m256 V, __m256& p_new,
                                         __m256& m_new, __m256& v_new) {
  __m256 p;
  moments8(k, P, G, M, V, p, m_new, v_new);
  const __m256 s = NearestRoot ? deruzo::checks::numerics::nearest_sqrtf8(v_new)
                               : deruzo::checks::numerics::portable_sqrtf8(v_new);
  const __m256 r = flush8(_mm256_div_ps(flush8(s), k.bc2s));
  const __m256 denom = flush8(_mm256_add_ps(r, k.eps));
  const __m256 update = flush8(_mm256_div_ps(m_new, denom));
  p_new = flush8(_mm256_fnmadd_ps(update, k.step, p));
}

// Lanes whose new parameter is surely finite, without the root and the divisions: with a
// finite v_new not below zero the root is finite and not negative, the denominator at least
// eps, and |update| at most |m_new| / eps, so |p_new| <= |m_new|·|step|/eps + |p|. Computed
// in float32 that bound is off by a few roundings; below 2^126 the true one is far below
// the largest float. Any other lane (a NaN bound included) takes the exact update.
[[gnu::always_inline]] inline __m256 surely_finite8(const Lanes& k, __m256 p, __m256 m_new, __m256 v_new) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 bound = _mm256_add_ps(_mm256_mul_ps(_mm256_and_ps(m_new, abs_mask), k.reach), _mm256_and_ps(p, abs_mask));
  return _mm256_and_ps(_mm256_cmp_ps(bound, _mm256_set1_ps(0x1p126f), _CMP_LT_OQ),
                       _mm256_cmp_ps(v_new, _mm256_setzero_ps(), _CMP_NLT_UQ));
}

inline std::uint32_t nonfinite_mask(__m256 x) {
  return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(nonfinite8(x))));
}

constexpr const char* kInputNames[4] = {"input.param", "input.grad", "state.m", "state.v"};

// The first non-finite value of each input list and of each result that one task met.
struct Faults {
  oo::OutputFaults::First in[4];
  oo::OutputFaults out;
  void mark_inputs(std::int64_t i, float p, float g, float m, float v) {
    in[0].mark(i, p), in[1].mark(i, g), in[2].mark(i, m), in[3].mark(i, v);
  }
};

// Elements a write pass step covers, walking a range from its end (a multiple of 8).
constexpr std::int64_t kWriteBlock = 4096;

}  // namespace

void adam_host_rows(std::span<float> param, std::span<const float> grad, std::span<float> m, std::span<float> v,
                    const oc::OptimizerConfig& cfg, std::int64_t t) {
  if (cfg.kind == oc::KIND_SGD) throw Refusal("adam_host_rows: SGD takes the oracle path");
  if (cfg.max_norm > 0.0f) throw Refusal("adam_host_rows: gradient clipping takes the oracle path");
  const std::size_t len = param.size();
  if (grad.size() != len || m.size() != len || v.size() != len)
    throw Refusal("adam_host_rows: param, grad, m and v must have one length");
  const oc::StepScalars sc = oc::step_scalars(cfg, t);
  const auto n = static_cast<std::int64_t>(len);
  const std::int64_t tasks = oo::element_tasks(n);
  std::int64_t c = n / tasks + (n % tasks != 0 ? 1 : 0);
  c = (c + 7) / 8 * 8;

  const bool eps_normal = cfg.eps >= std::numeric_limits<float>::min() && cfg.eps <= std::numeric_limits<float>::max();
  const float reach = eps_normal ? std::fabs(sc.step_size) / cfg.eps : std::numeric_limits<float>::quiet_NaN();
  const Lanes k{_mm256_set1_ps(cfg.beta1),
                _mm256_set1_ps(cfg.beta2),
                _mm256_set1_ps(cfg.eps),
                _mm256_set1_ps(cfg.weight_decay),
                _mm256_set1_ps(sc.decay_factor),
                _mm256_set1_ps(sc.one_minus_beta1),
                _mm256_set1_ps(sc.one_minus_beta2),
                _mm256_set1_ps(flush(sc.bias_correction2_sqrt)),
                _mm256_set1_ps(sc.step_size),
                _mm256_set1_ps(reach),
                cfg.weight_decay != 0.0f,
                cfg.kind == oc::KIND_ADAMW};

  // Pass 1 reads the four lists once: it finds the first non-finite input of each list and
  // the first non-finite result, so every refusal is known before pass 2 writes. Pass 2
  // recomputes the update rather than holding it (no n-sized scratch), walking each range's
  // blocks from its end, where pass 1 left them in cache.
  const auto check = [&](std::int64_t task, Faults& bad) {
    const std::int64_t b = task * c;
    if (b >= n) return;
    const std::int64_t e = std::min(n, b + c);
    std::int64_t i = b;
    for (; i + 8 <= e; i += 8) {
      const __m256 P = _mm256_loadu_ps(param.data() + i), G = _mm256_loadu_ps(grad.data() + i);
      const __m256 M = _mm256_loadu_ps(m.data() + i), V = _mm256_loadu_ps(v.data() + i);
      __m256 p, mn, vn;
      moments8(k, P, G, M, V, p, mn, vn);
      const std::uint32_t in = nonfinite_mask(P) | nonfinite_mask(G) | nonfinite_mask(M) | nonfinite_mask(V);
      const auto sure = static_cast<std::uint32_t>(_mm256_movemask_ps(surely_finite8(k, p, mn, vn)));
      if ((in | nonfinite_mask(mn) | nonfinite_mask(vn)) == 0 && sure == 0xffu) [[likely]]
        continue;
      __m256 pn;
      adam8(k, P, G, M, V, pn, mn, vn);
      if (in | nonfinite_mask(pn) | nonfinite_mask(mn) | nonfinite_mask(vn)) {
        alignas(32) float lp[8], lm[8], lv[8];
        _mm256_store_ps(lp, pn), _mm256_store_ps(lm, mn), _mm256_store_ps(lv, vn);
        for (int j = 0; j < 8; ++j) {
          const auto u = static_cast<std::size_t>(i + j);
          bad.mark_inputs(i + j, param[u], grad[u], m[u], v[u]);
          bad.out.p.mark(i + j, lp[j]), bad.out.m.mark(i + j, lm[j]), bad.out.v.mark(i + j, lv[j]);
        }
      }
    }
    for (; i < e; ++i) {
      const auto u = static_cast<std::size_t>(i);
      bad.mark_inputs(i, param[u], grad[u], m[u], v[u]);
      const oo::AdamElement r = oo::adam_element_oracle(param[u], grad[u], m[u], v[u], cfg, sc);
      bad.out.p.mark(i, r.param), bad.out.m.mark(i, r.m), bad.out.v.mark(i, r.v);
    }
  };
  const auto write = [&]<bool NearestRoot>(std::int64_t task) {
    const std::int64_t b = task * c;
    if (b >= n) return;
    const std::int64_t e = std::min(n, b + c);
    std::int64_t i = b + (e - b) / 8 * 8;
    for (std::int64_t j = i; j < e; ++j) {
      const auto u = static_cast<std::size_t>(j);
      const oo::AdamElement r = oo::adam_element_oracle(param[u], grad[u], m[u], v[u], cfg, sc);
      param[u] = r.param, m[u] = r.m, v[u] = r.v;
    }
    while (i > b) {
      const std::int64_t lo = std::max(b, i - kWriteBlock);
      for (std::int64_t j = lo; j < i; j += 8) {
        __m256 pn, mn, vn;
        adam8<NearestRoot>(k, _mm256_loadu_ps(param.data() + j), _mm256_loadu_ps(grad.data() + j),
                           _mm256_loadu_ps(m.data() + j), _mm256_loadu_ps(v.data() + j), pn, mn, vn);
        _mm256_storeu_ps(param.data() + j, pn);
        _mm256_storeu_ps(m.data() + j, mn);
        _mm256_storeu_ps(v.data() + j, vn);
      }
      i = lo;
    }
  };

  std::vector<Faults> faults(static_cast<std::size_t>(tasks));
  core::host_parallelize([&](std::int64_t i) { check(i, faults[static_cast<std::size_t>(i)]); }, tasks);
  // The input lists in their order, each at its lowest index over the tasks, then the results.
  for (int list = 0; list < 4; ++list)
    for (const Faults& f : faults)
      if (f.in[list].index >= 0)
        throw Refusal(oc::opt_nonfinite_message(kInputNames[list], f.in[list].index, f.in[list].is_nan));
  std::vector<oo::OutputFaults> results(faults.size());
  for (std::size_t i = 0; i < faults.size(); ++i) results[i] = faults[i].out;
  oo::refuse_output_faults(results);
  // The tasks run under the calling thread's floating-point mode.
  if (deruzo::checks::numerics::nearest_rounding())
    core::host_parallelize([&](std::int64_t i) { write.template operator()<true>(i); }, tasks);
  else
    core::host_parallelize([&](std::int64_t i) { write.template operator()<false>(i); }, tasks);
}

}  // namespace deruzo::training::optimizer_host_rows
