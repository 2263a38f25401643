#include "sequence/mlp.hpp"

#include "core/splitmix64.hpp"

namespace deruzo::sequence::mlp {

std::uint64_t epoch_key(std::uint64_t seed, std::int64_t e) {
  return core::splitmix64_mix(seed + static_cast<std::uint64_t>(e + 1) * core::kSplitMix64Gamma);
}

ops::Args mlp_perm_args(std::int64_t N, std::uint64_t key, float* order) {
  std::int64_t c = 1;
  while ((std::int64_t{1} << c) < N) ++c;
  ops::Args a{};
  a.p0 = order;
  a.p1 = a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = order;
  a.i0 = N;
  a.i1 = (c + 1) / 2;
  a.i2 = static_cast<std::int64_t>(key & 0xFFFFu);
  a.i3 = static_cast<std::int64_t>((key >> 16) & 0xFFFFu);
  a.i4 = static_cast<std::int64_t>((key >> 32) & 0xFFFFu);
  a.i5 = static_cast<std::int64_t>((key >> 48) & 0xFFFFu);
  return a;
}

}  // namespace deruzo::sequence::mlp
