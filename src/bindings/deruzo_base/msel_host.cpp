/*
 * Implements the model-selection operations on a shared store of byte blocks and on caller memory.
 * Blocks enter through alloc or put, are copied out by read and dropped by free_block. The row and
 * table operations are split into checks, which refuse bad arguments, and a run, which relies on
 * those checks having passed. Store access goes through store.guard, held shared to look at blocks
 * or the live count and exclusive to insert or release. The column, rebase, split and fold
 * operations use caller buffers alone and take no store lock.
 */
#include "bindings/deruzo_base/msel_host.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/element_types.hpp"
#include "common/refusal.hpp"
#include "core/msel_host.hpp"

namespace deruzo::bindings::msel_host {

// The readers of deruzo_base, whose addresses these services take already read.
constexpr Readers kReaders{"core host"};

using core::msel_host::msel_store;
using hostptr::checked_count;

std::int64_t live() {
  auto& store = msel_store();
  // A shared lock is enough to read the counter while inserts and releases, which hold the lock
  // exclusively, are kept out.
  std::shared_lock lock(store.guard);
  return store.live;
}

std::int64_t alloc(std::int64_t nbytes) {
  auto& store = msel_store();
  // Must precede the cast to size_t below, where a negative count would become a huge one.
  if (nbytes < 1) throw Refusal("msel store: alloc needs at least one byte");
  auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(nbytes));  // zero-filled
  // Taken only after the buffer is allocated and zeroed, so a large allocation does not hold up
  // other users of the store. If the allocation throws, the store is unchanged.
  std::unique_lock lock(store.guard);
  return store._insert(std::move(buffer), nbytes);
}

std::int64_t put(std::int64_t address, std::int64_t nbytes) {
  auto& store = msel_store();
  if (address == 0 || nbytes < 1) throw Refusal("msel store: put needs at least one byte at a non-null address");
  Buffers call(kReaders, "msel store");
  const auto* from = call.at<const std::uint8_t>(As::read, address, nbytes);
  // The bytes are left uninitialised because the memcpy below writes all nbytes of them.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(nbytes));
  std::memcpy(buffer.get(), from, static_cast<std::size_t>(nbytes));
  // The caller's bytes are already copied at this point; the exclusive lock covers just the
  // insertion.
  std::unique_lock lock(store.guard);
  return store._insert(std::move(buffer), nbytes);
}

void read(std::int64_t id, std::int64_t address, std::int64_t nbytes) {
  auto& store = msel_store();
  // The block's bytes are copied to the caller's: the one caller buffer meets nothing.
  Buffers call(kReaders, "msel store");
  auto* to = call.at<std::uint8_t>(As::write, address, nbytes);
  call.reads_first();
  // Held until the copy is done, so free_block, which needs the lock exclusively, cannot release
  // the block halfway.
  std::shared_lock lock(store.guard);
  store.read(id, to, nbytes);
}

void free_block(std::int64_t id) {
  auto& store = msel_store();
  // Waits for running reads, row takes and scatters to finish, since they hold the lock shared
  // while they use block pointers.
  std::unique_lock lock(store.guard);
  store.release(id);
}

void take_rows_checks(std::int64_t n_rows, std::int64_t row_bytes, std::int64_t n_take) {
  if (n_rows < 0 || row_bytes < 0 || n_take < 0) throw Refusal("msel_take_rows: dimensions must be non-negative");
}

