#pragma once
// Metric and non-metric multidimensional scaling by SMACOF (Guttman transform) over the
// toolkit: each start iterates from a caller's configuration, the lowest stress wins.
// Nothing is drawn at random; results have fixed bits for any worker count.
#include <cstdint>
#include <tuple>
#include <vector>

#include "x_decomp/kit.hpp"
#include "x_decomp/mds_iso.hpp"

namespace deruzo::x_decomp::mds {

struct MdsArgs {
  std::int64_t max_iter = 300;  // below 1: no iteration, stress 0
  double eps = 1e-3;            // stop when eps > (previous stress - stress) / (0.5 · Σ d²)
  bool metric = true;
  bool normalized_stress = false;
};

// The pair order and per-iteration work lists of one non-metric run over d (n × n).
// Refuses what mds_setup_host refuses.
struct _NmHost {
  explicit _NmHost(const kit::Mat& d);
  mds_iso::DispLists lists();

  std::vector<float> vals;
  std::int64_t pairs = 0;
  std::vector<std::vector<std::int32_t>> ints;  // pos, grp, starts, wts, next, prev, tails, alive
  std::vector<std::vector<float>> floats;       // sums, fitted
  std::int64_t m = 0, g = 0;
};

// One SMACOF run from x (n × k, updated in place) against d (n × n): (stress, x, n_iter).
// Non-metric runs refuse a NaN among the non-zero dissimilarities above the diagonal.
std::tuple<double, kit::Mat, std::int64_t> mds_single(const kit::Kit<>& kit, const kit::Mat& d, kit::Mat x,
                                                      const MdsArgs& args);

// Every start (rows [s·n, (s+1)·n) of x0) in order; the first start and then any start with
// a strictly smaller stress becomes the best: (n_iter, x, stress). n = 0 or fewer than n
// rows runs nothing and returns (0, best, best_stress).
std::tuple<std::int64_t, kit::Mat, double> mds_fit(const kit::Mat& d, const kit::Mat& x0, std::int64_t n,
                                                   const MdsArgs& args, kit::Mat best, double best_stress);

}  // namespace deruzo::x_decomp::mds
