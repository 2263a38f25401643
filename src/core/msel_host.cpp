/*
 * Keeps byte blocks in slots addressed by id, and runs row, column, offset and group-table kernels
 * over raw bytes and arrays. Store methods pass an id through one check before touching a slot,
 * and inserts take released slots before growing the lists. The kernels hold no state and do not
 * touch the store themselves: they work on the pointers they are given. Most of those that can
 * refuse test their whole index list first, so a refusal leaves the output as it was; scattering
 * instead skips bad rows and reports them, and rebasing stops partway.
 */
#include "core/msel_host.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "checks/soft_f64.hpp"
#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core::msel_host {

namespace {

// The store never frees the blocks still live at process end: the exit path stays cheap
// and nothing can touch a block after the runtime releases the record.
struct StoreRecord {
  MselHostStore store;
  ~StoreRecord() {
    for (auto& b : store.blocks) static_cast<void>(b.release());
  }
};

}  // namespace

MselHostStore& msel_store() { return named_global<StoreRecord>("DizuMselHostStore").store; }

void MselHostStore::check(std::int64_t id, std::int64_t need) const {
  // The range tests come first because the last one indexes block_sizes; a size of -1 marks a
  // released slot, which is refused like an id never handed out.
  if (id < 0 || id >= static_cast<std::int64_t>(block_sizes.size()) || block_sizes[static_cast<std::size_t>(id)] < 0) {
    throw Refusal("msel store: id " + std::to_string(id) + " is not live");
  }
  const std::int64_t size = block_sizes[static_cast<std::size_t>(id)];
  if (size < need) {
    throw Refusal("msel store: id " + std::to_string(id) + " holds " + std::to_string(size) + " bytes, " +
                  std::to_string(need) + " read");
  }
}

std::int64_t MselHostStore::_insert(std::unique_ptr<std::uint8_t[]> buffer, std::int64_t size) {
  std::int64_t id;
  // blocks and block_sizes grow together and never shrink, so an id indexes both. After releasing
  // 0 and then 2 of three blocks, the next inserts get 2, 0 and then 3.
  if (!free_ids.empty()) {
    id = free_ids.back();
    free_ids.pop_back();
    blocks[static_cast<std::size_t>(id)] = std::move(buffer);
    block_sizes[static_cast<std::size_t>(id)] = size;
  } else {
    id = static_cast<std::int64_t>(blocks.size());
    blocks.push_back(std::move(buffer));
    block_sizes.push_back(size);
  }
  ++live;
  return id;
}

std::uint8_t* MselHostStore::ptr(std::int64_t id, std::int64_t need) {
  check(id, need);
  // The address is that of the heap array, not of the list entry, so it survives growth of blocks
  // and ends only with the release of this id.
  return blocks[static_cast<std::size_t>(id)].get();
}

void MselHostStore::read(std::int64_t id, std::uint8_t* destination, std::int64_t n) const {
  check(id, n);
  // Nothing to copy returns before the null test, so an empty read may pass a null destination.
  if (n < 1) return;
  if (destination == nullptr) throw Refusal("msel store: read into a null address");
  std::memcpy(destination, blocks[static_cast<std::size_t>(id)].get(), static_cast<std::size_t>(n));
}

void MselHostStore::release(std::int64_t id) {
  check(id, 0);
  blocks[static_cast<std::size_t>(id)].reset();
  // The -1 makes a second release of the same id fail its check, which keeps an id from entering
  // free_ids twice and being given to two blocks.
  block_sizes[static_cast<std::size_t>(id)] = -1;
  free_ids.push_back(id);
  --live;
}

namespace {
// Block bytes hold int64 values without a type of their own: load them by copy.
inline std::int64_t load_i64(const std::uint8_t* at, std::int64_t i) {
  std::int64_t v;
  // Copying makes no demand on the alignment of the block bytes, which a cast to an int64 pointer
  // would.
  std::memcpy(&v, at + static_cast<std::size_t>(i) * 8, 8);
  return v;
}
}  // namespace

void host_take_rows(const std::uint8_t* table, std::int64_t n_rows, std::int64_t row_bytes,
                    const std::uint8_t* idx, std::int64_t n_take, std::uint8_t* dst) {
  // A separate pass over all indices, so a bad one at the end refuses before any row has been
  // copied.
  for (std::int64_t i = 0; i < n_take; ++i) {
    const std::int64_t r = load_i64(idx, i);
    if (r < 0 || r >= n_rows) throw Refusal("msel_take_rows: row index out of bounds");
  }
  // Reached only with good indices, and tested even when n_take is 0.
  if (dst == nullptr) throw Refusal("msel take_rows: null destination");
  const auto rb = static_cast<std::size_t>(row_bytes);
  for (std::int64_t i = 0; i < n_take; ++i) {
    std::memcpy(dst + static_cast<std::size_t>(i) * rb, table + static_cast<std::size_t>(load_i64(idx, i)) * rb, rb);
  }
}

