/*
 * Places new points in an existing embedding in three stages. Sorted neighbour distances become
 * memberships, the memberships weight the neighbours' training coordinates into a starting
 * position, and refinement then moves each query by attraction to its neighbours and repulsion
 * from sampled training points. Training coordinates are only read. Rows run in parallel and
 * report numeric error codes instead of throwing; the smallest code is turned into a Refusal after
 * the parallel section, before any result is returned.
 */
#include "umap/transform_rows.hpp"

#include <atomic>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"
#include "umap/f64_ops.hpp"
#include "umap/sparse_graph_cells.hpp"

namespace deruzo::umap {
namespace {

namespace sf = deruzo::checks::soft_f64;
using deruzo::flush;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
bool negative(float x) { return (bits(x) >> 31) != 0 && (bits(x) & 0x7fffffffu) != 0; }
bool positive(float x) { return (bits(x) >> 31) == 0 && (bits(x) & 0x7fffffffu) != 0; }
inline float clip4(float x) { return x > 4.0f ? 4.0f : (x < -4.0f ? -4.0f : x); }

constexpr std::uint64_t kGamma = core::kSplitMix64Gamma;
// The search tests its gap with a strict less-than, so using the next value up accepts a gap equal
// to the rounded 1e-5 as well.
constexpr std::uint64_t kBandTolerance = 0x3EE4F8B588E368F2ull;  // the binary64 just above 1e-5
// Serves as the "no upper bound yet" mark for hi; real bandwidths are positive, so it cannot be
// confused with one.
constexpr std::uint64_t kMinus1 = 0xBFF0000000000000ull;
constexpr std::uint64_t kThousandth = 0x3F50624DD2F1A9FCull;  // 0.001

// Runs body(q0, q1) -> smallest code of its queries over worker ranges; the smallest of all.
template <class Body>
int over_queries(std::int64_t n_query, std::int64_t cost, Body&& body) {
  // Keeping the minimum makes the reported error independent of how the rows are split and which
  // worker finishes first.
  std::atomic<int> worst{kTrNoError};
  core::parallel_work(n_query, cost, [&](std::int64_t q0, std::int64_t q1) {
    const int code = body(q0, q1);
    if (code == kTrNoError) return;
    int seen = worst.load();
    // A failed exchange reloads seen, so the loop ends once this code is stored or another worker
    // has stored one at least as small.
    while ((seen == kTrNoError || code < seen) && !worst.compare_exchange_weak(seen, code)) {
    }
  });
  return worst.load();
}

// The bandwidth search and memberships of one row of widened distances; returns the
// flushed float32 sum of the memberships.
template <class A>
float membership_row(const std::uint64_t* dw, std::int64_t k, std::uint64_t target, std::uint64_t kk, float* m) {
  // The mean covers all k distances, including slot 0, and serves only to set the lower limit on
  // sigma after the search.
  std::uint64_t sum = 0;
  for (std::int64_t j = 0; j < k; ++j) sum = A::add(sum, dw[j]);
  const std::uint64_t mean = A::div(sum, kk);
  std::uint64_t lo = 0, hi = kMinus1, mid = kF64One;
  for (int round = 0; round < 64; ++round) {
    std::uint64_t psum = 0;
    // Slot 0 is left out of the sum being matched to the target, yet it still receives a
    // membership below.
    for (std::int64_t j = 1; j < k; ++j) {
      const bool zero = (dw[j] & 0x7FFFFFFFFFFFFFFFull) == 0;
      psum = A::add(psum, zero ? kF64One : A::exp(A::div(sf64_neg(dw[j]), mid)));
    }
    if (sf64_less(A::sub(psum, target) & 0x7FFFFFFFFFFFFFFFull, kBandTolerance)) break;
    // The sum grows with mid, so an excess lowers the upper bound. For four distances of 1 and
    // target 2, mid goes 1, 2, 4 while the sum is short, then 3, 2.5 and on towards about 2.47.
    if (sf64_less(target, psum)) {
      hi = mid;
      mid = A::mul(A::add(lo, hi), kF64Half);
    } else {
      lo = mid;
      // Without an upper bound there is nothing to halve against, so the bandwidth doubles until
      // the first sum above target sets hi.
      mid = hi == kMinus1 ? A::mul(mid, kF64Two) : A::mul(A::add(lo, hi), kF64Half);
    }
  }
  // Many zero distances can hold the sum above target for every bandwidth, and mid then shrinks
  // towards zero. For 0, 0, 0, 0, 4 the sum is at least 3 against log2(5), about 2.32, so sigma
  // becomes 0.001 * 0.8 = 0.0008.
  const std::uint64_t floor = A::mul(kThousandth, mean);
  const std::uint64_t sigma = sf64_less(mid, floor) ? floor : mid;
  float g = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) {
    const bool zero = (dw[j] & 0x7FFFFFFFFFFFFFFFull) == 0;
    // A zero distance gets exactly 1, a value the initialization stage looks for by equality.
    m[j] = zero ? 1.0f : flush(sf::sf64_to_f32(A::exp(A::div(sf64_neg(dw[j]), sigma))));
    g = flush(g + m[j]);
  }
  return g;
}

// The no-error value is handled separately, so merging does not depend on where it lies relative
// to the real codes.
inline int lower(int a, int b) { return a == kTrNoError ? b : (b == kTrNoError ? a : (a < b ? a : b)); }

}  // namespace

