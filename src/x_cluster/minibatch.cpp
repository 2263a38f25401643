/*
 * Fits k-means centres from batches of rows, either as a full run or as a single step whose state
 * the caller passes in and gets back. The full run scores its starting centres on one validation
 * sample, then repeats drawing, labelling, updating, reassigning and testing for a stop, and
 * finally labels the whole data. The single step treats its entire input as one batch. Both use
 * the same helpers to choose starts and to move rarely used centres onto data rows. Random choices
 * follow from one SplitMix64 state, so adding, dropping or reordering draws changes the results
 * after that point.
 */
#include "x_cluster/minibatch.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/refusal.hpp"
#include "core/splitmix64.hpp"
#include "x_cluster/common.hpp"
#include "x_cluster/post_bodies.hpp"

namespace deruzo::x_cluster::minibatch {

using bodies::SplitMix64;
using host::host_ops::HostOps;

namespace {

// Draws with replacement, so a row may occur twice. The same generator state gives the same rows,
// which minibatch_fit uses to recover a batch.
std::vector<std::int64_t> row_draws(SplitMix64& g, std::int64_t count, std::int64_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t q = 0; q < count; ++q) out.push_back(static_cast<std::int64_t>(g.index_below(n)));
  return out;
}

// Float64 sum of the distances in row order, each times its row's weight when weighted.
double weighted_sum(const std::vector<float>& dist, const std::vector<float>& w, const std::vector<std::int64_t>* rows) {
  if (w.empty()) return common::sum_f64(dist.data(), static_cast<std::int64_t>(dist.size()));
  double acc = 0.0;
  for (std::size_t j = 0; j < dist.size(); ++j) {
    // Distances are in sample order, so rows leads from a sample position back to the weight of
    // the original row; null means the two orders agree.
    const float wj = w[static_cast<std::size_t>(rows ? (*rows)[j] : static_cast<std::int64_t>(j))];
    acc += static_cast<double>(wj) * static_cast<double>(dist[j]);
  }
  return acc;
}

// The k starting positions in an m-row sample: a weighted choice without replacement
// (weights ws, or 1 each), or greedy k-means++ over the sample rows.
std::vector<std::int64_t> start_positions(HostOps& ops, const std::vector<float>& rows, std::int64_t m, std::int64_t d,
                                          std::int64_t k, SplitMix64& g, const std::vector<float>& ws, bool random) {
  if (!random) return common::greedy_kmeans_pp_indices(ops, rows, m, d, k, g, ws);
  std::vector<std::int64_t> chosen;
  std::vector<bool> taken(static_cast<std::size_t>(std::max<std::int64_t>(m, 0)));
  std::vector<double> cum(taken.size());
  for (std::int64_t c = 0; c < k; ++c) {
    double run = 0.0;
    for (std::int64_t j = 0; j < m; ++j) {
      // A taken row adds nothing and so gets an empty interval: weights 2, 3 and 5 with the middle
      // row taken give running sums 2, 2 and 7.
      run += taken[j] ? 0.0 : (ws.empty() ? 1.0 : static_cast<double>(ws[j]));
      cum[j] = run;
    }
    // The sum is 0 once the rows with weight run out, and also for an empty sample, so no draw is
    // made from nothing.
    if (!(run > 0.0)) throw Refusal("MiniBatchKMeans: fewer positive-weight rows than n_clusters in the init sample");
    const std::int64_t j = common::weighted_draw(cum, g);
    taken[j] = true;
    chosen.push_back(j);
  }
  return chosen;
}

// A non-finite value among the first `count` of `v` is refused by its flat index: a NaN
// centre would win no row and a NaN row would turn every sum it enters into NaN.
void refuse_non_finite(const std::vector<float>& v, std::int64_t count, const char* what) {
  // The smaller of the two lengths bounds the scan, so a short vector is not read past its end.
  const std::int64_t end = std::min<std::int64_t>(count, static_cast<std::int64_t>(v.size()));
  for (std::int64_t i = 0; i < end; ++i) {
    if (!std::isfinite(v[i])) {
      throw Refusal(std::string("MiniBatchKMeans: ") + what + " contains a non-finite value at flat index " +
                    std::to_string(i) + "; refused by name");
    }
  }
}

}  // namespace

