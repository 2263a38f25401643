// The 16-lane form of the mixture-of-experts SiLU pass: moe_silu_lanes.hpp over sixteen
// lanes, the same operations per lane as the 8-lane form and the scalar rule, so all give
// the same bits.
#include <immintrin.h>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "sequence/moe.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "sequence/moe_silu_lanes.hpp"

namespace deruzo::sequence::moe {

namespace {

struct MoeLanes16 : core::Lanes16 {
  static T exp(T t) { return checks::numerics::portable_expf16(t); }
};

}  // namespace

void silu_rows_wide(float* gu, std::int64_t F, std::int64_t r0, std::int64_t r1) {
  detail::silu_rows<MoeLanes16>(gu, F, r0, r1);
}

}  // namespace deruzo::sequence::moe

#pragma GCC pop_options