void take_rows_run(std::int64_t src_id, std::int64_t n_rows, std::int64_t row_bytes, std::int64_t idx_id,
                   std::int64_t n_take, std::int64_t dst) {
  // An empty take returns before the ids or the destination are looked at, so a null destination
  // or an unknown id is not refused here.
  if (n_take == 0 || row_bytes == 0) return;
  // The products go through checked_count, as the checks only ruled out negative values. With 1000
  // rows of 16 bytes and 10 indices, the table needs 16000 bytes, the index block 80 and the
  // destination 160.
  const std::int64_t table_bytes = checked_count(n_rows, row_bytes, "msel_take_rows");
  const std::int64_t idx_bytes = checked_count(n_take, 8, "msel_take_rows");
  const std::int64_t dst_bytes = checked_count(n_take, row_bytes, "msel_take_rows");  // the destination's extent
  // The table and indices are the store's: only the destination is the caller's.
  Buffers call(kReaders, "msel_take_rows");
  auto* to = call.at<std::uint8_t>(As::write, dst, dst_bytes);
  call.reads_first();
  auto& store = msel_store();
  // Must cover host_take_rows as well as the lookups, because table and idx point into blocks that
  // a release would invalidate.
  std::shared_lock lock(store.guard);
  const std::uint8_t* table = store.ptr(src_id, table_bytes);
  const std::uint8_t* idx = store.ptr(idx_id, idx_bytes);
  core::msel_host::host_take_rows(table, n_rows, row_bytes, idx, n_take, to);
}

void scatter_rows_checks(std::int64_t n_rows, std::int64_t block_code, std::int64_t src, std::int64_t src_code,
                         std::int64_t n, std::int64_t width) {
  if (n < 0 || n_rows < 0 || width < 0) throw Refusal("msel_scatter_rows: dimensions must be non-negative");
  if (block_code != 1 && block_code != 3) throw Refusal("msel_scatter_rows: the block is int64 or float64");
  // Block code 1 accepts source codes 0 to 5, while block code 3 accepts only 2 to 5. Source code
  // 1, for instance, passes with block code 1 and is refused with block code 3.
  if (src_code < 0 || src_code > 5 || (block_code == 3 && src_code < 2)) {
    throw Refusal("msel_scatter_rows: bad source dtype code");
  }
  // A null source is accepted when n or width is 0, matching the early return of the run.
  if (n > 0 && width > 0 && src == 0) throw Refusal("msel_scatter_rows: null source");
}

void scatter_rows_run(std::int64_t block_id, std::int64_t n_rows, std::int64_t block_code, std::int64_t src,
                      std::int64_t src_code, std::int64_t n, std::int64_t width, std::int64_t idx_id) {
  if (n == 0 || width == 0) return;
  // Both accepted block types take 8 bytes per element, so 100 rows of width 3 need 2400 bytes.
  const std::int64_t block_bytes =
      checked_count(checked_count(n_rows, width, "msel_scatter_rows"), 8, "msel_scatter_rows");
  const std::int64_t idx_bytes = checked_count(n, 8, "msel_scatter_rows");
  const std::int64_t src_items = checked_count(n, width, "msel_scatter_rows");
  // The result is dropped; the call is there to refuse an overflow. It counts 8 bytes per item, so
  // the product src_items * src_bytes below cannot overflow for elements of up to 8 bytes.
  checked_count(src_items, 8, "msel_scatter_rows");  // the source's extent
  // The block and indices are the store's: only the source is the caller's.
  const std::int64_t src_bytes = hotpath_helpers::dtype_bytes(src_code);
  Buffers call(kReaders, "msel_scatter_rows");
  const auto* from = call.at<const std::uint8_t>(As::read, src, src_items * src_bytes);
  auto& store = msel_store();
  std::shared_lock lock(store.guard);
  std::uint8_t* block = store.ptr(block_id, block_bytes);
  const std::uint8_t* idx = store.ptr(idx_id, idx_bytes);
  // The indices are data inside a store block, so the checks could not test them. The helper
  // reports a bad one by returning false, which becomes a refusal here.
  if (!core::msel_host::host_scatter_rows(block, n_rows, block_code, from, src_code, n, width, idx)) {
    throw Refusal("msel_scatter_rows: row index out of bounds");
  }
}