// Marks the centres whose count lies below ratio times the largest count. Counts 100, 2 and 0 with
// ratio 0.01 give a threshold of 1 and mark only the last. The comparison is strict, so counts
// that are all 0 mark nothing. Needs k of at least 1, as counts[0] is read first.
std::vector<bool> mb_reassign_marks(const std::vector<float>& counts, std::int64_t k, std::int64_t batch,
                                    double ratio) {
  float top = counts[0];
  for (std::int64_t c = 1; c < k; ++c) {
    if (counts[c] > top) top = counts[c];
  }
  const double threshold = ratio * static_cast<double>(top);
  std::vector<bool> marks(static_cast<std::size_t>(k));
  std::int64_t r = 0;
  for (std::int64_t c = 0; c < k; ++c) {
    marks[c] = threshold > static_cast<double>(counts[c]);
    r += marks[c];
  }
  // At most half the batch may be replaced. With a batch of 4 and counts 0, 0, 0, 1 and 900 at
  // ratio 0.01, four centres are marked, and only the first two keep their marks.
  if (2 * r > batch) {
    std::vector<std::int64_t> order;
    for (std::int64_t c = 0; c < k; ++c) {
      std::size_t p = order.size();
      order.push_back(c);
      // Insertion sort by rising count; the strict comparison keeps equal counts in index order,
      // so which marks survive is determined.
      while (p > 0 && counts[order[p - 1]] > counts[c]) {
        order[p] = order[p - 1];
        --p;
      }
      order[p] = c;
    }
    for (std::int64_t p = batch / 2; p < k; ++p) marks[order[p]] = false;
  }
  return marks;
}

// Overwrites each marked centre with a drawn row and changes centres and counts in place. n_marks
// must equal the number of true marks and not exceed candidates, which the half-batch cap in
// mb_reassign_marks ensures.
void mb_reassign_apply(std::vector<float>& centres, std::vector<float>& counts, const std::vector<bool>& marks,
                       std::int64_t n_marks, const std::vector<float>& rows, const std::vector<std::int64_t>& row_numbers,
                       std::int64_t candidates, std::int64_t k, std::int64_t d, SplitMix64& g) {
  std::vector<std::int64_t> place(static_cast<std::size_t>(candidates));
  for (std::int64_t p = 0; p < candidates; ++p) place[p] = p;
  std::vector<std::int64_t> picks;
  for (std::int64_t p = 0; p < n_marks; ++p) {
    const std::uint64_t z = g.next();
    // A partial shuffle that never picks a position twice: with 4 candidates, p = 1 and z = 8, j
    // is 1 + 8 % 3 = 3. The equality test avoids a remainder by 0. Positions are distinct, but the
    // row numbers behind them can repeat if the batch was drawn with replacement.
    const std::int64_t j = candidates == p ? p : p + static_cast<std::int64_t>(z % static_cast<std::uint64_t>(candidates - p));
    std::swap(place[p], place[j]);
    picks.push_back(place[p]);
  }
  // Moved centres take the smallest count among the unmarked ones, so counts 0, 40 and 100 with
  // the first marked become 40, 40 and 100. If every centre is marked the value stays 0.
  float floor_count = 0.0f;
  bool any = false;
  for (std::int64_t c = 0; c < k; ++c) {
    if (marks[c]) continue;
    if (!any || counts[c] < floor_count) floor_count = counts[c];
    any = true;
  }
  std::int64_t q = 0;
  for (std::int64_t c = 0; c < k; ++c) {
    if (!marks[c]) continue;
    const std::int64_t row = row_numbers[static_cast<std::size_t>(picks[q++])];
    std::copy(rows.begin() + row * d, rows.begin() + row * d + d, centres.begin() + c * d);
    counts[c] = floor_count;
  }
}

