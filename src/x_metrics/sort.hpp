#pragma once
// Stable argsort of float32 keys (program op 4) and the merge-form tasks 18 to 21 shared
// with the seeded permutation and the curve points: composite keys (hi, lo, position),
// 16-element insertion blocks, merge passes cut into 4096-output chunks located by a
// diagonal search, and the copy of the final index plane. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::sort {

using common::Arena;

// Ascending key of a float32: -0 just below +0, a subnormal as its signed zero, NaN last.
std::uint32_t float_key(float x);
// Descending key: NaN first, +0 before -0.
std::uint32_t desc_key(float x);
// The 64-bit seed of two int32 words: (high << 32) | sign-extended low.
std::uint64_t seed_of(std::int32_t low, std::int32_t high);
// The permutation hash of position j under seed S.
std::uint64_t hash_key(std::uint64_t seed, std::int64_t j);

// The slots of a program op 4 record, p0 first: h problems (the record's count) of `rows`
// keys each, problem i's keys at keys + i + j * stride, their ascending ranks at out
// (rows int32 per problem).
struct ArgsortSlots {
  std::int32_t keys;
  std::int32_t rows;
  std::int32_t stride;
  std::int32_t out;
};

// The slots of task 18, p0 first: the composite keys of key kind `kind` (0 ascending
// float32, 1 descending with zero weights last, 2 seeded hash) of `elements` elements,
// problems of `rows`, into the key planes at planes (three planes of `elements` words);
// kinds 0 and 1 read problem i's keys at keys + i + j * stride, kind 1 the weights at
// weights (-1 for none); kind 2 holds its seed's low and high words in keys and stride.
struct SortKeysSlots {
  std::int32_t kind;
  std::int32_t rows;
  std::int32_t planes;
  std::int32_t elements;
  std::int32_t keys;
  std::int32_t stride;
  std::int32_t weights;
};

// The slots of task 19, p0 first: 16-element insertion-sorted blocks of the problems of
// `rows` keys in the key planes at planes (`elements` words each).
struct SortBlocksSlots {
  std::int32_t rows;
  std::int32_t planes;
  std::int32_t elements;
};

// The slots of task 20, p0 first: one merge pass of sorted runs of `run` keys (problems of
// `rows`) from the key planes at from into those at to (`elements` words each).
struct MergePassSlots {
  std::int32_t rows;
  std::int32_t run;
  std::int32_t from;
  std::int32_t to;
  std::int32_t elements;
};

// The slots of task 21, p0 first: the position plane of the sorted key planes at planes
// (`elements` words each) copied to out.
struct CopyIndexSlots {
  std::int32_t planes;
  std::int32_t elements;
  std::int32_t out;
};

// The slots of tasks 82 and 84, p0 first: one stable radix pass on the byte at bit `shift`
// of the composite key (hi << 32) | lo, over problems of `rows` keys in `blocks` blocks of
// kRadixBlock keys each. Task 82 counts each block's digits into counts (256 words per
// block); task 84 moves the keys of the key planes at from into those at to, each block's
// keys in order from the starts that task 83 made of the counts.
struct RadixSlots {
  std::int32_t rows;
  std::int32_t from;
  std::int32_t to;
  std::int32_t elements;
  std::int32_t shift;
  std::int32_t counts;
  std::int32_t blocks;
};

// The slots of task 83, p0 first: per problem of `rows` keys, the block digit counts at
// counts turned in place into each block's first destination of each digit (digit-major,
// then block order: the stable order).
struct RadixStartsSlots {
  std::int32_t rows;
  std::int32_t counts;
  std::int32_t blocks;
};

// Keys of one block item of a radix pass, and the problem size from which the planner sorts
// by radix passes instead of merges: a stable sort of a total order has one result, so both
// forms give the same planes.
inline constexpr std::int64_t kRadixBlock = 32768;
inline constexpr std::int64_t kRadixRows = 65536;

void task_argsort(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 4
void task_sort_keys(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 18
void task_sort_blocks(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi); // 19
void task_merge_pass(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 20
void task_copy_index(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 21
void task_radix_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 82
void task_radix_starts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 83
void task_radix_moves(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 84

// Effective items of a merge pass: (problem, run pair, 4096-output chunk) triples.
std::int64_t merge_items(std::int64_t count, std::int64_t m, std::int64_t F);

}  // namespace deruzo::x_metrics::sort
