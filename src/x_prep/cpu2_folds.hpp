#pragma once
// Fold ids (plain, shuffled and stratified), integrality counts, infrequent-category
// flags, order-preserving 64-bit keys, seeded candidate orders and binary64 grids. Seeded
// results are addressed by key and item, so they do not depend on the number of workers.
#include <cstdint>
#include <utility>

#include "checks/soft_f64.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/fam2.hpp"
#include "x_prep/py2dizu.hpp"

namespace deruzo::x_prep::cpu2_prep {

// Op 243, item = row i: its fold among p2 = k folds of p1 = n rows (the first n mod k folds
// one longer), after the keyed permutation of [0, n) when p3 != 0 (key: the 64-bit value at
// p0); as float32 at p4 + i. A shuffled row at or past n has no image and writes nothing.
inline void c2_kfold_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t n = p[1];
  int64_t x = i;
  if (p[3] != 0) {
    if (i < 0 || i >= n) return;
    x = static_cast<int64_t>(fam2::seeded_perm(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(n),
                                               py2dizu::get_u64(a, p[0])));
  }
  const auto [q, rem] = split(n, p[2]);
  const int64_t head = (q + 1) * rem;
  const int64_t fold = x < head ? split(x, q + 1).first : rem + split(x - head, q).first;
  a[int64_t{p[4]} + i] = static_cast<float>(fold);
}

// Folds ids of ranks [0, size) of a class whose members sit at positions off.. of a
// round-robin deal over k > 0 folds: the first j with rank < cnt_0 + .. + cnt_j, else k - 1.
inline int64_t stratified_fold(int64_t rank, int64_t off, int64_t size, int64_t k) {
  auto ceil_pos = [k](int64_t x) { return x > 0 ? (x + k - 1) / k : int64_t{0}; };
  int64_t run = 0;
  for (int64_t j = 0; j < k; ++j) {
    run += ceil_pos(off + size - j) - ceil_pos(off - j);
    if (rank < run) return j;
  }
  return k - 1;
}

inline constexpr std::uint64_t kStratKeyXor = 0x2545F4914F6CDD1Dull;

// Op 246, item = position a of the class-sorted order at p0: row = order[a]; its class
// (code at p3 + row) has start p1 + cls, size p2 + cls and (allocation offset, stream id)
// at p4 + 2·cls; the row's rank in its class, keyed-permuted when p7 != 0 (key at p6),
// gives its fold among p5 = k (k - 1 when k <= 0), stored as float32 at p8 + row. A
// shuffled rank outside [0, size) has no image and writes nothing. Class codes and table
// sizes are the program's duty.
inline void c2_strat_fold_unit(int64_t a_, float* a, const int32_t* p) {
  const int64_t row = geti(a, int64_t{p[0]} + a_);
  const int64_t cls = fcode(a[int64_t{p[3]} + row]);
  const int64_t size = geti(a, int64_t{p[2]} + cls);
  const int64_t start = geti(a, int64_t{p[1]} + cls);
  const int64_t off = geti(a, int64_t{p[4]} + 2 * cls);
  const int64_t id = geti(a, int64_t{p[4]} + 2 * cls + 1);
  int64_t rank = a_ - start;
  if (p[7] != 0) {
    if (rank < 0 || rank >= size) return;
    constexpr std::uint64_t G = core::kSplitMix64Gamma;
    const std::uint64_t ck =
        core::splitmix64_mix((py2dizu::get_u64(a, p[6]) ^ kStratKeyXor) + G + static_cast<std::uint64_t>(id) * G);
    rank = static_cast<int64_t>(
        fam2::seeded_perm(static_cast<std::uint64_t>(rank), static_cast<std::uint64_t>(size), ck));
  }
  const int64_t k = p[5];
  const int64_t fold = k <= 0 ? k - 1 : stratified_fold(rank, off, size, k);
  a[int64_t{p[8]} + row] = static_cast<float>(fold);
}

// True when the float32 bits are not a finite integer (±0 integral, subnormals not).
inline bool f32_not_integral(std::uint32_t b) {
  const std::uint32_t e = (b >> 23) & 0xFF;
  if (e == 0xFF) return true;
  if (e < 127) return (b & 0x7FFFFFFFu) != 0;
  return e < 150 && (b & ((std::uint32_t{1} << (150 - e)) - 1)) != 0;
}
inline bool f64_not_integral(std::uint64_t b) {
  const std::uint64_t e = (b >> 52) & 0x7FF;
  if (e == 0x7FF) return true;
  if (e < 1023) return (b & 0x7FFFFFFFFFFFFFFFull) != 0;
  return e < 1075 && (b & ((std::uint64_t{1} << (1075 - e)) - 1)) != 0;
}

// Op 247, item = chunk c of p3 elements among p2 at p0 (p1 = 4: float64 slot pairs, else
// float32): how many are not finite integers, as int32 at p4 + c.
inline void c2_integral_unit(int64_t c, float* a, const int32_t* p) {
  const auto [lo, hi] = block_of(c, p[2], p[3]);
  int32_t count = 0;
  for (int64_t e = lo; e < hi; ++e) {
    count += p[1] == 4 ? f64_not_integral(py2dizu::get_u64(a, int64_t{p[0]} + 2 * e))
                       : f32_not_integral(getu(a, int64_t{p[0]} + e));
  }
  seti(a, int64_t{p[4]} + c, count);
}