// The table is indexed by code, so its order is also the order of precedence: when rows fail
// differently, the message with the lower index is thrown. Reordering entries changes both.
void tr_raise(int code) {
  static const char* const kMessages[] = {
      "UMAP transform training input must be finite",
      "UMAP transform queries must be finite",
      "UMAP transform training embedding must be finite",
      "UMAP transform neighbor distances must be finite and nonnegative",
      "UMAP transform neighbors must be distance-sorted",
      "UMAP transform query has no positive memberships",
      "UMAP transform membership or neighbor index is invalid",
      "UMAP transform initialization is not finite",
      "UMAP transform refinement distance is not finite",
      "UMAP transform gradient is not finite"};
  if (code == kTrNoError) return;
  if (code >= 0 && code <= 9) throw Refusal(kMessages[code]);
  throw Refusal("UMAP transform returned non-finite coordinates");
}

// Expects n_query rows of k distances in ascending order, ties allowed, and returns memberships in
// the same layout. The target for each row's sum is log2(k), for example 4 for k = 16.
std::vector<float> host_transform_memberships(std::span<const float> distances, std::int64_t n_query, std::int64_t k) {
  std::int64_t nk = 0;
  // The product is checked for overflow before it is compared with the span size, since a wrapped
  // value could match by accident.
  if (k < 2 || n_query < 1 || __builtin_mul_overflow(n_query, k, &nk) ||
      static_cast<std::int64_t>(distances.size()) != nk)
    throw Refusal("UMAP transform neighbor shape mismatch");
  const std::uint64_t target = std::bit_cast<std::uint64_t>(checks::numerics::portable_log2_64(static_cast<double>(k)));
  const std::uint64_t kk = sf::sf64_from_int(k);
  std::vector<float> out(static_cast<std::size_t>(nk), 0.0f);
  const bool hw = hardware_f64_exact();
  const int code = over_queries(n_query, 80 * k, [&](std::int64_t q0, std::int64_t q1) {
    int worst = kTrNoError;
    std::vector<std::uint64_t> dw(static_cast<std::size_t>(k));
    for (std::int64_t r = q0; r < q1; ++r) {
      const float* row = distances.data() + r * k;
      float* m = out.data() + r * k;
      int rc = kTrNoError;
      float prev = 0.0f;
      for (std::int64_t j = 0; j < k; ++j) {
        // Distances are flushed before the sign and order tests, so the checks judge the same
        // values the search will use.
        const float d = flush(row[j]);
        if (nonfinite(d) || negative(d)) {
          rc = 3;
          break;
        }
        if (j > 0 && d < prev) {
          rc = 4;
          break;
        }
        prev = d;
        dw[j] = sf::sf64_from_f32(d);
      }
      if (rc != kTrNoError) {
        worst = lower(worst, rc);
        // A bad row is skipped but the range continues, because a later row may hold a smaller
        // code that must win.
        continue;
      }
      const float g = hw ? membership_row<HardF64>(dw.data(), k, target, kk, m)
                         : membership_row<SoftF64>(dw.data(), k, target, kk, m);
      // Memberships that all flush to zero leave nothing to normalise by in the next stage, so the
      // row is reported here.
      if (!positive(g) || nonfinite(g)) worst = lower(worst, 5);
    }
    return worst;
  });
  tr_raise(code);
  return out;
}

