#pragma once
// The model-selection byte store and the row and table kernels over it.
//
// The store is one process-wide record of byte blocks addressed by slot ids (0, 1, 2, ...;
// the most recently released id is reused first). Its own reader/writer lock serialises
// the entries that create or release blocks against those that read or write block bytes
// with the interpreter lock released, so no block is freed or moved under a reader.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/footprint.hpp"

namespace deruzo::core::msel_host {

class MselHostStore {
 public:
  // Lock order: take `guard` only with the interpreter lock either held for the whole call
  // or released for the whole time `guard` is held (never re-take the interpreter lock
  // while holding it).
  mutable std::shared_mutex guard;

  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::vector<std::int64_t> block_sizes;  // -1 once released
  std::vector<std::int64_t> free_ids;     // stack: last released, first reused
  std::int64_t live = 0;

  // Refuses "msel store: id <id> is not live" or "msel store: id <id> holds <size> bytes,
  // <need> read". A need of 0 or less passes for every live block. Caller holds `guard`.
  void check(std::int64_t id, std::int64_t need) const;
  // Takes ownership of `buffer` (`size` >= 1 bytes) and returns its id. Caller holds
  // `guard` exclusively.
  std::int64_t _insert(std::unique_ptr<std::uint8_t[]> buffer, std::int64_t size);
  // check(id, need), then the first byte of block id. Caller holds `guard`.
  std::uint8_t* ptr(std::int64_t id, std::int64_t need);
  // check(id, n); for n >= 1 refuses a null destination with "msel store: read into a null
  // address", else copies the first n bytes of the block there. Caller holds `guard`.
  void read(std::int64_t id, std::uint8_t* destination, std::int64_t n) const;
  // check(id, 0), then releases the block's bytes at once and makes the id reusable.
  // Caller holds `guard` exclusively.
  void release(std::int64_t id);
};

// The process-wide store, created empty by its first user (named global "DizuMselHostStore").
MselHostStore& msel_store();

// Index arrays are store bytes holding int64 values (`idx` points at their first byte).
//
// Copies table rows idx[i] (each `row_bytes` bytes, table of `n_rows` rows) to
// dst + i * row_bytes for i < n_take. Every index is checked first: one outside
// [0, n_rows) refuses with "msel_take_rows: row index out of bounds" and nothing is copied;
// then a null `dst` refuses with "msel take_rows: null destination".
void host_take_rows(const std::uint8_t* table, std::int64_t n_rows, std::int64_t row_bytes,
                    const std::uint8_t* idx, std::int64_t n_take, std::uint8_t* dst);

// Writes source row i (n rows × width elements of dtype `src_code`, 0..5) into block row
// idx[i] of an int64 (block_code 3) or float64 (block_code 1) block of n_rows × width.
// Rows whose index is outside [0, n_rows) are skipped; returns false when any was (the
// caller then refuses). The float conversions run in integer arithmetic: float32 widens
// exactly (NaN -> 0x7FF8000000000000), int64 rounds to nearest even.
// Preconditions: the code pair is valid (see the entry), sizes non-negative.
bool host_scatter_rows(std::uint8_t* block, std::int64_t n_rows, std::int64_t block_code, const void* src,
                       std::int64_t src_code, std::int64_t n, std::int64_t width, const std::uint8_t* idx);

// dst[i] = column `col` of row i of an n_rows × n_cols row-major matrix, float32 copied,
// float64 (code 1) rounded with sf64_to_f32. Preconditions checked by the caller.
void host_proba_column(const void* src, std::int64_t code, std::int64_t n_rows, std::int64_t n_cols,
                       std::int64_t col, float* dst);
// Its footprint, src in bytes: dst[r] from row r of src alone.
struct ProbaColumnFootprint {
  ReadExtent src;
  WriteExtent dst;
};
inline ProbaColumnFootprint proba_column_footprint(std::int64_t code, std::int64_t n_rows, std::int64_t n_cols) {
  return {.src = row_reads(n_rows, host_sat_mul(n_cols, code == 0 ? 4 : 8)), .dst = row_writes(n_rows, 1)};
}

// Concatenates int32 offset parts (lens[p] values each, leading value skipped) into
// dst[0 .. n_out), each part shifted by the totals of the parts before it. A merged offset
// outside int32 refuses with "msel_rebase_offsets_i32: a merged offset leaves int32", the
// offsets before it written. Preconditions: lens[p] >= 1 and the sizes agree.
void host_rebase_offsets_i32(const std::int32_t* parts, const std::int64_t* lens, std::int64_t n_parts,
                             std::int32_t* dst);

// table[g] = 2 for g < m, then 1 for the first n_first groups of `order` and 0 for the next
// n_next; totals = {32-bit wrapping sum of low32(sizes) of the 0-marked listings, same of
// the 1-marked}, sign-extended. Refuses "split_table_i32: group index out of range" before
// writing anything. Preconditions: 0 < m, n_first, n_next >= 0, n_first + n_next <= m.
// Its check: the first of order[0 .. listed) outside [0, m) refuses.
void check_split_order(const std::int64_t* order, std::int64_t listed, std::int64_t m);
void host_split_table_i32(const std::int64_t* order, std::int64_t m, std::int64_t n_first,
                          std::int64_t n_next, const std::int64_t* sizes, std::int32_t* table,
                          std::int64_t* totals);

// Cuts perm into n_folds consecutive folds (the first m mod n_folds take one extra group),
// fold[g] = f for each group g of fold f, fold_sizes[f] = 32-bit wrapping sum of
// low32(sizes[g]), sign-extended. Refuses "group_fold_assign_i32: a permuted group is out
// of range" before writing anything. Preconditions: 1 <= n_folds <= m.
// Its check: the first of perm[0 .. m) outside [0, m) refuses.
void check_group_perm(const std::int64_t* perm, std::int64_t m);
void host_group_fold_perm_i32(const std::int64_t* sizes, std::int64_t m, std::int64_t n_folds,
                              const std::int64_t* perm, std::int32_t* fold, std::int64_t* fold_sizes);

}  // namespace deruzo::core::msel_host
