/*
 * Moves float32 tensors between caller memory and owned vectors, and turns a Python sequence of
 * addresses into int64 values. A weight reader derives its widths from d_model, sizes every tensor
 * in a slot table and hands that table to read_slots, which goes through read_block to list each
 * buffer in the caller's Buffers and copy from the pointer it gives back. _write covers the
 * opposite direction, on a pointer listed beforehand. Large copies both ways are split in
 * copy_values. A refusal is thrown, so a reader that stops part-way returns no record.
 */
#include "bindings/mamba_readers.hpp"

#include <cstring>

#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::bindings::mamba_readers {

namespace mc = deruzo::mamba::checks;
namespace hp = deruzo::bindings::hostptr;

namespace {

// Below this many values a copy stays on the calling thread: the hand-off costs more.
constexpr std::int64_t kSplitValues = std::int64_t{1} << 18;

// dst[0, n) = src[0, n), split over the workers when large (bytes only, order-free).
void copy_values(float* dst, const float* src, std::int64_t n) {
  if (n < kSplitValues) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  core::parallel_ranges(
      n, [&](std::int64_t b, std::int64_t e) {
        std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b) * sizeof(float));
      },
      64);
}

// The reads of one record: (slot, count) pairs, all counts formed before any read.
struct Slot {
  std::int64_t slot;
  std::int64_t count;
};

// Both arrays share N, so a slot table and a destination list of different lengths do not compile.
// Their pairing by index is not checked: an entry moved in one must move in the other. `a` is
// indexed without a bounds test and must reach the highest slot.
template <std::size_t N>
void read_slots(std::span<const std::int64_t> a, const Slot (&slots)[N], std::vector<float>* (&dst)[N],
                Buffers& call) {
  for (std::size_t i = 0; i < N; ++i)
    *dst[i] = read_block(a[static_cast<std::size_t>(slots[i].slot)], slots[i].count, call);
}

// The mask leaves the sign to the caller: -32 & 31 is 0 and passes, while -1 & 31 is 31 and is
// refused. A width of 48 would mean 96 / 64 = 1.5 heads, which the callers' shift would cut to 1.
void require_multiple_of_32(std::int64_t d_model, const char* dims_name) {
  if ((d_model & 31) != 0)
    throw Refusal(std::string(dims_name) +
                  ": d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got " +
                  std::to_string(d_model));
}

}  // namespace

std::vector<std::int64_t> _addrs(PyObject* addrs, Py_ssize_t n, const std::string& label) {
  // Tested before any item is fetched, so the loop stays within the length measured here.
  if (seq_length(addrs) != n)
    throw Refusal(label + ": addrs must contain " + std::to_string(n) + " addresses, got " +
                  std::to_string(seq_length(addrs)));
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(kMambaArgs.address_item(addrs, i, IntRule::truncating, deruzo::bindings::Nulls::refused,
                                     [&] { return label + ": null buffer address at slot " + std::to_string(i); }));
  }
  return out;
}

std::vector<float> read_block(const float* p, std::int64_t count) {
  // A negative count is below the threshold too, so it goes to copy_f32 and the size_t cast below
  // sees only large positive counts.
  if (count < kSplitValues) return hp::copy_f32(p, count);
  hp::require_pointer(p, "float32");
  std::vector<float> out(static_cast<std::size_t>(count));
  copy_values(out.data(), p, count);
  return out;
}

std::vector<float> read_block(std::int64_t address, std::int64_t count, Buffers& call) {
  return read_block(call.at<const float>(As::read, address, count), count);
}

void _write(float* p, std::span<const float> values, std::int64_t n) {
  // This also stops a negative n, since a size is never negative. The return below therefore
  // serves n = 0, where a null pointer is accepted.
  if (static_cast<std::int64_t>(values.size()) != n)
    throw Refusal("mamba host: internal length mismatch, " + std::to_string(values.size()) +
                  " values for a buffer of " + std::to_string(n));
  if (n <= 0) return;
  hp::require_pointer(p, "float32");
  copy_values(p, values.data(), n);
}

