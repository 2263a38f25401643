#include "bindings/hotpath_helpers/casts.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "bindings/hotpath_helpers/element_types.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/span_split.hpp"

namespace deruzo::bindings::hotpath_helpers {

std::uint16_t f64_to_f16_bits(double x) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x);
  const auto sign = static_cast<std::uint16_t>((u >> 48) & 0x8000);
  const std::int64_t exp = static_cast<std::int64_t>((u >> 52) & 0x7ff);
  const std::uint64_t frac = u & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0x7ff) {
    if (frac == 0) return sign | 0x7C00;
    return static_cast<std::uint16_t>(sign | 0x7E00 | (frac >> 42));
  }
  // Zeros and float64 subnormals lie far below half the smallest float16 subnormal.
  if (exp == 0) return sign;
  const std::int64_t e = exp - 1023;
  if (e > 15) return sign | 0x7C00;
  std::uint64_t q, rem, halfway;
  if (e >= -14) {
    q = (static_cast<std::uint64_t>(e + 15) << 10) | (frac >> 42);
    rem = frac & ((std::uint64_t{1} << 42) - 1);
    halfway = std::uint64_t{1} << 41;
  } else {
    // Count of 2^-24 units (the smallest subnormal): m * 2^(e - 28).
    const std::uint64_t m = frac | (std::uint64_t{1} << 52);
    const std::int64_t s = 28 - e;
    if (s >= 64) return sign;
    q = m >> s;
    rem = m & ((std::uint64_t{1} << s) - 1);
    halfway = std::uint64_t{1} << (s - 1);
  }
  // A carry out of the fraction moves into the exponent (up to infinity at 65520).
  if (rem > halfway || (rem == halfway && (q & 1))) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

namespace {

// Pairs whose every source value fits: the same type, or a float32 or float64 destination.
template <class S, class D>
inline constexpr bool always_fits =
    std::is_same_v<S, D> || std::is_same_v<D, float> || std::is_same_v<D, double>;

// Whether the destination type holds x (the pair's range test).
template <class S, class D>
inline bool fits(S x) {
  if constexpr (always_fits<S, D>) {
    return true;
  } else if constexpr (std::is_same_v<D, half>) {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
      return !(std::isfinite(x) && std::fabs(x) >= 65520.0);
    } else if constexpr (std::is_signed_v<S>) {
      return x > -65520 && x < 65520;
    } else {
      return x < 65520;
    }
  } else if constexpr (!is_float_elem<S>) {
    return std::in_range<D>(x);
  } else {
    // Exact comparisons in float64, which holds every bound and every source value.
    const double v = static_cast<double>(value_of(x));
    if constexpr (std::is_same_v<D, std::int64_t>) {
      return v >= -0x1p63 && v < 0x1p63;
    } else {
      return v > static_cast<double>(std::numeric_limits<D>::min()) - 1.0 &&
             v < static_cast<double>(std::numeric_limits<D>::max()) + 1.0;
    }
  }
}

// Converts a value that fits.
template <class S, class D>
inline D convert(S x) {
  if constexpr (std::is_same_v<S, D>) {
    if constexpr (std::is_same_v<S, float>) {
      std::uint32_t b = std::bit_cast<std::uint32_t>(x);
      if ((b & 0x7f800000u) == 0x7f800000u && (b & 0x7fffffu) != 0) b |= 0x00400000u;
      return std::bit_cast<float>(b);
    } else {
      return x;
    }
  } else if constexpr (std::is_same_v<D, half>) {
    if constexpr (std::is_same_v<S, double> || std::is_same_v<S, std::int64_t>) {
      return half{f64_to_f16_bits(static_cast<double>(x))};
    } else {
      return half{static_cast<std::uint16_t>(_cvtss_sh(static_cast<float>(x), _MM_FROUND_CUR_DIRECTION))};
    }
  } else if constexpr (std::is_same_v<S, half>) {
    const float f = half_to_float(x);
    if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
      return static_cast<D>(f);
    } else if constexpr (std::is_same_v<D, std::int64_t>) {
      return static_cast<std::int64_t>(f);
    } else {
      return static_cast<D>(static_cast<std::int64_t>(f));
    }
  } else if constexpr (std::is_same_v<D, float> && std::is_same_v<S, std::int64_t>) {
    // Two roundings, through float64.
    return static_cast<float>(static_cast<double>(x));
  } else if constexpr (is_float_elem<S> && !is_float_elem<D>) {
    // Truncation toward zero; every value that fits also fits int64.
    if constexpr (std::is_same_v<D, std::int64_t>) {
      return static_cast<std::int64_t>(x);
    } else {
      return static_cast<D>(static_cast<std::int64_t>(x));
    }
  } else {
    return static_cast<D>(x);
  }
}

