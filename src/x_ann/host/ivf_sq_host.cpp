// IVF-SQ on the host: the 8-bit scalar quantiser build and the list scan.
#include "x_ann/host/ivf_pq_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_ann/host/ivf_list_search.hpp"
#include "x_ann/host/ivf_scan.hpp"

namespace deruzo::x_ann::host {

using namespace ivf_list_search;

// Quantises each row's residual to its own centre, not the row itself. The passes depend on one
// another: labels give residuals, residuals give each dimension's range, and the ranges fix vp and
// dp before any code can be computed.
IvfSqIndex ivf_sq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                             std::int64_t kmeans_n_iters, std::int64_t seed) {
  check_build_lists(n_rows, dim, n_lists, 1);
  CoarseLists coarse = _coarse_host(x, n_rows, dim, n_lists, kmeans_n_iters, seed);
  std::vector<float> rp(sz(n_rows * dim));
  // The floor of 1 keeps the cost positive when dim is 0.
  const std::int64_t row_cost = std::max<std::int64_t>(4 * dim, 1);
  core::parallel_work(n_rows, row_cost, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* c = coarse.centres.data() + coarse.labels[sz(r)] * dim;
      for (std::int64_t j = 0; j < dim; ++j) rp[sz(r * dim + j)] = residual(x[sz(r * dim + j)], c[j]);
    }
  });
  // Range per dimension: the first row's value, then strict < and > in row order (a NaN
  // never replaces). Rows are cut into chunks whose ranges fold in chunk order by the same
  // strict rule, which keeps the serial result.
  const std::int64_t chunks = core::host_work_task_count(n_rows, row_cost);
  // Each chunk owns one stretch of dim values in both arrays, so the tasks share no element they
  // write.
  std::vector<float> mn(sz(chunks * dim)), mx(sz(chunks * dim));
  core::host_parallelize(
      [&](std::int64_t i) {
        auto [r0, r1] = core::task_range(i, n_rows, chunks);
        float* a = mn.data() + i * dim;
        float* b = mx.data() + i * dim;
        // NaN fails both comparisons of the fold below, so an empty chunk after the first leaves
        // the range as it stands.
        if (r0 >= r1) {
          std::fill_n(a, dim, std::numeric_limits<float>::quiet_NaN());
          std::fill_n(b, dim, std::numeric_limits<float>::quiet_NaN());
          return;
        }
        for (std::int64_t j = 0; j < dim; ++j) a[j] = b[j] = flush(rp[sz(r0 * dim + j)]);
        for (std::int64_t r = r0 + 1; r < r1; ++r) {
          for (std::int64_t j = 0; j < dim; ++j) {
            const float v = flush(rp[sz(r * dim + j)]);
            if (v < a[j]) a[j] = v;
            if (v > b[j]) b[j] = v;
          }
        }
      },
      chunks);
  IvfSqIndex index;
  index.vp.assign(sz(dim), 0.0f);
  index.dp.assign(sz(dim), 0.0f);
  for (std::int64_t j = 0; j < dim; ++j) {
    float lo = mn[sz(j)], hi = mx[sz(j)];
    for (std::int64_t i = 1; i < chunks; ++i) {
      if (mn[sz(i * dim + j)] < lo) lo = mn[sz(i * dim + j)];
      if (mx[sz(i * dim + j)] > hi) hi = mx[sz(i * dim + j)];
    }
    // Widens the range by 5% at each end and spreads it over 255 steps. For residuals from -1 to 1
    // the margin is 0.1, vp is -1.1 and dp is 2.2 / 255, about 0.00863; the value -1 then gets
    // code 12 and the value 1 gets code 243.
    const float range = flush(hi - lo);
    const float margin = flush(range * 0.05f);
    // A constant dimension has range 0; a step of 1 avoids dividing by zero, and its values get
    // code 0, which decodes to vp, the constant itself.
    index.dp[sz(j)] = range > 0.0f ? flush(flush(flush(margin + margin) + range) / 255.0f) : 1.0f;
    index.vp[sz(j)] = flush(lo - margin);
  }
  index.codes.assign(sz(n_rows * dim), 0);
  core::parallel_work(n_rows, row_cost, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      for (std::int64_t j = 0; j < dim; ++j) {
        const float v = flush(flush(rp[sz(r * dim + j)]) - index.vp[sz(j)]);
        const float q = flush(flush(v) / flush(index.dp[sz(j)]));
        std::int32_t code = 0;
        // Values at or below vp, and NaN, fail this test and keep code 0.
        if (q > 0.0f) {
          const float b = std::trunc(q);
          // Rounds to nearest with ties upward: 12.5 becomes 13.
          const float e = flush(q - b) >= 0.5f ? b + 1.0f : b;
          // The cap comes before the cast, since converting a float too large for int32 is
          // undefined.
          code = e >= 255.0f ? 255 : static_cast<std::int32_t>(e);
        }
        index.codes[sz(r * dim + j)] = code;
      }
    }
  });
  take_lists(index, coarse);
  return index;
}

void ivf_sq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids, const float* vp,
                        const float* dp, const std::int32_t* codes, const std::int32_t* row_mask, std::int64_t n_lists,
                        std::int64_t dim, const float* queries, std::int64_t n_queries, std::int64_t k,
                        std::int64_t n_probes, SearchOut out, bool plain) {
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  // Each call of make allocates a residual buffer that lives as long as the closure holding it.
  // Copies of one closure share that buffer, so scans running at the same time need closures from
  // separate make calls. The closures also refer to this function's parameters and locals, and
  // must not outlive the call.
  auto make = [&] {
    auto qr = std::make_shared<std::vector<float>>(sz(d));
    return [&, qr](const float* qf, std::int32_t l, const std::int32_t* slot_ids, std::int64_t size, float* od,
                   std::int32_t* oi, std::int64_t k_, std::int64_t& count) {
      float* r = qr->data();
      // The codes describe residuals, so the query is moved into the same frame by subtracting
      // this list's centre. That is done once per list, before any batch is scored.
      for (std::int64_t j = 0; j < d; ++j) r[j] = flush(qf[j] - flush(centres[l * dim + j]));
      scan_list(
          slot_ids, size, row_mask, od, oi, k_, count,
          [&](const std::int32_t* batch, int nb, float* val) { sq_score_batch(batch, nb, codes, d, r, vp, dp, val); },
          plain);
    };
  };
  search_queries(centres, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make);
}

}  // namespace deruzo::x_ann::host
