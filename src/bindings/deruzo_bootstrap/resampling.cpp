// The permutation, indices and Monte Carlo entries: argument conversion in the module's
// order, the two drivers of this unit, and the writes into the caller's buffers.
#include "bindings/deruzo_bootstrap/resampling.hpp"

#include "bindings/deruzo_bootstrap/bootstrap.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/block_fold.hpp"
#include "resample/checks/index_map.hpp"
#include "resample/checks/intervals.hpp"
#include "resample/checks/statistics.hpp"

namespace deruzo_bootstrap {

namespace {

namespace rh = deruzo::resample::host::resample_host;
namespace im = deruzo::resample::checks::index_map;
namespace iv = deruzo::resample::checks::intervals;
namespace hp = deruzo::bindings::hostptr;
using deruzo::flush;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// The checks of the independent test that read no value, so the binding can make them
// before it copies samples of a size no buffer can have.
void permutation_shape_checks(std::int64_t n_x, std::int64_t n_y, std::int64_t statistic, std::int64_t n_resamples,
                              std::int64_t r_first) {
  // Each length is tested before the two are added, so that one cannot hide the other: n_x = -1
  // and n_y = 10 would sum to a usable-looking 9.
  if (n_x < 1 || n_y < 1)
    throw Refusal("permutation_test: both samples must be non-empty; got n_x=" + std::to_string(n_x) +
                  " n_y=" + std::to_string(n_y));
  // Two int64 lengths can overflow when added, hence the 128-bit sum.
  const __int128 n = static_cast<__int128>(n_x) + n_y;
  im::validate_positions(n_resamples, n);
  if (r_first < 0) throw Refusal("permutation_test: r_first must be non-negative; got " + std::to_string(r_first));
  im::validate_positions(static_cast<__int128>(r_first) + n_resamples, n);
  // With ddof=1 the divisor for the first group is n_x - 1, which is zero when n_x is 1.
  if (statistic == 1 && n_x < 2)
    throw Refusal(
        "permutation_test: statistic 'std' is ddof=1 and needs at least 2 observations in the first sample; got "
        "n_x=" +
        std::to_string(n_x));
}

// The samples are copied before the results are written, by plain copies in this order: only
// results over results need the scope.
void write_permutation(const Buffers& call, const rh::PermutationResult& r, float* null_out, double* scalars_out) {
  const PlacedScope scope(call.placement());
  std::copy(r.null.begin(), r.null.end(), null_out);
  // The caller reads these by position: observed value, p-value, then the two counts, which become
  // doubles to share the buffer.
  const double scalars[4] = {r.observed, r.p, static_cast<double>(r.count_le), static_cast<double>(r.count_ge)};
  std::copy(scalars, scalars + 4, scalars_out);
}

// Uniform point coordinate d of sample r: word 0 of the first block of position (r, d).
inline float coordinate(std::uint64_t key, std::uint32_t r, std::uint32_t d, float span, float lower) {
  // The draw depends on key, r and d alone, with no generator state carried between calls. A point
  // can therefore be recomputed by itself, and runs split by i_first see the same points as one
  // long run.
  const float u = im::uniform24(im::position_block(key, r, d)[0]);
  // The fused multiply-add computes lower + u * span with one rounding; separate operations could
  // differ in the last bit. With u = 0.5, span = 4 and lower = -1 the result is 1.
  return flush(std::fma(u, span, lower));
}

}  // namespace

// Joins both samples into one pool, fills the null distribution from permutations of it, and
// compares that with the statistic of the pool as given. It works on owned data and touches no
// Python object, because the binding calls it with the interpreter lock released.
rh::PermutationResult _permutation_run(std::span<const float> x, std::span<const float> y, std::int64_t statistic,
                                       std::int64_t n_resamples, std::uint64_t seed, std::int64_t alternative,
                                       std::int64_t r_first) {
  const auto n_x = static_cast<std::int64_t>(x.size());
  const auto n_y = static_cast<std::int64_t>(y.size());
  permutation_shape_checks(n_x, n_y, statistic, n_resamples, r_first);
  std::vector<float> pooled(x.begin(), x.end());
  // x has to come first: the calls below receive the pool and n_x, and nothing else tells them
  // where the second group starts.
  pooled.insert(pooled.end(), y.begin(), y.end());
  const std::int64_t n = n_x + n_y;
  // The position reported counts through the pool, not through one sample: with n_x = 10, position
  // 12 is y[2].
  const std::int64_t bad = rh::first_nonfinite(pooled, n);
  if (bad >= 0)
    throw Refusal("permutation_test: the pooled sample contains NaN or infinity at position " + std::to_string(bad) +
                  "; non-finite input is refused before any launch (see bootstrap_host for the row-39 reason).");
  // This test follows the value scan, so a sample holding a NaN is refused for the NaN even when
  // the statistic is unsupported too.
  if (!(statistic == 0 || statistic == 1 || statistic == 4))
    throw Refusal(std::string("permutation_test: statistic '") + iv::statistic_name(statistic) +
                  "' is NOT IMPLEMENTED for the two-sample independent case. The implemented arms are mean, std and "
                  "diff_means. An order statistic would need a per-replicate sort of the permuted group (the "
                  "bootstrap's sort path does not apply, because the group membership changes every replicate); "
                  "pearson is SciPy's permutation_type='pairings', a different null, not implemented.");
  rh::PermutationResult out;
  out.null.assign(static_cast<std::size_t>(n_resamples), 0.0f);
  // The number of replicates is taken from the length of out.null, set just above. The constant 2
  // keys these draws apart from those of the other drivers.
  rh::host_permutation_replicates(pooled, im::stream_key(seed, 2), n_x, statistic, r_first, out.null);
  // Uses the pool in its given order, so the observed value does not depend on seed or r_first.
  out.observed = rh::host_permutation_observed(pooled, n_x, statistic);
  // The p-value covers just the replicates of this call. A batch with r_first above zero reports
  // the p-value of its own range, not that of the whole run.
  const iv::PValue pv = iv::permutation_pvalue(out.null, n_resamples, out.observed, alternative);
  out.p = pv.p;
  out.count_le = pv.count_le;
  out.count_ge = pv.count_ge;
  return out;
}

// Estimates the integral over a two-dimensional box as the box volume times the mean integrand
// value, and returns it with that mean, the volume and the closed-form answer. The checks come
// first, so the loop can assume a known integrand, a positive count and two bounds per side.
std::array<double, 4> _mc_run(std::int64_t f_id, std::span<const float> lower, std::span<const float> upper,
                              std::int64_t n_samples, std::uint64_t seed, std::int64_t i_first) {
  if (f_id < 0 || f_id > 2)
    throw Refusal("monte_carlo_integrate: integrand id " + std::to_string(f_id) +
                  " is not one of the three compiled arms (0 const, 1 sum, 2 product); the integrand is a comptime "
                  "parameter of host_monte_carlo_integrate and a new one is one arm plus one closed form "
                  "(resample/checks/statistics)");
  if (n_samples <= 0)
    throw Refusal("monte_carlo_integrate: n_samples must be positive; got " + std::to_string(n_samples));
  if (i_first < 0)
    throw Refusal("monte_carlo_integrate: i_first must be non-negative; got " + std::to_string(i_first));
  // Two coordinates are drawn for each sample, hence the 2. The loop below narrows the sample
  // index to 32 bits and relies on the range having been accepted here.
  im::validate_positions(static_cast<__int128>(i_first) + n_samples, 2);
  if (lower.size() != 2 || upper.size() != 2)
    throw Refusal("monte_carlo_integrate: the supplied integrands are 2-dimensional; got lower of length " +
                  std::to_string(lower.size()) + " and upper of length " + std::to_string(upper.size()));
  // The comparison is negated so that a NaN bound is refused as well; equal bounds fail it too.
  for (int d = 0; d < 2; ++d)
    if (!(upper[d] > lower[d]))
      throw Refusal("monte_carlo_integrate: upper must exceed lower in every dimension; dimension " +
                    std::to_string(d) + " has lower=" + deruzo::fmt_f32(lower[d]) +
                    " upper=" + deruzo::fmt_f32(upper[d]) +
                    ". A degenerate or inverted box has no uniform measure, and a negative span would silently "
                    "return a negative-volume answer rather than raising.");

  const float span0 = flush(upper[0] - lower[0]);
  const float span1 = flush(upper[1] - lower[1]);
  const float vol = deruzo::resample::checks::statistics::mc_box_volume(lower, upper);
  const std::uint64_t key = im::stream_key(seed, 3);
  // Each 256-value chunk is reduced as soon as it is drawn and the chunk results are added
  // left to right: the pinned sum's order without holding n_samples values.
  alignas(32) float lanes[deruzo::core::kFoldLanes];
  float sum = 0.0f;
  // With n_samples = 600 the chunks start at 0, 256 and 512 and hold 256, 256 and 88 values.
  for (std::int64_t c0 = 0; c0 < n_samples; c0 += deruzo::core::kFoldLanes) {
    const std::int64_t m = std::min<std::int64_t>(deruzo::core::kFoldLanes, n_samples - c0);
    float partial;
    // The constant integrand is 1 everywhere, so the chunk total is its count and no points need
    // drawing.
    if (f_id == 0) {
      partial = static_cast<float>(m);  // a tree of m ones is exact
    } else {
      // The loop covers the whole array, not just m values, because the fold takes all lanes.
      // Without the zeros, a short last chunk would add values left from the chunk before it; with
      // m = 88, lanes 88 to 255 are cleared.
      for (std::int64_t k = 0; k < deruzo::core::kFoldLanes; ++k) {
        if (k >= m) {
          lanes[k] = 0.0f;
          continue;
        }
        // The index is global to the run, not to the chunk: i_first = 1000, c0 = 256 and k = 3
        // give sample 1259.
        const auto r = static_cast<std::uint32_t>(i_first + c0 + k);
        const float x0 = coordinate(key, r, 0, span0, lower[0]);
        const float x1 = coordinate(key, r, 1, span1, lower[1]);
        lanes[k] = f_id == 1 ? flush(x0 + x1) : flush(x0 * x1);
      }
      partial = deruzo::core::host_fold_lanes(lanes);
    }
    // Float addition is not associative, so adding the partial sums in another order could change
    // the last bits of the result.
    sum = flush(sum + partial);
  }
  // For the constant integrand with 600 samples, the partial sums 256, 256 and 88 add up to 600
  // and the mean is 1, so the estimate equals the volume. Counts above 2^24 may be rounded by the
  // conversion to float.
  const float mean = flush(sum / flush(static_cast<float>(n_samples)));
  const float estimate = flush(vol * mean);
  float exact = vol;
  // For a sum or a product of coordinates, the mean over a box is the same expression taken at the
  // box's midpoint. For lower (0, 0) and upper (2, 4) the volume is 8 and the midpoint (1, 2), so
  // the sum integrates to 24 and the product to 16.
  if (f_id != 0) {
    const float mid0 = flush(flush(lower[0] + upper[0]) * 0.5f);
    const float mid1 = flush(flush(lower[1] + upper[1]) * 0.5f);
    exact = flush(vol * (f_id == 1 ? flush(mid0 + mid1) : flush(mid0 * mid1)));
  }
  return {estimate, mean, vol, exact};
}

// Parameters are converted before the addresses here, the reverse of bootstrap_binding. With a bad
// value in both, the parameter is the one reported, so reordering these steps changes which
// refusal a caller sees.
PyObject* permutation_test_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const auto [addrs, params] = entry_args(
        args, nargs, 4,
        "permutation_test: addrs must contain 4 addresses (x, y, null_out, scalars_out), got ",
        7,
        "permutation_test: params must contain 7 values (n_x, n_y, statistic, n_resamples, seed, alternative, "
        "r_first), got ");
    // Negative lengths become 0 before they are used as buffer lengths. The shape check then
    // refuses them as empty, so an n_x of -5 is reported as n_x=0.
    const std::int64_t n_x = std::max<std::int64_t>(int_truncating_item(params, 0), 0);
    const std::int64_t n_y = std::max<std::int64_t>(int_truncating_item(params, 1), 0);
    const std::int64_t statistic = int_truncating_item(params, 2);
    const std::int64_t n_resamples = int_truncating_item(params, 3);
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 4));
    const std::int64_t alternative = int_truncating_item(params, 5);
    const std::int64_t r_first = int_truncating_item(params, 6);
    Buffers call(kArgs, "permutation_test");
    call.reads_first();
    const float* x_at = call.read<float>({addrs, 0}, kBuffers.f32, n_x);
    const float* y_at = call.read<float>({addrs, 1}, kBuffers.f32, n_y);
    float* null_out = call.write<float>({addrs, 2}, kBuffers.f32, n_resamples);
    double* scalars_out = call.write<double>({addrs, 3}, kBuffers.f64, 4);
    // Made before the copies so that a length no buffer can have is never read (the
    // driver repeats them).
    permutation_shape_checks(n_x, n_y, statistic, n_resamples, r_first);
    // The drivers work on these owned copies, so a result buffer laid over x or y cannot change
    // the input halfway through.
    const std::vector<float> x(x_at, x_at + hp::checked_count(n_x, 1, "permutation_test", 4));
    const std::vector<float> y(y_at, y_at + hp::checked_count(n_y, 1, "permutation_test", 4));
    {
      Unlocked nogil;
      const rh::PermutationResult r = _permutation_run(x, y, statistic, n_resamples, seed, alternative, r_first);
      // Reached only when the driver returned normally; a refusal leaves the block before either
      // result buffer is written.
      write_permutation(call, r, null_out, scalars_out);
    }
    return PyLong_FromLong(0);
  });
}

