/*
 * Fills a buffer with uniform or normal random values, or applies dropout to an input, using the
 * counter-based Philox generator. neural_rng_host validates the arguments, packs them into
 * KernelArgs and launches neural_rng_kernel once per item; the kernel turns its absolute position
 * into a block and word, then shapes the word by kind. Since a value depends on seed, stream and
 * position, the split of a range into calls or threads does not change it. The one shared state is
 * a per-thread memo of the last block.
 */
#include "mamba/host/gen/philox_neural.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::mamba::host::gen::philox_neural {

namespace {

// Consecutive work items on one thread share Philox blocks (four positions a block, two for
// the normal kind): the last block is kept so each is computed once per thread. The words
// are a pure function of the full counter and key, all of which the memo compares.
struct BlockMemo {
  std::uint64_t block = ~std::uint64_t{0};
  std::uint32_t k0 = 0, k1 = 0, stream = 0;
  // Forces the first lookup on a thread to compute, whatever key it asks for.
  bool valid = false;
  core::PhiloxWords words{};
};

// The returned reference points into the thread's memo, so the next call on that thread may
// overwrite it. Callers copy the words or pick one at once.
const core::PhiloxWords& block_words(std::uint64_t block, std::uint32_t k0, std::uint32_t k1, std::uint32_t stream) {
  thread_local BlockMemo memo;
  if (!memo.valid || memo.block != block || memo.k0 != k0 || memo.k1 != k1 || memo.stream != stream) {
    // The 64-bit block number fills the two low counter words and the stream the third. Block 2^32
    // + 5 becomes {5, 1, stream, 0}.
    memo.words = core::philox4x32_10(
        {static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32), stream, 0u}, k0, k1);
    memo.block = block;
    memo.k0 = k0;
    memo.k1 = k1;
    memo.stream = stream;
    memo.valid = true;
  }
  return memo.words;
}

}  // namespace

// Natural logarithm by exponent split and polynomial. It expects a positive normal float and has
// no branch for zero, negatives or subnormals; the kernel passes values from 2^-24 to 1.
float cephes_logf(float u) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(u);
  float e = static_cast<float>(static_cast<std::int32_t>((bits >> 23) & 0xffu) - 126);
  // Replaces the exponent so that f lies in [0.5, 1) and u = f * 2^e.
  const float f = std::bit_cast<float>((bits & 0x807fffffu) | 0x3f000000u);
  float z;
  // Doubling small f keeps z near zero, roughly -0.293 to 0.414, where the polynomial is accurate.
  // For u = 1, e starts at 1 and f is 0.5, so e becomes 0, z is 0 and the result is exactly 0.
  if (f < 0.70710677f) {
    e = e - 1.0f;
    z = (f + f) - 1.0f;
  } else {
    z = f - 1.0f;
  }
  const float q = z * z;
  float P = 7.0376836e-2f;
  P = std::fma(P, z, -1.1514610e-1f);
  P = std::fma(P, z, 1.16769984e-1f);
  P = std::fma(P, z, -1.2420141e-1f);
  P = std::fma(P, z, 1.4249323e-1f);
  P = std::fma(P, z, -1.6668057e-1f);
  P = std::fma(P, z, 2.0000714e-1f);
  P = std::fma(P, z, -2.4999994e-1f);
  P = std::fma(P, z, 3.3333331e-1f);
  float y = (z * q) * P;
  // ln 2 is split into 0.693359375 and a small negative remainder. The remainder joins the small
  // terms first and the large part comes last, which limits rounding loss.
  y = std::fma(e, -2.1219444e-4f, y);
  y = std::fma(q, -0.5f, y);
  float L = z + y;
  L = std::fma(e, 0.693359375f, L);
  return L;
}

// Cosine by reduction to a multiple of pi/4 and one of two polynomials.
float cephes_cosf(float theta) {
  std::int64_t j = static_cast<std::int64_t>(std::floor(theta * 1.2732395f));
  float y = static_cast<float>(j);
  // Odd octants move up to the next even one, which leaves x within about pi/4 of zero. For theta
  // = 1, j goes from 1 to 2, x is about -0.571 and -sin(x) gives 0.540.
  if (j & 1) {
    j += 1;
    y += 1.0f;
  }
  const std::int64_t octant = j & 7;
  // Subtracts y * pi/4 in three parts of falling size, so the reduced angle keeps bits that a
  // single float constant would lose.
  float x = std::fma(y, -0.78515625f, theta);
  x = std::fma(y, -2.4187565e-4f, x);
  x = std::fma(y, -3.7748950e-8f, x);
  const float q = x * x;
  float v;
  if (octant == 0 || octant == 4) {
    const float K = std::fma(std::fma(std::fma(2.4433157e-5f, q, -1.3887316e-3f), q, 4.1666646e-2f), q * q,
                             std::fma(q, -0.5f, 1.0f));
    v = octant == 0 ? K : -K;
  } else {
    const float S = std::fma(std::fma(std::fma(-1.9515296e-4f, q, 8.3321612e-3f), q, -1.6666655e-1f), x * q, x);
    // The octant is even here, so this branch sees 2 or 6: cos(pi/2 + x) is -sin(x) and cos(3pi/2
    // + x) is sin(x).
    v = octant == 2 ? -S : S;
  }
  return flush(v);
}