namespace {

// One element of a source row as the 8 bytes stored in the block.
template <class S, bool ToFloat>
std::uint64_t stored(const S& x) {
  if constexpr (ToFloat) {
    if constexpr (std::is_same_v<S, float>) {
      return checks::soft_f64::sf64_from_f32(x);
    } else if constexpr (std::is_same_v<S, double>) {
      return std::bit_cast<std::uint64_t>(x);
    } else if constexpr (std::is_same_v<S, std::int64_t>) {
      return checks::soft_f64::sf64_from_int(x);
    } else {
      // int32, uint32 and uint8 widen exactly through int64.
      return checks::soft_f64::sf64_from_int(static_cast<std::int64_t>(x));
    }
  } else {
    // Going through int64 sign-extends int32 and zero-extends uint32: int32 -1 is stored as
    // 0xFFFFFFFFFFFFFFFF, uint32 4294967295 as 0x00000000FFFFFFFF.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  }
}

// Block elements are 8 bytes whatever the source type, so the two row strides differ: at width 3
// with float source, source row 2 starts at byte 24 and block row 5 at byte 120. When idx repeats
// a row, the later source row overwrites the earlier one.
template <class S, bool ToFloat>
bool scatter_typed(std::uint8_t* block, std::int64_t n_rows, const void* src, std::int64_t n, std::int64_t width,
                   const std::uint8_t* idx) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  const auto w = static_cast<std::size_t>(width);
  bool all_in = true;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t r = load_i64(idx, i);
    if (r < 0 || r >= n_rows) {
      // Only this row is dropped; the rows after it are still written, so a false result means a
      // partly filled block.
      all_in = false;
      continue;
    }
    const std::uint8_t* row = s + static_cast<std::size_t>(i) * w * sizeof(S);
    std::uint8_t* out = block + static_cast<std::size_t>(r) * w * 8;
    for (std::size_t j = 0; j < w; ++j) {
      S x;
      std::memcpy(&x, row + j * sizeof(S), sizeof(S));
      const std::uint64_t v = stored<S, ToFloat>(x);
      std::memcpy(out + j * 8, &v, 8);
    }
  }
  return all_in;
}

// Turns the runtime dtype code into a template type once per call, keeping the choice out of the
// element loop.
template <bool ToFloat>
bool scatter_from(std::uint8_t* block, std::int64_t n_rows, const void* src, std::int64_t src_code, std::int64_t n,
                  std::int64_t width, const std::uint8_t* idx) {
  switch (src_code) {
    case 0: return scatter_typed<float, ToFloat>(block, n_rows, src, n, width, idx);
    case 1: return scatter_typed<double, ToFloat>(block, n_rows, src, n, width, idx);
    case 2: return scatter_typed<std::int32_t, ToFloat>(block, n_rows, src, n, width, idx);
    case 3: return scatter_typed<std::int64_t, ToFloat>(block, n_rows, src, n, width, idx);
    case 4: return scatter_typed<std::uint32_t, ToFloat>(block, n_rows, src, n, width, idx);
    case 5: return scatter_typed<std::uint8_t, ToFloat>(block, n_rows, src, n, width, idx);
    default: DERUZO_ABORT("host_scatter_rows: source dtype code not checked");
  }
}

}  // namespace

bool host_scatter_rows(std::uint8_t* block, std::int64_t n_rows, std::int64_t block_code, const void* src,
                       std::int64_t src_code, std::int64_t n, std::int64_t width, const std::uint8_t* idx) {
  if (block_code == 1) return scatter_from<true>(block, n_rows, src, src_code, n, width, idx);
  // Codes 0 and 1 are the floating sources, and they have no path into an int64 block: that pair
  // aborts below.
  if (block_code == 3 && src_code >= 2) return scatter_from<false>(block, n_rows, src, src_code, n, width, idx);
  DERUZO_ABORT("host_scatter_rows: dtype code pair not checked");
}

void host_proba_column(const void* src, std::int64_t code, std::int64_t n_rows, std::int64_t n_cols,
                       std::int64_t col, float* dst) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  const auto stride = static_cast<std::size_t>(n_cols);
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * stride + static_cast<std::size_t>(col);
    float v;
    if (code == 0) {
      std::memcpy(&v, s + at * 4, 4);
    } else {
      // The double is carried as its bit pattern, since the rounding takes and returns values
      // through integer arithmetic on those bits.
      std::uint64_t b;
      std::memcpy(&b, s + at * 8, 8);
      v = checks::soft_f64::sf64_to_f32(b);
    }
    std::memcpy(dst + i, &v, 4);
  }
}

