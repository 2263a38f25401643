// deruzo_base entries for data handling: seeded draws and initialisers, index and mask
// utilities, truncated normal draws, exact float64 sums, row statistics, running minima,
// Adam constants and element helpers.
#include <cmath>
#include <string>

#include "bindings/deruzo_base/array_helpers/exact_sums.hpp"
#include "bindings/deruzo_base/array_helpers/row_stats.hpp"
#include "bindings/deruzo_base/module.hpp"
#include "bindings/host_helpers/row_stats.hpp"
#include "bindings/deruzo_base/hotpath_helpers/adam.hpp"
#include "bindings/deruzo_base/hotpath_helpers/draws.hpp"
#include "bindings/deruzo_base/hotpath_helpers/elementwise.hpp"
#include "bindings/deruzo_base/hotpath_helpers/index_mask.hpp"
#include "bindings/deruzo_base/hotpath_helpers/init.hpp"
#include "bindings/deruzo_base/hotpath_helpers/row_stats.hpp"
#include "bindings/deruzo_base/hotpath_helpers/running_min.hpp"
#include "bindings/deruzo_base/normal_dist_helpers.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/utility_args.hpp"
#include "sequence/schedule.hpp"

namespace hp = deruzo::bindings::hotpath_helpers;
namespace hh = deruzo::bindings::host_helpers;
namespace ah = deruzo::bindings::array_helpers;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::utility::int_address;
using deruzo::bindings::utility::extent;
using deruzo::bindings::utility::float_at;
using deruzo::bindings::utility::int_at;
using deruzo::bindings::utility::py_float;
using deruzo::bindings::utility::py_int;
using deruzo::bindings::utility::strided_extent;

