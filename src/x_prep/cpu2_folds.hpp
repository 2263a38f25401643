#pragma once
// Fold ids (plain, shuffled and stratified), integrality counts, infrequent-category
// flags, order-preserving 64-bit keys, seeded candidate orders and binary64 grids. Seeded
// results are addressed by key and item, so they do not depend on the number of workers.
#include <cstdint>
#include <utility>

#include "checks/soft_f64.hpp"
#include "core/record_slots.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/fam2.hpp"
#include "x_prep/py2dizu.hpp"

namespace deruzo::x_prep::cpu2_prep {

// The slots of an op 243 record, p0 first.
struct C2KfoldSlots {
  std::int32_t key;        // the 64-bit shuffle key (two slots)
  std::int32_t rows;       // n
  std::int32_t folds;      // k
  std::int32_t shuffle;    // 0: rows in order, else keyed-permuted first
  std::int32_t folds_out;  // float32 fold id per row
};

// Op 243, item = row i (slots: C2KfoldSlots): its fold among k folds of n rows (the first
// n mod k folds one longer), after the keyed permutation of [0, n) when shuffle != 0; as
// float32 at folds_out + i. A shuffled row at or past n has no image and writes nothing.
inline void c2_kfold_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2KfoldSlots>(p);
  const int64_t n = s.rows;
  int64_t x = i;
  if (s.shuffle != 0) {
    if (i < 0 || i >= n) return;
    x = static_cast<int64_t>(fam2::seeded_perm(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(n),
                                               py2dizu::get_u64(a, s.key)));
  }
  const auto [q, rem] = split(n, s.folds);
  const int64_t head = (q + 1) * rem;
  const int64_t fold = x < head ? split(x, q + 1).first : rem + split(x - head, q).first;
  a[int64_t{s.folds_out} + i] = static_cast<float>(fold);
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

// The slots of an op 246 record, p0 first.
struct C2StratFoldSlots {
  std::int32_t order;      // int32 rows in class-sorted order
  std::int32_t starts;     // int32 start of each class in the order
  std::int32_t sizes;      // int32 size of each class
  std::int32_t classes;    // float32 class code per row
  std::int32_t deals;      // int32 (allocation offset, stream id) pair per class
  std::int32_t folds;      // k
  std::int32_t key;        // the 64-bit shuffle key (two slots)
  std::int32_t shuffle;    // 0: ranks in order, else keyed-permuted
  std::int32_t folds_out;  // float32 fold id per row
};

// Op 246, item = position a of the class-sorted order (slots: C2StratFoldSlots): row =
// order[a]; its class has start starts + cls, size sizes + cls and (allocation offset,
// stream id) at deals + 2·cls; the row's rank in its class, keyed-permuted when shuffle !=
// 0, gives its fold among k = folds (k - 1 when k <= 0), stored as float32 at folds_out +
// row. A shuffled rank outside [0, size) has no image and writes nothing. Class codes and
// table sizes are the program's duty.
inline void c2_strat_fold_unit(int64_t a_, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2StratFoldSlots>(p);
  const int64_t row = geti(a, int64_t{s.order} + a_);
  const int64_t cls = fcode(a[int64_t{s.classes} + row]);
  const int64_t size = geti(a, int64_t{s.sizes} + cls);
  const int64_t start = geti(a, int64_t{s.starts} + cls);
  const int64_t off = geti(a, int64_t{s.deals} + 2 * cls);
  const int64_t id = geti(a, int64_t{s.deals} + 2 * cls + 1);
  int64_t rank = a_ - start;
  if (s.shuffle != 0) {
    if (rank < 0 || rank >= size) return;
    constexpr std::uint64_t G = core::kSplitMix64Gamma;
    const std::uint64_t ck =
        core::splitmix64_mix((py2dizu::get_u64(a, s.key) ^ kStratKeyXor) + G + static_cast<std::uint64_t>(id) * G);
    rank = static_cast<int64_t>(
        fam2::seeded_perm(static_cast<std::uint64_t>(rank), static_cast<std::uint64_t>(size), ck));
  }
  const int64_t k = s.folds;
  const int64_t fold = k <= 0 ? k - 1 : stratified_fold(rank, off, size, k);
  a[int64_t{s.folds_out} + row] = static_cast<float>(fold);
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

// The slots of an op 247 record, p0 first.
struct C2IntegralSlots {
  std::int32_t values;      // the elements
  std::int32_t type;        // 4: float64 slot pairs, else float32
  std::int32_t count;       // how many
  std::int32_t chunk;       // elements per item
  std::int32_t counts_out;  // int32 count per chunk
};

// Op 247, item = chunk c of `chunk` elements among `count` (slots: C2IntegralSlots): how
// many are not finite integers, as int32 at counts_out + c.
inline void c2_integral_unit(int64_t c, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2IntegralSlots>(p);
  const auto [lo, hi] = block_of(c, s.count, s.chunk);
  int32_t count = 0;
  for (int64_t e = lo; e < hi; ++e) {
    count += s.type == 4 ? f64_not_integral(py2dizu::get_u64(a, int64_t{s.values} + 2 * e))
                         : f32_not_integral(getu(a, int64_t{s.values} + e));
  }
  seti(a, int64_t{s.counts_out} + c, count);
}

// The slots of an op 250 record, p0 first.
struct C2InfM1Slots {
  std::int32_t counts;     // int32 count per category, width per column
  std::int32_t n_cats;     // float32 category count per column
  std::int32_t width;      // W, category cells per column
  std::int32_t min_flags;  // int32 minimum-frequency flag per category, W per column
  std::int32_t max_cats;   // the category limit (<= 0: none)
  std::int32_t flags_out;  // int32 infrequent flag per cell
};

// Op 250, item = (column, category j) = split(i, W) (slots: C2InfM1Slots): j's infrequent
// flag under at most max_cats categories (<= 0: no limit), from the minimum-frequency flags
// and the counts; int32 at flags_out + i (0 past the column's category count).
inline void c2_inf_m1_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2InfM1Slots>(p);
  const int64_t W = s.width;
  const auto [col, j] = split(i, W);
  const int64_t ncat = fcode(a[int64_t{s.n_cats} + col]);
  const int64_t out = int64_t{s.flags_out} + i;
  if (j >= ncat) {
    seti(a, out, 0);
    return;
  }
  const int64_t flags = int64_t{s.min_flags} + col * W, counts = int64_t{s.counts} + col * W;
  const int32_t f = geti(a, flags + j);
  int64_t sum = 0;
  for (int64_t l = 0; l < ncat; ++l) sum += geti(a, flags + l);
  const int64_t M = s.max_cats;
  if (M <= 0 || ncat - sum + 1 <= M) {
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

// The slots of an op 253 record, p0 first.
struct C2Key64Slots {
  std::int32_t values;    // the elements
  std::int32_t type;      // 0 float32, 1 int32, 3 int64 slot pairs, else float64 slot pairs
  std::int32_t keys_out;  // 64-bit key per element (two slots, low word first)
};

// Op 253, item = element i (slots: C2Key64Slots): its order-preserving unsigned key at
// keys_out + 2i.
inline void c2_key64_unit(int64_t i, float* a, const int32_t* p) {
  namespace sf = checks::soft_f64;
  const auto s = core::slots_of<C2Key64Slots>(p);
  const int64_t in = s.values;
  std::uint64_t b;
  switch (s.type) {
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
  seti(a, int64_t{s.keys_out} + 2 * i, static_cast<int32_t>(static_cast<std::uint32_t>(key)));
  seti(a, int64_t{s.keys_out} + 2 * i + 1, static_cast<int32_t>(static_cast<std::uint32_t>(key >> 32)));
}

// The slots of an op 261 record, p0 first.
struct C2IiRandSlots {
  std::int32_t flags;        // int32 eligibility flag per row
  std::int32_t rows;         // n
  std::int32_t use_flags;    // 0: every row enters the draw, else the flagged ones
  std::int32_t key;          // the 64-bit draw key (two slots)
  std::int32_t lists_out;    // int32 row list per column, n per column
  std::int32_t lengths_out;  // int32 list length per column
};

// Op 261, item = column c (slots: C2IiRandSlots): the rows of [0, n) (use_flags = 0: all,
// else those with flag above 0) in a Fisher-Yates order drawn from the key, then reduced
// to the eligible rows; the list at lists_out + c·n, its length at lengths_out + c.
inline void c2_ii_rand_unit(int64_t c, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2IiRandSlots>(p);
  const int64_t n = s.rows;
  const int64_t len = int64_t{s.lengths_out} + c;
  if (n <= 0) {
    seti(a, len, 0);
    return;
  }
  const int64_t flags = s.flags, list = int64_t{s.lists_out} + c * n;
  int64_t e = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (s.use_flags == 0 || geti(a, flags + r) > 0) seti(a, list + e++, static_cast<int32_t>(r));
  }
  if (e >= 2) {
    constexpr std::uint64_t G = core::kSplitMix64Gamma;
    std::uint64_t state = py2dizu::get_u64(a, s.key) + G * (1 + static_cast<std::uint64_t>(c) * (e - 1));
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

// The slots of an op 263 record, p0 first.
struct C2GridSlots {
  std::int32_t counts;      // float32 point count per group
  std::int32_t width;       // W, cells per group
  std::int32_t mode;        // 1: fractions k / cnt, 0: k·(100 / cnt), other: 100·(k·(1 / cnt))
  std::int32_t points_out;  // float32 point per cell
};

// Op 263, item = (group g, point k) = split(i, W) (slots: C2GridSlots): point k of the
// group's cnt points in binary64 by the mode, as float32 at points_out + i; 1 (or 100) at
// k = cnt, +0 past it.
inline void c2_grid_unit(int64_t i, float* a, const int32_t* p) {
  namespace sf = checks::soft_f64;
  const auto s = core::slots_of<C2GridSlots>(p);
  const auto [g, k] = split(i, s.width);
  const int64_t cnt = fcode(a[int64_t{s.counts} + g]);
  const int32_t mode = s.mode;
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
  a[int64_t{s.points_out} + i] = v;
}

}  // namespace deruzo::x_prep::cpu2_prep
