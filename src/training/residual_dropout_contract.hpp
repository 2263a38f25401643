#pragma once
// Admission of a residual dropout request: the element range, the generator coordinates
// and the drop probability, and the inverted-dropout scale they imply.
#include <cstdint>

namespace deruzo::training::residual_dropout_contract {

// Refuses, in order: n + offset above 2^63 - 1, n outside [0, 2^31 - 1] or offset < 0
// ("residual_dropout element range exceeds native Philox coordinates"); seed_lo, seed_hi or
// stream outside [0, 2^32) ("residual_dropout seed words and stream must be uint32"); p
// non-finite, negative (-0 excepted) or >= 1 ("residual_dropout p must be finite and in
// [0,1)"). Returns scale = flush(1 / flush(1 - flush(p))), in [1, 2^24].
float residual_dropout_admit(std::int64_t n, std::int64_t offset, float p, std::int64_t seed_lo,
                             std::int64_t seed_hi, std::int64_t stream);

}  // namespace deruzo::training::residual_dropout_contract
