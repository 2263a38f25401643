#pragma once
// The bounded, dimension-adaptive Nelder-Mead search shared by the smoothing and volatility
// kernels. float32 throughout, every result flushed; the objective is the caller's code and
// is called in a fixed order, so a series' search gives the same bits on every host. It
// allocates nothing: the simplex, its values and the work points live in the caller's
// workspace.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::sequence::nm {

// Where one search keeps its state. simplex: (n + 1) rows of n coordinates; values: n + 1
// floats; c, xr, xe, xc: n floats each; lower, upper: the box.
struct Work {
  float* simplex;
  float* values;
  float* c;
  float* xr;
  float* xe;
  float* xc;
  const float* lower;
  const float* upper;
};

// n is at most 63 (the order array holds 64 vertex numbers); callers keep to their own
// smaller limits.
struct Settings {
  std::int64_t limit;  // iteration limit L
  float eps;           // spread threshold
};

// Adaptive coefficients for n parameters: expansion 1 + 2/n, contraction 0.75 - 1/(2n),
// shrink 1 - 1/n.
struct Coefficients {
  float gamma, rho, sigma;
};
inline Coefficients coefficients(std::int64_t n) {
  const float N = static_cast<float>(n);
  return {flush(1.0f + flush(2.0f / N)), flush(0.75f - flush(1.0f / static_cast<float>(2 * n))),
          flush(1.0f - flush(1.0f / N))};
}

// min(max(v, lo), hi) in that order: a NaN v becomes lo (hi when lo is not below hi).
inline float clamp(float v, float lo, float hi) {
  const float w = v > lo ? v : lo;
  return w < hi ? w : hi;
}

// Caller hook called after the no-change test of every iteration `it` with the state: it
// returns the iteration at whose end the search stops (-1: none). NoHook never stops.
struct NoHook {
  std::int64_t operator()(std::int64_t /*it*/) { return -1; }
};

// The start simplex around z: every vertex the clamped z, then coordinate j of vertex j
// moved to 1e-4 (a zero of either sign) or 1.05 times itself, clamped again; then the
// values of vertices 0..n in order.
template <class Objective>
void start_simplex(const float* z, std::int64_t n, const Work& w, Objective&& f) {
  for (std::int64_t j = 0; j <= n; ++j)
    for (std::int64_t k = 0; k < n; ++k) w.simplex[j * n + k] = clamp(flush(z[k]), w.lower[k], w.upper[k]);
  for (std::int64_t k = 0; k < n; ++k) {
    float& v = w.simplex[k * n + k];
    v = v == 0.0f ? clamp(1e-4f, w.lower[k], w.upper[k]) : clamp(flush(v * 1.05f), w.lower[k], w.upper[k]);
  }
  for (std::int64_t j = 0; j <= n; ++j) w.values[j] = flush(f(w.simplex + j * n));
}

struct Result {
  std::int64_t count;  // it when the spread test stopped the search, else L + 1
  std::int64_t best;   // vertex number of the result (its row in the simplex)
};