void proba_column_checks(std::int64_t src, std::int64_t code, std::int64_t n_rows, std::int64_t n_cols,
                         std::int64_t col, std::int64_t dst) {
  if (code != 0 && code != 1) throw Refusal("msel_proba_column: float32 or float64 input");
  // With n_cols = 3, col may be 0, 1 or 2. Zero rows are allowed, zero columns are not.
  if (n_cols <= 0 || col >= n_cols || col < 0 || n_rows < 0) throw Refusal("msel_proba_column: bad sizes");
  // Counts 8 bytes per element even for float32, so one bound serves both input types. The product
  // itself is not kept.
  checked_count(checked_count(n_rows, n_cols, "msel_proba_column"), 8, "msel_proba_column");
  if (n_rows > 0 && (src == 0 || dst == 0)) throw Refusal("msel_proba_column: null buffer address");
}

void proba_column_run(std::int64_t src, std::int64_t code, std::int64_t n_rows, std::int64_t n_cols,
                      std::int64_t col, std::int64_t dst) {
  if (n_rows == 0) return;
  const core::msel_host::ProbaColumnFootprint f = core::msel_host::proba_column_footprint(code, n_rows, n_cols);
  Buffers call(kReaders, "msel_proba_column");
  const auto* from = call.at<const std::uint8_t>(src, f.src);
  auto* to = call.at<float>(dst, f.dst);
  // Placement is asked for after both buffers are registered with call, since it depends on
  // whether they meet. The scope object must live through the host call below.
  const core::PlacedScope scope(call.placement());
  core::msel_host::host_proba_column(from, code, n_rows, n_cols, col, to);
}

RebaseBuffers rebase_offsets_checks(std::int64_t parts, std::int64_t total, std::int64_t lens, std::int64_t n_parts,
                                    std::int64_t n_out, std::int64_t dst,
                                    std::optional<HeldInput<std::int64_t>>& held) {
  // All sizes are at least 1 from here on, so the loops below see at least one part.
  if (total <= 0 || n_parts <= 0 || n_out <= 0 || parts == 0 || lens == 0 || dst == 0) {
    throw Refusal("msel_rebase_offsets_i32: bad sizes");
  }
  checked_count(n_parts, 8, "msel_rebase_offsets_i32");
  Buffers call(kReaders, "msel_rebase_offsets_i32");
  const auto* caller_parts = call.at<const std::int32_t>(As::read, parts, total);
  const auto* caller_lens = call.at<const std::int64_t>(As::read, lens, n_parts);
  auto* caller_dst = call.at<std::int32_t>(As::write, dst, n_out);
  const auto check_lens = [&](const std::int64_t* len) {
    for (std::int64_t p = 0; p < n_parts; ++p) {
      if (len[p] < 1) throw Refusal("msel_rebase_offsets_i32: every part holds its leading offset");
    }
  };
  // Later steps use len instead of caller_lens, so the lengths that are checked and summed here
  // are the ones the run receives.
  const std::int64_t* len = held.emplace(caller_lens, n_parts, !call.apart(), check_lens).get();
  check_lens(len);
  // Each part brings its own leading offset, but the joined table keeps a single one. outs
  // therefore starts at 1 and gains len - 1 per part: lengths 3 and 4 give sum = 7 and outs = 1 +
  // 2 + 3 = 6.
  std::int64_t sum = 0, outs = 1;
  bool overflow = false;
  for (std::int64_t p = 0; p < n_parts; ++p) {
    // The flag is sticky, so a wrapped sum is refused after the loop even if it happens to equal
    // total.
    overflow |= __builtin_add_overflow(sum, len[p], &sum);
    overflow |= __builtin_add_overflow(outs, len[p] - 1, &outs);
  }
  if (overflow || sum != total || outs != n_out) {
    throw Refusal("msel_rebase_offsets_i32: part lengths disagree with the sizes");
  }
  // parts holds total int32 values; dst's n_out is at most total once the sizes agree.
  checked_count(total, 4, "msel_rebase_offsets_i32");
  // The len pointer depends on held, which the caller must keep alive until rebase_offsets_run
  // returns.
  return {caller_parts, len, caller_dst};
}

void rebase_offsets_run(const RebaseBuffers& buffers, std::int64_t n_parts) {
  core::msel_host::host_rebase_offsets_i32(buffers.parts, buffers.lens, n_parts, buffers.dst);
}

