/*
 * Grows one random-forest tree at a time from seeded streams, with float32 arithmetic arranged so
 * that its bits can be repeated. Columns are first cut into quantile bins by
 * host_compute_quantiles; _rf_host_tree then draws its row list, and for batches of open nodes
 * calls _node_best_split, which builds histograms over those bin codes, scores them with
 * GainPerSplit and reduces the candidates through offer_split. The winning threshold partitions
 * the node's slice of the shared row list, so a node is just a start and a length in that list.
 * Weights and targets are summed as scaled integers, which makes the sums independent of row
 * order. host_weight_qcdf supplies the cumulative table that turns row sampling into a weighted
 * bootstrap.
 */
#include "ensemble/host/rf_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/fnv1a.hpp"
#include "core/parallel.hpp"

namespace deruzo::ensemble::host {

// A negative code wraps to a huge unsigned value and matches no case, so it is refused like an
// unknown one. kMae (3) is refused for both model kinds.
void _check_criterion(const std::string& name, std::int64_t split_criterion, bool classifier) {
  const auto c = static_cast<std::uint64_t>(split_criterion);
  const bool ok = classifier ? (c == kGini || c == kEntropy)
                             : (c == kMse || c == kPoisson || c == kGamma || c == kInverseGaussian);
  if (ok) return;
  throw Refusal(name + ": split criterion " + std::to_string(split_criterion) +
                " has no arm in this objective's GainPerSplit (objectives, DEVIATION 407); accepted: " +
                (classifier ? "GINI/ENTROPY" : "MSE/POISSON/GAMMA/INVERSE_GAUSSIAN"));
}

std::uint32_t host_tree_key(std::uint64_t seed, std::int64_t tree) {
  std::uint32_t h = core::fnv1a32_word(2166136261u, static_cast<std::uint32_t>(seed));
  // A seed below 2^32 contributes a single word. Mixing in a zero high word as well would change
  // the key, and with it the sample, of every small seed.
  if (seed >> 32) h = core::fnv1a32_word(h, static_cast<std::uint32_t>(seed >> 32));
  return core::fnv1a32_word(h, static_cast<std::uint32_t>(static_cast<std::uint64_t>(tree)));
}

namespace {

// One interleaved Philox stream: outputs in word order, the counter stepped as 128 bits.
class PhiloxStream {
 public:
  // The stream index g fills the upper two counter words and the lower two start at zero, so
  // streams under one key start 2^64 blocks apart.
  PhiloxStream(std::uint32_t key, std::uint64_t g)
      : key_(key), ctr_{0, 0, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(g >> 32)} {}

  std::uint32_t next() {
    // used_ starts at 4, so the first call generates a block. The block is taken before the
    // counter is stepped, which makes block 0 the first one used.
    if (used_ == 4) {
      block_ = philox4x32_10(ctr_, key_, 0);
      // Adds one with carry: a word that wraps to 0 passes the carry on to the next word, any
      // other result ends the loop.
      for (auto& w : ctr_)
        if (++w != 0) break;
      used_ = 0;
    }
    return block_[used_++];
  }