// Serves calls with one sample or two through the same address list, the sign of n_y choosing
// between them. The list must hold four addresses in both cases.
PyObject* permutation_samples_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    if (seq_length(addrs) != 4 || seq_length(params) != 6)
      throw Refusal(
          "permutation_test(samples): addrs must hold 4 addresses and params 6 values (n, n_y, n_resamples, seed, "
          "alternative, r_first)");
    Buffers call(kArgs, "permutation_test(samples)");
    call.reads_first();
    const std::int64_t null_addr = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t scalars_addr = kArgs.address_item(addrs, 3, kBuffers.f64);
    // n is clamped at 0 but n_y is not, because a zero or negative n_y has a meaning of its own:
    // there is no second sample.
    const std::int64_t n = std::max<std::int64_t>(int_truncating_item(params, 0), 0);
    const std::int64_t n_y = int_truncating_item(params, 1);
    const std::int64_t n_resamples = int_truncating_item(params, 2);
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 3));
    const std::int64_t alternative = int_truncating_item(params, 4);
    const std::int64_t r_first = int_truncating_item(params, 5);
    const bool has_y = n_y > 0;
    const float* x_at = call.read<float>({addrs, 0}, kBuffers.f32, n);
    // Without a second sample the address in slot 1 is not even converted, so the caller may put a
    // placeholder there. y_at stays null and is not dereferenced, since the copy below tests has_y
    // as well.
    const float* y_at = has_y ? call.read<float>({addrs, 1}, kBuffers.f32, n_y) : nullptr;
    float* null_out = call.at<float>(As::write, null_addr, n_resamples);
    double* scalars_out = call.at<double>(As::write, scalars_addr, 4);
    rh::permutation_samples_shape_checks(n, n_y, has_y, n_resamples, r_first);
    const std::vector<float> x(x_at, x_at + hp::checked_count(n, 1, "permutation_test(samples)", 4));
    const std::vector<float> y =
        has_y ? std::vector<float>(y_at, y_at + hp::checked_count(n_y, 1, "permutation_test(samples)", 4))
              : std::vector<float>();
    {
      Unlocked nogil;
      const rh::PermutationResult r = rh::host_permutation_samples(x, y, has_y, n_resamples, seed, alternative, r_first);
      write_permutation(call, r, null_out, scalars_out);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* resample_indices_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const char* lengths = "resample: addrs must hold 1 address and params 4 values (n, n_samples, replace, seed)";
    deruzo::bindings::require_count(addrs, {1, lengths, false});
    deruzo::bindings::require_count(params, {4, lengths, false});
    Buffers call(kArgs, "resample");
    const std::int64_t out_addr = kArgs.address_item(addrs, 0, kBuffers.i32);
    const std::int64_t n = int_truncating_item(params, 0);
    const std::int64_t n_samples = int_truncating_item(params, 1);
    // Any nonzero integer selects drawing with replacement, including negative ones.
    const bool replace = int_truncating_item(params, 2) != 0;
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 3));
    std::int32_t* out = call.at<std::int32_t>(As::write, out_addr, n_samples);
    {
      Unlocked nogil;
      const std::vector<std::int32_t> idx = rh::host_resample_indices(n, n_samples, replace, seed);
      // Drawn into an owned array, then copied: the one output meets nothing.
      const PlacedScope scope(call.placement());
      std::copy(idx.begin(), idx.end(), out);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* monte_carlo_integrate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const auto [addrs, params] = entry_args(
        args, nargs, 3,
        "monte_carlo_integrate: addrs must contain 3 addresses (lower, upper, scalars_out), got ",
        4,
        "monte_carlo_integrate: params must contain 4 values (f_id, n_samples, seed, i_first), got ");
    const std::int64_t f_id = int_truncating_item(params, 0);
    const std::int64_t n_samples = int_truncating_item(params, 1);
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 2));
    const std::int64_t i_first = int_truncating_item(params, 3);
    Buffers call(kArgs, "monte_carlo_integrate");
    call.reads_first();
    const std::int64_t lower_addr = int_truncating_item(addrs, 0);
    // The two values of lower are copied before the address of upper is converted. The length is
    // fixed at 2 because no parameter carries a dimension.
    const std::vector<float> lower = hp::copy_f32(call.at<const float>(As::read, lower_addr, 2), 2);
    const std::int64_t upper_addr = int_truncating_item(addrs, 1);
    const std::vector<float> upper = hp::copy_f32(call.at<const float>(As::read, upper_addr, 2), 2);
    double* scalars_out = call.write<double>({addrs, 2}, kBuffers.f64, 4);
    {
      Unlocked nogil;
      const std::array<double, 4> r = _mc_run(f_id, lower, upper, n_samples, seed, i_first);
      // The four results already sit in a local array, so a result buffer that overlaps lower or
      // upper does no harm: both were copied before the run.
      const PlacedScope scope(call.placement());
      std::copy(r.begin(), r.end(), scalars_out);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_bootstrap
