#pragma once
// The additive-error, additive-trend, non-seasonal ETS fit by a team of 64 members: each
// member condenses its stretch of the series into one affine map of (level, trend), an
// inclusive scan gives every member its start state, and each replays its stretch for its
// share of the SSE, the shares added in member order. Same start point, box, search and
// output layout as the general kernel; the objective agrees with its sequential pass to
// float32 rounding.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::ets_team {

// The affine map of one member's stretch: s -> P·s + c, P in row order.
struct Member {
  float p00, p01, p10, p11, c0, c1;
};

// The objective of (alpha, beta, phi, l0, b0) on y (n values): max(n·ln(SSE), -1e10), the
// SSE from the 64-member scan and replay. The final state goes to (ln, bn). `rec` holds 64
// members, rebuilt here.
float objective(const float* y, std::int64_t n, float alpha, float beta, float phi, float l0, float b0, Member* rec,
                float& ln, float& bn);

// The search's start point and box for series y (n values) under the record's (ets::EtsSlots)
// damped, fixed and fixed values: free alpha, beta, phi, then l0, b0. Returns k.
// `scratch` holds 6n + 9 floats.
std::int64_t start_point(const float* y, std::int64_t n, const ops::Args& a, float* scratch, float* x0, float* lower,
                         float* upper);

// Series b of kernel 48's record (ets::EtsSlots) when error_kind = 0, trend_kind = 1 and
// season_kind = 0: fixed bits for alpha, beta, phi; seasonal_init is not touched.
void ets_team_replay(std::int64_t b, const ops::Args& a);

}  // namespace deruzo::sequence::ets_team

namespace deruzo::sequence::exec {
// Range body of kernel 48: series lo..hi-1 in order, each to the team replay (additive
// error, additive trend, no season, n >= 4, h >= 1) or to the general ETS kernel.
void _chunk(std::int64_t lo, std::int64_t hi, const ops::Args& a);
}  // namespace deruzo::sequence::exec

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::ets_chunk> {
  static void item(std::int64_t i, const Args& a) { exec::_chunk(i, i + 1, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { exec::_chunk(lo, hi, a); }
};
}  // namespace deruzo::sequence::catalogue
