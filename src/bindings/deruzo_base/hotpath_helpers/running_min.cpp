/*
 * Scores one candidate order per call and folds it into per-element running minima kept in the
 * caller's arrays. Order 0 must come first, because it initialises best_ic and best_order without
 * reading them.
 */
#include "bindings/deruzo_base/hotpath_helpers/running_min.hpp"

#include <bit>
#include <cmath>

#include "common/flush.hpp"

namespace deruzo::bindings::hotpath_helpers {
namespace {

template <class T>
void keep_min(T v, std::int64_t order, T& best, std::int64_t& best_order) {
  if (order == 0) {
    best = v;
    // The strict comparison keeps the earlier order on a tie, and a NaN best is never replaced by
    // a later order.
    best_order = 0;
  } else if (!std::isnan(best) && (std::isnan(v) || v < best)) {
    best = v;
    best_order = order;
  }
}

}  // namespace

void ic_running_min_f32(const float* loglik, std::int64_t n, double penalty, std::int64_t order, float* ic,
                        float* best_ic, std::int64_t* best_order) {
  const float c = static_cast<float>(penalty);
  for (std::int64_t i = 0; i < n; ++i) {
    float v = flush(std::fma(flush(loglik[i]), -2.0f, c));
    // Gives every NaN one bit pattern, so stored results do not depend on the input's NaN payload.
    if (std::isnan(v)) v = std::bit_cast<float>(0x7FC00000u);
    ic[i] = v;
    keep_min(v, order, best_ic[i], best_order[i]);
  }
}

void ic_running_min_f64(const float* loglik, std::int64_t n, double penalty, std::int64_t order, double* ic,
                        double* best_ic, std::int64_t* best_order) {
  for (std::int64_t i = 0; i < n; ++i) {
    double v = std::fma(static_cast<double>(loglik[i]), -2.0, penalty);
    if (std::isnan(v)) v = std::bit_cast<double>(0x7FF8000000000000ull);
    ic[i] = v;
    keep_min(v, order, best_ic[i], best_order[i]);
  }
}

}  // namespace deruzo::bindings::hotpath_helpers
