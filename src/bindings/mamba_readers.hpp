#pragma once
// Address lists, Mamba weight records and output writes between Python entries and caller
// memory. Kept free of any one module's entries: every module with Mamba entries reads its
// addresses and weights through these.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "mamba/checks/mamba2_fixture.hpp"
#include "mamba/checks/mamba3_fixture.hpp"
#include "mamba/checks/mamba_oracle.hpp"

namespace deruzo::bindings::mamba_readers {

// The n addresses of the Python sequence `addrs` (interpreter lock held). Refuses, in
// order: a failing len() (its text); a length other than n ("<label>: addrs must contain
// <n> addresses, got <len>"); then per slot in ascending order a failing item or int()
// conversion (its text) or a zero ("<label>: null buffer address at slot <i>").
std::vector<std::int64_t> _addrs(PyObject* addrs, Py_ssize_t n, const std::string& label);

// The weight tensors of slots 1.. of `a` (at least 11 entries for Mamba-1, 10 for Mamba-2
// and Mamba-3), copied into owned lists in slot order. Every count is formed before the
// first read; a count whose bytes cannot be sized in int64 is refused with "<label>: size
// product overflows int64". Mamba-2 and Mamba-3 first refuse a d_model that is not a
// multiple of 32 ("Mamba2Dims: d_model must be a multiple of 32 so that nheads =
// 2*d_model/64 is whole; got <dm>", likewise "Mamba3Dims: ..."). A negative d_model is
// refused by the first read ("deruzo: negative float32 copy length"), a zero address by
// its read ("deruzo: null float32 buffer address", lowest slot first). Values are not
// tested: non-finite weights are the blocks' to refuse. Each tensor is listed in `call` as
// read, with its count, as it is copied.
mamba::checks::MambaWeights _m1_weights(std::span<const std::int64_t> a, std::int64_t d_model, const char* label,
                                        Buffers& call);
mamba::checks::Mamba2Weights _m2_weights(std::span<const std::int64_t> a, std::int64_t d_model, const char* label,
                                         Buffers& call);
mamba::checks::Mamba3Weights _m3_weights(std::span<const std::int64_t> a, std::int64_t d_model, const char* label,
                                         Buffers& call);

// Copies count float32 values from caller memory at `p`, the pointer a listing gave (large
// copies split over the workers; same bytes). Refusals as hostptr::copy_f32. The second
// form lists the buffer at `address` in `call` as read and copies from the pointer it gave.
std::vector<float> read_block(const float* p, std::int64_t count);
std::vector<float> read_block(std::int64_t address, std::int64_t count, Buffers& call);

// The readers of the runs and entries that list their buffers: addresses already read,
// listed by count (bindings/buffers.hpp).
inline constexpr Readers kMambaArgs{"mamba"};

// Writes exactly n float32 values to caller memory at `p`, the pointer its listing gave.
// Refuses, writing nothing: a list of another length ("mamba host: internal length
// mismatch, <len> values for a buffer of <n>"); then, for n > 0 only, a null pointer
// ("deruzo: null float32 buffer address").
void _write(float* p, std::span<const float> values, std::int64_t n);

}  // namespace deruzo::bindings::mamba_readers