// Op 250, item = (column, category j) = split(i, W = p2): j's infrequent flag under at most
// p4 categories (<= 0: no limit), the minimum-frequency flags at p3 and int32 counts at p0
// (W per column), category counts (float32) at p1; int32 at p5 + i (0 past the count).
inline void c2_inf_m1_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t W = p[2];
  const auto [col, j] = split(i, W);
  const int64_t ncat = fcode(a[int64_t{p[1]} + col]);
  const int64_t out = int64_t{p[5]} + i;
  if (j >= ncat) {
    seti(a, out, 0);
    return;
  }
  const int64_t flags = int64_t{p[3]} + col * W, counts = int64_t{p[0]} + col * W;
  const int32_t f = geti(a, flags + j);
  int64_t s = 0;
  for (int64_t l = 0; l < ncat; ++l) s += geti(a, flags + l);
  const int64_t M = p[4];
  if (M <= 0 || ncat - s + 1 <= M) {
    seti(a, out, f);
    return;
  }
  if (M == 1) {
    seti(a, out, 1);
    return;
  }
  const int32_t cj = geti(a, counts + j);
  int64_t rank = 0;
  for (int64_t l = 0; l < ncat; ++l) {
    const int32_t cl = geti(a, counts + l);
    rank += cl < cj || (cl == cj && l < j);
  }
  seti(a, out, rank < ncat - M + 1 ? 1 : f);
}

// The order-preserving key of a binary64 pattern: NaN sorts with -inf, -0 with +0.
inline std::uint64_t order_key(std::uint64_t b) {
  if ((b & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull) b = 0xFFF0000000000000ull;
  if ((b << 1) == 0) b = 0;
  return (b >> 63) != 0 ? ~b : b | 0x8000000000000000ull;
}

// Op 253, item = element i of type p1 at p0 (0 float32, 1 int32, 3 int64 slot pairs, else
// float64 slot pairs): its order-preserving unsigned key at p2 + 2i (low word first).
inline void c2_key64_unit(int64_t i, float* a, const int32_t* p) {
  namespace sf = checks::soft_f64;
  const int64_t in = p[0];
  std::uint64_t b;
  switch (p[1]) {
    case 0:
      b = sf::sf64_from_f32(a[in + i]);
      break;
    case 1:
      b = sf::sf64_from_int(geti(a, in + i));
      break;
    case 3:
      b = sf::sf64_from_int(static_cast<int64_t>(py2dizu::get_u64(a, in + 2 * i)));
      break;
    default:
      b = py2dizu::get_u64(a, in + 2 * i);
      break;
  }
  const std::uint64_t key = order_key(b);
  seti(a, int64_t{p[2]} + 2 * i, static_cast<int32_t>(static_cast<std::uint32_t>(key)));
  seti(a, int64_t{p[2]} + 2 * i + 1, static_cast<int32_t>(static_cast<std::uint32_t>(key >> 32)));
}

// Op 261, item = column c: the rows of [0, p1) (p2 = 0: all, else those with int32 flag
// at p0 above 0) in a Fisher-Yates order drawn from the key at p3, then reduced to the
// eligible rows; the list at p4 + c·n, its length as int32 at p5 + c.
inline void c2_ii_rand_unit(int64_t c, float* a, const int32_t* p) {
  const int64_t n = p[1];
  const int64_t len = int64_t{p[5]} + c;
  if (n <= 0) {
    seti(a, len, 0);
    return;
  }
  const int64_t flags = p[0], list = int64_t{p[4]} + c * n;
  int64_t e = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (p[2] == 0 || geti(a, flags + r) > 0) seti(a, list + e++, static_cast<int32_t>(r));
  }
  if (e >= 2) {
    constexpr std::uint64_t G = core::kSplitMix64Gamma;
    std::uint64_t state = py2dizu::get_u64(a, p[3]) + G * (1 + static_cast<std::uint64_t>(c) * (e - 1));
    for (int64_t j = e; j >= 2; --j, state += G) {
      const auto t = static_cast<int64_t>(core::splitmix64_mix(state) % static_cast<std::uint64_t>(j));
      const int32_t x = geti(a, list + j - 1);
      seti(a, list + j - 1, geti(a, list + t));
      seti(a, list + t, x);
    }
  }
  int32_t kept = 0;
  for (int64_t k = 0; k < e; ++k) {
    const int32_t r = geti(a, list + k);
    if (geti(a, flags + r) > 0) seti(a, list + kept++, r);
  }
  seti(a, len, kept);
}

// Op 263, item = (group g, point k) = split(i, W = p1): point k of the group's cnt points
// (float32 count at p0 + g) in binary64, mode p2 = 1 as fractions k / cnt, 0 as
// k·(100 / cnt), other modes as 100·(k·(1 / cnt)); 1 (or 100) at k = cnt, +0 past it.
inline void c2_grid_unit(int64_t i, float* a, const int32_t* p) {
  namespace sf = checks::soft_f64;
  const auto [g, k] = split(i, p[1]);
  const int64_t cnt = fcode(a[int64_t{p[0]} + g]);
  const int32_t mode = p[2];
  float v = 0.0f;
  if (k < cnt) {
    const std::uint64_t K = sf::sf64_from_int(k), C = sf::sf64_from_int(cnt);
    const std::uint64_t hundred = sf::sf64_from_int(100), one = sf::sf64_from_int(1);
    const std::uint64_t x = mode == 0   ? sf::sf64_mul(K, sf::sf64_div(hundred, C))
                            : mode == 1 ? sf::sf64_div(K, C)
                                        : sf::sf64_mul(hundred, sf::sf64_mul(K, sf::sf64_div(one, C)));
    v = sf::sf64_to_f32(x);
  } else if (k == cnt) {
    v = mode == 1 ? (cnt != 0 ? 1.0f : 0.0f) : 100.0f;
  }
  a[int64_t{p[3]} + i] = v;
}

}  // namespace deruzo::x_prep::cpu2_prep
