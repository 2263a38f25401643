/*
 * Fits standard and min-max scalers and applies them to float32 matrices given by address. The
 * entries work on owned copies of their inputs and keep the result in owned memory until it has
 * passed its checks, so a refused call leaves the caller's output as it was. Python objects are
 * read only in the first half of an entry; the second half runs without the interpreter lock on
 * plain values and buffers.
 */
#include "bindings/scaler_bindings.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <span>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/float_buffer.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "preprocessing/host/scaler_oracle.hpp"

namespace deruzo::bindings::scalers {

namespace {

namespace ph = deruzo::preprocessing::host;
using core::PlacedScope;

constexpr AddressRule kNull{"preprocessing: null Float32 pointer"};
constexpr std::int64_t kBlock = 1 << 16;  // values per unit of the parallel checks

// Holds nothing but the name put in front of a refusal, so the shared checks can word their errors
// for whichever scaler called them.
struct Scaler {
  const char* prefix;  // "StandardScaler" or "MinMaxScaler"
  [[noreturn]] void refuse(const char* what) const { throw Refusal(std::string(prefix) + ": " + what); }
  void refuse_nonfinite() const { refuse("nonfinite input or Float32 arithmetic overflow"); }
};
constexpr Scaler kStandard{"StandardScaler"}, kMinMax{"MinMaxScaler"};

// Finiteness of a long array, checked in parallel ranges; refused after all have run.
void require_finite(const Scaler& s, const float* values, std::int64_t count) {
  // Relaxed stores are enough: the flag only goes from false to true, carries no other data and is
  // read after the ranges have finished.
  std::atomic<bool> bad{false};
  // The block count is rounded up, so a short tail gets its own block: 65537 values make 2 blocks,
  // the second with one value. The min below keeps that block from running past the array.
  core::parallel_ranges(
      (count + kBlock - 1) / kBlock,
      [&](std::int64_t b0, std::int64_t b1) {
        const std::int64_t end = std::min(b1 * kBlock, count);
        // Shifting left by one drops the sign bit, so one unsigned maximum covers both signs.
        // Infinity, 0x7F800000, becomes 0xFF000000 and a NaN becomes something larger, while the
        // largest finite value, 0x7F7FFFFF, becomes 0xFEFFFFFE and stays below the limit.
        std::uint32_t worst = 0;
        for (std::int64_t i = b0 * kBlock; i < end; ++i)
          worst = std::max(worst, std::bit_cast<std::uint32_t>(values[i]) << 1);
        if (worst >= 0xFF000000u) bad.store(true, std::memory_order_relaxed);
      });
  if (bad.load()) s.refuse_nonfinite();
}
void require_finite(const Scaler& s, const std::vector<float>& values) {
  require_finite(s, values.data(), static_cast<std::int64_t>(values.size()));
}

// The single write of a call: the checked result into the caller's buffer.
void write_result(float* out, const float* values, std::int64_t count) {
  core::parallel_copy(values, count, out);
}

// The owned copy of X (n * d values, count already validated): the address through the
// call's reader, 0 refused, then a parallel copy into uninitialised memory. Every entry
// copies its inputs before its one output is written (reads_first): it never meets them.
struct Matrix {
  core::FloatBuffer data;
  std::int64_t count;
  std::span<const float> view() const { return {data.get(), static_cast<std::size_t>(count)}; }
  // Writable although the method is const: the const covers the owner and not its values, which
  // lets a const Matrix also serve as the transform's output.
  std::span<float> slots() const { return {data.get(), static_cast<std::size_t>(count)}; }
};

// The test is written as a negated comparison so that a NaN is refused as well; a plain "<= 0"
// would let it through.
void require_positive(const Scaler& s, const float* scales, std::int64_t d) {
  for (std::int64_t j = 0; j < d; ++j)
    if (!(scales[j] > 0.0f)) s.refuse("scale must be positive");
}

// The unsigned cast folds negative values into the one comparison: -1 becomes the largest uint64
// and fails.
bool flag_ok(std::int64_t f) { return static_cast<std::uint64_t>(f) < 2; }

void check_dimensions(const Scaler& s, std::int64_t n, std::int64_t d) {
  // The tests on d come before the division, so it never divides by zero. With d = 1000 up to
  // 2147483 rows pass. Afterwards n * d fits int32, and 3 * d and 5 * d cannot overflow int64.
  if (n <= 0 || d < 1 || d > 2147483647 || n > 2147483647 / d)
    s.refuse("positive dimensions with n*d<=Int32.max required");
}

// The params slots, in order: integers through `reader`, the feature range as floats.
struct Slots {
  std::vector<std::int64_t> ints;
  float low = 0.0f, high = 0.0f;
};

// The first int_count slots are integers. When count is larger, exactly two more slots have to
// follow, the low and the high end of the feature range, as in the min-max layouts of 4 slots with
// 2 integers and 6 with 4.
Slots read_slots(PyObject* params, const char* name, Py_ssize_t count, Py_ssize_t int_count, const Readers& reader) {
  deruzo::bindings::require_count(
      params, {count, std::string(name) + ": requires " + std::to_string(count) + " parameters", false});
  Slots s;
  for (Py_ssize_t i = 0; i < int_count; ++i) {
    Item it(params, i);
    s.ints.push_back(reader.int_no_bool(it.get()));
  }
  // The range is held as float32 from here on, so the later test low < high sees rounded values:
  // 1.0 and 1.000000001 become equal and are refused.
  if (count > int_count) {
    s.low = f32_item(params, int_count);
    s.high = f32_item(params, int_count + 1);
  }
  return s;
}

// An address through the call's reader, 0 refused and listed; then `count` values copied from it.
std::vector<float> copy_in(Buffers& call, PyObject* arg, std::int64_t count) {
  return hostptr::copy_f32(call.read<float>(arg, kNull, count), count);
}

Matrix copy_matrix(Buffers& call, PyObject* arg, std::int64_t count) {
  const float* a = call.read<float>(arg, kNull, count);
  Matrix m{core::alloc_floats(count), count};
  core::parallel_copy(a, count, m.data.get());
  return m;
}

}  // namespace

void validate_standard(std::int64_t n, std::int64_t d, std::int64_t centre, std::int64_t scale) {
  check_dimensions(kStandard, n, d);
  if (!flag_ok(centre) || !flag_ok(scale)) kStandard.refuse("flags must be 0 or 1");
}

void validate_dimensions(std::int64_t n, std::int64_t d, float low, float high) {
  check_dimensions(kMinMax, n, d);
  // The comparison already refuses a NaN at either end, but an infinite end can pass it, as with
  // -inf and 1, so both ends are tested for finiteness too.
  if (!(low < high) || nonfinite(low) || nonfinite(high))
    kMinMax.refuse("finite increasing Float32 feature range required");
}

PyObject* standard_fit_entry(PyObject* const* args, const Readers& reader) {
  const Slots s = read_slots(args[2], "standard_fit", 4, 4, reader);
  const std::int64_t n = s.ints[0], d = s.ints[1], centre = s.ints[2], scale = s.ints[3];
  validate_standard(n, d, centre, scale);
  Buffers call(reader, "standard_fit");
  call.reads_first();
  const Matrix x = copy_matrix(call, args[0], n * d);
  float* out = call.write<float>(args[1], kNull, 3 * d);
  {
    Unlocked nogil;
    require_finite(kStandard, x.data.get(), x.count);
    // Overflow inside the kernel's sums is reported through this flag, apart from the returned
    // values, so it is tested in addition to their finiteness.
    bool sum_overflow = false;
    const std::vector<float> r = ph::host_standard_fit(x.view(), n, d, centre, scale, &sum_overflow);
    if (sum_overflow) kStandard.refuse_nonfinite();
    require_finite(kStandard, r);
    const PlacedScope scope(call.placement());
    // The copy runs to the end of r, so r has to hold no more than the 3 * d values that were
    // listed for out.
    std::copy(r.begin(), r.end(), out);
  }
  return PyLong_FromLongLong(3 * d);
}

PyObject* minmax_fit_entry(PyObject* const* args, const Readers& reader) {
  const Slots s = read_slots(args[2], "minmax_fit", 4, 2, reader);
  const std::int64_t n = s.ints[0], d = s.ints[1];
  validate_dimensions(n, d, s.low, s.high);
  Buffers call(reader, "minmax_fit");
  call.reads_first();
  const Matrix x = copy_matrix(call, args[0], n * d);
  float* out = call.write<float>(args[1], kNull, 5 * d);
  {
    Unlocked nogil;
    require_finite(kMinMax, x.data.get(), x.count);
    const std::vector<float> r = ph::host_minmax_fit(x.view(), n, d, s.low, s.high);
    require_finite(kMinMax, r);
    // Looks at the fourth block of d values: with d = 2 these are r[6] and r[7]. A plain "<= 0" is
    // enough because require_finite has already ruled out NaN. A scale of zero would later be
    // refused by minmax_transform_entry.
    for (std::int64_t j = 0; j < d; ++j)
      if (r[3 * d + j] <= 0.0f) kMinMax.refuse("Float32 scale underflow");
    const PlacedScope scope(call.placement());
    std::copy(r.begin(), r.end(), out);
  }
  return PyLong_FromLongLong(5 * d);
}

PyObject* standard_transform_entry(PyObject* const* args, const Readers& reader) {
  const Slots s = read_slots(args[4], "standard_transform", 5, 5, reader);
  const std::int64_t n = s.ints[0], d = s.ints[1], inverse = s.ints[2], centre = s.ints[3], scale = s.ints[4];
  validate_standard(n, d, centre, scale);
  Buffers call(reader, "standard_transform");
  call.reads_first();
  const Matrix x = copy_matrix(call, args[0], n * d);
  // Both vectors are copied even when centre or scale is 0, so both addresses have to be nonzero
  // and readable for d values in every call.
  const std::vector<float> means = copy_in(call, args[1], d);
  const std::vector<float> scales = copy_in(call, args[2], d);
  float* out = call.write<float>(args[3], kNull, n * d);
  {
    Unlocked nogil;
    // centre and scale were tested with the dimensions, but inverse is tested only here, so a null
    // address is reported ahead of a bad inverse flag.
    if (!flag_ok(inverse)) kStandard.refuse("invalid transform parameters");
    require_finite(kStandard, x.data.get(), x.count);
    // A vector is judged only when its flag puts it to use; an unused one may hold NaN or zeros.
    // Finiteness is tested before sign, so a NaN scale is reported as nonfinite and not as
    // nonpositive.
    if (centre == 1) require_finite(kStandard, means);
    if (scale == 1) require_finite(kStandard, scales);
    if (scale == 1) require_positive(kStandard, scales.data(), d);
    // The owned copy takes the result in place: each element is read before its slot is
    // written, and a fresh block of n * d floats would cost as much as the transform.
    ph::host_standard_transform(x.view(), means, scales, n, d, inverse, centre, scale, x.slots());
    // The same buffer is checked a second time because it now holds the result: finite inputs can
    // still give values beyond the float32 range.
    require_finite(kStandard, x.data.get(), x.count);
    const PlacedScope scope(call.placement());
    write_result(out, x.data.get(), x.count);
  }
  return PyLong_FromLongLong(n * d);
}

PyObject* minmax_transform_entry(PyObject* const* args, const Readers& reader) {
  const Slots s = read_slots(args[4], "minmax_transform", 6, 4, reader);
  const std::int64_t n = s.ints[0], d = s.ints[1], inverse = s.ints[2], clip = s.ints[3];
  validate_dimensions(n, d, s.low, s.high);
  Buffers call(reader, "minmax_transform");
  call.reads_first();
  const Matrix x = copy_matrix(call, args[0], n * d);
  const std::vector<float> scales = copy_in(call, args[1], d);
  const std::vector<float> offsets = copy_in(call, args[2], d);
  float* out = call.write<float>(args[3], kNull, n * d);
  {
    Unlocked nogil;
    if (!flag_ok(inverse) || !flag_ok(clip)) kMinMax.refuse("invalid transform parameters");
    require_finite(kMinMax, x.data.get(), x.count);
    // No flag switches the scales or offsets off here, so both are checked in every call, unlike
    // the vectors of standard_transform_entry.
    require_finite(kMinMax, scales);
    require_finite(kMinMax, offsets);
    require_positive(kMinMax, scales.data(), d);
    ph::host_minmax_transform(x.view(), scales, offsets, n, d, inverse, clip, s.low, s.high, x.slots());
    require_finite(kMinMax, x.data.get(), x.count);
    const PlacedScope scope(call.placement());
    write_result(out, x.data.get(), x.count);
  }
  return PyLong_FromLongLong(n * d);
}

}  // namespace deruzo::bindings::scalers