MiniBatchResult minibatch_fit(HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                              const MiniBatchParams& p, const std::vector<float>& init_centres,
                              const std::vector<float>& sample_weight) {
  const std::int64_t k = p.n_clusters;
  const bool weighted = !sample_weight.empty();
  std::vector<double> cumulative;
  if (weighted) {
    if (n <= 0) throw Refusal("MiniBatchKMeans: sample_weight must have a positive sum");
    double total = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      // The negated form refuses a NaN weight as well as a negative one.
      if (!(sample_weight[i] >= 0.0f)) throw Refusal("MiniBatchKMeans: sample_weight must be non-negative");
      total += static_cast<double>(sample_weight[i]);
      // The running sums are kept because each weighted batch draw below searches them.
      cumulative.push_back(total);
    }
    if (!(total > 0.0)) throw Refusal("MiniBatchKMeans: sample_weight must have a positive sum");
  }
  // Passing this test also means n is at least 1, so b is at least 1 once batch_size is checked,
  // and the divisions by n and b are defined.
  if (k <= 0 || k > n) {
    throw Refusal("MiniBatchKMeans: n_samples=" + std::to_string(n) + " should be >= n_clusters=" + std::to_string(k));
  }
  if (p.batch_size <= 0) throw Refusal("MiniBatchKMeans: batch_size must be >= 1");
  if (p.reassignment_ratio < 0.0) throw Refusal("reassignment_ratio should be >= 0");
  if (!p.has_init && p.n_init < 1) {
    throw Refusal("MiniBatchKMeans: n_init must be >= 1 without given centres, got " + std::to_string(p.n_init));
  }
  refuse_non_finite(x, n * d, "X");
  if (p.has_init) refuse_non_finite(init_centres, k * d, "init");
  const std::int64_t b = std::min(p.batch_size, n);
  // An init_size below k, or an automatic 3 * b below k, is replaced by 3 * k. With k = 8,
  // init_size 5 gives 24, and an unset size with b = 1024 gives 3072; n caps either.
  std::int64_t m = p.init_size >= 1 ? (p.init_size < k ? 3 * k : p.init_size) : (3 * b < k ? 3 * k : 3 * b);
  m = std::min(m, n);
  // Integer division drops a part step: 100 passes over 1000 rows in batches of 300 make 333
  // steps.
  const std::int64_t steps = p.max_iter * n / b;
  const std::int64_t kd = k * d;

  SplitMix64 g{p.seed};
  const std::int64_t data = ops.put(x);
  // Drawn before any start and even when centres are given, so its draws come first in the
  // sequence. All starts are scored on these same rows, which makes their scores comparable.
  const std::vector<std::int64_t> val_rows = row_draws(g, m, n);
  const std::int64_t val = ops.put(common::gather_rows(x, d, val_rows));

  std::vector<float> best;
  double best_score = 0.0;
  const std::int64_t inits = p.has_init ? 1 : p.n_init;
  for (std::int64_t it = 0; it < inits; ++it) {
    std::vector<float> cand;
    if (p.has_init) {
      cand = init_centres;
    } else {
      const std::vector<std::int64_t> sample = row_draws(g, m, n);
      std::vector<float> ws;
      if (weighted) {
        for (std::int64_t r : sample) ws.push_back(sample_weight[r]);
      }
      std::vector<std::int64_t> chosen;
      for (std::int64_t pos : start_positions(ops, common::gather_rows(x, d, sample), m, d, k, g, ws, p.random_init)) {
        // The helper returns positions within the sample, which must be mapped back to rows of x.
        chosen.push_back(sample[pos]);
      }
      cand = common::gather_rows(x, d, chosen);
    }
    const std::int64_t cs = ops.put(cand);
    const std::int64_t lab = ops.zeros_i(m);
    const std::int64_t dist = ops.zeros(m);
    ops.nearest(val, m, cs, k, d, lab, dist);
    std::vector<std::int32_t> vl;
    std::vector<float> vd;
    ops.get_if(lab, m, dist, m, vl, vd);
    const double score = weighted_sum(vd, sample_weight, &val_rows);
    // The first start is taken whatever its score, so best is filled; later ones must be strictly
    // better, so a tie keeps the earlier start.
    if (it == 0 || score < best_score) {
      best = cand;
      best_score = score;
    }
  }

  std::vector<float> host_counts(static_cast<std::size_t>(k), 0.0f);
  std::vector<float> host_centres = best;
  const std::int64_t batch_rows = ops.zeros(b * d);
  const std::int64_t centres = ops.zeros(kd);
  const std::int64_t labels = ops.zeros_i(b);
  const std::int64_t dists = ops.zeros(b);
  const std::int64_t batch_idx = ops.zeros_i(b);
  const std::int64_t counts = ops.zeros(k);
  ops.set(centres, best);

  std::int64_t n_since = 0, no_improvement = 0, n_steps = steps > 0 ? steps : 0;
  double ewa = 0.0, ewa_min = 0.0;
  bool ewa_min_set = false;
  // Weight of the newest batch in the running inertia, capped at 1: b = 100 and n = 999 give 0.2.
  const double alpha = std::min(1.0, static_cast<double>(2 * b) / static_cast<double>(n + 1));
  std::vector<std::int64_t> batch_list;
  for (std::int64_t i = 0; i < steps; ++i) {
    // Remembered so that an unweighted batch can be drawn again on the host if centres are
    // reassigned.
    const std::uint64_t before = g.state;
    if (weighted) {
      batch_list.clear();
      std::vector<std::int32_t> as_i32;
      for (std::int64_t q = 0; q < b; ++q) {
        batch_list.push_back(common::weighted_draw(cumulative, g));
        as_i32.push_back(static_cast<std::int32_t>(batch_list.back()));
      }
      ops.set_i(batch_idx, as_i32);
    } else {
      ops.mb_draw(batch_idx, b, n, g.state);
      // SplitMix64 advances its state by a constant per draw, so adding b constants moves the host
      // generator past the batch.
      g.state += static_cast<std::uint64_t>(b) * core::kSplitMix64Gamma;
    }
    ops.gather_rows(data, d, batch_idx, b, batch_rows);
    ops.nearest(batch_rows, b, centres, k, d, labels, dists);
    ops.mb_update(batch_rows, b, labels, centres, counts, k, d);
    const post_bodies::FF inertia = post_bodies::ff_fold_host(0, ops._fp(dists), nullptr, nullptr, b);

    // Uses the counts from before this step's update. They start at 0, so the first step qualifies
    // at once; after that, with k = 8, b = 30 and no empty centre, every third step reaches 80.
    bool reseed = n_since + b >= 10 * k;
    for (float c : host_counts) reseed = reseed || c == 0.0f;
    n_since = reseed ? 0 : n_since + b;
    // Taken before the refresh, so the change below covers both the update and any reassignment.
    const std::vector<float> old = host_centres;
    host_counts = ops.get(counts, k);
    host_centres = ops.get(centres, kd);
    if (reseed && p.reassignment_ratio > 0.0) {
      const std::vector<bool> marks = mb_reassign_marks(host_counts, k, b, p.reassignment_ratio);
      const std::int64_t r = std::count(marks.begin(), marks.end(), true);
      if (r > 0) {
        std::vector<std::int64_t> rows = batch_list;
        if (!weighted) {
          // Replays the draws from the saved state, because only the slot holds the unweighted
          // batch indices; weighted ones are already in batch_list.
          SplitMix64 again{before};
          rows = row_draws(again, b, n);
        }
        mb_reassign_apply(host_centres, host_counts, marks, r, x, rows, b, k, d, g);
        // Both slots must be written back, or the next step would go on from the centres and
        // counts before the reassignment.
        ops.set(centres, host_centres);
        ops.set(counts, host_counts);
      }
    }
    double change = 0.0;
    if (p.tol > 0.0 && kd > 0) {
      for (std::int64_t j = 0; j < kd; ++j) {
        const double diff = static_cast<double>(host_centres[j]) - static_cast<double>(old[j]);
        change += diff * diff;
      }
    }
    // The first step's inertia is left out of the average and of both stopping tests.
    if (i >= 1) {
      const double per_row = (static_cast<double>(inertia.hi) + static_cast<double>(inertia.lo)) / static_cast<double>(b);
      if (i == 1) {
        ewa = per_row;
      } else {
        // An average of 4, a batch value of 2 and alpha 0.25 give 3 + 0.5 = 3.5.
        const double keep = ewa * (1.0 - alpha);
        const double add = per_row * alpha;
        ewa = keep + add;
      }
      const bool tol_stop = p.tol > 0.0 && change <= p.tol;
      if (!tol_stop) {
        // An equal or NaN average counts as no improvement; only a strictly lower one resets the
        // counter.
        if (ewa_min_set && !(ewa < ewa_min)) {
          ++no_improvement;
        } else {
          no_improvement = 0;
          ewa_min = ewa;
        }
        ewa_min_set = true;
      }
      // A negative limit turns this stop off, while a limit of 0 ends the run at its second step.
      if (tol_stop || (p.max_no_improvement >= 0 && no_improvement >= p.max_no_improvement)) {
        n_steps = i + 1;
        break;
      }
    }
  }

  MiniBatchResult res;
  res.centres = ops.get(centres, kd);
  const std::int64_t final_c = ops.put(res.centres);
  const std::int64_t all_lab = ops.zeros_i(n);
  const std::int64_t all_dist = ops.zeros(n);
  // Batch labels cover only drawn rows and older centres, so the whole data is labelled again with
  // the final centres.
  ops.nearest(data, n, final_c, k, d, all_lab, all_dist);
  std::vector<float> dist;
  ops.get_if(all_lab, n, all_dist, n, res.labels, dist);
  res.inertia = weighted_sum(dist, sample_weight, nullptr);
  res.counts = host_counts;
  res.n_steps = n_steps;
  // Passes over the data, rounded up: 7 steps of 300 on 1000 rows give 3099 / 1000 = 3.
  res.n_iter = (n + n_steps * b - 1) / n;
  return res;
}

