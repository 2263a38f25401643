#pragma once
// Label encoding, first-seen renumbering, bin counts and thresholded labels over caller
// buffers. Labels compare by value: floats by IEEE value (+0 and -0 one label), int32 and
// int64 signed, uint32 and uint8 unsigned.
#include <cstdint>

#include "bindings/buffers.hpp"
#include "core/footprint.hpp"

namespace deruzo::bindings::hotpath_helpers {

// The distinct labels of y[0 .. n) in ascending order go to classes[0 .. k) and
// codes[t] = the class index of y[t]. Returns k, -1 when more than max_classes labels are
// distinct (codes not written; classes holds the first max_classes found, sorted), or -2
// at a NaN label (float types; codes not written). A class keeps the bit pattern of its
// first occurrence. T: float, double, int32_t, int64_t, uint32_t, uint8_t. n, max_classes >= 1.
template <class T>
std::int64_t _encode_labels_host(const T* y, std::int64_t n, T* classes, std::int64_t max_classes,
                                 std::int32_t* codes);

// remapped[i] = order of first appearance of codes[i] among the distinct codes; counts[j]
// = occurrences of the j-th distinct code (all k slots cleared first). Returns the number
// of distinct codes. A code outside [0, k) refuses with "first_seen_i32: code out of
// range", the positions before it renumbered and counted. n >= 0, k >= 1.
std::int64_t first_seen_i32(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int32_t* remapped,
                            std::int64_t* counts);

// Adds 1 to counts[v] for every value v of n int32 (code 2) or int64 (code 3) values,
// after checking every value first: one outside [0, k) refuses with "bincount_i64: value
// out of range" and no bin changes.
// The values are declared in `call` and listed here, beside the counts the caller listed;
// counts over the values count the values as checked.
void bincount_i64(Buffers& call, const Declared<const std::uint8_t>& values, std::int64_t code, std::int64_t n,
                  std::int64_t k, std::int64_t* counts);

// out[i] = label_above when score i (float32 code 0 or float64 code 1, widened exactly)
// is >= threshold (> when strict), else label_below; NaN scores give label_below.
void threshold_labels_i64(const void* scores, std::int64_t code, std::int64_t n, double threshold, bool strict,
                          std::int64_t label_below, std::int64_t label_above, std::int64_t* out);
// Its footprint: out[i] from score i alone, the scores as byte rows of the score size.
struct ThresholdLabelsFootprint {
  core::ReadExtent scores;
  core::WriteExtent out;
};
inline ThresholdLabelsFootprint threshold_labels_footprint(std::int64_t code, std::int64_t n) {
  return {.scores = core::row_reads(n, code == 0 ? 4 : 8), .out = core::lane_writes(n)};
}

}  // namespace deruzo::bindings::hotpath_helpers