  // Unbiased 32-bit multiply-and-reject draw in [0, s).
  std::uint32_t draw(std::uint32_t s) {
    // The high 32 bits of the product are the result; the low 32 bits decide whether the draw is
    // rejected.
    std::uint64_t m = std::uint64_t{next()} * s;
    // The rejection bound t is smaller than s, so a low word of at least s can be accepted without
    // paying for the modulo.
    if (static_cast<std::uint32_t>(m) < s) {
      // (0u - s) % s is 2^32 mod s, the number of surplus low words. For s = 3 it is 1, so just a
      // low word of 0 is redrawn. The s < 2 case avoids a modulo by zero.
      const std::uint32_t t = s < 2 ? 0 : (0u - s) % s;
      while (static_cast<std::uint32_t>(m) < t) m = std::uint64_t{next()} * s;
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

 private:
  std::uint32_t key_;
  std::array<std::uint32_t, 4> ctr_;
  std::array<std::uint32_t, 4> block_{};
  int used_ = 4;
};

}  // namespace

std::vector<std::int32_t> host_sampled_rows(std::uint64_t seed, std::int64_t tree, bool bootstrap,
                                            std::int64_t n_rows, std::int64_t n_samples,
                                            std::span<const std::uint64_t> qcdf) {
  // This check comes before the n_samples test, so a uniform bootstrap over no rows is refused
  // even when no samples are asked for.
  if (bootstrap && qcdf.empty() && n_rows < 1)
    throw Refusal("uniformInt: 'end' must be greater than 'start' (rng_impl.cuh:93)");
  std::vector<std::int32_t> rows(static_cast<std::size_t>(std::max<std::int64_t>(n_samples, 0)));
  if (n_samples <= 0) return rows;
  if (!bootstrap) {
    // Asking for more samples than rows wraps round: 5 samples of 3 rows give 0, 1, 2, 0, 1.
    for (std::int64_t i = 0; i < n_samples; ++i) rows[i] = static_cast<std::int32_t>(i % n_rows);
    return rows;
  }
  const std::uint32_t key = host_tree_key(seed, tree);
  if (!qcdf.empty()) {
    const std::uint64_t total = qcdf[n_rows - 1];
    for (std::int64_t i = 0; i < n_samples; ++i) {
      // Element i has a PCG stream of its own, so its row depends on the key, i and the table, not
      // on how many numbers other elements used up.
      HostPcg pcg = host_pcg_stream(key, static_cast<std::uint64_t>(i));
      const std::uint64_t u = host_pcg_uniform_u64(pcg, 0, total);
      std::int64_t lo = 0, hi = n_rows;
      // Finds the first row whose cumulative weight exceeds u. With qcdf {2, 2, 5}, u = 0 or 1
      // gives row 0 and u = 2, 3 or 4 gives row 2; row 1 has zero weight and is never picked.
      while (lo < hi) {
        const std::int64_t mid = (lo + hi) / 2;
        if (qcdf[mid] <= u) lo = mid + 1; else hi = mid;
      }
      // The clamp matters when the total is 0: u is then 0, the search runs off the end and the
      // last row is taken.
      rows[i] = static_cast<std::int32_t>(std::min(lo, n_rows - 1));
    }
    return rows;
  }
  // Each stream fills its own elements g, g + streams, ... in order, which gives every
  // element the draw that a replay of its stream from the start would give.
  const auto s = static_cast<std::uint32_t>(n_rows);
  // With fewer samples than streams, just the first n_samples streams are opened. Element 110595,
  // for instance, is the second draw of stream 3. Changing kUniformStreams would therefore change
  // the bootstrap samples.
  const std::int64_t streams = std::min(n_samples, kUniformStreams);
  for (std::int64_t g = 0; g < streams; ++g) {
    PhiloxStream stream(key, static_cast<std::uint64_t>(g));
    for (std::int64_t i = g; i < n_samples; i += kUniformStreams) rows[i] = static_cast<std::int32_t>(stream.draw(s));
  }
  return rows;
}

namespace {

// Maps float bits to an unsigned key that sorts in numeric order: negatives are complemented so
// larger magnitudes come first, the others get the top bit set. -0 becomes 0x7FFFFFFF and +0
// becomes 0x80000000, so the two zeros are adjacent but distinct.
std::uint32_t order_key(float v) {
  const auto p = std::bit_cast<std::uint32_t>(v);
  return (p & 0x80000000u) ? ~p : (p | 0x80000000u);
}

// Exact inverse of order_key: a key with the top bit set came from a value with a clear sign bit.
float from_order_key(std::uint32_t k) { return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k); }

}  // namespace

// Takes one row sample for all columns, sorts each column's sampled values, reads edges at evenly
// spaced ranks, removes repeats, and then codes the full column against the remaining edges.
RfHostQuantiles host_compute_quantiles(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols,
                                       std::int64_t n_bins, std::uint64_t seed) {
  if (n_bins < 1) throw Refusal("max_n_bins must be positive");
  if (n_rows < 1) throw Refusal("n_rows must be positive");
  if (n_cols < 1) throw Refusal("n_cols must be positive");
  RfHostQuantiles q;
  q.edges.assign(static_cast<std::size_t>(n_cols * n_bins), 0.0f);
  q.n_unique.assign(static_cast<std::size_t>(n_cols), 1);
  q.bin_codes.assign(static_cast<std::size_t>(n_rows * n_cols), 0);

  const std::int64_t m = std::min(n_rows, 4 * n_bins);
  std::vector<std::int64_t> sample(static_cast<std::size_t>(m));
  for (std::int64_t k = 0; k < m; ++k) {
    // Large inputs are sampled with replacement, so a row can appear twice; at or below 4 * n_bins
    // rows the sample is simply every row and the seed has no effect.
    if (n_rows > 4 * n_bins) {
      HostPcg pcg = host_pcg_stream(seed, static_cast<std::uint64_t>(k));
      sample[k] = static_cast<std::int64_t>(host_pcg_uniform_u64(pcg, 0, static_cast<std::uint64_t>(n_rows)));
    } else {
      sample[k] = k;
    }
  }
  std::vector<std::int64_t> pos(static_cast<std::size_t>(n_bins));
  // Rank of edge b: (b + 1) * m / n_bins rounded half up, minus one. For m = 8 and n_bins = 4 the
  // ranks are 1, 3, 5, 7, so the last edge is the sample maximum. With m = 1 and n_bins = 4 the
  // first formula value is -1, which the clamp lifts to 0.
  for (std::int64_t b = 0; b < n_bins; ++b)
    pos[b] = std::clamp<std::int64_t>(((2 * b + 2) * m + n_bins) / (2 * n_bins) - 1, 0, m - 1);

  std::vector<std::uint32_t> keys(static_cast<std::size_t>(m));
  for (std::int64_t c = 0; c < n_cols; ++c) {
    const float* col = x.data() + c * n_rows;
    for (std::int64_t k = 0; k < m; ++k) keys[k] = order_key(col[sample[k]]);
    std::sort(keys.begin(), keys.end());
    float* e = q.edges.data() + c * n_bins;
    for (std::int64_t b = 0; b < n_bins; ++b) e[b] = from_order_key(keys[pos[b]]);
    // Compacts the edges in place; count never passes b, so no unread edge is overwritten. Edges
    // 1, 1, 2, 2 become 1, 2 with a count of 2, and the slots past the count keep leftovers that
    // must not be read as edges.
    std::int32_t count = 1;
    for (std::int64_t b = 1; b < n_bins; ++b) {
      if (!(flush(e[b]) == flush(e[count - 1]))) e[count++] = e[b];
    }
    q.n_unique[c] = count;
  }

  auto bin_columns = [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
      const float* col = x.data() + c * n_rows;
      const float* e = q.edges.data() + c * n_bins;
      const std::int32_t u = q.n_unique[c];
      std::int32_t* codes = q.bin_codes.data() + c * n_rows;
      // A column with a single edge has one bin, and its codes already hold 0.
      if (u < 2) continue;
      for (std::int64_t r = 0; r < n_rows; ++r) {
        const float v = col[r];
        std::int32_t lo = 0, hi = u - 1;
        // Finds the first edge not below v. Starting hi at u - 1 puts values above the last edge
        // in the last bin: with edges 1, 2, 5 the value 2 gets code 1 and 9 gets code 2. For a bin
        // j before the last, code <= j thus means v <= e[j], the same test that later partitions
        // the rows.
        while (lo < hi) {
          const std::int32_t mid = (lo + hi) / 2;
          if (v > e[mid]) lo = mid + 1; else hi = mid;
        }
        codes[r] = lo;
      }
    }
  };
  // Small inputs and single columns stay on the calling thread. Columns write disjoint ranges of
  // bin_codes, so the parallel path gives the same codes.
  if (n_cols < 2 || n_rows * n_cols < 524288) {
    bin_columns(0, n_cols);
  } else {
    const std::int64_t tasks = core::host_task_count(n_cols);
    core::host_parallelize(
        [&](std::int64_t i) {
          auto [b, e] = core::task_range(i, n_cols, tasks);
          bin_columns(b, e);
        },
        tasks);
  }
  return q;
}

// Validates only; the running sum is dropped and the sampling table comes from host_weight_qcdf.
void host_weight_cdf(std::span<const float> weights, std::int64_t n_rows) {
  if (static_cast<std::int64_t>(weights.size()) < n_rows)
    throw Refusal("sample_weight holds " + std::to_string(weights.size()) + " values but n_rows is " +
                  std::to_string(n_rows));
  double sum = 0.0;
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const float w = weights[i];
    if (std::isnan(w))
      throw Refusal("sample_weight values must be finite and non-negative; index " + std::to_string(i) + " is NaN");
    if (w < 0.0f)
      throw Refusal("sample_weight values must be finite and non-negative; index " + std::to_string(i) + " is " +
                    fmt_f32(w));
    sum += static_cast<double>(w);
  }
  // The negated comparison also catches an n_rows of 0, whose sum stays 0.
  if (!(sum > 0.0))
    throw Refusal("sample_weight values must contain at least one positive value (randomforest.cuh:93-95)");
}

