// Gradient entries: arguments converted under the interpreter lock, then the family's
// prefill backward on copies of caller memory and every gradient written to its slot. Every
// input is copied before the first write, so only gradients over each other meet; the
// backward then runs under the one-worker scope.
#include <initializer_list>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/mamba_readers.hpp"
#include "bindings/deruzo_statespace/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "mamba/host/gen/mamba2_prefill_backward.hpp"
#include "mamba/host/gen/mamba3_prefill_backward.hpp"
#include "mamba/host/gen/modeling_mamba_prefill_backward.hpp"

namespace deruzo_statespace {
namespace {

namespace mr = deruzo::bindings::mamba_readers;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::seq_length;
using Addrs = std::vector<std::int64_t>;

// The decimal text of a product of positive factors, exact at any size (base-10^9 limbs).
std::string product_text(std::initializer_list<std::int64_t> factors) {
  // Limbs are stored least significant first, starting from the value 1, so an empty list would
  // print as 1.
  std::vector<std::uint64_t> limbs{1};
  for (std::int64_t f : factors) {
    // An int64 can reach 9223372036 billions, which is more than one limb, so hi is split again
    // below. Each factor therefore counts as three limbs, the top one at most 9. The casts to
    // unsigned are why factors must be positive.
    const std::uint64_t hi = static_cast<std::uint64_t>(f) / 1000000000u, lo = static_cast<std::uint64_t>(f) % 1000000000u;
    std::vector<std::uint64_t> out(limbs.size() + 3, 0);
    for (std::size_t i = 0; i < limbs.size(); ++i) {
      out[i] += limbs[i] * lo;
      out[i + 1] += limbs[i] * (hi % 1000000000u);
      out[i + 2] += limbs[i] * (hi / 1000000000u);
      // Carries are settled after each limb rather than once at the end. Cells then go back below
      // 10^9 before the next products, each below 10^18, are added, so the sums stay within 64
      // bits.
      for (std::size_t j = i; j < out.size() - 1; ++j) {
        out[j + 1] += out[j] / 1000000000u;
        out[j] %= 1000000000u;
      }
    }
    while (out.size() > 1 && out.back() == 0) out.pop_back();
    limbs = out;
  }
  std::string text = std::to_string(limbs.back());
  // Each limb under the top one is padded to nine digits, or its leading zeros would be lost. For
  // 40000 times 50000 the limbs are 0 and 2, giving "2" followed by "000000000". With a single
  // limb the loop does not run.
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    text += std::string(9 - part.size(), '0') + part;
  }
  return text;
}

// The Mamba-1 kernels take B·L·d_inner and the other extents as 32-bit values; a larger call
// would wrap and touch wrong cells, so the entry refuses it before any read.
void require_32bit_rows(std::int64_t B, std::int64_t L, std::int64_t dm) {
  // Each extent is bounded on its own first, so the 128-bit product stays below 2^94 and cannot
  // overflow; arbitrary int64 values could. The factor 2 * dm stands for d_inner. B = 64, L =
  // 16384, dm = 1024 gives exactly 2^31 and is refused.
  const bool small = B < (std::int64_t{1} << 31) && L < (std::int64_t{1} << 31) && dm < (std::int64_t{1} << 31);
  if (small && static_cast<__int128>(B) * L * 2 * dm < (static_cast<__int128>(1) << 31)) return;
  throw Refusal("mamba1 backward: B*L*d_inner must be below 2^31, got " + product_text({B, L, 2, dm}));
}

// Address layout: a[0] is the input x, a[11] the incoming gradient g, a[12] to a[22] the eleven
// gradient slots, and the addresses between x and g belong to the weights. Runs without the
// interpreter lock, so it must not touch Python objects.
void _mamba1_backward_run(const Addrs& a, std::int64_t B, std::int64_t L, std::int64_t dm) {
  namespace pb = deruzo::mamba::host::gen::modeling_mamba_prefill_backward;
  const char* label = "mamba1 backward";
  Buffers call(mr::kMambaArgs, label);
  const auto w = mr::_m1_weights(a, dm, label, call);
  const std::int64_t E = hp::checked_count(B, L, dm, label);
  const std::vector<float> x = mr::read_block(a[0], E, call);
  const std::vector<float> g = mr::read_block(a[11], E, call);
  const std::int64_t di = w.dims.d_inner, rk = w.dims.dt_rank;
  // Slot sizes in floats, in the order of the addresses from a[12]. Each size appears again in its
  // _write call below, so a change has to be made in both places. With di = 8 and rk = 1 the sixth
  // slot holds (1 + 32) * 8 = 264 floats.
  const std::int64_t counts[11] = {E, dm, 2 * di * dm, 4 * di, di, (rk + 32) * di, di * rk, di, 16 * di, di, dm * di};
  float* out[11];
  // Every slot is converted before the backward runs, so one refused address leaves all the
  // gradients unwritten.
  for (std::size_t i = 0; i < 11; ++i) out[i] = call.at<float>(As::write, a[12 + i], counts[i]);
  const PlacedScope scope(call.reads_first().placement());
  const pb::MambaGradients r = pb::mamba1_prefill_backward(w, x, g, B, L, std::nullopt);
  // Slots are written in address order; where two gradient buffers overlap, the later write is the
  // one that remains.
  mr::_write(out[0], r.dx, E);
  mr::_write(out[1], r.d_norm_weight, dm);
  mr::_write(out[2], r.d_in_proj_weight, 2 * di * dm);
  mr::_write(out[3], r.d_conv1d_weight, 4 * di);
  mr::_write(out[4], r.d_conv1d_bias, di);
  mr::_write(out[5], r.d_x_proj_weight, (rk + 32) * di);
  mr::_write(out[6], r.d_dt_proj_weight, di * rk);
  mr::_write(out[7], r.d_dt_proj_bias, di);
  mr::_write(out[8], r.dA_log, 16 * di);
  mr::_write(out[9], r.d_D, di);
  mr::_write(out[10], r.d_out_proj_weight, dm * di);
}

// The Mamba-2 kernels take B·nc·256·d_inner and every count below it as 32-bit values (seg_L
// and dseg_L alone hold B·nc·nheads·65536 floats): one product bounds them all.
void require_32bit_chunks(std::int64_t B, std::int64_t L, std::int64_t dm) {
  // L divided by 256 and rounded up, without the usual L + 255, which could overflow for a huge L.
  // L = 256 gives 1 and L = 257 gives 2.
  const std::int64_t nc = L / 256 + (L % 256 != 0 ? 1 : 0);
  const bool small = B < (std::int64_t{1} << 31) && nc < (std::int64_t{1} << 31) && dm < (std::int64_t{1} << 31);
  // A partly filled chunk counts in full, so L = 1 weighs as much as L = 256. Dividing out 256 and
  // 2, the rule is B * nc * dm < 4194304. As above, the small test keeps the 128-bit product from
  // overflowing.
  if (small && static_cast<__int128>(B) * nc * 256 * 2 * dm < (static_cast<__int128>(1) << 31)) return;
  throw Refusal("mamba2 backward: B*nc*256*d_inner must be below 2^31, got " + product_text({B, nc < 1 ? 1 : nc, 256, 2, dm}));
}

// Same sequence as the Mamba-1 run with a shorter layout: x at a[0], g at a[10] and ten gradient
// slots from a[11]. The two dt bounds are only passed through to the backward.
void _mamba2_backward_run(const Addrs& a, std::int64_t B, std::int64_t L, std::int64_t dm, float dt_lo, float dt_hi) {
  namespace pb = deruzo::mamba::host::gen::mamba2_prefill_backward;
  const char* label = "mamba2 backward";
  Buffers call(mr::kMambaArgs, label);
  const auto w = mr::_m2_weights(a, dm, label, call);
  const std::int64_t E = hp::checked_count(B, L, dm, label);
  const std::vector<float> x = mr::read_block(a[0], E, call);
  const std::vector<float> g = mr::read_block(a[10], E, call);
  const std::int64_t di = w.dims.d_inner, nh = w.dims.nheads, cd = w.dims.conv_dim(), rs = w.dims.d_proj();
  // Sizes come from the dimensions the weight reader worked out, so the weights must be read
  // first. The three nh entries in a row are dt_bias, A_log and D; being equal in size, a swapped
  // pair would not be caught by any length.
  const std::int64_t counts[10] = {E, dm, rs * dm, 4 * cd, cd, nh, nh, nh, di, dm * di};
  float* out[10];
  for (std::size_t i = 0; i < 10; ++i) out[i] = call.at<float>(As::write, a[11 + i], counts[i]);
  const PlacedScope scope(call.reads_first().placement());
  const pb::Mamba2Gradients r = pb::mamba2_prefill_backward(w, x, g, B, L, dt_lo, dt_hi, std::nullopt);
  mr::_write(out[0], r.dx, E);
  mr::_write(out[1], r.d_norm_weight, dm);
  mr::_write(out[2], r.d_in_proj_weight, rs * dm);
  mr::_write(out[3], r.d_conv1d_weight, 4 * cd);
  mr::_write(out[4], r.d_conv1d_bias, cd);
  mr::_write(out[5], r.d_dt_bias, nh);
  mr::_write(out[6], r.d_A_log, nh);
  mr::_write(out[7], r.d_D, nh);
  mr::_write(out[8], r.d_norm_gated_weight, di);
  mr::_write(out[9], r.d_out_proj_weight, dm * di);
}

// Laid out like the Mamba-2 run: x at a[0], g at a[10], ten slots from a[11]. Only the sizes and
// the gradient fields differ.
void _mamba3_backward_run(const Addrs& a, std::int64_t B, std::int64_t L, std::int64_t dm) {
  namespace pb = deruzo::mamba::host::gen::mamba3_prefill_backward;
  const char* label = "mamba3 backward";
  Buffers call(mr::kMambaArgs, label);
  const auto w = mr::_m3_weights(a, dm, label, call);
  const std::int64_t E = hp::checked_count(B, L, dm, label);
  const std::vector<float> x = mr::read_block(a[0], E, call);
  const std::vector<float> g = mr::read_block(a[10], E, call);
  const std::int64_t di = w.dims.d_inner, nh = w.dims.nheads;
  // The B and C norm weights have a fixed 128 floats whatever the model width, while their biases
  // grow with the heads: 4 heads need 512 floats each.
  const std::int64_t counts[10] = {E, dm, w.dims.in_proj_width() * dm, nh, 128, 128, 128 * nh, 128 * nh, nh, di * dm};
  float* out[10];
  for (std::size_t i = 0; i < 10; ++i) out[i] = call.at<float>(As::write, a[11 + i], counts[i]);
  const PlacedScope scope(call.reads_first().placement());
  const pb::Mamba3Gradients r = pb::mamba3_prefill_backward(w, x, g, B, L, std::nullopt);
  mr::_write(out[0], r.dx, E);
  mr::_write(out[1], r.d_norm_weight, dm);
  mr::_write(out[2], r.d_in_proj_weight, w.dims.in_proj_width() * dm);
  mr::_write(out[3], r.d_dt_bias, nh);
  mr::_write(out[4], r.d_B_norm_weight, 128);
  mr::_write(out[5], r.d_C_norm_weight, 128);
  mr::_write(out[6], r.d_B_bias, 128 * nh);
  mr::_write(out[7], r.d_C_bias, 128 * nh);
  mr::_write(out[8], r.d_D, nh);
  mr::_write(out[9], r.d_out_proj_weight, di * dm);
}

// The three Mamba families; each backward entry names its own.
enum class Family { kMamba1, kMamba2, kMamba3 };

// The return after the switch covers a value outside the three enumerators, which an enum class
// can still hold through a cast.
const char* family_name(Family f) {
  switch (f) {
    case Family::kMamba1:
      return "mamba1";
    case Family::kMamba2:
      return "mamba2";
    case Family::kMamba3:
      return "mamba3";
  }
  return "mamba";
}

// The entry steps shared by the three families: counts, B, L, d_model, positivity, addresses.
struct Checked {
  Addrs a;
  std::int64_t B, L, dm;
};

// Must run under the interpreter lock, since it reads Python objects. Only the first three scalars
// are taken here; a family with more reads the rest itself. The same message serves a wrong number
// of addresses and a wrong number of scalars.
Checked entry_checks(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t n_addrs, Py_ssize_t n_params,
                     const char* count_message, Family family) {
  deruzo::bindings::entry_head(nargs, args, {n_addrs, count_message, false}, {n_params, count_message, false});
  Checked c;
  c.B = int_truncating_item(args[1], 0);
  c.L = int_truncating_item(args[1], 1);
  c.dm = int_truncating_item(args[1], 2);
  const std::string name = family_name(family);
  // Comes before the size checks because they, and the text they build for a refusal, assume
  // positive factors.
  if (c.B <= 0 || c.L <= 0 || c.dm <= 0) throw Refusal(name + " backward: B, L and d_model must be positive");
  switch (family) {
    case Family::kMamba1:
      require_32bit_rows(c.B, c.L, c.dm);
      break;
    case Family::kMamba2:
      require_32bit_chunks(c.B, c.L, c.dm);
      break;
    // A d_model of 48 counts as 1 + 1 = 2 heads here, the same as 64, so the bound never
    // underestimates.
    case Family::kMamba3:
      // nheads rounded up: the weight reader refuses a d_model that is not a multiple of 32 later.
      deruzo::mamba::host::gen::mamba3_prefill_backward::mamba3_require_32bit_counts(
          c.B, c.L, c.dm, c.dm / 32 + (c.dm % 32 != 0 ? 1 : 0));
      break;
  }
  // Addresses are converted last, once the sizes have been accepted.
  c.a = mr::_addrs(args[0], n_addrs, name + " backward");
  return c;
}

}  // namespace