void split_table_size_checks(std::int64_t m, std::int64_t n_first, std::int64_t n_next) {
  std::int64_t listed = 0;
  // The sign tests come before the addition, and listed is read only after the addition has
  // succeeded. With m = 10, counts 6 and 3 pass while 6 and 5 are refused. The upper limit also
  // keeps m within int32, the element type of table.
  if (m > 2147483000 || m <= 0 || n_first < 0 || n_next < 0 || __builtin_add_overflow(n_first, n_next, &listed) ||
      listed > m) {
    throw Refusal("split_table_i32: bad sizes");
  }
}

void split_table_address_checks(std::int64_t order, std::int64_t n_first, std::int64_t n_next, std::int64_t sizes,
                                std::int64_t table, std::int64_t totals) {
  // A null order is accepted only when nothing is listed. The plain addition relies on
  // split_table_size_checks having run first.
  if ((order == 0 && n_first + n_next > 0) || sizes == 0 || table == 0 || totals == 0) {
    throw Refusal("split_table_i32: null buffer address");
  }
}

void split_table_run(std::int64_t order, std::int64_t m, std::int64_t n_first, std::int64_t n_next,
                     std::int64_t sizes, std::int64_t table, std::int64_t totals) {
  const std::int64_t listed = n_first + n_next;
  Buffers call(kReaders, "split_table_i32");
  const auto* caller_order = call.at<const std::int64_t>(As::read, order, listed);
  const auto* caller_sizes = call.at<const std::int64_t>(As::read, sizes, m);
  auto* caller_table = call.at<std::int32_t>(As::write, table, m);
  auto* caller_totals = call.at<std::int64_t>(As::write, totals, 2);
  // The order entries are validated through held, and the host call below reads them through the
  // same object, not through caller_order.
  const HeldInput<std::int64_t> held(caller_order, listed, !call.apart(), [&](const std::int64_t* o) {
    core::msel_host::check_split_order(o, listed, m);
  });
  core::msel_host::host_split_table_i32(held.get(), m, n_first, n_next, caller_sizes, caller_table, caller_totals);
}

void group_fold_size_checks(std::int64_t m, std::int64_t n_folds) {
  // Together the tests imply m >= 1, so no later step has an empty case to handle.
  if (m > 2147483000 || n_folds < 1 || m < n_folds) throw Refusal("group_fold_assign_i32: m >= n_folds >= 1");
}

void group_fold_address_checks(std::int64_t sizes, std::int64_t perm, std::int64_t fold, std::int64_t fold_sizes) {
  // No null address is excused, since both m and n_folds are at least 1 once the size checks pass.
  if (sizes == 0 || perm == 0 || fold == 0 || fold_sizes == 0) {
    throw Refusal("group_fold_assign_i32: null buffer address");
  }
}

void group_fold_run(std::int64_t sizes, std::int64_t m, std::int64_t n_folds, std::int64_t perm, std::int64_t fold,
                    std::int64_t fold_sizes) {
  Buffers call(kReaders, "group_fold_assign_i32");
  const auto* caller_sizes = call.at<const std::int64_t>(As::read, sizes, m);
  const auto* caller_perm = call.at<const std::int64_t>(As::read, perm, m);
  auto* caller_fold = call.at<std::int32_t>(As::write, fold, m);
  // This buffer has one entry per fold, while the other three have one per m.
  auto* caller_fold_sizes = call.at<std::int64_t>(As::write, fold_sizes, n_folds);
  // The permutation is checked before any output is written by the host call, which then reads it
  // through held.
  const HeldInput<std::int64_t> held(caller_perm, m, !call.apart(),
                                       [&](const std::int64_t* p) { core::msel_host::check_group_perm(p, m); });
  core::msel_host::host_group_fold_perm_i32(caller_sizes, m, n_folds, held.get(), caller_fold, caller_fold_sizes);
}

}  // namespace deruzo::bindings::msel_host