std::vector<std::uint64_t> host_weight_qcdf(std::span<const float> weights, std::int64_t n) {
  std::vector<std::uint64_t> out;
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  std::uint32_t top = 0;
  // For non-negative floats the bit patterns order like the values, so the largest pattern belongs
  // to the largest weight. The mask drops the sign bit, so -0 counts as 0.
  for (std::int64_t i = 0; i < n; ++i) top = std::max(top, std::bit_cast<std::uint32_t>(weights[i]) & 0x7FFFFFFFu);
  std::int64_t big_e = top >> 23;
  // Subnormals have a stored exponent of 0 but the scale of exponent 1; the same correction is
  // made for each weight below.
  if (big_e == 0) big_e = 1;
  std::uint64_t total = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t p = std::bit_cast<std::uint32_t>(weights[i]);
    std::int64_t e_w = (p >> 23) & 0xFFu;
    // The implicit leading bit is restored for normal values, so f holds the full 24-bit
    // significand.
    const std::uint64_t f = (p & 0x7FFFFFu) | (e_w != 0 ? 0x800000u : 0u);
    if (e_w == 0) e_w = 1;
    const std::int64_t d = e_w - big_e;
    std::uint64_t q = 0;
    // At the top exponent f is shifted left by 7, from [2^23, 2^24) to [2^30, 2^31). Weights 1.0
    // and 0.5 become 2^30 and 2^29, for cumulative entries 2^30 and 2^30 + 2^29. Smaller exponents
    // shift right, and past d = -30 nothing would be left.
    if (d >= -7) q = f << (d + 7);
    else if (d >= -30) q = f >> (-d - 7);
    // A positive weight too small for the scale is raised to 1 so that its row can still be drawn,
    // while a zero weight must add nothing.
    if ((p & 0x7FFFFFFFu) == 0) q = 0;
    else if (q == 0) q = 1;
    total += q;
    out[i] = total;
  }
  return out;
}