void host_rebase_offsets_i32(const std::int32_t* parts, const std::int64_t* lens, std::int64_t n_parts,
                             std::int32_t* dst) {
  // 128 bits: the running base of many large parts may pass int64; any offset built on
  // such a base leaves int32 and is refused below.
  __int128 base = 0;
  // dst[0] = 0 stands in for the leading value skipped in every part, so writing starts at 1.
  // Parts {0, 2, 5} and {0, 3, 4} merge to {0, 2, 5, 8, 9}.
  std::int64_t next = 1;
  std::int64_t at = 0;
  dst[0] = 0;
  for (std::int64_t p = 0; p < n_parts; ++p) {
    const std::int64_t len = lens[p];
    const std::int32_t* v = parts + at;
    for (std::int64_t j = 1; j < len; ++j) {
      const __int128 c = base + v[j];
      if (c < INT32_MIN || c > INT32_MAX) throw Refusal("msel_rebase_offsets_i32: a merged offset leaves int32");
      dst[next++] = static_cast<std::int32_t>(c);
    }
    // The last value of a part is its total. This reads v[-1] if len were 0, hence the need for
    // lens of at least 1; a part of one value writes no offset but still adds that value to the
    // base.
    base += v[len - 1];
    at += len;
  }
}

namespace {
// The 32-bit two's-complement sums of sample counts that callers rely on.
inline std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(v); }
// Sums run in uint32, where overflow wraps by definition, and only the result is read as signed:
// 2147483647 + 1 becomes -2147483648.
inline std::int64_t sext32(std::uint32_t v) { return static_cast<std::int64_t>(static_cast<std::int32_t>(v)); }
}  // namespace

void check_split_order(const std::int64_t* order, std::int64_t listed, std::int64_t m) {
  for (std::int64_t i = 0; i < listed; ++i) {
    if (order[i] < 0 || order[i] >= m) throw Refusal("split_table_i32: group index out of range");
  }
}

void host_split_table_i32(const std::int64_t* order, std::int64_t m, std::int64_t n_first,
                          std::int64_t n_next, const std::int64_t* sizes, std::int32_t* table,
                          std::int64_t* totals) {
  const std::int64_t listed = n_first + n_next;
  check_split_order(order, listed, m);
  // Groups that order does not list keep the 2. With m = 3, order {2, 0}, n_first = 1 and n_next =
  // 1, table ends as {0, 2, 1}, totals[0] is sizes[0] and totals[1] is sizes[2]. A group listed
  // twice keeps its last mark, but its size is added at each listing.
  for (std::int64_t g = 0; g < m; ++g) table[g] = 2;
  std::uint32_t s1 = 0, s0 = 0;
  for (std::int64_t i = 0; i < n_first; ++i) {
    table[order[i]] = 1;
    s1 += low32(sizes[order[i]]);
  }
  for (std::int64_t i = n_first; i < listed; ++i) {
    table[order[i]] = 0;
    s0 += low32(sizes[order[i]]);
  }
  totals[0] = sext32(s0);
  totals[1] = sext32(s1);
}

void check_group_perm(const std::int64_t* perm, std::int64_t m) {
  for (std::int64_t i = 0; i < m; ++i) {
    if (perm[i] < 0 || perm[i] >= m) throw Refusal("group_fold_assign_i32: a permuted group is out of range");
  }
}

void host_group_fold_perm_i32(const std::int64_t* sizes, std::int64_t m, std::int64_t n_folds,
                              const std::int64_t* perm, std::int32_t* fold, std::int64_t* fold_sizes) {
  check_group_perm(perm, m);
  // For m = 7 and n_folds = 3, q is 2 and e is 1, so the folds take 3, 2 and 2 groups. The takes
  // add up to m, so the running position `at` covers perm exactly once and stays in range.
  const std::int64_t q = m / n_folds, e = m % n_folds;
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(n_folds), 0);
  std::int64_t at = 0;
  for (std::int64_t f = 0; f < n_folds; ++f) {
    const std::int64_t take = f < e ? q + 1 : q;
    for (std::int64_t t = 0; t < take; ++t, ++at) {
      const std::int64_t g = perm[at];
      fold[g] = static_cast<std::int32_t>(f);
      sums[static_cast<std::size_t>(f)] += low32(sizes[g]);
    }
  }
  for (std::int64_t f = 0; f < n_folds; ++f) fold_sizes[f] = sext32(sums[static_cast<std::size_t>(f)]);
}

}  // namespace deruzo::core::msel_host
