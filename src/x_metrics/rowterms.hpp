#pragma once
// Per-row terms of program ops 8 (ten classification and ranking kinds) and 9 (distance of
// each row to its class centroid). One item is one row; every value read is flushed and
// every intermediate flushed again. A class code that must address a column (kinds 0, 2
// and 4: in [0, n)) or a centroid row inside the caller's arena, and is not, leaves the
// row unwritten and sets the run flag. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::rowterms {

// The rank key: larger for a larger score, -0 as +0, NaN above every number.
std::uint32_t rank_key(float x);

// The slots of a program op 8 record, p0 first: one term of kind `kind` (0..9) per row of
// the rows × cols scores at scores, with the class codes (kinds 0..4) or the rows × cols
// targets (kinds 5..9) at labels, at out; k is the depth or the top-k and discounts the
// discount words of kinds 5 and 9.
struct RowTermsSlots {
  std::int32_t scores;
  std::int32_t cols;
  std::int32_t labels;
  std::int32_t out;
  std::int32_t kind;
  std::int32_t k;
  std::int32_t discounts;
};

// The slots of a program op 9 record, p0 first: the squared distance (its root when root
// is 1) of each row of the rows × cols matrix at x to the centroid row of its class code
// (codes) among the centroids at centroids, at out.
struct CentroidDistSlots {
  std::int32_t x;
  std::int32_t cols;
  std::int32_t codes;
  std::int32_t centroids;
  std::int32_t out;
  std::int32_t root;
};

void task_row_terms(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 8
void task_centroid_dist(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 9

}  // namespace deruzo::x_metrics::rowterms