// Runs the search on a simplex whose n + 1 values are already evaluated (start_simplex).
// The result is the best vertex of the last sort; its row is left in the simplex.
template <class Objective, class Hook = NoHook>
Result minimize(std::int64_t n, const Work& w, const Settings& s, const Coefficients& co, Objective&& f,
                Hook&& hook = Hook{}) {
  float* X = w.simplex;
  float* V = w.values;
  std::int64_t order[64];
  const float N = static_cast<float>(n), N1 = static_cast<float>(n + 1);
  bool changed = true;
  std::int64_t stop_at = -1;
  auto write = [&changed](float& slot, float v) {
    if (std::bit_cast<std::uint32_t>(slot) != std::bit_cast<std::uint32_t>(v)) changed = true;
    slot = v;
  };
  for (std::int64_t it = 1;; ++it) {
    // 1. Stable insertion sort of the vertex numbers by value.
    for (std::int64_t i = 0; i <= n; ++i) order[i] = i;
    for (std::int64_t i = 1; i <= n; ++i) {
      for (std::int64_t p = i; p > 0 && V[order[p - 1]] > V[order[p]]; --p) {
        const std::int64_t t = order[p];
        order[p] = order[p - 1];
        order[p - 1] = t;
      }
    }
    const std::int64_t b = order[0], sw = order[n - 1], wv = order[n];
    // 2. Spread of the values.
    float sum = 0.0f;
    for (std::int64_t j = 0; j <= n; ++j) sum = flush(sum + V[j]);
    const float mean = flush(sum / N1);
    float acc = 0.0f;
    for (std::int64_t j = 0; j <= n; ++j) {
      const float d = flush(V[j] - mean);
      acc = flush(std::fma(d, d, acc));
    }
    const float spread = checks::numerics::portable_sqrtf(flush(acc / N1));
    if (spread < s.eps) return {it, b};
    // 3. Nothing moved in the previous iteration: nothing will.
    if (!changed) return {s.limit + 1, b};
    if (stop_at < 0) stop_at = hook(it);
    // 4. Centroid without the worst vertex (included first, then taken out).
    for (std::int64_t k = 0; k < n; ++k) {
      float c = 0.0f;
      for (std::int64_t j = 0; j <= n; ++j) c = flush(c + X[j * n + k]);
      c = flush(c - X[wv * n + k]);
      w.c[k] = flush(c / N);
    }
    const float* xw = X + wv * n;
    for (std::int64_t k = 0; k < n; ++k)
      w.xr[k] = clamp(flush(w.c[k] + flush(w.c[k] - xw[k])), w.lower[k], w.upper[k]);
    const float fr = flush(f(w.xr));
    changed = false;
    auto replace = [&](const float* x, float v) {
      for (std::int64_t k = 0; k < n; ++k) write(X[wv * n + k], x[k]);
      write(V[wv], v);
    };
    auto shrink = [&]() {
      for (std::int64_t j = 0; j <= n; ++j) {
        if (j == b) continue;
        for (std::int64_t k = 0; k < n; ++k) {
          const float xb = X[b * n + k];
          write(X[j * n + k], clamp(flush(std::fma(flush(X[j * n + k] - xb), co.sigma, xb)), w.lower[k], w.upper[k]));
        }
        write(V[j], flush(f(X + j * n)));
      }
    };
    if (fr < V[b]) {
      for (std::int64_t k = 0; k < n; ++k)
        w.xe[k] = clamp(flush(std::fma(flush(w.xr[k] - w.c[k]), co.gamma, w.c[k])), w.lower[k], w.upper[k]);
      const float fe = flush(f(w.xe));
      if (fe < fr) {
        replace(w.xe, fe);
      } else {
        replace(w.xr, fr);
      }
    } else if (fr < V[sw]) {
      replace(w.xr, fr);
    } else if (fr < V[wv]) {
      for (std::int64_t k = 0; k < n; ++k)
        w.xc[k] = clamp(flush(std::fma(flush(w.xr[k] - w.c[k]), co.rho, w.c[k])), w.lower[k], w.upper[k]);
      const float fc = flush(f(w.xc));
      if (fc <= fr) {
        replace(w.xc, fc);
      } else {
        shrink();
      }
    } else {
      for (std::int64_t k = 0; k < n; ++k)
        w.xc[k] = clamp(flush(w.c[k] - flush(co.rho * flush(w.xr[k] - w.c[k]))), w.lower[k], w.upper[k]);
      const float fc = flush(f(w.xc));
      if (fc < V[wv]) {
        replace(w.xc, fc);
      } else {
        shrink();
      }
    }
    if (it == s.limit || it == stop_at) return {s.limit + 1, b};
  }
}

}  // namespace deruzo::sequence::nm