// Each start is the membership-weighted mean of the neighbours' training coordinates. Memberships
// 0.5 and 0.25 at coordinates 0 and 3 give G = 0.75, weights 2/3 and 1/3, and a start of 1.
std::vector<float> host_initialize_transform(std::span<const std::uint32_t> indices, std::span<const float> memberships,
                                             std::span<const float> E_train, std::int64_t n_query,
                                             std::int64_t n_train, std::int64_t k, std::int64_t nc) {
  // The cap of 32 dimensions also bounds the fixed delta buffer in the refinement, which relies on
  // this check.
  if (nc < 1 || nc > 32 || n_query < 1 || n_train < 2 || k < 2 || k > n_train)
    throw Refusal("UMAP transform initialization dimensions are unsupported");
  std::int64_t nk = 0, ne = 0, nq = 0;
  if (__builtin_mul_overflow(n_query, k, &nk) || __builtin_mul_overflow(n_train, nc, &ne) ||
      __builtin_mul_overflow(n_query, nc, &nq) || static_cast<std::int64_t>(indices.size()) != nk ||
      static_cast<std::int64_t>(memberships.size()) != nk || static_cast<std::int64_t>(E_train.size()) != ne)
    throw Refusal("UMAP transform initialization shape mismatch");
  for (const float v : E_train)
    if (nonfinite(v)) throw Refusal("UMAP transform training embedding must be finite");
  std::vector<float> out(static_cast<std::size_t>(nq), 0.0f);
  const int code = over_queries(n_query, k * (nc + 2), [&](std::int64_t q0, std::int64_t q1) {
    int worst = kTrNoError;
    for (std::int64_t q = q0; q < q1; ++q) {
      const std::uint32_t* idx = indices.data() + q * k;
      const float* mem = memberships.data() + q * k;
      float* row = out.data() + q * nc;
      int rc = kTrNoError;
      // The whole row is checked before any index is used to address E_train.
      for (std::int64_t j = 0; j < k; ++j)
        if (idx[j] >= static_cast<std::uint64_t>(n_train) || nonfinite(mem[j]) || negative(mem[j]) || mem[j] > 1.0f) {
          rc = 6;
          break;
        }
      if (rc == kTrNoError) {
        float G = 0.0f;
        std::int64_t one = -1;
        for (std::int64_t j = 0; j < k; ++j) {
          G = flush(G + mem[j]);
          // The first neighbour with membership exactly 1 wins, so ties are settled by slot order.
          if (one < 0 && mem[j] == 1.0f) one = j;
        }
        if (!positive(G) || nonfinite(G)) {
          rc = 5;
        } else if (one >= 0) {
          // A full membership bypasses the mean: the query starts exactly on that training point,
          // whatever the other weights are.
          for (std::int64_t c = 0; c < nc; ++c) row[c] = E_train[idx[one] * nc + c];
        } else {
          for (std::int64_t c = 0; c < nc && rc == kTrNoError; ++c) {
            float z = 0.0f;
            for (std::int64_t j = 0; j < k; ++j) z = flush(std::fma(flush(flush(mem[j]) / G), E_train[idx[j] * nc + c], z));
            // Earlier components of a failing row may already be written, but the throw after the
            // loop keeps the buffer from the caller.
            if (nonfinite(z)) rc = 7;
            else row[c] = z;
          }
        }
      }
      worst = lower(worst, rc);
    }
    return worst;
  });
  tr_raise(code);
  return out;
}