namespace deruzo_base {
namespace {

// Message handed to int_address by the probability entry for both of its float buffers, in place
// of the default used by the other entries.
constexpr const char* kNullF32 = "deruzo: null float32 buffer address";


// Seed words are read high word first.
std::uint64_t seed_at(PyObject* const* args, int lo, int hi) {
  // The two parameters are argument positions, not values. Callers pass the low position first, so
  // in (4, 5) args[4] is the low word and args[5] the high one. Swapping them would give a
  // different seed and so different draws.
  const std::int64_t seed_hi = int_at(args, hi);
  const std::int64_t seed_lo = int_at(args, lo);
  return hp::seed_from_words(seed_lo, seed_hi);
}

// Shared body of the uniform and normal initialisers. Both take the same seven arguments, so only
// the names, the message and the kernel differ. The two doubles are passed through as a and b
// without a range check, which leaves their meaning to the kernel.
template <class Fill>
PyObject* random_init(PyObject* const* args, Py_ssize_t nargs, const char* fn, const char* n_message, Fill fill) {
  check_arity(nargs, 7);
  const std::int64_t n = int_at(args, 1);
  if (n < 0) throw Refusal(n_message);
  // Nothing after the length is converted for an empty output, so a bad parameter, seed or address
  // goes unnoticed when n is 0.
  if (n == 0) return py_int(0);
  const double a = float_at(args, 2), b = float_at(args, 3);
  const std::uint64_t seed = seed_at(args, 4, 5);
  const std::int64_t offset = int_at(args, 6);
  const std::int64_t out_at = kArgs.address(args[0], int_address());
  // Run for its check alone: n floats of 4 bytes must have a byte count that can be formed before
  // the buffer is declared.
  extent(fn, n, 1, 4);
  Buffers call(kArgs, fn);
  auto* out = call.at<float>(As::write, out_at, n);
  {
    Unlocked nogil;
    const PlacedScope scope(call.placement());
    fill(out, n, a, b, seed, offset);
  }
  return py_int(0);
}

// Shared body of the float and double variants. T is the type of the criterion and of its running
// minimum; the log-likelihoods are float32 and the best orders int64 in both, which is why the
// kernel type names those two directly.
template <class T>
PyObject* ic_running_min(PyObject* const* args, Py_ssize_t nargs, const char* fn, const char* message,
                         void (*kernel)(const float*, std::int64_t, double, std::int64_t, T*, T*, std::int64_t*)) {
  check_arity(nargs, 7);
  const std::int64_t n = int_at(args, 1), order = int_at(args, 3);
  if (n < 1 || order < 0) throw Refusal(message);
  const double penalty = float_at(args, 2);
  const std::int64_t loglik_at = kArgs.address(args[0], int_address());
  const std::int64_t ic_at = kArgs.address(args[4], int_address());
  const std::int64_t best_ic_at = kArgs.address(args[5], int_address());
  const std::int64_t best_order_at = kArgs.address(args[6], int_address());
  // Sized by the widest element in use, the int64 best orders, which covers the narrower arrays
  // too. For n = 3 the check is on 24 bytes, while the float32 input takes 12.
  extent(fn, n, 1, 8);
  Buffers call(kArgs, fn);
  const auto* loglik = call.at<const float>(As::read, loglik_at, n);
  auto* ic = call.at<T>(As::write, ic_at, n);
  auto* best_ic = call.at<T>(As::write, best_ic_at, n);
  auto* best_order = call.at<std::int64_t>(As::write, best_order_at, n);
  {
    Unlocked nogil;
    const PlacedScope scope(call.placement());
    // The kernel takes n before penalty and order last of the four inputs, which is not the order
    // of the Python arguments (address, n, penalty, order).
    kernel(loglik, n, penalty, order, ic, best_ic, best_order);
  }
  return py_int(0);
}

}  // namespace

// ---- seeded draws ------------------------------------------------------------------------

PyObject* draw_rows_without_replacement_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_at(args, 0), k = int_at(args, 1);
    // Drawing without replacement cannot give more rows than there are, so k = 4 with n = 3 is
    // refused, while k = n asks for all of them. Zero is allowed for k, and for n when k is zero
    // too.
    if (k > n || k < 0 || n < 0) throw Refusal("draw_rows_without_replacement_i32: 0 <= k <= n");
    const std::uint64_t seed = seed_at(args, 2, 3);
    const std::int64_t out_at = kArgs.address(args[4], int_address());
    extent("draw_rows_without_replacement_i32", k, 1, 4);
    extent("draw_rows_without_replacement_i32", n, 1, 8);  // the draw permutes n int64 row numbers
    Buffers call(kArgs, "draw_rows_without_replacement_i32");
    auto* out = call.at<std::int32_t>(As::write, out_at, k);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::draw_rows_without_replacement_i32(n, k, seed, out);
    }
    return py_int(0);
  });
}

PyObject* weighted_draw_rows_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = int_at(args, 1), k = int_at(args, 2);
    // Unlike the draw without replacement, k may exceed n here: n = 3 with k = 10 passes, and the
    // output then needs 10 slots although there are only 3 weights.
    if (n < 1 || k < 0) throw Refusal("weighted_draw_rows_i32: n >= 1, k >= 0");
    const std::uint64_t seed = seed_at(args, 3, 4);
    const std::int64_t weights_at = kArgs.address(args[0], int_address());
    const std::int64_t out_at = kArgs.address(args[5], int_address());
    // Weights and output are checked separately, since n and k are independent and either may be
    // the larger.
    extent("weighted_draw_rows_i32", n, 1, 4);
    extent("weighted_draw_rows_i32", k, 1, 4);
    Buffers call(kArgs, "weighted_draw_rows_i32");
    const auto* weights = call.at<const float>(As::read, weights_at, n);
    auto* out = call.at<std::int32_t>(As::write, out_at, k);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::weighted_draw_rows_i32(weights, n, k, seed, out);
    }
    return py_int(0);
  });
}

