/*
 * Decides whether a distance code may be used with the ball cover: rbc_validate_metric returns
 * normally for an admitted metric and otherwise throws a Refusal whose text gives the reason. Code
 * 9 is the one case that depends on p, which validate_minkowski checks. Nothing is stored, so the
 * check has to run before an index is built or queried with the metric.
 */
#include "neighbors/impl/ball_cover/common.hpp"

#include <cmath>
#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::neighbors::impl::ball_cover {
namespace {

// Serves the fallback message only. A code without a name here yields "?", and the message still
// prints its number.
const char* refused_name(std::int64_t metric) {
  switch (metric) {
    case 6: return "InnerProduct";
    case 8: return "Canberra";
    case 10: return "CorrelationExpanded";
    case 14: return "BrayCurtis";
    case 15: return "JensenShannon";
    default: return "?";
  }
}

void validate_minkowski(float p) {
  // NaN has to be caught first: it compares false with both infinity and 1, so the two tests below
  // would let it through.
  if (std::isnan(p)) {
    throw Refusal("deruzo ball cover: metric='minkowski' needs a finite p >= 1, got NaN (DEVIATION 552)");
  }
  // Matches positive infinity only; negative infinity falls to the below-one refusal.
  if (p == INFINITY) {
    throw Refusal(
        "deruzo ball cover: metric='minkowski' needs a finite p; p = infinity is Chebyshev, which is "
        "metric='chebyshev' and IS admitted here (DEVIATION 552)");
  }
  // p = 1 itself passes. The 4 in the message is (1^0.5 + 1^0.5)^2, the distance from (0,0) to
  // (1,1) at p = 1/2, while each leg has length 1.
  if (p < 1.0f) {
    throw Refusal(
        "deruzo ball cover: metric='minkowski' with p = " + fmt_f32(p) +
        " is REFUSED. The pruning in this index IS the triangle inequality on the landmark radii (DEVIATION "
        "564), and |x|^p is not subadditive below p = 1, so Lp at p < 1 is not a metric at all: in two "
        "dimensions at p = 1/2 the points (0,0), (1,0), (1,1) give a direct distance of 4 against a two-leg "
        "path of 1 + 1. A cover built on it would prune away true neighbours SILENTLY rather than return "
        "them slowly. p >= 1 is admitted, and p = 1 is Manhattan. Use NearestNeighbors, which is exact brute "
        "force and needs no inequality.");
  }
}

}  // namespace

void rbc_validate_metric(std::int64_t metric, float p) {
  switch (metric) {
    case 3:
    case 5:
    case 7:
      // p is not looked at for these codes, so even a NaN p is accepted with them.
      return;
    case 9:
      validate_minkowski(p);
      return;
    case 0:
    case 4:
      throw Refusal(
          "deruzo ball cover: metric='sqeuclidean' is REFUSED (DEVIATION 565). SQUARED Euclidean distance is "
          "not a metric even though Euclidean distance is: on three collinear points at unit spacing it gives "
          "4 against 1 + 1, so it fails the triangle inequality the pruning rests on. Ask for "
          "metric='euclidean' and square the returned distances yourself, which is the same answer and is "
          "exact.");
    case 1:
      throw Refusal(
          "deruzo ball cover: the EXPANDED Euclidean tag is refused on this index. The value is a metric but "
          "the FORMULA is not the one the index is built with: DEVIATION 2 in ball_cover records that the "
          "build and the query must compute the compared quantities the same way, and the expanded identity "
          "||a||^2 + ||b||^2 - 2ab loses the closest pair to cancellation. Ask for metric='euclidean', which "
          "routes to L2SqrtUnexpanded here.");
    case 2:
      // The numbers in the message: 1 - cos 120° = 1.5 for the direct step, against 1 - cos 60° =
      // 0.5 for each of the two legs.
      throw Refusal(
          "deruzo ball cover: metric='cosine' is REFUSED. The pruning in this index IS the triangle "
          "inequality on the landmark radii (DEVIATION 564). The ANGLE between two vectors is a metric; "
          "`1 - cos` of it is not: three unit vectors at 0, 60 and 120 degrees give 1.5 against 0.5 + 0.5. So "
          "a cover built on it would prune away true neighbours SILENTLY rather than return them slowly. cuML "
          "refuses it on the same index for the same reason (VALID_METRICS['rbc']). Use NearestNeighbors, "
          "which is exact brute force and honors every implemented metric.");
    // Unknown and negative codes end here too, so a new metric stays refused until it gets a case
    // of its own.
    default:
      throw Refusal(std::string("deruzo ball cover: metric ") + refused_name(metric) + " (" +
                    std::to_string(metric) +
                    ") is not a metric this index admits. Admitted: L2SqrtUnexpanded (euclidean), L1 "
                    "(manhattan), Linf (chebyshev), LpUnexpanded at p >= 1 (minkowski). The pruning IS the "
                    "triangle inequality (DEVIATION 564).");
  }
}

}  // namespace deruzo::neighbors::impl::ball_cover