namespace {

// Every intermediate named in the gain formulas below is flushed on its bits.
float f32(std::int64_t v) { return static_cast<float>(v); }
float logf_p(float v) { return checks::numerics::portable_logf(v); }
constexpr float kLn2 = 0.69314718f;
float log2_p(float v) { return flush(logf_p(v) / kLn2); }
constexpr float kEps = 1.1920928955078125e-06f;

// Scores a split from prefix sums of scaled integer targets: bin j holds the left sum and the last
// bin the node's sum. The order of the float operations and flushes is part of the result;
// regrouping them can change the bits and so the chosen split.
std::optional<float> regressor_gain(std::int64_t criterion, const RfHistograms& h, std::int64_t j, std::int64_t len,
                                    std::int64_t n_left, float target_scale) {
  if (len == 0 || n_left == 0 || n_left >= len) return std::nullopt;
  const std::int64_t tot = h.target[h.nb - 1], left = h.target[j];
  const float nl = f32(n_left), nr = f32(len - n_left), ln = f32(len);
  const float t = flush(f32(tot) / target_scale);
  const float l = flush(f32(left) / target_scale);
  // Squared error, with any other criterion code landing here too: the gain is (l^2/nl + r^2/nr -
  // t^2/n) / (2n). Targets 0, 0, 2, 2 split in the middle give (0 + 8 - 4) / 8 = 0.5.
  if (criterion != kPoisson && criterion != kGamma && criterion != kInverseGaussian) {
    const float il = flush(1.0f / ln);
    const float lo = flush(-flush(l * l) / nl);
    const float r = flush(t - l);
    const float ro = flush(-flush(r * r) / nr);
    const float pa = flush(il * flush(t * (-t)));
    const float d = flush(pa - flush(lo + ro));
    return flush(flush(0.5f * il) * d);
  }
  // Here the right sum is subtracted as integers before the conversion, whereas squared error
  // subtracts the two converted floats; the roundings differ, so the two forms are not
  // interchangeable.
  const float rs = flush(f32(tot - left) / target_scale);
  // These criteria divide by the sums or take logarithms of the means, so the node and both sides
  // need sums above kEps. Written as a negation, the test also turns away NaN.
  if (!(t > kEps && l > kEps && rs > kEps)) return std::nullopt;
  // The gain is (nl^2/l + nr^2/r - n^2/t) / (2n).
  if (criterion == kInverseGaussian) {
    const float lo = flush(flush((-nl) * nl) / l);
    const float ro = flush(flush((-nr) * nr) / rs);
    const float pa = flush(flush((-ln) * ln) / t);
    const float d = flush(pa - flush(lo + ro));
    return flush(d / flush(ln * 2.0f));
  }
  const float il = flush(1.0f / ln);
  float pa, lo, ro;
  // Poisson terms are -sum * ln(mean), so the gain is (l ln(l/nl) + r ln(r/nr) - t ln(t/n)) / n.
  // The other branch, gamma, weighs ln(mean) by the row count instead of the sum and has the
  // opposite sign.
  if (criterion == kPoisson) {
    pa = flush(logf_p(flush(il * t)) * (-t));
    lo = flush(logf_p(flush(l / nl)) * (-l));
    ro = flush(logf_p(flush(rs / nr)) * (-rs));
  } else {
    pa = flush(logf_p(flush(il * t)) * ln);
    lo = flush(logf_p(flush(l / nl)) * nl);
    ro = flush(logf_p(flush(rs / nr)) * nr);
  }
  const float d = flush(pa - flush(lo + ro));
  return flush(il * d);
}

// Works on row counts, repeats included. The right-hand count of a class is its total minus its
// left prefix.
std::optional<float> classifier_gain(bool entropy, const RfHistograms& h, std::int64_t j, std::int64_t len,
                                     std::int64_t n_left) {
  const std::int64_t n_right = len - n_left;
  if (!(len > 0 && n_left > 0 && n_right > 0)) return std::nullopt;
  const float il = flush(1.0f / f32(len)), inl = flush(1.0f / f32(n_left)), inr = flush(1.0f / f32(n_right));
  float g = 0.0f;
  for (std::int64_t c = 0; c < h.n_outputs; ++c) {
    const std::int64_t lc = h.count[c * h.nb + j], tc = h.count[c * h.nb + h.nb - 1];
    const float l = f32(lc);
    const float r = flush(f32(tc - lc));
    if (!entropy) {
      const float a = flush(l * flush(inl * l));
      const float b = flush(r * flush(inr * r));
      const float v = flush(il * f32(tc));
      // Gini adds the squared class shares of both children, weighted by child size, and subtracts
      // those of the parent. Two classes of 2 rows split perfectly give 0.5 + 0.5 - 0.5 = 0.5.
      // Each fma rounds once, so separate multiplies and adds would give other bits.
      g = std::fma(-v, v, std::fma(il, b, std::fma(il, a, g)));
      continue;
    }
    // Zero counts are skipped because their logarithm is not finite; their contribution is taken
    // as 0.
    if (lc != 0) g = std::fma(il, flush(l * log2_p(flush(inl * l))), g);
    if (r != 0.0f) g = std::fma(il, flush(r * log2_p(flush(inr * r))), g);
    if (tc != 0) {
      const float v = flush(il * f32(tc));
      g = flush(g - flush(flush(v * logf_p(v)) / kLn2));
    }
  }
  return g;
}

// Same formulas on fixed-point class weights scaled back to float. It needs a first pass because
// the node's and the left side's total weights are sums over the classes.
std::optional<float> weighted_classifier_gain(bool entropy, const RfHistograms& h, std::int64_t j, float weight_scale) {
  float wt_sum = 0.0f, wl_sum = 0.0f;
  for (std::int64_t c = 0; c < h.n_outputs; ++c) {
    wt_sum = flush(wt_sum + f32(h.weighted[c * h.nb + h.nb - 1]) / weight_scale);
    wl_sum = flush(wl_sum + f32(h.weighted[c * h.nb + j]) / weight_scale);
  }
  // A side with rows but no weight makes the candidate invalid, since its reciprocal would not be
  // finite.
  if (!(wt_sum > 0.0f && wl_sum > 0.0f && wt_sum - wl_sum > 0.0f)) return std::nullopt;
  const float il = flush(1.0f / wt_sum), inl = flush(1.0f / wl_sum), ir = flush(1.0f / (wt_sum - wl_sum));
  float g = 0.0f;
  for (std::int64_t c = 0; c < h.n_outputs; ++c) {
    const float wl = f32(h.weighted[c * h.nb + j]) / weight_scale;
    const float wt = f32(h.weighted[c * h.nb + h.nb - 1]) / weight_scale;
    const float wr = wt - wl;
    if (!entropy) {
      const float a = flush(flush(wl) * flush(inl * flush(wl)));
      const float b = flush(flush(ir * flush(wr)) * flush(wr));
      const float v = flush(il * (wl + wr));
      g = std::fma(-v, v, std::fma(b, il, std::fma(a, il, g)));
      continue;
    }
    if (wl != 0.0f) g = std::fma(il, flush(flush(wl) * log2_p(flush(inl * flush(wl)))), g);
    if (wr != 0.0f) g = std::fma(il, flush(log2_p(flush(ir * flush(wr))) * flush(wr)), g);
    // The class weight is rebuilt from its two rounded parts rather than taken from wt, as the
    // Gini branch also does; the two can differ in the last bit.
    const float w = (0.0f + wl) + wr;
    if (w != 0.0f) {
      const float a = flush(il * w);
      g = flush(g - flush(flush(a * logf_p(a)) / kLn2));
    }
  }
  return g;
}

}  // namespace