PyObject* weighted_pick_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n_features = int_at(args, 1), feature = int_at(args, 2), k = int_at(args, 3);
    // feature must be a valid position in the square table, 0 to n_features - 1, because it
    // reaches the kernel as an index with no further test in this entry.
    if (feature >= n_features || feature < 0 || k < 0 || n_features < 1) {
      throw Refusal("weighted_pick_i32: bad sizes");
    }
    // The weights form an n_features x n_features table, so 50 features mean 2500 floats, or 10000
    // bytes.
    const std::int64_t cells = extent("weighted_pick_i32", n_features, n_features, 4);
    Buffers call(kArgs, "weighted_pick_i32");
    const auto* weights = call.read<const float>(args[0], int_address(), cells);
    // One 64-bit word that is declared for update rather than write, because its present value is
    // an input as well as the place for the new one. The caller keeps it between calls.
    auto* state = call.update<std::uint64_t>(args[4], int_address(), 1);
    auto* out = call.write<std::int32_t>(args[5], int_address(), k);
    const PlacedScope scope(call.placement());
    return py_int(hp::weighted_pick_i32(weights, n_features, feature, k, state, out));
  });
}

// ---- initialisers ------------------------------------------------------------------------

PyObject* uniform_init_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // guarded sits here and not in random_init, so a refusal thrown by the shared body is caught
    // one level up. Calling random_init without it would let the exception through.
    return random_init(args, nargs, "uniform_init_f32", "uniform_init_f32: n must be non-negative",
                       hp::uniform_init_f32);
  });
}

PyObject* normal_init_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return random_init(args, nargs, "normal_init_f32", "normal_init_f32: n must be non-negative",
                       hp::normal_init_f32);
  });
}

PyObject* ocsvm_alpha_init_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t m = int_at(args, 1);
    // Only negative sizes are refused. With m = 0 the entry carries on, so both addresses are
    // still converted, unlike in the random initialisers.
    if (m < 0) throw Refusal("ocsvm_alpha_init_f32: m >= 0");
    const double nu = float_at(args, 2);
    const std::int64_t upper_at = kArgs.address(args[0], int_address());
    const std::int64_t out_at = kArgs.address(args[4], int_address());
    const std::int64_t weighted = int_at(args, 3);
    extent("ocsvm_alpha_init_f32", m, 1, 4);
    Buffers call(kArgs, "ocsvm_alpha_init_f32");
    const auto* upper = call.at<const float>(As::read, upper_at, m);
    auto* out = call.at<float>(As::write, out_at, m);
    const PlacedScope scope(call.placement());
    // Any nonzero flag counts as weighted. The upper bounds are handed over in both cases, so
    // their address is needed even when the flag is 0.
    hp::ocsvm_alpha_init_f32(upper, m, nu, weighted != 0, out);
    return py_int(0);
  });
}

// ---- index and mask utilities --------------------------------------------------------------

PyObject* arange_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_at(args, 2);
    if (n < 0) throw Refusal("arange_i64: n must be non-negative");
    // The start value and the address are converted only for a non-empty range, so neither matters
    // when n is 0.
    if (n == 0) return py_int(0);
    const std::int64_t start = int_at(args, 1);
    const std::int64_t out_at = kArgs.address(args[0], int_address());
    extent("arange_i64", n, 1, 8);
    Buffers call(kArgs, "arange_i64");
    auto* out = call.at<std::int64_t>(As::write, out_at, n);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::arange_i64(out, start, n);
    }
    return py_int(0);
  });
}

PyObject* check_indices_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_at(args, 1), bound = int_at(args, 2);
    // A bound of 0 is accepted although no index can lie below it; deciding about the indices
    // themselves is left to the kernel.
    if (n < 1 || bound < 0) throw Refusal("check_indices_i64: n must be positive and bound non-negative");
    const std::int64_t indices_at = kArgs.address(args[0], int_address());
    extent("check_indices_i64", n, 1, 8);
    Buffers call(kArgs, "check_indices_i64");
    const auto* indices = call.at<const std::int64_t>(As::read, indices_at, n);
    int result;
    {
      Unlocked nogil;
      result = hp::check_indices_i64(indices, n, bound);
    }
    // The verdict is returned as a plain integer, not raised, so a caller that ignores it carries
    // on with unchecked indices.
    return py_int(result);
  });
}

