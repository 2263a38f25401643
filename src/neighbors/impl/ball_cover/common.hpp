#pragma once
// Admission rules of the ball-cover index, shared by its k-NN and radius queries.
#include <cstdint>

namespace deruzo::neighbors::impl::ball_cover {

// Admits the distance codes whose triangle inequality the cover's pruning rests on:
// 3 (L1), 5 (L2SqrtUnexpanded), 7 (Linf) and 9 (LpUnexpanded) with 1 <= p < +inf.
// Refuses (deruzo::Refusal, "deruzo ball cover: ...") every other code, and for code 9 a
// NaN, infinite or below-one p. p matters for code 9 only. Reads and writes nothing else.
void rbc_validate_metric(std::int64_t metric, float p);

}  // namespace deruzo::neighbors::impl::ball_cover