out::ClusterOut minibatch_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                                const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const std::int64_t n = ints[0], d = ints[1], k = ints[2];
  MiniBatchParams p{k,         ints[3],    ints[4],     floats[0], ints[5], ints[6], ints[7], floats[1],
                    static_cast<std::uint64_t>(ints[9]), ints[8] != 0, ints.size() > 10 && ints[10] != 0};
  const bool has_w = ints.size() > 11 && ints[11] != 0;
  std::vector<float> init, w;
  // Weights follow the centres in y, so this is also their offset, and is 0 without given centres.
  // With k = 2, d = 3 and n = 5, centres fill y[0] to y[5] and weights y[6] to y[10].
  const std::int64_t kd = p.has_init && k > 0 && d > 0 ? k * d : 0;
  if (kd > 0) init.assign(y.begin(), y.begin() + kd);
  if (has_w && n >= 1) w.assign(y.begin() + kd, y.begin() + kd + n);
  MiniBatchResult r = minibatch_fit(ops, x, n, d, p, init, w);
  out::ClusterOut o;
  o.f32_arrays = {std::move(r.centres), std::move(r.counts)};
  o.i32_arrays = {std::move(r.labels)};
  o.scalars = {r.inertia, static_cast<double>(r.n_steps), static_cast<double>(r.n_iter)};
  return o;
}