PyObject* indices_overlap_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t na = int_at(args, 1), nb = int_at(args, 3), bound = int_at(args, 4);
    // Written as a negated conjunction: if any of the three is zero or negative the call is
    // refused. An empty list is therefore an error, not a case of no overlap.
    if (!(na > 0 && nb > 0 && bound > 0)) throw Refusal("indices_overlap_i64: counts and bound must be positive");
    const std::int64_t a_at = kArgs.address(args[0], int_address());
    const std::int64_t b_at = kArgs.address(args[2], int_address());
    // The lists may differ in length, so each one gets its own check at 8 bytes an index.
    extent("indices_overlap_i64", na, 1, 8);
    extent("indices_overlap_i64", nb, 1, 8);
    Buffers call(kArgs, "indices_overlap_i64");
    const auto* a = call.at<const std::int64_t>(As::read, a_at, na);
    const auto* b = call.at<const std::int64_t>(As::read, b_at, nb);
    int result;
    {
      Unlocked nogil;
      result = hp::indices_overlap_i64(a, na, b, nb, bound);
    }
    return py_int(result);
  });
}

PyObject* mask_from_indices_u8_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t k = int_at(args, 1), n = int_at(args, 2);
    if (k < 0 || n < 1) throw Refusal("mask_from_indices_u8: k must be non-negative and n positive");
    const std::int64_t mask_at = kArgs.address(args[3], int_address());
    // With no indices the address is not converted and stays 0, and the read below is declared
    // with length 0. The mask is still handed to the kernel, so its address is needed for every k.
    const std::int64_t indices_at = k >= 1 ? kArgs.address(args[0], int_address()) : 0;
    extent("mask_from_indices_u8", k, 1, 8);
    Buffers call(kArgs, "mask_from_indices_u8");
    // The mask has one byte per row, so n is both its element count and its byte count. The
    // indices are int64 and take 8 bytes each.
    auto* mask = call.at<unsigned char>(As::write, mask_at, n);
    const std::int64_t* indices = call.at<const std::int64_t>(As::read, indices_at, k);
    std::int64_t distinct;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      distinct = hp::mask_from_indices_u8(indices, k, n, mask);
    }
    return py_int(distinct);
  });
}

PyObject* select_mask_u8_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = int_at(args, 1);
    if (n < 1) throw Refusal("select_mask_u8_i64: n must be positive");
    const std::int64_t mask_at = kArgs.address(args[0], int_address());
    const std::int64_t selected_at = kArgs.address(args[2], int_address());
    const std::int64_t rest_at = kArgs.address(args[3], int_address());
    // Checked at the width of the two int64 outputs; the mask, at one byte per row, is then
    // covered as well.
    extent("select_mask_u8_i64", n, 1, 8);
    // Up to n rows on either side.
    Buffers call(kArgs, "select_mask_u8_i64");
    const auto* mask = call.at<const unsigned char>(As::read, mask_at, n);
    auto* selected = call.at<std::int64_t>(As::write, selected_at, n);
    auto* rest = call.at<std::int64_t>(As::write, rest_at, n);
    std::int64_t count;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      count = hp::select_mask_u8_i64(mask, n, selected, rest);
    }
    return py_int(count);
  });
}

PyObject* count_mask_u8_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = int_at(args, 1);
    if (n < 0) throw Refusal("count_mask_u8: n must be non-negative");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "count_mask_u8");
    // The address is converted and the buffer declared in one step, after the empty case has
    // returned. Elements are single bytes, so n needs no scaling.
    const auto* mask = call.read<const unsigned char>(args[0], int_address(), n);
    std::int64_t count;
    {
      Unlocked nogil;
      count = hp::count_mask_u8(mask, n);
    }
    return py_int(count);
  });
}

PyObject* next_combination_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t p = int_at(args, 1), n = int_at(args, 2);
    // p is the length of the combination and n the size of the set it is chosen from. Only p sets
    // the buffer size: p = 3 with n = 1000 touches 24 bytes.
    if (p < 1 || n < p) throw Refusal("next_combination_i64: needs 1 <= p <= n");
    const std::int64_t comb_at = kArgs.address(args[0], int_address());
    extent("next_combination_i64", p, 1, 8);
    Buffers call(kArgs, "next_combination_i64");
    // Declared for update because the combination that is passed in is the starting point for the
    // next one and is replaced in place. The integer returned comes straight from the kernel.
    auto* comb = call.at<std::int64_t>(As::update, comb_at, p);
    const PlacedScope scope(call.placement());
    return py_int(hp::next_combination_i64(comb, p, n));
  });
}