std::optional<float> GainPerSplit(bool is_classifier, std::int64_t criterion, const RfHistograms& h,
                                  std::int64_t j, std::int64_t len, std::int64_t n_left, float target_scale,
                                  float weight_scale) {
  if (!is_classifier) return regressor_gain(criterion, h, j, len, n_left, target_scale);
  const bool entropy = criterion == kEntropy;
  // A positive weight_scale is what marks a weighted fit; otherwise h.weighted is not read and may
  // be empty.
  if (weight_scale > 0.0f) return weighted_classifier_gain(entropy, h, j, weight_scale);
  return classifier_gain(entropy, h, j, len, n_left);
}

void offer_split(HostSplit& a, const HostSplit& b) {
  // A blank record has the lowest gain and feature -1, so even a candidate carrying kLowestF32 as
  // its gain replaces it through the feature tie-break.
  if (b.gain > a.gain || (b.gain == a.gain && b.feature > a.feature)) {
    a = b;
    return;
  }
  if (!(b.gain == a.gain && b.feature == a.feature)) return;
  const bool runs = a.bin_lo >= 0 && a.bin_hi >= a.bin_lo && b.bin_lo >= 0 && b.bin_hi >= b.bin_lo;
  // Prefix counts do not fall from bin to bin, so an equal n_left for the same feature means that
  // the bins in between hold no rows of this node. The candidates are one partition, and the
  // widened run is kept so that a middle threshold can be chosen later.
  if (runs && b.n_left == a.n_left) {
    a.bin_lo = std::min(a.bin_lo, b.bin_lo);
    a.bin_hi = std::max(a.bin_hi, b.bin_hi);
    if (b.threshold > a.threshold) a.threshold = b.threshold;
  } else if (b.threshold > a.threshold) {
    a.threshold = b.threshold;
    a.gain = b.gain;
    a.n_left = b.n_left;
    a.bin_lo = b.bin_lo;
    a.bin_hi = b.bin_hi;
  }
}

// Hashes seed, tree and node with byte-wise FNV-1a, then expands the hash into 24 round keys. The
// seed takes 8 bytes whatever its size, unlike in host_tree_key.
NodeFeatureOrder::NodeFeatureOrder(std::uint64_t seed, std::int64_t tree, std::int64_t node, std::int64_t n_cols) {
  std::uint32_t h = 0x811C9DC5u;
  auto mix = [&](std::uint64_t word, int n) {
    for (int b = 0; b < n; ++b) {
      h ^= static_cast<std::uint32_t>((word >> (8 * b)) & 0xFFu);
      h *= 0x01000193u;
    }
  };
  mix(seed, 8);
  mix(static_cast<std::uint64_t>(tree), 4);
  mix(static_cast<std::uint64_t>(node), 4);
  constexpr std::uint64_t kMod = 2147483647;
  std::uint64_t s = h % kMod;
  // The generator multiplies its state, so a state of 0 would stay 0 forever.
  if (s == 0) s = 1;
  auto draw16 = [&] {
    // Accepts 0x7FFF0000 values of s - 1, a multiple of 65536, so that the low 16 bits are not
    // biased by an incomplete last block.
    do s = s * 48271 % kMod;
    while (s - 1 > 0x7FFEFFFFu);
    return static_cast<std::uint32_t>((s - 1) & 0xFFFFu);
  };
  for (auto& k : keys_) {
    // The high half is drawn in a statement of its own because the evaluation order of two calls
    // in one expression is unspecified.
    const std::uint32_t hi = draw16();
    k = (hi << 16) | draw16();
  }
  m_ = std::max<std::int64_t>(n_cols, 1);
  // The permutation works on a power of two that covers the columns, with at least 8 bits. For 300
  // columns bit_width(299) = 9, split into 4 left and 5 right bits.
  int bits = 8;
  if (m_ > 1) bits = std::max(8, static_cast<int>(std::bit_width(static_cast<std::uint64_t>(m_ - 1))));
  left_ = bits / 2;
  right_ = bits - left_;
}

// Runs 24 invertible rounds over the power-of-two range and repeats while the result is not a
// column. Since the rounds are a bijection, a walk that starts at an i below m_ must come back
// below m_, and different i give different columns. An i outside [0, m_) breaks that guarantee.
std::int64_t NodeFeatureOrder::operator()(std::int64_t i) const {
  const std::uint64_t lmask = (std::uint64_t{1} << left_) - 1, rmask = (std::uint64_t{1} << right_) - 1;
  std::uint64_t v = static_cast<std::uint64_t>(i);
  do {
    std::uint64_t a = v >> right_, b = v & rmask;
    for (std::uint32_t key : keys_) {
      // The multiplier is odd, so the low bits of p determine a. They go into nb together with the
      // top bits of b, and the low bits of b go into na, so nothing is lost in a round.
      const std::uint64_t p = a * 0xD2B74407B1CE6E93ull;
      const std::uint64_t na = (key ^ (p >> 32) ^ b) & lmask;
      const std::uint64_t nb = (((p << (right_ - left_)) & 0xFFFFFFFFu) | (b >> left_)) & rmask;
      a = na;
      b = nb;
    }
    v = (a << right_) | b;
  } while (v >= static_cast<std::uint64_t>(m_));
  return static_cast<std::int64_t>(v);
}