out::ClusterOut minibatch_partial_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                                        const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const std::int64_t n = ints[0], d = ints[1], k = ints[2];
  const bool first = ints[3] != 0;
  const std::int64_t init = first ? ints[4] : 0;
  const std::int64_t kd = k * d;
  std::size_t at = 0;
  // Reads y front to back, so the calls below must stay in the order centres, counts, weights.
  auto take = [&](std::int64_t count) {
    std::vector<float> part(y.begin() + at, y.begin() + at + count);
    at += static_cast<std::size_t>(count);
    return part;
  };
  std::vector<float> centres = !first || init == 2 ? take(kd) : std::vector<float>();
  std::vector<float> counts = !first ? take(k) : std::vector<float>();
  const std::vector<float> w = ints[10] != 0 && n >= 1 ? take(n) : std::vector<float>();
  // The 64-bit state travels as two 32-bit halves, each of which a double holds exactly when the
  // state is returned.
  SplitMix64 g{(static_cast<std::uint64_t>(ints[8]) << 32) | static_cast<std::uint64_t>(ints[9])};
  const double ratio = floats[0];
  const std::int64_t m = std::min(ints[5], n);

  if (first) {
    if (k < 1 || k > n) {
      throw Refusal("MiniBatchKMeans: n_samples=" + std::to_string(n) + " should be >= n_clusters=" + std::to_string(k));
    }
    if (init != 1 && init != 2 && ints[5] < 1) {
      throw Refusal("MiniBatchKMeans: init_size must be >= 1 for the k-means++ start, got " + std::to_string(ints[5]));
    }
  }
  refuse_non_finite(x, n * d, "X");
  if (first && init == 2) refuse_non_finite(centres, kd, "init");
  if (first) {
    if (init != 2) {
      std::vector<std::int64_t> sample;
      for (std::int64_t q = 0; q < m; ++q) {
        // A sample size of n or more takes each row once in order and uses no draws; a smaller one
        // draws with replacement.
        sample.push_back(ints[5] >= n ? q : static_cast<std::int64_t>(g.index_below(static_cast<std::uint64_t>(n))));
      }
      std::vector<float> ws;
      if (!w.empty()) {
        for (std::int64_t r : sample) ws.push_back(w[r]);
      }
      const std::vector<float> rows = common::gather_rows(x, d, sample);
      std::vector<std::int64_t> chosen;
      for (std::int64_t pos : start_positions(ops, rows, m, d, k, g, ws, init == 1)) chosen.push_back(sample[pos]);
      centres = common::gather_rows(x, d, chosen);
    }
    // Zero counts make the first call eligible for reassignment below.
    counts.assign(static_cast<std::size_t>(k), 0.0f);
  }

  const std::int64_t c = ints[6] + (first ? 0 : ints[7]);
  // Decided on the counts before the update. With k = 8 a total of 70 is carried on if no count is
  // 0, while 80 resets the counter.
  bool eligible = c >= 10 * k;
  for (float v : counts) eligible = eligible || v == 0.0f;
  const std::int64_t counter = eligible ? 0 : c;

  // Uploads the current centres at each call, so the call after the update sees the changed ones.
  auto label = [&](std::vector<std::int32_t>& labels, std::vector<float>* dist) {
    const std::int64_t data = ops.zeros(n * d);
    ops.set(data, x);
    const std::int64_t cs = ops.zeros(kd);
    ops.set(cs, centres);
    const std::int64_t lab = ops.zeros_i(n);
    const std::int64_t ds = ops.zeros(n);
    ops.nearest(data, n, cs, k, d, lab, ds);
    std::vector<float> unused;
    ops.get_if(lab, n, ds, n, labels, dist ? *dist : unused);
  };
  std::vector<std::int32_t> labels;
  label(labels, nullptr);
  // Changes centres and counts in place, using the labels found with the old centres; a null
  // weight pointer stands for the unweighted case.
  host::host_ops::centre_update(centres.data(), counts.data(), x.data(), labels.data(), w.empty() ? nullptr : w.data(),
                                n, k, d);
  if (eligible && ratio > 0.0) {
    const std::vector<bool> marks = mb_reassign_marks(counts, k, n, ratio);
    const std::int64_t r = std::count(marks.begin(), marks.end(), true);
    if (r > 0) {
      // The batch is the whole input, so candidate positions and row numbers are the same.
      std::vector<std::int64_t> rows(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) rows[i] = i;
      mb_reassign_apply(centres, counts, marks, r, x, rows, n, k, d, g);
    }
  }
  std::vector<float> dist;
  // Labels and distances are taken again so that the returned labels and inertia match the
  // returned centres.
  label(labels, &dist);
  double inertia = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    inertia += (w.empty() ? 1.0 : static_cast<double>(w[i])) * static_cast<double>(dist[i]);
  }
  out::ClusterOut o;
  o.f32_arrays = {std::move(centres), std::move(counts)};
  o.i32_arrays = {std::move(labels)};
  o.scalars = {inertia, static_cast<double>(counter), static_cast<double>(g.state >> 32),
               static_cast<double>(g.state & 0xFFFFFFFFu)};
  return o;
}

}  // namespace deruzo::x_cluster::minibatch