PyObject* epoch_order_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = int_at(args, 1);
    if (n < 1) throw Refusal("epoch_order_i32: n must be positive");
    // The state is read first and stored last.
    Buffers call(kArgs, "epoch_order_i32");
    const std::int64_t out_at = kArgs.address(args[0], int_address());
    std::uint64_t* state = call.write<std::uint64_t>(args[3], int_address(), 1);
    // The old state is copied into a local so that filling the order works from the copy. The new
    // state is stored only when the fill has returned, so an exception from it leaves the caller's
    // word as it was.
    const std::uint64_t s = *state;
    const bool shuffle = int_at(args, 2) != 0;
    extent("epoch_order_i32", n, 1, 4);
    auto* out = call.at<std::int32_t>(As::write, out_at, n);
    call.reads_first();
    *state = deruzo::sequence::schedule::fill_epoch_order(out, n, shuffle, s);
    return py_int(0);
  });
}

// ---- truncated normal draws --------------------------------------------------------------

PyObject* truncnorm_draws_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = int_at(args, 2);
    const double lo = deruzo::bindings::float_ctor_arg(Item(args[3], 0).get());
    const double hi = deruzo::bindings::float_ctor_arg(Item(args[3], 1).get());
    // This entry takes the high word first in its pair, the reverse of the argument order behind
    // seed_at. seed_from_words still expects the low word first, so the two are swapped in the
    // call below.
    const std::int64_t word_hi = deruzo::bindings::int_truncating(Item(args[4], 0).get());
    const std::int64_t word_lo = deruzo::bindings::int_truncating(Item(args[4], 1).get());
    std::uint64_t state = hp::seed_from_words(word_lo, word_hi);
    // These three are integer addresses, not numbers to compute with: mu and sigma each point to n
    // doubles, one pair for each draw, while lo and hi are shared by all draws.
    const std::int64_t mu = int_at(args, 0), sigma = int_at(args, 1), out = int_at(args, 5);
    // With n below 1 no address is tested and nothing is drawn. The state then goes back just as
    // it was assembled from the two input words.
    if (n >= 1) {
      for (const std::int64_t a : {mu, sigma, out})
        if (a == 0) throw Refusal(deruzo::bindings::utility::kNullAddress);
      extent("truncnorm_draws", n, 1, 8);
      Buffers call(kArgs, "truncnorm_draws");
      const auto* mu_p = call.at<const double>(As::read, mu, n);
      const auto* sigma_p = call.at<const double>(As::read, sigma, n);
      auto* out_p = call.at<double>(As::write, out, n);
      const PlacedScope scope(call.placement());
      // The kernel returns the advanced state, which replaces the seed here and is handed back, so
      // a later call can continue the sequence instead of repeating it.
      state = deruzo::bindings::normal_dist_helpers::truncnorm_draws(mu_p, sigma_p, n, lo, hi, state, out_p);
    }
    // The new state is returned as [high, low], the same order as the input pair, so the list can
    // be passed straight into the next call. A state of 0x500000007 gives [5, 7].
    PyObject* result = PyList_New(2);
    if (!result) throw deruzo::bindings::PyFailure{};
    PyObject* high = PyLong_FromUnsignedLongLong(state >> 32);
    PyObject* low = PyLong_FromUnsignedLongLong(state & 0xFFFFFFFFull);
    // PyList_SET_ITEM takes over the reference, so the list owns both numbers from here on and
    // they must not be released separately.
    if (high) PyList_SET_ITEM(result, 0, high);
    if (low) PyList_SET_ITEM(result, 1, low);
    // If either number could not be made, its slot is still null. Releasing the list frees the one
    // that was stored and skips the null slot. Python has already set its error, so PyFailure
    // carries no message of its own.
    if (!high || !low) {
      Py_DECREF(result);
      throw deruzo::bindings::PyFailure{};
    }
    return result;
  });
}

// ---- exact float64 sums ------------------------------------------------------------------