namespace {

constexpr int kLanes = 128;
constexpr int kWarp = 32;

// Five shuffle-down steps over 32 records, each against a snapshot of the previous step.
void warp_reduce(HostSplit* lanes) {
  for (int offset = 16; offset >= 1; offset /= 2) {
    // Without the copy, lane 16 would read lane 0 after lane 0 had already been updated in the
    // same step.
    HostSplit snap[kWarp];
    std::copy(lanes, lanes + kWarp, snap);
    for (int l = 0; l < kWarp; ++l) offer_split(lanes[l], snap[(l + offset) % kWarp]);
  }
}

}  // namespace

// For each feature it builds histograms, turns them into prefix sums, scores the bins and reduces
// them to one record, which is then offered to the best over features. The histogram vectors are
// reused between features.
HostSplit _node_best_split(const HostWorkItem& item, const RfSplitInputs& in, std::int64_t cnt, std::int64_t off) {
  HostSplit best;
  // A round past the last column has no features and leaves the blank record: feature -1 and stop
  // 0.
  if (cnt <= 0) return best;
  const RfHostQuantiles& q = *in.quantiles;
  const RfHostParams& p = *in.params;
  const NodeFeatureOrder order(p.seed, in.tree, item.node, in.n_cols);
  const std::int64_t classes = in.is_classifier ? in.n_outputs : 1;
  const bool weighted = in.is_classifier && in.weight_scale > 0.0f;
  std::vector<std::uint32_t> count;
  std::vector<std::int64_t> wsum, tsum;
  std::int64_t len = 0;
  bool pure = true;
  for (std::int64_t i = 0; i < cnt; ++i) {
    const std::int64_t f = order(off + i);
    const std::int64_t nb = q.n_unique.at(f);
    count.assign(static_cast<std::size_t>(classes * nb), 0);
    if (weighted) wsum.assign(count.size(), 0);
    if (!in.is_classifier) tsum.assign(static_cast<std::size_t>(nb), 0);
    const std::int32_t* codes = q.bin_codes.data() + f * in.n_rows;
    for (std::int64_t e = item.start; e < item.start + item.count; ++e) {
      const std::int32_t r = in.rows[e];
      const std::int64_t b = codes[r];
      if (in.is_classifier) {
        const std::int64_t at = in.codes[r] * nb + b;
        count.at(at) += 1;
        // Each row's weight is truncated to an integer before it is added, so the total does not
        // depend on row order. Leaves repeat this conversion, as they do for targets.
        if (weighted) wsum[at] += static_cast<std::int64_t>(in.weight_scale * in.weights[r]);
      } else {
        tsum.at(b) += static_cast<std::int64_t>(in.target_scale * in.targets[r]);
        count[b] += 1;
      }
    }
    for (std::int64_t c = 0; c < classes; ++c)
      for (std::int64_t j = 1; j < nb; ++j) {
        count[c * nb + j] += count[c * nb + j - 1];
        if (weighted) wsum[c * nb + j] += wsum[c * nb + j - 1];
      }
    if (!in.is_classifier)
      for (std::int64_t j = 1; j < nb; ++j) tsum[j] += tsum[j - 1];
    len = 0;
    std::int64_t top = 0;
    for (std::int64_t c = 0; c < classes; ++c) {
      len += count[c * nb + nb - 1];
      top = std::max<std::int64_t>(top, count[c * nb + nb - 1]);
    }
    // The class totals are the same whichever feature is histogrammed, so the value left by the
    // last feature holds for the node. With a regressor's single class it is always true, which is
    // why the stop test also asks for a classifier.
    pure = classes <= 0 || top == len;
    const RfHistograms h{nb, classes, count, wsum, tsum};

    HostSplit lanes[kLanes];
    // Lane t scores bins t, t + 128, t + 256 and so on; the lanes are then reduced in groups of 32
    // and the group winners once more.
    for (int t = 0; t < kLanes; ++t) {
      for (std::int64_t j = t; j < nb; j += kLanes) {
        std::int64_t n_left = 0;
        for (std::int64_t c = 0; c < std::max<std::int64_t>(classes, 1); ++c) n_left += count[c * nb + j];
        const std::int64_t n_right = len - n_left;
        // Repeated bootstrap rows count towards the leaf minimum as often as they were drawn.
        if (n_left < p.min_samples_leaf || n_right < p.min_samples_leaf) continue;
        const auto g = GainPerSplit(in.is_classifier, in.criterion, h, j, len, n_left, in.target_scale,
                                    in.weight_scale);
        float gain;
        if (!g) {
          // An invalid candidate passes just when min_split_gain is below the lowest finite float,
          // that is, minus infinity.
          if (!(p.min_split_gain < kLowestF32)) continue;
          gain = kLowestF32;
        } else {
          // The comparison is strict, so with min_split_gain = 0 a split that gains nothing is
          // dropped, and so is a NaN gain.
          if (!(p.min_split_gain < *g)) continue;
          gain = *g;
        }
        HostSplit cand;
        cand.gain = gain;
        cand.feature = static_cast<std::int32_t>(f);
        // Edges are spaced p.n_bins apart per column although the histograms use nb, so p.n_bins
        // must be the bin count the quantile tables were built with.
        cand.threshold = q.edges[p.n_bins * f + j];
        cand.n_left = n_left;
        cand.bin_lo = cand.bin_hi = static_cast<std::int32_t>(j);
        offer_split(lanes[t], cand);
      }
    }
    // Just 4 of the 32 slots are filled; the blank rest cannot beat or alter a real candidate.
    HostSplit block[kWarp];
    for (int w = 0; w < kLanes / kWarp; ++w) {
      warp_reduce(lanes + w * kWarp);
      block[w] = lanes[w * kWarp];
    }
    warp_reduce(block);
    HostSplit res = block[0];
    if (res.feature != -1 && 0 <= res.bin_lo && res.bin_lo <= res.bin_hi && res.bin_hi < nb) {
      // Places the threshold at the middle of the run of equivalent bins, rounded up: bins 2 to 5
      // give 2 + (3 + 1) / 2 = 4. The gain and n_left stay valid because the partition is the
      // same.
      const std::int32_t mid = res.bin_lo + (res.bin_hi - res.bin_lo + 1) / 2;
      res.threshold = q.edges[p.n_bins * f + mid];
      res.bin_lo = res.bin_hi = mid;
    }
    if (res.feature != -1) offer_split(best, res);
  }
  // A pure classifier node cannot gain from further features, so the flag ends its column rounds.
  // A negative min_split_gain could still accept a split without gain, so it leaves the flag off.
  best.stop = (len > 0 && pure && in.is_classifier && in.n_outputs >= 2 && p.min_split_gain >= 0.0f) ? 1 : 0;
  best.left_rows = 0;
  return best;
}

