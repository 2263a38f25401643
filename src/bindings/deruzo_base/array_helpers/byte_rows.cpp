/*
 * Copies raw bytes between caller buffers as strided items, gathered rows, scattered rows or
 * ragged rows. Each copy first bounds its sizes, then resolves the declared buffers through `call`
 * to get pointers, and writes only after its checks have passed. The row copies check their
 * indices or lengths on the very values the loop will use. For strided copies, strided_item_count
 * must run first, because strided_copy relies on its count and on extents that are not negative.
 */
#include "bindings/deruzo_base/array_helpers/byte_rows.hpp"

#include <cstring>
#include <vector>

#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::bindings::array_helpers {

using hostptr::checked_count;

std::int64_t strided_item_count(const std::int64_t* meta, std::int64_t ndim) {
  // Zeros are collected in a first pass, ahead of the multiplication. Extents {2^40, 2^40, 0} thus
  // give 0 instead of an overflow refusal, and {0, -1} is still refused for its negative extent.
  bool zero = false;
  for (std::int64_t d = 0; d < ndim; ++d) {
    if (meta[d] < 0) throw Refusal("strided_copy_bytes: negative dimension");
    zero |= meta[d] == 0;
  }
  if (zero) return 0;
  std::int64_t count = 1;
  for (std::int64_t d = 0; d < ndim; ++d) count = checked_count(count, meta[d], "strided_copy_bytes");
  return count;
}

namespace {

// The lowest and highest item offsets the strides reach from `offset`.
struct Reach {
  // Both ends are inclusive and counted in items, not bytes.
  std::int64_t lo, hi;
};

// Refuses unless every item offset reached from `offset` by the strides, times the item
// size, fits int64; returns the reach.
Reach check_reach(const std::int64_t* shape, const std::int64_t* strides, std::int64_t offset, std::int64_t ndim,
                  std::int64_t itemsize) {
  // Negative strides lower lo and positive ones raise hi. Shape {3, 4} with strides {-4, 1} from
  // offset 8 gives lo = 8 - 8 = 0 and hi = 8 + 3 = 11. One span can need about 126 bits, hence the
  // wide type; stopping at the first end outside int64 keeps the sums from growing past it.
  __int128 lo = offset, hi = offset;
  constexpr __int128 kMax = INT64_MAX, kMin = INT64_MIN;
  bool bad = false;
  for (std::int64_t d = 0; d < ndim && !bad; ++d) {
    const __int128 span = static_cast<__int128>(shape[d] - 1) * strides[d];
    (span < 0 ? lo : hi) += span;
    bad = lo < kMin || hi > kMax;
  }
  if (bad || lo * itemsize < kMin || hi * itemsize > kMax) {
    throw Refusal("strided_copy_bytes: strided extent overflows int64");
  }
  return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
}

// The items [reach.lo, reach.hi] of a buffer, as the bytes from its item at reach.lo
// (offsets the checks bounded).
Window reach_bytes(Reach r, std::int64_t itemsize) { return {r.lo * itemsize, (r.hi - r.lo + 1) * itemsize}; }

// Item offsets move in wrapping 64-bit arithmetic: every offset the copy reaches was
// checked to fit (check_reach), while a partial product on the way may not.
using Off = std::uint64_t;

// The conversion is modulo 2^64, so -1 becomes 2^64 - 1 and adding it steps back by one.
inline Off off(std::int64_t v) { return static_cast<Off>(v); }

template <int W>
void _strided_copy(const std::uint8_t* src, std::uint8_t* dst, const std::int64_t* meta, std::int64_t ndim,
                   std::int64_t count) {
  const std::int64_t* shape = meta;
  const std::int64_t* ss = meta + ndim;
  const std::int64_t* ds = meta + 2 * ndim;
  // With ndim = 2, meta holds the shape at 0 and 1, source strides at 2 and 3, destination strides
  // at 4 and 5, and the two offsets at 6 and 7.
  Off so = off(meta[3 * ndim]), dof = off(meta[3 * ndim + 1]);
  std::vector<std::int64_t> counter(static_cast<std::size_t>(ndim), 0);
  const std::int64_t last = ndim - 1;
  const std::int64_t run = shape[last];
  const Off s_last = off(ss[last]), d_last = off(ds[last]);
  // Addresses are handled as integers because the offsets wrap: a negative offset, scaled by W and
  // added, still lands on the right address, which pointer arithmetic would not guarantee.
  const auto s_base = reinterpret_cast<std::uintptr_t>(src);
  const auto d_base = reinterpret_cast<std::uintptr_t>(dst);
  // Each pass copies one run along the last dimension. A count above 0 means no extent is 0, so
  // run is at least 1 and divides count: shape {3, 4} takes 12 / 4 = 3 passes.
  for (std::int64_t copied = 0; copied < count; copied += run) {
    for (std::int64_t k = 0; k < run; ++k) {
      const Off si = so + off(k) * s_last, di = dof + off(k) * d_last;
      // memcpy with the constant size W makes no demand on the alignment of either address.
      std::memcpy(reinterpret_cast<void*>(d_base + di * W), reinterpret_cast<const void*>(s_base + si * W), W);
    }
    // Steps the outer dimensions like an odometer. With shape {2, 3, 4}, when the middle counter
    // stands at 2 it returns to 0, both offsets go back by 2 strides, and the first dimension
    // advances. The last dimension is left out because the run loop never moves so or dof.
    for (std::int64_t d = last - 1; d >= 0; --d) {
      auto& c = counter[static_cast<std::size_t>(d)];
      if (c + 1 < shape[d]) {
        ++c;
        so += off(ss[d]);
        dof += off(ds[d]);
        break;
      }
      c = 0;
      so -= off(shape[d] - 1) * off(ss[d]);
      dof -= off(shape[d] - 1) * off(ds[d]);
    }
  }
}

}  // namespace