PyObject* nsum_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = int_at(args, 1);
    // An empty sum is 0.0, returned without converting the address. The result is the Python float
    // itself, whereas fsum_f64 stores its sum in a buffer.
    if (n < 1) return py_float(0.0);
    const std::int64_t src_at = kArgs.address(args[0], int_address());
    extent("nsum_f64", n, 1, 8);
    Buffers call(kArgs, "nsum_f64");
    const auto* src = call.at<const double>(As::read, src_at, n);
    return py_float(ah::nsum_f64(src, n));
  });
}

PyObject* fsum_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_at(args, 1);
    Buffers call(kArgs, "fsum_f64");
    // The output is declared before the length is tested, because even an empty input stores a
    // result. Its address must therefore be usable for every n, while the source address is read
    // only when n is positive.
    auto* out = call.write<double>(args[2], int_address(), 1);
    if (n <= 0) {
      call.reads_first();
      *out = 0.0;
      return py_int(0);
    }
    extent("fsum_f64", n, 1, 8);
    const auto* src = call.read<const double>(args[0], int_address(), n);
    // Whether the kernel finishes reading before it stores is taken from a constant that comes
    // with the kernel, not written out here, so the two can be changed together.
    const PlacedScope scope(call.reads_first(ah::fsum_f64_reads_first).placement());
    // The integer returned is the kernel's own code; the sum itself goes to out.
    return py_int(ah::fsum_f64(src, n, out));
  });
}

PyObject* row_means_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t rows = int_at(args, 1), cols = int_at(args, 2);
    // Returns 0 with the output untouched when there are no rows or no columns. A caller must not
    // expect zeros in it.
    if (rows < 1 || cols < 1) return py_int(0);
    extent("row_means_f64", rows, cols, 8);
    // The footprint gives the element counts for each buffer. It is asked for after extent has
    // accepted rows x cols, so its arithmetic runs only on sizes that passed.
    const ah::RowMeansFootprint f = ah::row_means_footprint(rows, cols);
    Buffers call(kArgs, "row_means_f64");
    const auto* src = call.read<const double>(args[0], int_address(), f.src);
    auto* out = call.write<double>(args[3], int_address(), f.out);
    const PlacedScope scope(call.placement());
    return py_int(ah::row_means_f64(src, rows, cols, out));
  });
}

PyObject* row_stds_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t rows = int_at(args, 1), cols = int_at(args, 2);
    if (rows < 1 || cols < 1) return py_int(0);
    extent("row_stds_f64", rows, cols, 8);
    const ah::RowStdsFootprint f = ah::row_stds_footprint(rows, cols);
    Buffers call(kArgs, "row_stds_f64");
    const auto* src = call.read<const double>(args[0], int_address(), f.src);
    // The row means are an input, not computed here. row_means_f64 can fill them beforehand from
    // the same rows and cols; means of other data would give deviations about the wrong centre.
    const auto* means = call.read<const double>(args[3], int_address(), f.means);
    auto* out = call.write<double>(args[4], int_address(), f.out);
    const PlacedScope scope(call.placement());
    ah::row_stds_f64(src, rows, cols, means, out);
    return py_int(0);
  });
}

// ---- row statistics and probabilities ------------------------------------------------------

PyObject* mean_std_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = int_at(args, 1), stride = int_at(args, 2);
    if (n < 1 || stride < 1) throw Refusal("mean_std_f32: n >= 1, stride >= 1");
    // A stride above 1 makes the span longer than n: with n = 4 and stride 3 the values sit at 0,
    // 3, 6 and 9, so the buffer must reach index 9. Declaring only n elements would leave the last
    // reads outside it.
    const std::int64_t span = strided_extent("mean_std_f32", n, stride, 4);
    Buffers call(kArgs, "mean_std_f32");
    const auto* src = call.read<const float>(args[0], int_address(), span);
    // Two doubles whatever the width of the source, so the results are not narrowed to float32.
    auto* out = call.write<double>(args[3], int_address(), 2);  // mean and deviation, stored at the end
    const PlacedScope scope(call.reads_first(hp::mean_std_f32_reads_first).placement());
    hp::mean_std_f32(src, n, stride, out);
    return py_int(0);
  });
}

