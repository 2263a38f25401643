#pragma once
// Limited-memory BFGS over m float32 parameters: 10 correction pairs, the two-loop
// direction, a backtracking line search from the unit step with at most 40 halvings.
// Every step is float32 under the flushing rule, every inner product the vector fold,
// so a run gives the same bits on every host. Nothing allocates; nothing refuses.
#include <cstdint>
#include <functional>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// obj(p, poff, g, goff): the objective at the m parameters p[poff ..], its gradient
// written to g[goff ..].
using LbObjective = std::function<float(const float* p, std::int64_t poff, float* g, std::int64_t goff)>;

// Work area from work[woff2]: 24m + 10 floats (trial point, gradient, trial gradient,
// direction, 10 s slots, 10 y slots, 10 rho values).
struct LbLayout {
  std::int64_t trial, g, gt, d, s, y, rho, m;
  LbLayout(std::int64_t woff2, std::int64_t m_)
      : trial(woff2), g(woff2 + m_), gt(woff2 + 2 * m_), d(woff2 + 3 * m_), s(woff2 + 4 * m_), y(woff2 + 14 * m_),
        rho(woff2 + 24 * m_), m(m_) {}
  std::int64_t s_slot(std::int64_t i) const { return s + i * m; }
  std::int64_t y_slot(std::int64_t i) const { return y + i * m; }
};

struct LbDirection {
  int status;  // 0: d is a descent direction; 1: stop
  float gd;
  std::int64_t k, head;
};

// Minimises obj from the m parameters at w[woff ..], which hold the last accepted point on
// return. Returns r >= 0 (stopped after r iterations: gradient within tol, no descent
// direction, or a failed line search) or -maxiter (limit reached).
std::int64_t lbfgs(Team team, const LbObjective& obj, float* w, std::int64_t woff, std::int64_t m,
                   std::int64_t maxiter, float tol, float* work, std::int64_t woff2);

// The steps, as member 0 of a one-member team.
LbDirection lb_direction(Team team, float* work, const LbLayout& L, std::int64_t k, std::int64_t head, float tol);
bool lb_accept(Team team, const float* work, const LbLayout& L, float f, float f_t, float t, float gd);
// Stores the pair of the accepted trial in slot head; returns the new (k, head).
std::pair<std::int64_t, std::int64_t> lb_pair(Team team, const float* w, std::int64_t woff, float* work,
                                              const LbLayout& L, std::int64_t k, std::int64_t head);

// The largest |v_j| of n values, by 32-element blocks and the vector fold's tree, with
// the maximum in place of the sum (no flushing).
float max_abs_fold(const float* v, std::int64_t n);

}  // namespace deruzo::x_linear
