/*
 * Fits a two-dimensional t-SNE layout on the CPU: exact neighbour distances become calibrated
 * probabilities, tsne_symmetrize turns those into the sparse matrix P, and momentum descent then
 * moves the points. Each iteration computes repulsion over all pairs first, because the gradient
 * divides it by the total of Zrow, then adds the attraction from P's stored entries. Positions
 * alternate between two buffers, so a step reads one fixed snapshot while rows are updated in
 * parallel. After the last step the repulsion is run again to score the returned layout.
 */
#include "x_ann/host/tsne_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/device_fold.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "x_ann/host/cagra_host.hpp"
#include "x_ann/host/tsne_repulse_tile.hpp"
#include "x_ann/tsne_core.hpp"

namespace deruzo::x_ann::host {

using checks::numerics::portable_expf;
using checks::numerics::portable_logf;

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

// Entropy error, in nats, at which the precision search stops; next, the divisor for a row whose
// weights are all zero; last, the floor on both sides of the divergence ratio.
constexpr float kTolerance = 1e-5f;
constexpr float kEmptyRow = 1e-8f;
constexpr float kFloorRatio = 0x1p-23f;

// The eight-lane type of the repulsion block (tsne_repulse_tile.hpp): two halves of eight
// rows per block, a row per lane.
struct RepulseLanes8 : core::Lanes8 {
  static T keep_except(T old, T updated, int lane) {
    // The comparison sets all bits of the one lane whose index matches, and the blend takes `old`
    // where the sign bit is set.
    const __m256i self = _mm256_cmpeq_epi32(index(), _mm256_set1_epi32(lane));
    return _mm256_blendv_ps(updated, old, _mm256_castsi256_ps(self));
  }
};

// d2 and q of a P entry: the attraction's and the divergence's kernel.
inline float kernel_q(float x0, float x1, float yj0, float yj1) {
  // q lies in [0, 1] for finite input and is 1 for coincident points. Swapping the points only
  // negates dx and dy, so entries (i, j) and (j, i) see the same q.
  const float dx = flush(x0 - yj0), dy = flush(x1 - yj1);
  const float d2 = flush(std::fma(dy, dy, flush(dx * dx)));
  return flush(1.0f / flush(d2 + 1.0f));
}

// The pairwise sum of Zrow: a binary-counter stack of partial sums, folded from the top.
float pairwise_total(const std::vector<float>& zrow) {
  // Each stack entry is a sum of 2^level values, and two of equal level merge at once. For 1, 2,
  // 3, 4, 5 the stack ends as (10, level 2), (5, level 0) and folds to 15. The grouping depends on
  // the length alone, and an empty input gives 0.
  std::vector<std::pair<float, int>> stack;
  for (const float z : zrow) {
    float v = z;
    int level = 0;
    while (!stack.empty() && stack.back().second == level) {
      v = flush(v + stack.back().first);
      stack.pop_back();
      ++level;
    }
    stack.emplace_back(v, level);
  }
  if (stack.empty()) return 0.0f;
  float v = stack.back().first;
  for (std::size_t i = stack.size() - 1; i-- > 0;) v = flush(v + stack[i].first);
  return flush(v);
}

}  // namespace

// Searches each row's beta by doubling or halving until the target is bracketed, then by
// bisection. Rows are independent and write their own k values of pc.
void perplexity_rows(std::int64_t n, std::int64_t k, const std::vector<float>& dist, float h_target,
                     std::vector<float>& pc) {
  core::parallel_work(n, std::max<std::int64_t>(400 * k, 1), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      const float* d = dist.data() + i * k;
      float* p = pc.data() + i * k;
      // lo and hi mean nothing until their flags are set. If beta 1 and 2 give too much entropy
      // and 4 too little, the sequence is 1, 2, 4, then (4 + 2) / 2 = 3.
      float beta = 1.0f, lo = 0.0f, hi = 0.0f;
      bool has_lo = false, has_hi = false;
      for (int eval = 0; eval < 100; ++eval) {
        float s = 0.0f;
        for (std::int64_t j = 0; j < k; ++j) {
          p[j] = flush(portable_expf(flush(-(beta * d[j]))));
          s = flush(p[j] + s);
        }
        // With large distances every weight can flush to zero. The substitute keeps the division
        // and the logarithm finite, and the row stays all zeros.
        const float g = flush(s == 0.0f ? kEmptyRow : s);
        float dsum = 0.0f;
        for (std::int64_t j = 0; j < k; ++j) {
          p[j] = flush(p[j] / g);
          dsum = flush(dsum + flush(p[j] * d[j]));
        }
        // Entropy of the normalised row, log(sum) + beta · Σ p·d, which spares a logarithm per
        // neighbour.
        const float h = flush(portable_logf(g) + flush(beta * dsum));
        const float diff = flush(h - h_target);
        // Leaving here, or after the 100th evaluation, p holds the normalised weights of the last
        // beta evaluated, so no final pass is needed. A NaN difference never passes this test and
        // uses up all evaluations.
        if (std::fabs(diff) <= kTolerance) break;
        const float old = beta;
        // Too much entropy means the weights are too spread out, so beta must rise to narrow them.
        if (diff > 0.0f) {
          beta = has_hi ? flush(flush(beta + hi) * 0.5f) : flush(beta + beta);
          lo = old;
          has_lo = true;
        } else {
          beta = has_lo ? flush(flush(beta + lo) * 0.5f) : flush(beta * 0.5f);
          hi = old;
          has_hi = true;
        }
      }
    }
  });
}

