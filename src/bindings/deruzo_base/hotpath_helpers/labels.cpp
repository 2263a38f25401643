/*
 * Turns labels and scores into codes, counts and new labels. The encoder makes two passes over the
 * input, one to build the sorted class list and one to look each label up in it, so codes are
 * written only once the classes are complete. Bin counting likewise checks its values in full
 * before the first increment, whereas first-seen renumbering checks and writes as it goes. The
 * typed templates read untyped memory through load_elem, and their public wrappers pick the
 * element type from a numeric code.
 */
#include "bindings/deruzo_base/hotpath_helpers/labels.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "bindings/hotpath_helpers/element_types.hpp"
#include "common/refusal.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"

namespace deruzo::bindings::hotpath_helpers {

template <class T>
std::int64_t _encode_labels_host(const T* y, std::int64_t n, T* classes, std::int64_t max_classes,
                                 std::int32_t* codes) {
  std::int64_t k = 0;
  // Finds the first class not below v. It captures k by reference, so it searches the list as it
  // grows: in {2, 5, 9}, v = 5 gives 1 and v = 6 gives 2.
  auto lower_bound = [&](T v) {
    std::int64_t lo = 0, hi = k;
    while (lo < hi) {
      const std::int64_t mid = (lo + hi) / 2;
      if (v > classes[mid]) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  for (std::int64_t t = 0; t < n; ++t) {
    const T v = y[t];
    if constexpr (std::is_floating_point_v<T>) {
      // NaN compares false with everything, so it could be neither placed in the order nor found
      // again.
      if (std::isnan(v)) return -2;
    }
    // A label equal to its predecessor is already in classes, so runs skip the search.
    if (t > 0 && v == y[t - 1]) continue;
    const std::int64_t p = lower_bound(v);
    if (p < k && classes[p] == v) continue;
    // Tested before the shift below, which would otherwise move an element past the end of a full
    // classes buffer.
    if (k == max_classes) return -1;
    // The ranges overlap, which memmove allows and memcpy does not; when v belongs at the end, p
    // == k and nothing moves.
    std::memmove(classes + p + 1, classes + p, static_cast<std::size_t>(k - p) * sizeof(T));
    classes[p] = v;
    ++k;
  }
  for (std::int64_t t = 0; t < n; ++t) {
    // A run reuses the previous code; otherwise the search lands exactly on the label's class,
    // since the first pass put every label there.
    codes[t] = (t > 0 && y[t] == y[t - 1]) ? codes[t - 1] : static_cast<std::int32_t>(lower_bound(y[t]));
  }
  return k;
}

// The template body lives in this source file, so other source files can link only against the
// types instantiated here.
template std::int64_t _encode_labels_host<float>(const float*, std::int64_t, float*, std::int64_t, std::int32_t*);
template std::int64_t _encode_labels_host<double>(const double*, std::int64_t, double*, std::int64_t, std::int32_t*);
template std::int64_t _encode_labels_host<std::int32_t>(const std::int32_t*, std::int64_t, std::int32_t*, std::int64_t,
                                                        std::int32_t*);
template std::int64_t _encode_labels_host<std::int64_t>(const std::int64_t*, std::int64_t, std::int64_t*, std::int64_t,
                                                        std::int32_t*);
template std::int64_t _encode_labels_host<std::uint32_t>(const std::uint32_t*, std::int64_t, std::uint32_t*,
                                                         std::int64_t, std::int32_t*);
template std::int64_t _encode_labels_host<std::uint8_t>(const std::uint8_t*, std::int64_t, std::uint8_t*, std::int64_t,
                                                        std::int32_t*);

std::int64_t first_seen_i32(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int32_t* remapped,
                            std::int64_t* counts) {
  // -1 marks a code not met yet. With k = 8, codes {7, 2, 7} become {0, 1, 0}, counts starts 2, 1
  // and the result is 2.
  std::vector<std::int64_t> map(static_cast<std::size_t>(k), -1);
  for (std::int64_t j = 0; j < k; ++j) counts[j] = 0;
  std::int64_t next = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t c = codes[i];
    if (c < 0 || c >= k) throw Refusal("first_seen_i32: code out of range");
    auto& slot = map[static_cast<std::size_t>(c)];
    if (slot == -1) slot = next++;
    remapped[i] = static_cast<std::int32_t>(slot);
    ++counts[slot];
  }
  return next;
}

namespace {
template <class T>
void check_bins(const void* values, std::int64_t n, std::int64_t k) {
  for (std::int64_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int64_t>(load_elem<T>(values, i));
    if (v < 0 || v >= k) throw Refusal("bincount_i64: value out of range");
  }
}

template <class T>
void bincount_typed(Buffers& call, const Declared<const std::uint8_t>& values_at, std::int64_t n, std::int64_t k,
                    std::int64_t* counts) {
  // The values are checked, then read again as the counts grow: when the counts lie over
  // them, checked where they lie and then copied, so the value checked is the value counted.
  const void* caller_values = call.resolve(values_at, n * static_cast<std::int64_t>(sizeof(T)));
  std::vector<T> kept;
  const void* values = caller_values;
  if (!call.apart()) {
    check_bins<T>(caller_values, n, k);
    kept.resize(static_cast<std::size_t>(n));
    std::memcpy(kept.data(), caller_values, static_cast<std::size_t>(n) * sizeof(T));
    values = kept.data();
  }
  // Covers the copy too, so a value that changed between the first check and the memcpy still
  // cannot index outside counts.
  check_bins<T>(values, n, k);
  for (std::int64_t i = 0; i < n; ++i) ++counts[static_cast<std::int64_t>(load_elem<T>(values, i))];
}

template <class T>
void threshold_typed(const void* scores, std::int64_t n, double threshold, bool strict, std::int64_t below,
                     std::int64_t above, std::int64_t* out) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double s = static_cast<double>(load_elem<T>(scores, i));
    // Scores compare as doubles: float 0.1 widens to slightly more than double 0.1 and so passes
    // even a strict threshold of 0.1. A score equal to the threshold gets above only when strict
    // is false.
    out[i] = (strict ? s > threshold : s >= threshold) ? above : below;
  }
}
}  // namespace

void bincount_i64(Buffers& call, const Declared<const std::uint8_t>& values, std::int64_t code, std::int64_t n,
                  std::int64_t k, std::int64_t* counts) {
  // Any code other than 2 is read as int64, so the caller must have settled the code and the
  // buffer size beforehand.
  if (code == 2) {
    bincount_typed<std::int32_t>(call, values, n, k, counts);
  } else {
    bincount_typed<std::int64_t>(call, values, n, k, counts);
  }
}

void threshold_labels_i64(const void* scores, std::int64_t code, std::int64_t n, double threshold, bool strict,
                          std::int64_t label_below, std::int64_t label_above, std::int64_t* out) {
  // Any code other than 0 is read as float64.
  if (code == 0) {
    threshold_typed<float>(scores, n, threshold, strict, label_below, label_above, out);
  } else {
    threshold_typed<double>(scores, n, threshold, strict, label_below, label_above, out);
  }
}

}  // namespace deruzo::bindings::hotpath_helpers