void neural_rng_kernel(std::int64_t gid, const KernelArgs& args) {
  if (gid >= args.n) return;
  const float a = flush(args.a), b = flush(args.b);
  // The position is absolute: offset 10 with gid 0 draws the same value as offset 0 with gid 10.
  const std::uint64_t m = static_cast<std::uint64_t>(args.offset) + static_cast<std::uint64_t>(gid);
  if (args.kind == 1) {
    // A normal value consumes two words, so a block serves two positions. m = 5 uses words 2 and 3
    // of block 2.
    const core::PhiloxWords w = block_words(m >> 1, args.seed_lo, args.seed_hi, args.stream);
    const std::uint32_t wr = (m & 1u) ? w[2] : w[0];
    const std::uint32_t wa = (m & 1u) ? w[3] : w[1];
    // The added 1 puts u1 in [2^-24, 1], so the logarithm never sees zero and the radius stays
    // below about 5.77.
    const float u1 = static_cast<float>((wr >> 8) + 1u) * 0x1p-24f;
    const float L = cephes_logf(u1);
    const float t = flush(L * -2.0f);
    const float r = flush(checks::numerics::portable_sqrtf(t));
    const float theta = flush(word_uniform(wa) * 6.2831855f);
    const float C = cephes_cosf(theta);
    // Box-Muller with the cosine half: a is the mean and b the standard deviation.
    args.out[gid] = flush(std::fma(b, flush(r * C), a));
    return;
  }
  // One word per position, four to a block: m = 6 reads word 2 of block 1.
  const float u = word_uniform(block_words(m >> 2, args.seed_lo, args.seed_hi, args.stream)[m & 3u]);
  if (args.kind == 0) {
    args.out[gid] = flush(std::fma(u, b, a));
  } else {
    // Drops the element when its uniform falls below p = a, otherwise scales it by b. Kinds 2 and
    // 3 both take this path.
    args.out[gid] = u < args.a ? 0.0f : flush(b * flush(args.input[gid]));
  }
}

void neural_rng_host(const device_shim::DeviceContext& context, float* out, const float* input, std::int64_t n,
                     std::int64_t offset, std::int64_t seed_lo, std::int64_t seed_hi, std::int64_t stream,
                     std::int64_t kind, float a, float b) {
  constexpr std::int64_t kWord = std::int64_t{1} << 32;
  if (n < 1) throw Refusal("deruzo neural rng: n must be at least 1, got " + std::to_string(n));
  if (offset < 0) throw Refusal("deruzo neural rng: offset must be >= 0, got " + std::to_string(offset));
  if (kind < 0 || kind > 3) throw Refusal("deruzo neural rng: unknown kind " + std::to_string(kind));
  if (seed_lo < 0 || seed_lo >= kWord || seed_hi < 0 || seed_hi >= kWord)
    throw Refusal("deruzo neural rng: seed halves must be 32-bit unsigned");
  if (stream < 0 || stream >= kWord) throw Refusal("deruzo neural rng: stream id must be 32-bit unsigned");
  // Must precede the range tests, because comparisons with NaN are false and would let it through.
  if (nonfinite(a) || nonfinite(b)) throw Refusal("deruzo neural rng: non-finite scalar parameter");
  if (kind == 0 && b < 0.0f) throw Refusal("deruzo neural rng: uniform span must be >= 0");
  if (kind == 1 && b < 0.0f) throw Refusal("deruzo neural rng: normal sd must be >= 0");
  const bool dropout = kind >= 2;
  if (dropout) {
    if (a < 0.0f || a >= 1.0f) throw Refusal("deruzo neural rng: dropout p must be in [0, 1)");
    if (b <= 0.0f) throw Refusal("deruzo neural rng: dropout scale must be > 0");
  }
  // Bounded as every entry bounds element counts (eight bytes each), so a count that no
  // allocation could hold is refused rather than ending the process.
  if (n > std::numeric_limits<std::int64_t>::max() / 8) throw Refusal("neural_rng: size product overflows int64");
  if (dropout)
    for (std::int64_t i = 0; i < n; ++i)
      if (nonfinite(input[i])) throw Refusal("deruzo neural rng: non-finite dropout input at " + std::to_string(i));

  device_shim::DeviceBuffer out_buf(n);
  // For kinds 0 and 1 input is never read, and a one-element buffer stands in its place.
  device_shim::DeviceBuffer in_buf(dropout ? n : 1);
  if (dropout) context.enqueue_copy(in_buf, input);
  KernelArgs args;
  args.out = out_buf.data();
  args.input = in_buf.data();
  args.n = n;
  args.offset = offset;
  args.seed_lo = static_cast<std::uint32_t>(seed_lo);
  args.seed_hi = static_cast<std::uint32_t>(seed_hi);
  args.stream = static_cast<std::uint32_t>(stream);
  args.kind = kind;
  args.a = a;
  args.b = b;
  // Rounds up to whole groups of 256, so n = 300 launches 512 items and the kernel's first test
  // discards the last 212.
  const std::int64_t items = (n + 255) / 256 * 256;
  device_shim::host_launch([&](std::int64_t gid) { neural_rng_kernel(gid, args); }, items);
  // out is written here for the first time, so a refusal above leaves the caller's memory
  // unchanged.
  context.enqueue_copy(out, out_buf);
}

}  // namespace deruzo::mamba::host::gen::philox_neural