void strided_copy(Buffers& call, const Declared<const std::uint8_t>& src_at, const Declared<std::uint8_t>& dst_at,
                  const std::int64_t* meta, std::int64_t ndim, std::int64_t itemsize, std::int64_t count) {
  // Both extents are checked before either buffer is resolved, so an overflow in the destination
  // is refused before the source is listed.
  const Reach from = check_reach(meta, meta + ndim, meta[3 * ndim], ndim, itemsize);
  const Reach to = check_reach(meta, meta + 2 * ndim, meta[3 * ndim + 1], ndim, itemsize);
  // The window tells which bytes will be touched: items 0 to 11 of 4 bytes give start 0 and length
  // 48. The copy adds complete offsets to the returned pointer, so that pointer must stand for
  // item 0, not for the start of the window.
  const std::uint8_t* src = call.resolve(src_at, reach_bytes(from, itemsize));
  std::uint8_t* dst = call.resolve(dst_at, reach_bytes(to, itemsize));
  const core::PlacedScope scope(call.placement());
  switch (itemsize) {
    case 1: return _strided_copy<1>(src, dst, meta, ndim, count);
    case 2: return _strided_copy<2>(src, dst, meta, ndim, count);
    case 4: return _strided_copy<4>(src, dst, meta, ndim, count);
    case 8: return _strided_copy<8>(src, dst, meta, ndim, count);
    default: DERUZO_ABORT("strided_copy: itemsize not checked");
  }
}

namespace {

void check_row_indices(const std::int64_t* idx, std::int64_t n, std::int64_t n_rows, const char* text) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (idx[i] < 0 || idx[i] >= n_rows) throw Refusal(text);
  }
}

void check_ragged_lengths(const std::int64_t* lengths, std::int64_t n_rows, std::int64_t width, std::int64_t unit,
                          bool pad) {
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const __int128 l = lengths[i];
    // With unit 2 and width 8, padding accepts length 4 (8 bytes) and refuses 5 (10 bytes). With
    // width 4 and unit 12, picking accepts 1 to 3. The 128-bit products cannot wrap into the
    // accepted range.
    const bool ok = pad ? (l * unit >= 0 && l * unit <= width) : (l >= 1 && l * width <= unit);
    if (!ok) throw Refusal("ragged_rows_bytes: length out of range");
  }
}

}  // namespace

void gather_rows_bytes(Buffers& call, const Declared<const std::uint8_t>& src_at, const Declared<std::uint8_t>& dst_at,
                       const Declared<const std::int64_t>& idx_at, std::int64_t n_rows, std::int64_t n_take,
                       std::int64_t row_bytes) {
  constexpr const char* kOut = "gather_rows_bytes: row index out of bounds";
  const std::int64_t src_bytes = checked_count(n_rows, row_bytes, "gather_rows_bytes");
  const std::int64_t dst_bytes = checked_count(n_take, row_bytes, "gather_rows_bytes");
  const std::uint8_t* src = call.resolve(src_at, src_bytes);
  const std::int64_t* caller_idx = call.resolve(idx_at, n_take);
  std::uint8_t* dst = call.resolve(dst_at, dst_bytes);
  // The indices are held whenever the buffers are not known to lie apart; otherwise writing a
  // destination row could alter an index that is still to be used.
  const HeldInput<std::int64_t> held(caller_idx, n_take, !call.apart(),
                                       [&](const std::int64_t* v) { check_row_indices(v, n_take, n_rows, kOut); });
  const std::int64_t* idx = held.get();
  // Checks what get() returned, the values the loop reads, so no row moves until all of them are
  // in range.
  check_row_indices(idx, n_take, n_rows, kOut);
  const auto rb = static_cast<std::size_t>(row_bytes);
  for (std::int64_t i = 0; i < n_take; ++i) {
    // A source row may overlap its destination row; memmove permits that, memcpy does not.
    std::memmove(dst + static_cast<std::size_t>(i) * rb, src + static_cast<std::size_t>(idx[i]) * rb, rb);
  }
}

