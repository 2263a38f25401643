/*
 * Minimises a function by limited-memory BFGS, keeping up to ten curvature pairs in a ring. After
 * evaluating the start, lbfgs repeats one cycle: lb_direction builds a descent direction, step
 * halving looks for a trial point that lb_accept takes, lb_pair records the change, and the trial
 * point becomes current. The helpers share their vectors through one work array at LbLayout
 * offsets. k counts the stored pairs and head is the slot written next.
 */
#include "x_linear/lbfgs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "checks/numerics.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/vfold.hpp"

namespace deruzo::x_linear {

namespace {

float dot(const float* work, std::int64_t a, std::int64_t b, std::int64_t m) { return _vfold_serial(work, a, work, b, m); }

// The two differ on NaN: take_max passes on a NaN v, whereas combine_max returns a if either
// argument is NaN, so operand order matters.
inline float take_max(float run, float v) { return v <= run ? run : v; }
inline float combine_max(float a, float b) { return a <= b ? b : a; }

}  // namespace

float max_abs_fold(const float* v, std::int64_t n) {
  if (n <= 0) return 0.0f;
  float stack[64];
  int level[64];
  int depth = 0;
  for (std::int64_t lo = 0; lo < n; lo += 32) {
    float run = 0.0f;
    for (std::int64_t j = lo; j < std::min(lo + 32, n); ++j) run = take_max(run, std::fabs(v[j]));
    int lv = 0;
    // Equal levels merge like carries in a binary counter, so the stack holds one entry per set
    // bit of the leaf count. For n = 80 the leaves of 32, 32 and 16 leave levels 1 and 0, which
    // the final loop joins.
    while (depth > 0 && level[depth - 1] == lv) {
      run = combine_max(stack[--depth], run);
      ++lv;
    }
    stack[depth] = run;
    level[depth++] = lv;
  }
  float acc = stack[--depth];
  while (depth > 0) acc = combine_max(stack[--depth], acc);
  return acc;
}

LbDirection lb_direction(Team, float* work, const LbLayout& L, std::int64_t k, std::int64_t head, float tol) {
  const std::int64_t m = L.m;
  float* g = work + L.g;
  float* q = work + L.d;
  if (tol >= max_abs_fold(g, m)) return {1, 0.0f, k, head};
  std::memcpy(q, g, sizeof(float) * static_cast<std::size_t>(m));
  float alpha[10] = {};
  for (std::int64_t idx = 0; idx < k; ++idx) {
    // Walks from the newest pair to the oldest; with head = 2 the slots are 1, 0, 9 and so on. The
    // dot product reads q through L.d, so it has to precede the update of q.
    const std::int64_t i = ((head - 1 - idx) % 10 + 10) % 10;
    alpha[i] = fl::mul(work[L.rho + i], dot(work, L.s_slot(i), L.d, m));
    const float* yi = work + L.y_slot(i);
    for (std::int64_t j = 0; j < m; ++j) q[j] = fl::sub(q[j], fl::mul(alpha[i], yi[j]));
  }
  float gamma;
  if (k > 0) {
    const std::int64_t nw = ((head - 1) % 10 + 10) % 10;
    gamma = fl::div(dot(work, L.s_slot(nw), L.y_slot(nw), m), dot(work, L.y_slot(nw), L.y_slot(nw), m));
  } else {
    const float r = flush(checks::numerics::portable_sqrtf(flush(dot(work, L.g, L.g, m))));
    // Without pairs the first step has length at most 1: g = (3, 4) has norm 5, so gamma = 0.2.
    gamma = fl::div(1.0f, r > 1.0f ? r : 1.0f);
  }
  for (std::int64_t j = 0; j < m; ++j) q[j] = fl::mul(gamma, q[j]);
  for (std::int64_t idx = k - 1; idx >= 0; --idx) {
    const std::int64_t i = ((head - 1 - idx) % 10 + 10) % 10;
    const float beta = fl::mul(work[L.rho + i], dot(work, L.y_slot(i), L.d, m));
    const float c = fl::sub(alpha[i], beta);
    const float* si = work + L.s_slot(i);
    for (std::int64_t j = 0; j < m; ++j) q[j] = fl::fma(c, si[j], q[j]);
  }
  for (std::int64_t j = 0; j < m; ++j) q[j] = -q[j];
  float gd = dot(work, L.g, L.d, m);
  if (gd < 0.0f) return {0, gd, k, head};
  // The direction does not descend, or gd is NaN: fall back to the negative gradient and discard
  // the stored pairs by returning k = 0. If that fails too, status 1 ends the solve.
  for (std::int64_t j = 0; j < m; ++j) q[j] = -g[j];
  gd = dot(work, L.g, L.d, m);
  return {gd < 0.0f ? 0 : 1, gd, 0, 0};
}

bool lb_accept(Team, const float* work, const LbLayout& L, float f, float f_t, float t, float gd) {
  const float A = fl::add(f, fl::mul(gd, fl::mul(t, 1.0e-4f)));
  if (!std::isnan(f_t) && flush(f_t) <= A) return true;
  // Near a minimum the decrease can vanish in float rounding, so a rise of about 1e-6 |f| is
  // tolerated (1e-4 at f = 100), provided the slope along the direction has shrunk to 0.9 of its
  // start. The slope test needs the trial gradient in L.gt.
  const float B = fl::add(f, fl::add(fl::mul(std::fabs(flush(f)), 1.0e-6f), 1.0e-30f));
  if (std::isnan(f_t) || flush(f_t) > B) return false;
  return fl::mul(0.9f, std::fabs(flush(gd))) >= std::fabs(dot(work, L.gt, L.d, L.m));
}

std::pair<std::int64_t, std::int64_t> lb_pair(Team, const float* w, std::int64_t woff, float* work, const LbLayout& L,
                                              std::int64_t k, std::int64_t head) {
  const std::int64_t m = L.m, h = head;
  float* s = work + L.s_slot(h);
  float* y = work + L.y_slot(h);
  for (std::int64_t j = 0; j < m; ++j) {
    s[j] = fl::sub(work[L.trial + j], w[woff + j]);
    y[j] = fl::sub(work[L.gt + j], work[L.g + j]);
  }
  const float sy = dot(work, L.s_slot(h), L.y_slot(h), m);
  const float ss = dot(work, L.s_slot(h), L.s_slot(h), m);
  const float yy = dot(work, L.y_slot(h), L.y_slot(h), m);
  const float r = flush(checks::numerics::portable_sqrtf(fl::mul(ss, yy)));
  const float thr = fl::mul(r, 1.0e-10f);
  // Only a pair with clearly positive curvature is kept; it keeps the implied Hessian positive
  // definite and the division by sy meaningful.
  if (sy > 0.0f && sy > thr) {
    work[L.rho + h] = fl::div(1.0f, sy);
    return {k < 10 ? k + 1 : 10, (head + 1) % 10};
  }
  // The rejected pair has already overwritten slot head. With ten pairs stored that slot held the
  // oldest one, so the count falls to 9; with fewer it was unused.
  return {k == 10 ? 9 : k, head};
}

std::int64_t lbfgs(Team team, const LbObjective& obj, float* w, std::int64_t woff, std::int64_t m,
                   std::int64_t maxiter, float tol, float* work, std::int64_t woff2) {
  const LbLayout L(woff2, m);
  float f = obj(w, woff, work, L.g);
  if (maxiter <= 0) return 0;
  std::int64_t k = 0, head = 0;
  const Team solo{0, 1, team.scratch_header, team.float_area, team.rows, team.float_area_end};
  for (std::int64_t it = 0; it < maxiter; ++it) {
    const LbDirection dir = lb_direction(solo, work, L, k, head, tol);
    k = dir.k;
    head = dir.head;
    if (dir.status == 1) return it;
    float t = 1.0f;
    bool accepted = false;
    float f_t = 0.0f;
    for (int trial = 0; trial < 40; ++trial) {
      for (std::int64_t j = 0; j < m; ++j) work[L.trial + j] = fl::fma(t, work[L.d + j], w[woff + j]);
      f_t = obj(work, L.trial, work, L.gt);
      if (lb_accept(solo, work, L, f, f_t, t, dir.gd)) {
        accepted = true;
        break;
      }
      // 40 trials take t from 1 down to 2^-39 before the search gives up.
      t = fl::mul(t, 0.5f);
    }
    if (!accepted) return it;
    // Has to run before the copies below, since it takes differences between the trial and the
    // current point and gradient.
    std::tie(k, head) = lb_pair(solo, w, woff, work, L, k, head);
    std::memcpy(w + woff, work + L.trial, sizeof(float) * static_cast<std::size_t>(m));
    std::memcpy(work + L.g, work + L.gt, sizeof(float) * static_cast<std::size_t>(m));
    f = f_t;
  }
  // The negative sign tells an exhausted limit from the other exits; a met tolerance and a failed
  // line search both return the iteration index.
  return -maxiter;
}

}  // namespace deruzo::x_linear
