#pragma once
// The Holt-Winters recursion of the estimated start values: one parameter vector
// theta = (alpha, beta, gamma, level before time 0, trend before time 0, the season of every
// slot before time 0), P = frequency + 5 entries, on data scaled by a power of two. Float32,
// every result flushed.
#include <cstdint>
#include <span>

namespace deruzo::holtwinters::impl::internal {

// Series i of the time-major table ts (n rows of batch_size). Returns the scaled sum of
// squared one-step errors over every time. With write, rows t - frequency of level, trend
// and season (time-major, batch_size wide) receive the components of times frequency .. n-1,
// unscaled (multiplicative seasons are never scaled). buf: frequency floats of scratch.
float _est_eval_plain(std::int64_t i, std::span<const float> ts, std::int64_t n, std::int64_t batch_size,
                      std::int64_t frequency, bool additive, float scale, float inv_scale,
                      std::span<const float> theta, std::span<float> buf, bool write, std::span<float> level,
                      std::span<float> trend, std::span<float> season);

// The same recursion with forward derivatives of every state by every theta entry: fills
// jtj (P x P, upper triangle and diagonal; the rest 0) and g = J^T r; dl, db, c (P each) and
// ds (frequency x P) are work arrays. Returns the scaled sum of squared errors.
float _est_eval_jac(std::int64_t i, std::span<const float> ts, std::int64_t n, std::int64_t batch_size,
                    std::int64_t frequency, bool additive, float scale, std::span<const float> theta,
                    std::span<float> buf, std::span<float> jtj, std::span<float> g, std::span<float> dl,
                    std::span<float> db, std::span<float> c, std::span<float> ds);

}  // namespace deruzo::holtwinters::impl::internal