void scatter_rows_bytes(Buffers& call, const Declared<const std::uint8_t>& src_at,
                        const Declared<const std::int64_t>& idx_at, std::int64_t n, std::int64_t row_bytes,
                        const Declared<std::uint8_t>& dst_at, std::int64_t n_rows) {
  constexpr const char* kOut = "scatter_rows_bytes: row index out of bounds";
  // The sizes are the reverse of gathering: n rows are read, and the whole table of n_rows is the
  // destination.
  const std::int64_t src_bytes = checked_count(n, row_bytes, "scatter_rows_bytes");
  const std::int64_t dst_bytes = checked_count(n_rows, row_bytes, "scatter_rows_bytes");
  const std::uint8_t* src = call.resolve(src_at, src_bytes);
  const std::int64_t* caller_idx = call.resolve(idx_at, n);
  std::uint8_t* dst = call.resolve(dst_at, dst_bytes);
  const HeldInput<std::int64_t> held(caller_idx, n, !call.apart(),
                                       [&](const std::int64_t* v) { check_row_indices(v, n, n_rows, kOut); });
  const std::int64_t* idx = held.get();
  check_row_indices(idx, n, n_rows, kOut);
  const auto rb = static_cast<std::size_t>(row_bytes);
  // With idx {2, 0, 2}, table row 2 ends up holding source row 2, which overwrites source row 0.
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint8_t* from = src + static_cast<std::size_t>(i) * rb;
    std::uint8_t* to = dst + static_cast<std::size_t>(idx[i]) * rb;
    // Byte by byte, forward: overlapping buffers see the same order as the plain loop.
    for (std::size_t b = 0; b < rb; ++b) to[b] = from[b];
  }
}

void ragged_rows_bytes(Buffers& call, const Declared<const std::uint8_t>& src_at, const Declared<std::uint8_t>& dst_at,
                       const Declared<const std::int64_t>& lengths_at, std::int64_t n_rows, std::int64_t width,
                       std::int64_t unit, std::int64_t mode) {
  const bool pad = mode == 0 || mode == 1;
  const std::int64_t dst_bytes = checked_count(n_rows, width, "ragged_rows_bytes");
  // The source's reach (rows `width` apart, or `unit` apart when picking) before the
  // lengths are checked: a product past int64 lists as far as a buffer can reach.
  std::int64_t src_bytes = dst_bytes;
  // Overflow is not refused yet, so a bad length is reported ahead of an oversized product; the
  // product is checked again after the lengths.
  if (!pad && __builtin_mul_overflow(n_rows, unit, &src_bytes)) src_bytes = INT64_MAX;
  // Mode 1 never reads the source, so it is resolved over 0 bytes.
  const std::uint8_t* src = call.resolve(src_at, mode != 1 ? src_bytes : 0);
  const std::int64_t* caller_lengths = call.resolve(lengths_at, n_rows);
  std::uint8_t* dst = call.resolve(dst_at, dst_bytes);
  const HeldInput<std::int64_t> held(caller_lengths, n_rows, !call.apart(), [&](const std::int64_t* v) {
    check_ragged_lengths(v, n_rows, width, unit, pad);
  });
  const std::int64_t* lengths = held.get();
  check_ragged_lengths(lengths, n_rows, width, unit, pad);
  // Past the length check, unit >= width >= 1 in the pick mode.
  if (!pad) checked_count(n_rows, unit, "ragged_rows_bytes");
  const auto w = static_cast<std::size_t>(width);
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const auto row = static_cast<std::size_t>(i);
    std::uint8_t* to = dst + row * w;
    if (pad) {
      // Cannot overflow or exceed the row, as the length check bounded this product by width. With
      // unit 2, width 8 and length 3, used is 6 and bytes 6 and 7 are zeroed.
      const auto used = static_cast<std::size_t>(lengths[i] * unit);
      if (mode == 0) {
        const std::uint8_t* from = src + row * w;
        for (std::size_t b = 0; b < used; ++b) to[b] = from[b];
      }
      for (std::size_t b = used; b < w; ++b) to[b] = 0;
    } else {
      // With unit 12, width 4 and length 3, the copy starts 8 bytes into the source row and takes
      // its last block. The check that length * width <= unit keeps it inside that row.
      const std::uint8_t* from = src + row * static_cast<std::size_t>(unit) + static_cast<std::size_t>(lengths[i] - 1) * w;
      for (std::size_t b = 0; b < w; ++b) to[b] = from[b];
    }
  }
}

// Reports the position instead of throwing, leaving the wording of an error to the caller. An n of
// 0 gives -1.
std::int64_t check_lengths_i64(const std::int64_t* lengths, std::int64_t n, std::int64_t max_len) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (lengths[i] < 1 || lengths[i] > max_len) return i;
  }
  return -1;
}

}  // namespace deruzo::bindings::array_helpers