void _repulse_host(const std::vector<float>& y, std::int64_t n, std::vector<float>& zrow, std::vector<float>& rep,
                   std::vector<float>& xs, std::vector<float>& ys) {
  const std::int64_t blocks = (n + 15) / 16;
  // The blocks load full vectors, so the tail past n must hold defined values. Zeros are enough,
  // since those lanes' results are dropped below.
  std::fill(xs.begin(), xs.end(), 0.0f);
  std::fill(ys.begin(), ys.end(), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    xs[sz(i)] = flush(y[sz(2 * i)]);
    ys[sz(i)] = flush(y[sz(2 * i + 1)]);
  }
  const bool wide = core::wide_kernels();
  core::parallel_work(blocks, std::max<std::int64_t>(256 * n, 1), [&](std::int64_t b0, std::int64_t b1) {
    // Block results land here first because the kernel writes 16 rows even for a partial block.
    // With n = 20, block 1 copies back rows 16 to 19 and discards 12 lanes.
    float z[16], rx[16], ry[16];
    for (std::int64_t b = b0; b < b1; ++b) {
      if (wide) {
        wide_repulse_block(xs.data(), ys.data(), n, b, z, rx, ry);
      } else {
        tsne_detail::repulse_block<RepulseLanes8>(xs.data(), ys.data(), n, b, z, rx, ry);
      }
      for (std::int64_t t = 0; t < 16 && b * 16 + t < n; ++t) {
        const std::int64_t i = b * 16 + t;
        zrow[sz(i)] = z[t];
        rep[sz(2 * i)] = rx[t];
        rep[sz(2 * i + 1)] = ry[t];
      }
    }
  });
}