// The 23 addresses are x, ten for the weights, g and eleven gradient slots. Results leave only
// through those slots; the returned 0 carries no information.
PyObject* mamba1_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Checked c =
        entry_checks(args, nargs, 23, 3, "mamba1 backward: expected 23 addresses and B, L, d_model", Family::kMamba1);
    {
      deruzo::bindings::Unlocked nogil;
      _mamba1_backward_run(c.a, c.B, c.L, c.dm);
    }
    return PyLong_FromLongLong(0);
  });
}

PyObject* mamba2_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Checked c =
        entry_checks(args, nargs, 21, 5, "mamba2 backward: expected 21 addresses and 5 scalars", Family::kMamba2);
    // Both floats are read here because the sequence is a Python object and the lock is released
    // just below.
    const float dt_lo = deruzo::bindings::f32_item(args[1], 3);
    const float dt_hi = deruzo::bindings::f32_item(args[1], 4);
    {
      deruzo::bindings::Unlocked nogil;
      _mamba2_backward_run(c.a, c.B, c.L, c.dm, dt_lo, dt_hi);
    }
    return PyLong_FromLongLong(0);
  });
}

// Takes as many addresses as the Mamba-2 entry, 21, but no scalars beyond B, L and d_model, so
// entry_checks reads everything it needs.
PyObject* mamba3_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Checked c =
        entry_checks(args, nargs, 21, 3, "mamba3 backward: expected 21 addresses and 3 scalars", Family::kMamba3);
    {
      deruzo::bindings::Unlocked nogil;
      _mamba3_backward_run(c.a, c.B, c.L, c.dm);
    }
    return PyLong_FromLongLong(0);
  });
}

}  // namespace deruzo_statespace
