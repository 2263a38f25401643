#pragma once
// Byte-row and strided copies between caller buffers. Values are moved, never interpreted.
// Extent products (rows × row bytes, strided offsets × item size) are checked before any
// byte moves: an overflow refuses with "<entry>: size product overflows int64" (strided
// offsets: "strided_copy_bytes: strided extent overflows int64").
#include <cstdint>

#include "bindings/buffers.hpp"

namespace deruzo::bindings::array_helpers {

// The row copies below list their buffers in `call` (the entry's reader) once their byte
// counts are checked. When the buffers meet, the indices or lengths are checked where they
// lie and then copied, so that an output over them cannot change one between its check and
// its use.

// The layout descriptor `meta` of strided_copy_bytes: 3 × ndim + 2 int64 values: shape,
// source strides, destination strides (in items), source offset, destination offset.
// Returns the item count (product of the extents): the first negative extent refuses with
// "strided_copy_bytes: negative dimension"; a zero extent gives 0 whatever the others.
std::int64_t strided_item_count(const std::int64_t* meta, std::int64_t ndim);

// Copies the `count` (> 0, from strided_item_count) items of itemsize 1, 2, 4 or 8 bytes in
// row-major order of their multi-index, last dimension fastest. Both extents are checked,
// then listed in `call` over the items the strides reach, and the copy runs under its verdict.
void strided_copy(Buffers& call, const Declared<const std::uint8_t>& src, const Declared<std::uint8_t>& dst, const std::int64_t* meta,
                  std::int64_t ndim, std::int64_t itemsize, std::int64_t count);

// Rows idx[i] of an n_rows × row_bytes table to dst + i × row_bytes, i < n_take (n_take and
// row_bytes >= 1), each row as one block. Every index is checked first ("gather_rows_bytes:
// row index out of bounds"), nothing copied on a refusal.
// The three buffers are declared in `call` and listed here once their byte counts are checked.
void gather_rows_bytes(Buffers& call, const Declared<const std::uint8_t>& src, const Declared<std::uint8_t>& dst, const Declared<const std::int64_t>& idx,
                       std::int64_t n_rows, std::int64_t n_take, std::int64_t row_bytes);

// Source row i (n consecutive rows) to table row idx[i], byte by byte in increasing i (a
// repeated index keeps the later row). Every index is checked first ("scatter_rows_bytes:
// row index out of bounds"), nothing written on a refusal.
void scatter_rows_bytes(Buffers& call, const Declared<const std::uint8_t>& src, const Declared<const std::int64_t>& idx, std::int64_t n,
                        std::int64_t row_bytes, const Declared<std::uint8_t>& dst, std::int64_t n_rows);

// Per row i with L = lengths[i] (n_rows, width >= 1): mode 0 copies L × unit bytes of the
// source row (rows `width` apart) and zero-pads the destination row to `width`; mode 1
// zero-pads the destination row from L × unit on; any other mode copies the `width` bytes
// at (L - 1) × width of source row i (rows `unit` apart) to destination row i. Lengths are
// checked first (0 <= L × unit <= width in modes 0 and 1; L >= 1 and L × width <= unit
// otherwise): one outside refuses with "ragged_rows_bytes: length out of range", nothing
// written.
void ragged_rows_bytes(Buffers& call, const Declared<const std::uint8_t>& src, const Declared<std::uint8_t>& dst, const Declared<const std::int64_t>& lengths,
                       std::int64_t n_rows, std::int64_t width, std::int64_t unit, std::int64_t mode);

// The first i < n with lengths[i] < 1 or lengths[i] > max_len, or -1.
std::int64_t check_lengths_i64(const std::int64_t* lengths, std::int64_t n, std::int64_t max_len);

}  // namespace deruzo::bindings::array_helpers
