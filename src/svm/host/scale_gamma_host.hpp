#pragma once
// Exact sum and sum of squares of float32 data as fixed-point limbs, for the scale setting
// of the kernel coefficient gamma.
#include <cstdint>

namespace deruzo::svm::host {

inline constexpr int kSumLimbs = 9;     // S1 = sum x * 2^149
inline constexpr int kSumSqLimbs = 18;  // S2 = sum x^2 * 2^298
inline constexpr int kLimbWords = kSumLimbs + kSumSqLimbs + 1;

// Reads n float32 bit patterns and writes 28 int64 words to out: words 0..8 hold S1 over
// the finite inputs as sum word_k 2^(32k), words 9..26 hold S2 the same way, word 27 the
// count of infinities and NaNs. Every word but the last of its group is in [0, 2^32); the
// last carries the sign and everything above. Exact, so the words do not depend on the
// order of the inputs or on the worker count. n <= 0 writes 28 zeros and reads nothing.
// Words are written only after every input has been read.
void scale_gamma_limbs_host(const std::uint32_t* bits, std::int64_t n, std::int64_t* out);
// Every value is summed into owned limbs before the first word is stored.
inline constexpr bool scale_gamma_limbs_host_reads_first = true;

}  // namespace deruzo::svm::host