mc::MambaWeights _m1_weights(std::span<const std::int64_t> a, std::int64_t dm, const char* label, Buffers& call) {
  mc::MambaWeights w{};
  // A negative width is refused by the first read, before any count is formed from it (its
  // listing, of a negative count, lists nothing).
  if (dm < 0) hp::copy_f32(call.at<const float>(As::read, a[1], dm), dm);
  // Rounds dm / 16 up: dm = 40 gives r = 3 and, with di = 80, slot 5 holds (3 + 32) * 80 = 2800
  // values and slot 6 holds 240.
  const std::int64_t r = dm / 16 + (dm % 16 != 0 ? 1 : 0);
  // The check covers bytes, so 8 * dm fits in int64 and the plain sums below, such as 2 * di,
  // cannot overflow.
  const std::int64_t di = hp::checked_count(2, dm, label);
  w.dims = {dm, di, r};
  const Slot slots[10] = {{1, dm},
                          {2, hp::checked_count(2 * di, dm, label)},
                          {3, hp::checked_count(4, di, label)},
                          {4, di},
                          {5, hp::checked_count(r + 32, di, label)},
                          {6, hp::checked_count(r, di, label)},
                          {7, di},
                          {8, hp::checked_count(16, di, label)},
                          {9, di},
                          {10, hp::checked_count(dm, di, label)}};
  std::vector<float>* dst[10] = {&w.norm_weight, &w.in_proj_weight, &w.conv1d_weight, &w.conv1d_bias,
                                 &w.x_proj_weight, &w.dt_proj_weight, &w.dt_proj_bias, &w.A_log,
                                 &w.D, &w.out_proj_weight};
  read_slots(a, slots, dst, call);
  return w;
}

mc::Mamba2Weights _m2_weights(std::span<const std::int64_t> a, std::int64_t dm, const char* label, Buffers& call) {
  require_multiple_of_32(dm, "Mamba2Dims");
  mc::Mamba2Weights w{};
  // Of the negative widths only multiples of 32 get this far, such as -32.
  if (dm < 0) hp::copy_f32(call.at<const float>(As::read, a[1], dm), dm);
  const std::int64_t di = hp::checked_count(2, dm, label);
  // Exact because dm is a multiple of 32: dm = 64 gives di = 128 and H = 2, so slot 2 holds (256 +
  // 256 + 2) * 64 = 32896 values.
  const std::int64_t H = di >> 6;
  w.dims = {dm, di, H};
  const Slot slots[9] = {{1, dm},
                         {2, hp::checked_count(2 * di + 256 + H, dm, label)},
                         {3, hp::checked_count(4, di + 256, label)},
                         {4, di + 256},
                         {5, H},
                         {6, H},
                         {7, H},
                         {8, di},
                         {9, hp::checked_count(dm, di, label)}};
  std::vector<float>* dst[9] = {&w.norm_weight, &w.in_proj_weight, &w.conv1d_weight, &w.conv1d_bias, &w.dt_bias,
                                &w.A_log, &w.D, &w.norm_gated_weight, &w.out_proj_weight};
  read_slots(a, slots, dst, call);
  return w;
}

mc::Mamba3Weights _m3_weights(std::span<const std::int64_t> a, std::int64_t dm, const char* label, Buffers& call) {
  require_multiple_of_32(dm, "Mamba3Dims");
  mc::Mamba3Weights w{};
  if (dm < 0) hp::copy_f32(call.at<const float>(As::read, a[1], dm), dm);
  const std::int64_t di = hp::checked_count(2, dm, label);
  const std::int64_t H = di >> 6;
  w.dims = {dm, di, H};
  // With dm = 64, slot 2 holds (256 + 6 + 288) * 64 = 35200 values and slots 6 and 7 hold 256
  // each. Slots 4 and 5 do not scale with dm.
  const Slot slots[9] = {{1, dm},
                         {2, hp::checked_count(2 * di + 3 * H + 288, dm, label)},
                         {3, H},
                         {4, 128},
                         {5, 128},
                         {6, hp::checked_count(128, H, label)},
                         {7, hp::checked_count(128, H, label)},
                         {8, H},
                         {9, hp::checked_count(dm, di, label)}};
  std::vector<float>* dst[9] = {&w.norm_weight, &w.in_proj_weight, &w.dt_bias, &w.B_norm_weight, &w.C_norm_weight,
                                &w.B_bias, &w.C_bias, &w.D, &w.out_proj_weight};
  read_slots(a, slots, dst, call);
  return w;
}

}  // namespace deruzo::bindings::mamba_readers
