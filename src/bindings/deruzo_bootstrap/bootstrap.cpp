// The bootstrap entries: argument conversion in the module's order, the paired driver,
// and the writes of the results into the caller's buffers.
#include "bindings/deruzo_bootstrap/bootstrap.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "resample/checks/index_map.hpp"
#include "resample/checks/intervals.hpp"

namespace deruzo_bootstrap {

namespace {

namespace rh = deruzo::resample::host::resample_host;
namespace im = deruzo::resample::checks::index_map;
namespace iv = deruzo::resample::checks::intervals;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::f32_item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// Upper bound on n_resamples * n for the two statistics that sort each replicate. A product equal
// to it still passes, so 4096 replicates of 1024 rows are accepted. The refusal text in
// _bootstrap_run spells the number out and must change with it.
constexpr std::int64_t kMaxSortCells = 4194304;

// The checks that need no sample values (replicate range, columns, std's n), so the
// binding can make them before it copies a sample of a size no buffer can have.
void shape_checks(std::int64_t n, std::int64_t d, std::int64_t statistic, std::int64_t n_resamples,
                  std::int64_t r_first) {
  im::validate_positions(n_resamples, n);
  if (r_first < 0) throw Refusal("bootstrap: r_first must be non-negative; got " + std::to_string(r_first));
  // The end of the replicate range is summed in 128 bits, because r_first near the int64 maximum
  // plus n_resamples would overflow in 64.
  im::validate_positions(static_cast<__int128>(r_first) + n_resamples, n);
  const std::int64_t columns = (statistic == 3 || statistic == 4) ? 2 : 1;
  if (d < columns)
    throw Refusal(std::string("bootstrap: statistic '") + iv::statistic_name(statistic) + "' reads " +
                  std::to_string(columns) + " column(s) of the sample and n_features is " + std::to_string(d));
  // With ddof=1 the divisor is n - 1, which is zero for a single observation.
  if (statistic == 1 && n < 2)
    throw Refusal("bootstrap: statistic 'std' is ddof=1 (DEVIATION 1697) and needs at least 2 observations; got n=" +
                  std::to_string(n));
}

// Length of the sample copy: nothing for a non-positive n or d, else n · d, refused when
// it does not fit int64 (a wrapped product would let the gathers read past the copy).
std::int64_t sample_count(std::int64_t n, std::int64_t d) {
  // This test must come before the product: n = -2 and d = -3 would otherwise multiply to a
  // plausible 6.
  if (n <= 0 || d <= 0) return 0;
  std::int64_t product = 0;
  // shape_checks sets no upper limit on d, so the product can still wrap: n = 2^31 with d = 2^33
  // is 2^64, which would come out as 0.
  if (__builtin_mul_overflow(n, d, &product))
    throw Refusal("bootstrap: n * n_features overflows int64; got n=" + std::to_string(n) +
                  ", n_features=" + std::to_string(d));
  return hp::checked_count(n, d, "bootstrap", 4);
}

// The result buffers as listed.
struct Results {
  // Borrowed pointers into the caller's memory, so nothing is freed through them. dist and sorted
  // have room for n_resamples floats each, scalars for six doubles.
  float* dist;
  float* sorted;
  double* scalars;
};

// The results, listed: R replicates, R sorted, 6 scalars.
Results list_results(Buffers& call, std::int64_t n_resamples, std::int64_t dist_addr, std::int64_t sorted_addr,
                     std::int64_t scalars_addr) {
  float* dist = call.at<float>(As::write, dist_addr, n_resamples);
  float* sorted = call.at<float>(As::write, sorted_addr, n_resamples);
  return {dist, sorted, call.at<double>(As::write, scalars_addr, 6)};
}

// The samples are copied before the results are written, by plain copies in this order: only
// results over results need the scope.
void write_result(const Buffers& call, const rh::BootstrapResult& r, const Results& out) {
  const PlacedScope scope(call.placement());
  // Where result buffers overlap, the later copy wins: scalars over sorted, sorted over dist.
  std::copy(r.dist.begin(), r.dist.end(), out.dist);
  std::copy(r.sorted.begin(), r.sorted.end(), out.sorted);
  // The caller reads the values back by position, so this order is part of the interface. The two
  // indices become doubles to share the buffer, which is exact up to 2^53.
  const double scalars[6] = {r.theta, r.se, r.lo, r.hi, static_cast<double>(r.idx_lo), static_cast<double>(r.idx_hi)};
  __builtin_memcpy(out.scalars, scalars, sizeof scalars);
}

}  // namespace

// args is indexed only after entry_head has accepted the arity and the lengths. The two objects
// returned are borrowed from args, with no reference taken, so they must not outlive the call.
EntryArgs entry_args(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t n_addrs, const char* addrs_message,
                     Py_ssize_t n_params, const char* params_message) {
  deruzo::bindings::entry_head(nargs, args, {n_addrs, addrs_message}, {n_params, params_message});
  return {args[0], args[1]};
}

// bootstrap_binding calls this with the interpreter lock released, so it must touch no Python
// object. It fills a result it owns and leaves the writing to the caller, which is why a refusal
// here leaves the result buffers as they were.
rh::BootstrapResult _bootstrap_run(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic,
                                   std::int64_t n_resamples, std::uint64_t seed, std::int64_t method,
                                   float confidence_level, std::int64_t alternative, float q_or_prop,
                                   std::int64_t r_first) {
  shape_checks(n, d, statistic, n_resamples, r_first);
  const __int128 cells = static_cast<__int128>(n) * d;
  if (static_cast<__int128>(x.size()) < cells)
    throw Refusal("bootstrap: the sample holds " + std::to_string(x.size()) + " values but n * n_features is " +
                  deruzo::fmt_i128(cells));
  // The cast keeps the value, since cells has just been found no larger than x.size(). A span
  // longer than n * d is accepted and its tail is not examined. A negative return means that no
  // bad value was found.
  const std::int64_t bad = rh::first_nonfinite(x, static_cast<std::int64_t>(cells));
  if (bad >= 0)
    throw Refusal("bootstrap: the sample contains NaN or infinity at position " + std::to_string(bad) +
                  ". Every stage of this lane is a recorded card stage and a computed NaN carries the vendor's payload "
                  "(IDENTITY_PATHS row 39 FACT 2), so non-finite input is refused before any launch -- the same rule "
                  "kde/ applies in DEVIATION 604 and sklearn's validate_data applies as 'contains NaN'.");
  // The range checks are written as "not inside", so that a NaN is refused with them.
  if (!(confidence_level > 0.0f && confidence_level < 1.0f))
    throw Refusal("bootstrap: confidence_level must be in (0, 1); got " + deruzo::fmt_f32(confidence_level));
  if (method == 2) iv::bca_validate(statistic, n);
  // The unsigned cast folds both ends into one test: -1 becomes 2^64 - 1 and is refused along with
  // 6 and above.
  if (static_cast<std::uint64_t>(statistic) > 5)
    throw Refusal(
        "resample: statistic '?' has no fold arm; the order statistics go through the sort path "
        "(bootstrap_order_statistic)");
  // Statistics 2 and 5 sort each replicate, so their work grows with n_resamples * n and is
  // capped. With n = 2000, 2097 replicates pass (4194000 cells) and 2098 do not (4196000). Other
  // ids skip this block, so q_or_prop is not range-checked for them.
  const bool order = statistic == 2 || statistic == 5;
  if (order) {
    const __int128 sort_cells = static_cast<__int128>(n_resamples) * n;
    if (sort_cells > kMaxSortCells)
      throw Refusal(std::string("bootstrap: statistic '") + iv::statistic_name(statistic) +
                    "' needs each replicate SORTED, and n_resamples * n = " + deruzo::fmt_i128(sort_cells) +
                    " exceeds RESAMPLE_MAX_SORT_CELLS = 4194304. Batch the run with r_first (the answers are "
                    "bit-identical to the unbatched ones, which is DEVIATION 1690(b)), or close this refusal by "
                    "streaming the materialised segments through the sort in tiles.");
    if (statistic == 2 && !(q_or_prop >= 0.0f && q_or_prop <= 1.0f))
      throw Refusal("bootstrap: statistic 'quantile' needs q in [0, 1]; got " + deruzo::fmt_f32(q_or_prop));
    // Exactly 0.5 is excluded because cutting half from each end would leave nothing to average,
    // whereas a quantile may sit on either end of its range.
    if (statistic == 5 && !(q_or_prop >= 0.0f && q_or_prop < 0.5f))
      throw Refusal("bootstrap: statistic 'trimmed_mean' needs proportiontocut in [0, 0.5); got " +
                    deruzo::fmt_f32(q_or_prop));
  }

  rh::BootstrapResult out;
  // The length set here tells host_bootstrap_replicates how many replicates to fill, since
  // n_resamples is not passed to it.
  out.dist.assign(static_cast<std::size_t>(n_resamples), 0.0f);
  // The bootstrap keys its draws with 1, the permutation driver with 2 and the Monte Carlo driver
  // with 3. Changing the constant would change the results callers get for a given seed. With
  // r_first = 100 and 50 replicates, this fills replicates 100 to 149.
  rh::host_bootstrap_replicates(x, n, d, im::stream_key(seed, 1), r_first, statistic, q_or_prop, out.dist);
  out.sorted = rh::host_sorted_by_key(out.dist, 0, n_resamples);
  // Computed from the sample as given, not from the replicates, so batches that differ only in
  // r_first report the same theta.
  out.theta = rh::host_point_estimate(x, n, d, statistic, q_or_prop);
  // The acceleration is handed over as a callable, which leaves it to finish_bootstrap whether the
  // jackknife runs. The lambda captures locals by reference, so it must not be kept beyond this
  // call.
  rh::finish_bootstrap(out, method, confidence_level, alternative, [&] {
    const std::vector<float> jack = rh::host_jackknife(x, n, d, statistic);
    const iv::Moments m = iv::_bca_moments(jack, n);
    return iv::bca_accel_of(m.c3, m.c2);
  });
  return out;
}

// Conversion, the shape checks and the sample copy happen under the interpreter lock; the
// computation and the writes happen without it. Results travel through the caller's addresses, and
// the Python return value is a plain 0.
PyObject* bootstrap_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const auto [addrs, params] = entry_args(
        args, nargs, 4,
        "bootstrap: addrs must contain 4 addresses (x, distribution_out, sorted_out, scalars_out), got ",
        10,
        "bootstrap: params must contain 10 values (n, d, statistic, n_resamples, seed, method, confidence_level, "
        "alternative, q_or_prop, r_first), got ");
    Buffers call(kArgs, "bootstrap");
    // The promise holds only while the sample is copied before write_result runs. Reading through
    // x_addr after that point would break it when x shares memory with a result.
    call.reads_first();
    const std::int64_t x_addr = kArgs.address_item(addrs, 0, kBuffers.f32);
    const std::int64_t dist_addr = kArgs.address_item(addrs, 1, kBuffers.f32);
    const std::int64_t sorted_addr = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t scalars_addr = kArgs.address_item(addrs, 3, kBuffers.f64);
    const std::int64_t n = int_truncating_item(params, 0);
    const std::int64_t d = int_truncating_item(params, 1);
    const std::int64_t statistic = int_truncating_item(params, 2);
    const std::int64_t n_resamples = int_truncating_item(params, 3);
    // A negative seed wraps modulo 2^64, so -1 becomes 2^64 - 1.
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 4));
    const std::int64_t method = int_truncating_item(params, 5);
    const float confidence_level = f32_item(params, 6);
    const std::int64_t alternative = int_truncating_item(params, 7);
    const float q_or_prop = f32_item(params, 8);
    const std::int64_t r_first = int_truncating_item(params, 9);
    // A sample that passes these checks has n < 2^32 rows, so its copy can be sized.
    shape_checks(n, d, statistic, n_resamples, r_first);
    const std::int64_t cells = sample_count(n, d);
    const std::vector<float> x = hp::copy_f32(call.at<const float>(As::read, x_addr, cells), cells);
    const Results out = list_results(call, n_resamples, dist_addr, sorted_addr, scalars_addr);
    {
      // The block ends before PyLong_FromLong, which needs the interpreter lock back.
      Unlocked nogil;
      const rh::BootstrapResult r = _bootstrap_run(x, n, d, statistic, n_resamples, seed, method, confidence_level,
                                                   alternative, q_or_prop, r_first);
      write_result(call, r, out);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* bootstrap_unpaired_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const auto [addrs, params] = entry_args(
        args, nargs, 5,
        "bootstrap(paired=False): addrs must contain 5 addresses (x, y, distribution_out, sorted_out, scalars_out), "
        "got ",
        8,
        "bootstrap(paired=False): params must contain 8 values (n_x, n_y, n_resamples, seed, method, "
        "confidence_level, alternative, r_first), got ");
    Buffers call(kArgs, "bootstrap(paired=False)");
    call.reads_first();
    const std::int64_t dist_addr = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t sorted_addr = kArgs.address_item(addrs, 3, kBuffers.f32);
    const std::int64_t scalars_addr = kArgs.address_item(addrs, 4, kBuffers.f64);
    const std::int64_t n_x = int_truncating_item(params, 0);
    const std::int64_t n_y = int_truncating_item(params, 1);
    const std::int64_t n_resamples = int_truncating_item(params, 2);
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 3));
    const std::int64_t method = int_truncating_item(params, 4);
    const float confidence_level = f32_item(params, 5);
    const std::int64_t alternative = int_truncating_item(params, 6);
    const std::int64_t r_first = int_truncating_item(params, 7);
    // The samples' addresses are taken after the parameters, unlike the result addresses above,
    // because read needs the length together with the address.
    const float* x_at = call.read<float>({addrs, 0}, kBuffers.f32, n_x);
    const float* y_at = call.read<float>({addrs, 1}, kBuffers.f32, n_y);
    // The replicate-range checks need no sample values; made before the copies, they keep
    // a size no buffer can have from being copied (the driver repeats them).
    im::validate_positions(n_resamples, n_x);
    // Both lengths are tested, so a count that suits one sample but not the other is refused
    // before either copy is made.
    im::validate_positions(n_resamples, n_y);
    if (r_first < 0) throw Refusal("bootstrap: r_first must be non-negative; got " + std::to_string(r_first));
    im::validate_positions(static_cast<__int128>(r_first) + n_resamples, n_x);
    im::validate_positions(static_cast<__int128>(r_first) + n_resamples, n_y);
    const std::vector<float> x(x_at, x_at + hp::checked_count(n_x, 1, "bootstrap(paired=False)", 4));
    const std::vector<float> y(y_at, y_at + hp::checked_count(n_y, 1, "bootstrap(paired=False)", 4));
    const Results out = list_results(call, n_resamples, dist_addr, sorted_addr, scalars_addr);
    {
      Unlocked nogil;
      const rh::BootstrapResult r = rh::host_bootstrap_unpaired(x, n_x, y, n_y, n_resamples, seed, method,
                                                                confidence_level, alternative, r_first);
      write_result(call, r, out);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_bootstrap