// Converts the group of eight at i (all of which fit).
template <class S, class D>
inline void cast_group(const void* src, void* dst, std::int64_t i) {
  S x[8];
  std::memcpy(x, static_cast<const std::uint8_t*>(src) + static_cast<std::size_t>(i) * sizeof(S), sizeof x);
  D y[8];
  if constexpr (std::is_same_v<D, half> && !std::is_same_v<S, double> && !std::is_same_v<S, std::int64_t> &&
                !std::is_same_v<S, half>) {
    float f[8];
    for (int k = 0; k < 8; ++k) f[k] = static_cast<float>(x[k]);
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(f), _MM_FROUND_CUR_DIRECTION);
    std::memcpy(y, &h, sizeof y);
  } else {
    for (int k = 0; k < 8; ++k) y[k] = convert<S, D>(x[k]);
  }
  std::memcpy(static_cast<std::uint8_t*>(dst) + static_cast<std::size_t>(i) * sizeof(D), y, sizeof y);
}

template <class S, class D>
inline bool group_fits(const void* src, std::int64_t i) {
  S x[8];
  std::memcpy(x, static_cast<const std::uint8_t*>(src) + static_cast<std::size_t>(i) * sizeof(S), sizeof x);
  bool ok = true;
  for (int k = 0; k < 8; ++k) ok &= fits<S, D>(x[k]);
  return ok;
}

// The loop over [begin, end) of the n elements (begin a multiple of eight): whole groups of
// eight, then, at the end of the n, the tail one element at a time. With Check, a group (or
// tail element) that does not fit ends it, unwritten; without Store, nothing is written (the
// search for that stop). Returns the first element left unwritten, or end.
template <class S, class D, bool Check, bool Store = true>
std::int64_t cast_range(const void* src, void* dst, std::int64_t begin, std::int64_t end) {
  std::int64_t i = begin;
  for (; i + 8 <= end; i += 8) {
    if (Check && !group_fits<S, D>(src, i)) return i;
    if (Store) cast_group<S, D>(src, dst, i);
  }
  for (; i < end; ++i) {
    const S x = load_elem<S>(src, i);
    if (Check && !fits<S, D>(x)) return i;
    if (Store) store_elem<D>(dst, i, convert<S, D>(x));
  }
  return end;
}

// About eight of the weight units the span runner counts per element: a converted element
// costs about a nanosecond here.
constexpr std::int64_t kCastWeight = 8;

// The whole loop; true when a group or tail element did not fit. Over several tasks (their
// ranges whole groups), where the same elements are written with the same bits: the stop is
// found first, over the workers, before any store, then every element before it is written.
// A group reads its elements before it stores its own, so an output exactly over the input
// (equal element sizes) keeps its lanes.
template <class S, class D>
bool cast_loop(const void* src, void* dst, std::int64_t n) {
  const std::int64_t groups = n / 8 + (n % 8 != 0 ? 1 : 0);
  const std::int64_t tasks = core::span_tasks(groups, core::host_sat_mul(n, kCastWeight));
  if (tasks == 1) return cast_range<S, D, true>(src, dst, 0, n) < n;
  std::int64_t stop = n;
  if constexpr (!always_fits<S, D>) {
    std::atomic<std::int64_t> first{n};
    core::parallel_split(groups, tasks, [&](std::int64_t g0, std::int64_t g1) {
      const std::int64_t e = std::min(8 * g1, n);
      const std::int64_t f = cast_range<S, D, true, false>(src, nullptr, 8 * g0, e);
      if (f == e) return;
      for (std::int64_t seen = first.load(std::memory_order_relaxed);
           f < seen && !first.compare_exchange_weak(seen, f, std::memory_order_relaxed);) {
      }
    });
    stop = first.load(std::memory_order_relaxed);
  }
  const std::int64_t until = stop;
  core::parallel_split(groups, tasks, [&](std::int64_t g0, std::int64_t g1) {
    const std::int64_t b = 8 * g0, e = std::min(8 * g1, until);
    if (b < e) cast_range<S, D, false>(src, dst, b, e);
  });
  return stop < n;
}

}  // namespace

void cast_elements_checks(std::int64_t src, std::int64_t dst, std::int64_t dst_code) {
  if (!known_dtype(dst_code)) throw Refusal("cast_elements: unknown destination dtype code " + std::to_string(dst_code));
  if (src == 0 || dst == 0) throw Refusal("deruzo: null buffer address");
}

bool _cast_from(std::int64_t src_code, const void* src, std::int64_t dst_code, void* dst, std::int64_t n) {
  return with_dtype(src_code, [&](auto s) {
    using S = decltype(s);
    return with_dtype(dst_code, [&](auto d) {
      using D = decltype(d);
      if constexpr (std::is_same_v<S, D> && !std::is_same_v<S, float>) {
        // Pieces apart (or each over itself): a copy of the same bytes at any split, weighed
        // by its bytes (a copy costs about a twentieth of a conversion a byte).
        if (dst == src) return false;
        const std::int64_t tasks = core::span_tasks(n, core::host_sat_mul(n, static_cast<std::int64_t>(sizeof(S))));
        core::parallel_split(n, tasks, [=](std::int64_t b, std::int64_t e) {
          std::memmove(static_cast<std::uint8_t*>(dst) + static_cast<std::size_t>(b) * sizeof(S),
                       static_cast<const std::uint8_t*>(src) + static_cast<std::size_t>(b) * sizeof(S),
                       static_cast<std::size_t>(e - b) * sizeof(S));
        });
        return false;
      } else {
        return cast_loop<S, D>(src, dst, n);
      }
    });
  });
}

}  // namespace deruzo::bindings::hotpath_helpers