PyObject* dot_rows_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t m = int_at(args, 2), d = int_at(args, 3);
    if (m < 0 || d < 0) throw Refusal("dot_rows_f32: m and d must be non-negative");
    // No columns means no output, so nothing is converted or written. No rows is a different case:
    // the output still has d entries and is handled below.
    if (d == 0) return py_int(0);
    const std::int64_t cells = extent("dot_rows_f32", m, d, 4);
    Buffers call(kArgs, "dot_rows_f32");
    const std::int64_t out_at = kArgs.address(args[4], int_address());
    extent("dot_rows_f32", d, 1, 4);
    auto* out = call.at<float>(As::write, out_at, d);
    // A sum over no rows is zero in every column, so the output is cleared here. The weight and
    // source addresses are not converted, and may be null in this case.
    if (m == 0) {
      call.reads_first();
      for (std::int64_t j = 0; j < d; ++j) out[j] = 0.0f;
      return py_int(0);
    }
    const auto* w = call.read<const float>(args[0], int_address(), m);
    const auto* src = call.read<const float>(args[1], int_address(), cells);
    const PlacedScope scope(call.placement());
    hp::dot_rows_f32(w, src, m, d, out);
    return py_int(0);
  });
}

PyObject* probability_rows_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n_rows = int_at(args, 2), n_cols = int_at(args, 3), binary = int_at(args, 4);
    if (n_rows < 0 || n_cols < 1 || (binary != 0 && binary != 1)) {
      throw Refusal("probability_rows_f32: invalid dimensions or binary flag");
    }
    // A binary input carries a single column, from which a two-column output is made; a wider
    // input with the flag set is refused because the output is sized for two values a row.
    if (binary == 1 && n_cols != 1) throw Refusal("probability_rows_f32: binary input must have one column");
    if (n_rows == 0) return py_int(0);
    const std::int64_t cells = extent("probability_rows_f32", n_rows, n_cols, 4);
    // Sized for two floats a row: 5 rows need 10 floats, or 40 bytes. It stays 0 for other inputs,
    // where no output is declared.
    const std::int64_t pairs = binary == 1 ? extent("probability_rows_f32", n_rows, 2, 4) : 0;
    // The two-column output is written (and its address read) only for a binary input.
    Buffers call(kArgs, "probability_rows_f32");
    const auto* src = call.read<const float>(args[0], int_address(kNullF32), cells);
    // A null output goes to the kernel when the input is not binary, so the kernel may use it only
    // under the flag passed alongside.
    float* out = binary == 1 ? call.write<float>(args[1], int_address(kNullF32), pairs) : nullptr;
    int code;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      code = hh::probability_rows_f32(src, out, n_rows, n_cols, binary == 1);
    }
    // The code is returned to the caller instead of raised, so a problem found in the values shows
    // only if the caller looks at it.
    return py_int(code);
  });
}

PyObject* class_ratio_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t k = int_at(args, 1), n_rows = int_at(args, 2), mode = int_at(args, 3);
    // No classes is a normal result and returns before the mode is tested, so even an unknown mode
    // passes when k is below 1.
    if (k < 1) return py_int(0);
    if (mode != 0 && mode != 1) throw Refusal("class_ratio_f64: mode is 0 (balanced) or 1 (prior)");
    // A prior is a share of the rows, and a share of zero rows has no value. The test is for mode
    // 1 only.
    if (mode == 1 && n_rows == 0) throw Refusal("class_ratio_f64: the prior of zero rows");
    const std::int64_t counts_at = kArgs.address(args[0], int_address());
    const std::int64_t out_at = kArgs.address(args[4], int_address());
    extent("class_ratio_f64", k, 1, 8);
    Buffers call(kArgs, "class_ratio_f64");
    const auto* counts = call.at<const std::int64_t>(As::read, counts_at, k);
    auto* out = call.at<double>(As::write, out_at, k);
    const PlacedScope scope(call.placement());
    // The cast to int loses nothing, as mode has been limited to 0 or 1 above.
    return py_int(ah::class_ratio_f64(counts, k, n_rows, static_cast<int>(mode), out));
  });
}