float _wcls_weight(std::span<const std::int64_t> acc, std::int64_t index, float scale) {
  return static_cast<float>(acc[static_cast<std::size_t>(index)]) / scale;
}

namespace {
// Counting sort of row indices in [0, n_rows), repeats kept.
void sort_rows(std::vector<std::int32_t>& rows, std::int64_t n_rows) {
  // Lists drawn without bootstrap or weights are already ascending unless they wrapped, and return
  // here without allocating the count table.
  if (std::is_sorted(rows.begin(), rows.end())) return;
  std::vector<std::int32_t> count(static_cast<std::size_t>(n_rows), 0);
  for (std::int32_t r : rows) ++count[r];
  std::size_t w = 0;
  for (std::int64_t r = 0; r < n_rows; ++r)
    for (std::int32_t k = 0; k < count[r]; ++k) rows[w++] = static_cast<std::int32_t>(r);
}
}  // namespace

// Search, partition and node creation run as three passes over a batch, followed by one pass that
// fills the leaves. The row list keeps its size; splits only reorder entries inside their own
// node's range.
_RfHostTree _rf_host_tree(std::int64_t t, const RfTreeInputs& in) {
  const RfHostParams& p = *in.split.params;
  const std::int64_t n_rows = in.split.n_rows, n_cols = in.split.n_cols, k = in.n_classes;
  std::vector<std::int32_t> rows =
      in.use_weighted_rows ? std::vector<std::int32_t>(in.weighted_rows.begin(), in.weighted_rows.end())
                           : host_sampled_rows(p.seed, in.tree_offset + t, p.bootstrap, n_rows, in.n_sampled, in.qcdf);
  // Every sum over a node's rows is an integer sum and the partition is stable, so the
  // tree does not depend on the order of its row list: ascending rows read the columns
  // in address order.
  sort_rows(rows, n_rows);
  const auto n = static_cast<std::int64_t>(rows.size());
  RfSplitInputs split = in.split;
  // The global index keys the feature order, so a tree is the same whichever range of trees it is
  // fitted in.
  split.tree = in.tree_offset + t;

  _RfHostTree tree;
  // These run parallel to the tree's node arrays: the first row entry, the number of entries, and
  // the reported count reduced to 32 bits.
  std::vector<std::int64_t> node_start, node_rows, node_cnt;
  auto add_node = [&](std::int64_t count, std::int64_t start, std::int64_t entries) {
    tree.feature.push_back(0);
    tree.threshold.push_back(0.0f);
    tree.left_child.push_back(-1);
    node_cnt.push_back(narrow32(count));
    tree.node_gain.push_back(0.0f);
    node_start.push_back(start);
    node_rows.push_back(entries);
  };
  add_node(n, 0, n);
  // The root is the first leaf. A split turns one leaf into two, so it adds one.
  std::int64_t n_leaves = 1;
  auto open = [&](std::int64_t count) { return count >= p.min_samples_split && (p.max_leaves == -1 || n_leaves < p.max_leaves); };

  std::vector<HostWorkItem> queue;
  if (p.max_depth > 0 && n >= p.min_samples_split && (p.max_leaves == -1 || p.max_leaves > 1))
    queue.push_back(HostWorkItem{0, 0, 0, n});
  bool leaves_full = false;
  std::vector<std::int32_t> scratch;
  for (std::size_t head = 0; head < queue.size();) {
    const std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(p.max_batch_size, 1)),
                                                    queue.size() - head);
    // Copied because children are pushed onto the queue while the batch is in use, which can
    // reallocate it.
    const std::vector<HostWorkItem> batch(queue.begin() + head, queue.begin() + head + width);
    head += width;
    std::vector<HostSplit> splits(width);
    std::vector<std::size_t> searching(width);
    for (std::size_t b = 0; b < width; ++b) searching[b] = b;
    // Nodes that found no split move on to the next block of their feature permutation; nodes with
    // a split or a stop flag drop out.
    for (std::int64_t r = 0; r < in.col_rounds && !searching.empty(); ++r) {
      const std::int64_t off = r * in.n_sampled_cols;
      // The last block may be short: 10 columns taken 4 at a time give counts of 4, 4 and 2.
      const std::int64_t cnt = std::min(in.n_sampled_cols, n_cols - off);
      std::vector<std::size_t> next;
      for (std::size_t b : searching) {
        split.rows = rows;
        HostSplit s = _node_best_split(batch[b], split, cnt, off);
        if (s.stop != 0) s.feature = -1;
        splits[b] = s;
        if (s.stop == 0 && s.feature == -1) next.push_back(b);
      }
      searching.swap(next);
    }
    for (std::size_t b = 0; b < width; ++b) {
      HostSplit& s = splits[b];
      s.left_rows = 0;
      if (s.feature < 0) continue;
      const HostWorkItem& it = batch[b];
      const float* col = in.x.data() + static_cast<std::int64_t>(s.feature) * n_rows;
      scratch.clear();
      std::int64_t w = it.start;
      for (std::int64_t e = it.start; e < it.start + it.count; ++e) {
        // Left rows are compacted in place, which works because w never passes e; right rows wait
        // in scratch and are copied behind them. Both sides keep their ascending order.
        if (s.threshold >= col[rows[e]]) rows[w++] = rows[e];
        else scratch.push_back(rows[e]);
      }
      s.left_rows = w - it.start;
      std::copy(scratch.begin(), scratch.end(), rows.begin() + w);
    }
    // Splits are applied in queue order, so the leaf limit cuts growth at the same node for every
    // batch size. Rows of a split that is then dropped were already reordered, but within one
    // leaf, whose sums do not depend on order.
    for (std::size_t b = 0; b < width && !leaves_full; ++b) {
      const HostSplit& s = splits[b];
      if (s.feature < 0) continue;
      if (p.max_leaves != -1 && n_leaves >= p.max_leaves) {
        leaves_full = true;
        break;
      }
      const HostWorkItem& it = batch[b];
      const std::int64_t node = it.node;
      // The right child has no stored index and is read as left + 1, so the two add_node calls
      // must follow each other with no other node between them.
      const auto l = static_cast<std::int64_t>(tree.feature.size());
      tree.feature[node] = s.feature;
      tree.threshold[node] = s.threshold;
      tree.left_child[node] = static_cast<std::int32_t>(l);
      node_cnt[node] = narrow32(node_rows[node]);
      tree.node_gain[node] = s.gain;
      const std::int64_t start = node_start[node], entries = node_rows[node];
      add_node(s.n_left, start, s.left_rows);
      ++n_leaves;
      // Checked after the leaf count was raised, so a child is not queued once the limit is
      // reached. The root has depth 0, so max_depth = 1 queues no children.
      if (it.depth + 1 < p.max_depth && open(node_cnt[l])) queue.push_back(HostWorkItem{l, it.depth + 1, start, s.left_rows});
      add_node(narrow32(node_cnt[node] - narrow32(s.n_left)), start + s.left_rows, entries - s.left_rows);
      if (it.depth + 1 < p.max_depth && open(node_cnt[l + 1]))
        queue.push_back(HostWorkItem{l + 1, it.depth + 1, start + s.left_rows, entries - s.left_rows});
    }
    // Nodes still in the queue keep left_child = -1 and so become leaves.
    if (leaves_full) break;
  }

  const auto n_nodes = static_cast<std::int64_t>(tree.feature.size());
  // Inner nodes keep a vector of zeros.
  tree.leaf_values.assign(static_cast<std::size_t>(n_nodes * k), 0.0f);
  // Fixed-point sums are 64-bit: bootstrap repeats can push a 32-bit sum past its range.
  std::vector<std::int64_t> acc(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < n_nodes; ++i) {
    if (tree.left_child[i] != -1) continue;
    float* value = tree.leaf_values.data() + i * k;
    const std::int32_t* entry = rows.data() + node_start[i];
    const std::int64_t m = node_rows[i];
    std::fill(acc.begin(), acc.end(), 0);
    if (in.split.is_classifier && in.use_weighted_rows) {
      for (std::int64_t e = 0; e < m; ++e)
        acc.at(in.split.codes[entry[e]]) += static_cast<std::int64_t>(in.split.weight_scale * in.split.weights[entry[e]]);
      float total = 0.0f;
      for (std::int64_t c = 0; c < k; ++c) total = flush(total + _wcls_weight(acc, c, in.split.weight_scale));
      // A leaf whose rows carry no weight keeps zeros instead of dividing by 0.
      if (total > 0.0f)
        for (std::int64_t c = 0; c < k; ++c) value[c] = flush(_wcls_weight(acc, c, in.split.weight_scale) / total);
    } else if (in.split.is_classifier) {
      for (std::int64_t e = 0; e < m; ++e) acc.at(in.split.codes[entry[e]]) += 1;
      std::int64_t sum = 0;
      for (std::int64_t v : acc) sum += v;
      if (sum > 0)
        for (std::int64_t c = 0; c < k; ++c) value[c] = flush(static_cast<float>(acc[c]) / static_cast<float>(sum));
    } else if (m > 0) {
      std::int64_t sum = 0;
      for (std::int64_t e = 0; e < m; ++e) sum += static_cast<std::int64_t>(in.split.target_scale * in.split.targets[entry[e]]);
      // The scale is taken out before the mean: with scale 1024, targets 1.5 and 2.5 sum to 4096,
      // which gives 4 and then 2.
      value[0] = flush((static_cast<float>(sum) / in.split.target_scale) / static_cast<float>(m));
    }
  }
  // Gains are recorded during growth either way, so they are cleared here when importance is not
  // wanted.
  if (in.want_importance) {
    tree.node_count.assign(node_cnt.begin(), node_cnt.end());
  } else {
    tree.node_gain.clear();
  }
  return tree;
}

}  // namespace deruzo::ensemble::host