// Runs n_epochs of updates on a copy of the starting positions. The initialization stage is called
// purely for its checks on indices, memberships, shapes and dimensions, and its result is
// discarded.
std::vector<float> host_refine_transform(std::span<const float> initial, std::span<const float> E_train,
                                         std::span<const std::uint32_t> indices, std::span<const float> memberships,
                                         std::int64_t n_query, std::int64_t n_train, std::int64_t k, std::int64_t nc,
                                         std::int64_t n_epochs, float a, float b, std::uint64_t seed,
                                         float learning_rate, float repulsion_strength, std::int64_t nsr) {
  if (!positive(a) || !positive(b) || n_epochs < 1 || nonfinite(a) || nonfinite(b))
    throw Refusal("UMAP transform refinement requires positive finite parameters");
  if (!positive(learning_rate) || nonfinite(learning_rate) || nonfinite(repulsion_strength) ||
      negative(repulsion_strength) || nsr < 0 || nsr > 2147483647)
    throw Refusal("UMAP transform optimizer controls are invalid");
  std::int64_t nq = 0;
  if (__builtin_mul_overflow(n_query, nc, &nq) || static_cast<std::int64_t>(initial.size()) != nq)
    throw Refusal("UMAP transform refinement initialization shape mismatch");
  (void)host_initialize_transform(indices, memberships, E_train, n_query, n_train, k, nc);
  for (const float v : initial)
    if (nonfinite(v)) throw Refusal("UMAP transform refinement initialization must be finite");

  std::vector<float> pos(initial.begin(), initial.end());
  // Constant factors of the two forces: -2ab for attraction and 2b times repulsion_strength for
  // repulsion. The signs make the shared update pull in the first case and push in the second.
  const float cA = flush(b * flush(a * -2.0f));
  const float cR = flush(b * flush(repulsion_strength + repulsion_strength));
  const float alpha0 = flush(learning_rate * 0.25f);
  const std::uint64_t bw = sf::sf64_from_f32(b);
  const bool hw = hardware_f64_exact();
  const auto nt = static_cast<std::uint64_t>(n_train);
  std::vector<float> alphas(static_cast<std::size_t>(n_epochs));
  // The step falls linearly but does not reach zero in the schedule: with learning rate 1 and 4
  // epochs it is 0.25, 0.1875, 0.125, 0.0625.
  for (std::int64_t e = 0; e < n_epochs; ++e)
    alphas[e] = flush(static_cast<float>(static_cast<double>(n_epochs - e) / static_cast<double>(n_epochs)) * alpha0);

  // Rates and row keys; a row with no positive finite membership is code 5.
  std::vector<std::uint64_t> rates(static_cast<std::size_t>(n_query * k));
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(n_query));
  const int code5 = over_queries(n_query, 16 * k, [&](std::int64_t q0, std::int64_t q1) {
    int worst = kTrNoError;
    for (std::int64_t q = q0; q < q1; ++q) {
      const float* mem = memberships.data() + q * k;
      float mx = 0.0f;
      for (std::int64_t j = 0; j < k; ++j)
        if (mem[j] > mx) mx = mem[j];
      if (!positive(mx) || nonfinite(mx)) {
        worst = 5;
      } else {
        const std::uint64_t mw = sf::sf64_from_f32(mx);
        // Dividing by the row's largest membership gives the strongest neighbour rate 1 and the
        // others their share of it.
        for (std::int64_t j = 0; j < k; ++j) rates[q * k + j] = sf::sf64_div(sf::sf64_from_f32(mem[j]), mw);
      }
      std::uint64_t s = kGamma;
      // The key is chained through the neighbour indices in slot order and leaves out the query
      // number, so a query draws the same samples wherever it stands in the batch.
      for (std::int64_t j = 0; j < k; ++j) s = core::splitmix64_mix((std::uint64_t{indices[q * k + j]} ^ s) + kGamma);
      keys[q] = s;
    }
    return worst;
  });
  tr_raise(code5);

  // Queries move independently, so each runs all its epochs in turn.
  const std::int64_t cost = core::host_sat_mul(n_epochs, core::host_sat_mul(k, core::host_sat_mul(nsr + 1, nc + 16)));
  const int code = over_queries(n_query, cost, [&](std::int64_t q0, std::int64_t q1) {
    int worst = kTrNoError;
    float delta[32];
    for (std::int64_t q = q0; q < q1; ++q) {
      float* x = pos.data() + q * nc;
      const std::uint32_t* idx = indices.data() + q * k;
      for (std::int64_t e = 0; e < n_epochs; ++e) {
        const float alpha = alphas[e];
        // Mixing the epoch into the seed gives each epoch its own draws without generator state
        // carried between epochs or workers.
        const std::uint64_t Ke = seed ^ (static_cast<std::uint64_t>(e) * 0xB4D75D91C671DC92ull);
        const std::uint64_t e0 = sf::sf64_from_int(e), e1 = sf::sf64_from_int(e + 1);
        bool ended = false;
        for (std::int64_t j = 0; j < k && !ended; ++j) {
          const std::uint64_t rate = rates[q * k + j];
          const auto t1 = static_cast<std::int64_t>(std::bit_cast<double>(sf::sf64_mul(e1, rate)));
          const auto t0 = static_cast<std::int64_t>(std::bit_cast<double>(sf::sf64_mul(e0, rate)));
          // A neighbour acts when its running count e * rate crosses a whole number. Rate 1 acts
          // every epoch; rate 0.5 acts in epochs 1, 3, 5 and so on. Since rates do not exceed 1,
          // there is at most one action per epoch.
          if (!(t1 > t0)) continue;
          const std::uint64_t stream = (((static_cast<std::uint64_t>(j) * kGamma) ^ keys[q]) * 0x94D049BB133111EBull) ^ Ke;
          // Step 0 attracts towards the neighbour itself; steps 1 to nsr repel from training
          // points drawn by hashing the step number. A draw is not compared with the neighbour
          // list, so it may hit a neighbour.
          for (std::int64_t s = 0; s <= nsr; ++s) {
            const std::uint64_t t =
                s == 0 ? idx[j] : core::splitmix64_mix((static_cast<std::uint64_t>(s - 1) ^ stream) + kGamma) % nt;
            const float* et = E_train.data() + t * nc;
            float D = 0.0f;
            for (std::int64_t c = 0; c < nc; ++c) {
              delta[c] = flush(x[c] - et[c]);
              D = flush(std::fma(delta[c], delta[c], D));
            }
            if (nonfinite(D)) {
              worst = lower(worst, 8);
              // Stops the remaining neighbours of this epoch only; the recorded code makes the
              // whole call throw later.
              ended = true;
              break;
            }
            // At distance zero there is no direction to move in and the attraction would divide by
            // zero, so this step is skipped and the next sample still runs.
            if (!(D > 0.0f)) continue;
            const std::uint64_t Dw = sf::sf64_from_f32(D);
            const float w = flush(sf::sf64_to_f32(hw ? HardF64::pow(Dw, bw) : SoftF64::pow(Dw, bw)));
            const float den1 = flush(std::fma(w, a, 1.0f));
            // With a = b = repulsion 1 and D = 4, w is 4 and den1 is 5, giving -2 * (4 / 4) / 5 =
            // -0.4 for attraction and 2 / (5 * 4.001), about 0.1, for repulsion. The added 0.001
            // limits repulsion at tiny distances.
            const float g = s == 0 ? flush(flush(cA * flush(flush(w) / D)) / den1)
                                   : flush(cR / flush(den1 * flush(D + 0.001f)));
            if (nonfinite(g)) {
              worst = lower(worst, 9);
              ended = true;
              break;
            }
            for (std::int64_t c = 0; c < nc; ++c) {
              const float dc = flush(x[c] - et[c]);
              // The limit applies to each coordinate separately, before the step size, so one
              // update moves a coordinate by at most 4 * alpha.
              const float u = clip4(flush(g * dc));
              // The position changes at once, so the next sample measures its distance from the
              // moved point and the order of neighbours and samples affects the result.
              x[c] = flush(std::fma(u, alpha, x[c]));
            }
          }
        }
      }
    }
    return worst;
  });
  tr_raise(code);
  // The distance check sees a position only when another step follows, so the last update of each
  // query needs this final test.
  for (const float v : pos)
    if (nonfinite(v)) throw Refusal("UMAP transform returned non-finite coordinates");
  return pos;
}

}  // namespace deruzo::umap
