#pragma once
// Information-criterion running minima of a model-order search, one candidate order per
// call.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// For i < n: v = flush(fma(flush(loglik[i]), -2, float32(penalty))) in float32, a NaN
// stored as 0x7FC00000; ic[i] = v. Order 0 overwrites best_ic[i] = v and best_order[i] = 0;
// a later order replaces them when best_ic[i] is not NaN and (v is NaN or v < best_ic[i]).
// loglik, ic, best_ic: n float32; best_order: n int64.
void ic_running_min_f32(const float* loglik, std::int64_t n, double penalty, std::int64_t order, float* ic,
                        float* best_ic, std::int64_t* best_order);

// The same in float64 without flushing: v = fma(float64(loglik[i]), -2, penalty), a NaN
// stored as 0x7FF8000000000000. ic, best_ic: n float64.
void ic_running_min_f64(const float* loglik, std::int64_t n, double penalty, std::int64_t order, double* ic,
                        double* best_ic, std::int64_t* best_order);

}  // namespace deruzo::bindings::hotpath_helpers
