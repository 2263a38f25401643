#pragma once
// The model-selection store entries of deruzo_base, without the Python layer: each entry's
// argument checks (`*_checks`, run with the interpreter lock held, nothing written) and
// its work (`*_run`, run with the lock released unless noted). All values are the
// converted int64 arguments; addresses are caller host addresses. Refusals are thrown as
// deruzo::Refusal with the caller-visible text.
//
// Store safety: the store entries that create or release blocks take the store's lock
// exclusively; the row operations hold it shared from the id look-up to the last byte
// copied, so a concurrent alloc, put or free can never free a block being read or written.
// Byte counts (rows × row bytes, rows × width × 8, n × 8, and the offset buffers of
// msel_rebase_offsets_i32) are overflow-checked: an overflow refuses with "<entry>: size
// product overflows int64".
#include <cstdint>
#include <optional>

#include "bindings/hotpath_helpers/checked_hold.hpp"

namespace deruzo::bindings::msel_host {

// Lock held for the whole call (these five never release it).
std::int64_t live();
// "msel store: alloc needs at least one byte" when nbytes < 1; a zero-filled block's id.
std::int64_t alloc(std::int64_t nbytes);
// "msel store: put needs at least one byte at a non-null address"; a copy's id.
std::int64_t put(std::int64_t address, std::int64_t nbytes);
// The store's check(id, nbytes), then for nbytes >= 1 "msel store: read into a null
// address" on address 0, then copies nbytes bytes.
void read(std::int64_t id, std::int64_t address, std::int64_t nbytes);
// The store's check(id, 0), then releases the block.
void free_block(std::int64_t id);

// msel_take_rows: table of n_rows × row_bytes bytes in block src_id, n_take int64 indices
// in block idx_id, n_take × row_bytes bytes at dst.
void take_rows_checks(std::int64_t n_rows, std::int64_t row_bytes, std::int64_t n_take);
void take_rows_run(std::int64_t src_id, std::int64_t n_rows, std::int64_t row_bytes, std::int64_t idx_id,
                   std::int64_t n_take, std::int64_t dst);

// msel_scatter_rows: n × width source elements (code 0..5) into rows of an n_rows × width
// int64 (3) or float64 (1) block; rows with a bad index are skipped and the call then
// refuses "msel_scatter_rows: row index out of bounds".
void scatter_rows_checks(std::int64_t n_rows, std::int64_t block_code, std::int64_t src, std::int64_t src_code,
                         std::int64_t n, std::int64_t width);
void scatter_rows_run(std::int64_t block_id, std::int64_t n_rows, std::int64_t block_code, std::int64_t src,
                      std::int64_t src_code, std::int64_t n, std::int64_t width, std::int64_t idx_id);

// msel_proba_column: column col of an n_rows × n_cols float32 (0) or float64 (1) matrix
// into n_rows float32.
void proba_column_checks(std::int64_t src, std::int64_t code, std::int64_t n_rows, std::int64_t n_cols,
                         std::int64_t col, std::int64_t dst);
void proba_column_run(std::int64_t src, std::int64_t code, std::int64_t n_rows, std::int64_t n_cols,
                      std::int64_t col, std::int64_t dst);

// msel_rebase_offsets_i32: checks read `lens` (lock held) and return the buffers the run
// merges, as listed, with the lengths it merges by held in `held`: the caller's, or, when
// the output meets an input, their copy taken once every length passed where it lies (the
// lengths checked are the lengths used). A part-length sum that overflows int64 cannot
// match the sizes and refuses as a disagreement.
struct RebaseBuffers {
  const std::int32_t* parts;
  const std::int64_t* lens;
  std::int32_t* dst;
};
RebaseBuffers rebase_offsets_checks(std::int64_t parts, std::int64_t total, std::int64_t lens, std::int64_t n_parts,
                                    std::int64_t n_out, std::int64_t dst, std::optional<HeldInput<std::int64_t>>& held);
void rebase_offsets_run(const RebaseBuffers& buffers, std::int64_t n_parts);

// msel_split_table_i32: size checks before the addresses are converted, address checks after;
// the run checks the group indices, from a copy when an output meets an input.
void split_table_size_checks(std::int64_t m, std::int64_t n_first, std::int64_t n_next);
void split_table_address_checks(std::int64_t order, std::int64_t n_first, std::int64_t n_next, std::int64_t sizes,
                                std::int64_t table, std::int64_t totals);
void split_table_run(std::int64_t order, std::int64_t m, std::int64_t n_first, std::int64_t n_next,
                     std::int64_t sizes, std::int64_t table, std::int64_t totals);

// msel_group_fold_perm_i32: the same split of checks.
void group_fold_size_checks(std::int64_t m, std::int64_t n_folds);
void group_fold_address_checks(std::int64_t sizes, std::int64_t perm, std::int64_t fold, std::int64_t fold_sizes);
void group_fold_run(std::int64_t sizes, std::int64_t m, std::int64_t n_folds, std::int64_t perm, std::int64_t fold,
                    std::int64_t fold_sizes);

}  // namespace deruzo::bindings::msel_host
