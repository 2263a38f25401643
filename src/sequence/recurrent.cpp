#include "sequence/recurrent.hpp"

#include <cmath>

#include "checks/numerics.hpp"
#include "core/flush.hpp"

namespace deruzo::sequence::recurrent {

namespace {

float quotient(float a, float b) { return flush(a / flush(b)); }

}  // namespace

OptScalars opt_scalars(const OptConfig& cfg, const OptState& state, std::int64_t t, float lr) {
  OptScalars out;
  out.state = state;
  out.s2 = cfg.c4;
  const float lr1 = flush(lr);
  const std::int64_t k = cfg.kind;
  if (k == 1 || k == 2 || k == 8 || k == 9) {
    out.state.beta1_pow = flush(cfg.c0 * state.beta1_pow);
    out.state.beta2_pow = flush(cfg.c1 * state.beta2_pow);
  }
  const float p1 = out.state.beta1_pow, p2 = out.state.beta2_pow;
  switch (k) {
    case 1:
    case 2:
      out.s0 = quotient(lr1, flush(1.0f - p1));
      out.s1 = flush(checks::numerics::portable_sqrtf(flush(1.0f - p2)));
      break;
    case 4: {
      const float x = static_cast<float>(t - 1);
      out.s0 = quotient(lr1, flush(flush(cfg.c0 * x) + 1.0f));
      break;
    }
    case 8:
      out.s0 = quotient(lr1, flush(1.0f - p1));
      break;
    case 9: {
      const double psi = cfg.c4, b1 = cfg.c0;
      const double p = checks::numerics::portable_pow64(0.96, psi * static_cast<double>(t));
      const double pn = checks::numerics::portable_pow64(0.96, psi * static_cast<double>(t + 1));
      const double mu = b1 * std::fma(-p, 0.5, 1.0);
      const double mun = b1 * std::fma(-pn, 0.5, 1.0);
      out.state.mu_product = flush(static_cast<float>(mu) * state.mu_product);
      const double M = out.state.mu_product;
      const double L = -static_cast<double>(lr);
      out.s1 = static_cast<float>(((1.0 - mu) * L) / (1.0 - M));
      out.s2 = static_cast<float>((mun * L) / (1.0 - mun * M));
      out.s0 = 1.0f - p2;
      break;
    }
    default:
      break;
  }
  return out;
}

OptState opt_step(exec::HostExec& ex, const OptConfig& cfg, const OptState& state, std::int64_t t, float lr,
                  float* params, const float* grads, float* state1, float* state2, float* state3, std::int64_t n) {
  const OptScalars sc = opt_scalars(cfg, state, t, lr);
  ops::Args a{};
  void* hold = params;  // never dereferenced by OP11
  a.p0 = params;
  a.p1 = const_cast<float*>(grads);
  a.p2 = state1;
  a.p3 = state2;
  a.p4 = state3;
  a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = hold;
  a.i0 = cfg.kind;
  a.i1 = t;
  a.i2 = cfg.flag;
  a.f0 = lr;
  a.f1 = cfg.c0;
  a.f2 = cfg.c1;
  a.f3 = cfg.c2;
  a.f4 = cfg.c3;
  a.f5 = sc.s0;
  a.f6 = sc.s1;
  a.f7 = sc.s2;
  ex.launch<11>(a, n);
  return sc.state;
}

}  // namespace deruzo::sequence::recurrent