TsneResult tsne_fit_host(const std::vector<float>& x, std::int64_t n, std::int64_t d, const std::vector<float>& y0,
                         float perplexity, float exaggeration, float learning_rate, std::int64_t max_iter,
                         std::int64_t exploration) {
  if (n < 2 || d < 1) throw Refusal("TSNE: at least two rows and one feature required");
  // The negated comparisons also refuse a NaN perplexity.
  if (!(perplexity > 0.0f) || !(perplexity < static_cast<float>(n))) {
    throw Refusal("TSNE: perplexity must be in (0, n_samples)");
  }
  if (max_iter < 1 || exploration < 0 || exploration > max_iter) {
    throw Refusal("TSNE: need max_iter >= 1 and 0 <= exploration steps <= max_iter");
  }
  const float three_p = 3.0f * perplexity;
  // Three times the perplexity plus one, capped at the other rows available: perplexity 30 gives k
  // = 91 for n = 1000, but 49 for n = 50.
  const std::int64_t k = std::min<std::int64_t>(static_cast<std::int64_t>(std::trunc(three_p)) + 1, n - 1);
  // Every row keeps k entries, so n·k past the int32 offsets is refused before the
  // n × k lists are allocated.
  check_joint_entries(core::host_sat_mul(n, k));
  // A uniform distribution over `perplexity` neighbours has this entropy, in the same natural-log
  // units as the search.
  const float h_target = portable_logf(perplexity);
  JointP p;
  {
    std::vector<float> dist(sz(n * k), 0.0f), pc(sz(n * k), 0.0f);
    std::vector<std::int32_t> idx(sz(n * k), 0);
    knn_rows_host(x.data(), n, d, k, dist.data(), idx.data());
    perplexity_rows(n, k, dist, h_target, pc);
    dist = {};
    // Merging both directions can give up to 2·n·k entries, so the count is checked again inside.
    p = tsne_symmetrize(n, k, idx, pc);
  }
  // a is the mean number of entries per row, used only in the work estimates for splitting the
  // loops.
  const std::int64_t nnz = static_cast<std::int64_t>(p.cols.size()), a = nnz / n;
  std::vector<float> ya = y0, yb = y0, update(sz(2 * n), 0.0f), gains(sz(2 * n), 1.0f);
  std::vector<float> zrow(sz(n)), rep(sz(2 * n)), xs(sz((n + 15) / 16 * 16)), ys(xs.size());
  for (std::int64_t it = 0; it < max_iter; ++it) {
    const bool exploring = it < exploration;
    const float e = exploring ? exaggeration : 1.0f;
    const float momentum = exploring ? 0.5f : 0.8f;
    // Even iterations read ya and write yb, odd ones the reverse. Updating in place would let rows
    // see neighbours already moved, making the result depend on scheduling.
    const std::vector<float>& cur = it % 2 == 0 ? ya : yb;
    std::vector<float>& next = it % 2 == 0 ? yb : ya;
    _repulse_host(cur, n, zrow, rep, xs, ys);
    const float z = pairwise_total(zrow);
    // One pass over row i's P entries serves both coordinates: each keeps its own chain.
    core::parallel_work(n, std::max<std::int64_t>(2 * (8 * a + 16), 1), [&](std::int64_t i0, std::int64_t i1) {
      for (std::int64_t i = i0; i < i1; ++i) {
        const float x0 = flush(cur[sz(2 * i)]), x1 = flush(cur[sz(2 * i + 1)]);
        float f[2] = {0.0f, 0.0f};
        for (std::int32_t t = p.offsets[sz(i)]; t < p.offsets[sz(i) + 1]; ++t) {
          const std::int64_t j = p.cols[sz(t)];
          // Row j's coordinates; y0 hides the parameter of that name here.
          const float y0 = flush(cur[sz(2 * j)]), y1 = flush(cur[sz(2 * j + 1)]);
          const float w = flush(kernel_q(x0, x1, y0, y1) * flush(p.vals[sz(t)]));
          f[0] = flush(flush(w * flush(x0 - y0)) + f[0]);
          f[1] = flush(flush(w * flush(x1 - y1)) + f[1]);
        }
        for (std::int64_t s = 0; s < 2; ++s) {
          const std::int64_t c = 2 * i + s;
          const float yc = s == 0 ? x0 : x1;
          // rep holds sums of q² times the difference, so one division by z gives the repulsive
          // term that matches the attraction's p·q times the difference.
          const float r = flush(flush(rep[sz(c)]) / flush(z));
          const float g = flush(4.0f * flush(flush(e * f[s]) - r));
          const float u = update[sz(c)], h = gains[sz(c)];
          // A gradient opposing the last update means the coordinate is still heading downhill, so
          // its gain grows by 0.2; otherwise it shrinks by a fifth. The first iteration has a zero
          // update, so gains go from 1 to 0.8.
          float gain = flush(g * u) < 0.0f ? flush(h + 0.2f) : flush(h * 0.8f);
          if (gain < 0.01f) gain = 0.01f;
          const float un = flush(flush(u * momentum) - flush(flush(g * gain) * learning_rate));
          next[sz(c)] = flush(yc + un);
          update[sz(c)] = un;
          gains[sz(c)] = gain;
        }
      }
    });
  }
  TsneResult out;
  // The last iteration is max_iter - 1: with 3 iterations, number 2 is even and wrote yb.
  out.layout = max_iter % 2 == 0 ? ya : yb;
  // zrow still describes the positions before the last step, so it is recomputed for the layout
  // being returned.
  _repulse_host(out.layout, n, zrow, rep, xs, ys);
  const float zf = flush(pairwise_total(zrow));
  std::vector<float> kl_rows(sz(n), 0.0f);
  core::parallel_work(n, std::max<std::int64_t>(40 * a + 40, 1), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      const float x0 = flush(out.layout[sz(2 * i)]), x1 = flush(out.layout[sz(2 * i + 1)]);
      float acc = 0.0f;
      for (std::int32_t t = p.offsets[sz(i)]; t < p.offsets[sz(i) + 1]; ++t) {
        const std::int64_t j = p.cols[sz(t)];
        const float q = kernel_q(x0, x1, flush(out.layout[sz(2 * j)]), flush(out.layout[sz(2 * j + 1)]));
        const float big_q = flush(flush(q / zf));
        const float pf = flush(p.vals[sz(t)]);
        // The maxima give the floor for a NaN.
        const float num = pf > kFloorRatio ? pf : kFloorRatio;
        // The floors act only inside the logarithm's ratio; the term is weighted by the unfloored
        // pf, so an entry of zero carries no weight.
        const float den = big_q > kFloorRatio ? big_q : kFloorRatio;
        const float l = flush(portable_logf(flush(num / den)));
        acc = flush(acc + flush(pf * l));
      }
      kl_rows[sz(i)] = acc;
    }
  });
  // Rows are stored separately and summed in a fixed order, so the split among workers cannot
  // change the result.
  out.kl = core::host_sum_f32_fixed(kl_rows, n);
  return out;
}

}  // namespace deruzo::x_ann::host