// ---- running minima, Adam constants, element helpers -----------------------------------------

PyObject* ic_running_min_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return ic_running_min<float>(args, nargs, "ic_running_min_f32",
                                 "ic_running_min_f32: n must be positive and order non-negative",
                                 hp::ic_running_min_f32);
  });
}

PyObject* ic_running_min_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return ic_running_min<double>(args, nargs, "ic_running_min_f64",
                                  "ic_running_min_f64: n must be positive and order non-negative",
                                  hp::ic_running_min_f64);
  });
}

PyObject* adam_hyper_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t step0 = int_at(args, 1), nsteps = int_at(args, 2);
    // Steps count from 1. Adam's bias correction divides by 1 - beta^t, which is zero at t = 0, so
    // a zero start is refused.
    if (step0 < 1 || nsteps < 0) throw Refusal("adam_hyper_f64: step0 >= 1, nsteps >= 0");
    // Each step takes nine doubles in the output, so 10 steps need 90 doubles, or 720 bytes.
    const std::int64_t words = extent("adam_hyper_f64", nsteps, 9, 8);
    double hyper[6];
    // Exactly six values are picked out by position and passed on as an array, so their order in
    // the Python sequence is part of the contract with the kernel.
    for (int i = 0; i < 6; ++i) hyper[i] = deruzo::bindings::float_ctor_arg(Item(args[3], i).get());
    Buffers call(kArgs, "adam_hyper_f64");
    auto* out = call.write<double>(args[0], int_address(), words);
    // Comes after the hyperparameters and the output address have been converted, so a bad value
    // among them is still reported when there are no steps to fill.
    if (nsteps == 0) return py_int(0);
    const PlacedScope scope(call.placement());
    hp::adam_hyper_f64(out, step0, nsteps, hyper);
    return py_int(0);
  });
}

PyObject* scale_shift_ftz_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = int_at(args, 1), op = int_at(args, 4);
    // op selects one of three operations, 0 to 2. The range test also makes the later cast to int
    // exact.
    if (n < 0 || op < 0 || op > 2) throw Refusal("scale_shift_ftz_f32: bad n or op");
    if (n == 0) return py_int(0);
    const double scale = float_at(args, 2), shift = float_at(args, 3);
    const std::int64_t src_at = kArgs.address(args[0], int_address());
    const std::int64_t out_at = kArgs.address(args[5], int_address());
    extent("scale_shift_ftz_f32", n, 1, 4);
    // The footprint describes how the kernel uses each buffer. In the at calls below, its entries
    // take the place of the access mode and element count that other entries write out, so a
    // change to the kernel's access belongs in the footprint.
    const hp::ScaleShiftFootprint f = hp::scale_shift_footprint(n);
    Buffers call(kArgs, "scale_shift_ftz_f32");
    const auto* src = call.at<const float>(src_at, f.src);
    auto* out = call.at<float>(out_at, f.out);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::scale_shift_ftz_f32(src, n, scale, shift, static_cast<int>(op), out);
    }
    return py_int(0);
  });
}

PyObject* compact_notnan_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = int_at(args, 1), stride = int_at(args, 2);
    if (n < 0 || stride < 1) throw Refusal("compact_notnan_f32: n >= 0, stride >= 1");
    if (n == 0) return py_int(0);
    // The source covers n values spread by stride, whereas the output is packed. With n = 3 and
    // stride 2 the values sit at 0, 2 and 4, yet at most three are written.
    const std::int64_t span = strided_extent("compact_notnan_f32", n, stride, 4);
    // Up to n values kept.
    Buffers call(kArgs, "compact_notnan_f32");
    const auto* src = call.read<const float>(args[0], int_address(), span);
    auto* out = call.write<float>(args[3], int_address(), n);
    std::int64_t written;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      written = hp::compact_notnan_f32(src, n, stride, out);
    }
    // Returns how many values were kept. The caller needs it to know where the packed values end,
    // since the output was sized for the case without a single NaN.
    return py_int(written);
  });
}

}  // namespace deruzo_base
