/*
 * Builds the normalised symmetric matrix P from per-row neighbour lists. A validity scan picks one
 * of two routes: a counting transpose merged with the sorted forward lists, or a slower adjacency
 * build that copes with repeated neighbours. Both give the same Entries form, columns ascending
 * within each row, which is then checked for size, summed and scaled.
 */
#include "x_ann/tsne_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/device_fold.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::x_ann {

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

// The insertion sort of both paths: an entry moves forward while its key is strictly smaller.
template <class T, class Key>
void insertion_sort(std::vector<T>& v, Key key) {
  // Equal keys keep their order because only a strictly smaller key moves. The cost is quadratic
  // in the list length at worst.
  for (std::size_t a = 1; a < v.size(); ++a) {
    T e = v[a];
    std::size_t b = a;
    while (b > 0 && key(e) < key(v[b - 1])) {
      v[b] = v[b - 1];
      --b;
    }
    v[b] = e;
  }
}

// Offsets are 64-bit here so that an oversized count can be held and refused before they are
// narrowed to JointP's 32 bits.
struct Entries {
  std::vector<std::int64_t> offsets;
  std::vector<std::int32_t> cols;
  std::vector<float> vals;
  void emit(std::int32_t c, float v) {
    cols.push_back(c);
    vals.push_back(v);
  }
};

bool distinct_in_range(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& idx) {
  // mark[c] is the last row that listed c, so nothing needs resetting between rows. If row 2 lists
  // 5, 7, 5, the third entry finds mark[5] == 2 and the scan fails.
  std::vector<std::int64_t> mark(sz(std::max<std::int64_t>(n, 0)), -1);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int32_t c = idx[sz(i * k + j)];
      if (c < 0 || c >= n || mark[sz(c)] == i) return false;
      mark[sz(c)] = i;
    }
  }
  return true;
}

// Requires in-range, distinct neighbours: indices are used as subscripts unchecked, and the merge
// pairs at most one forward entry with one transposed entry per column.
Entries counting_path(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& idx,
                      const std::vector<float>& pc) {
  // Counts go one slot up so that the prefix sum leaves starts. With n = 3, k = 1 and idx 1, 2, 1,
  // toff becomes 0, 0, 2, 3: row 1 is named by two sources, row 2 by one.
  std::vector<std::int64_t> toff(sz(n) + 1, 0);
  for (const std::int32_t c : idx) ++toff[sz(c) + 1];
  for (std::int64_t c = 0; c < n; ++c) toff[sz(c) + 1] += toff[sz(c)];
  std::vector<std::int32_t> tsrc(idx.size());
  std::vector<float> tval(idx.size());
  std::vector<std::int64_t> cursor(toff.begin(), toff.end() - 1);
  // Visiting sources in ascending order leaves every transposed list already sorted, which the
  // merge below relies on.
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t at = cursor[sz(idx[sz(i * k + j)])]++;
      tsrc[sz(at)] = static_cast<std::int32_t>(i);
      tval[sz(at)] = pc[sz(i * k + j)];
    }
  }
  Entries e;
  e.offsets.push_back(0);
  std::vector<std::pair<std::int32_t, float>> fwd(sz(k));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < k; ++j) fwd[sz(j)] = {idx[sz(i * k + j)], pc[sz(i * k + j)]};
    insertion_sort(fwd, [](const std::pair<std::int32_t, float>& p) { return p.first; });
    std::int64_t a = 0, b = toff[sz(i)];
    const std::int64_t b_end = toff[sz(i) + 1];
    while (a < k || b < b_end) {
      // The end tests come before the element reads, so neither list is read past its end once the
      // other has entries left.
      if (b >= b_end || (a < k && fwd[sz(a)].first < tsrc[sz(b)])) {
        e.emit(fwd[sz(a)].first, flush(fwd[sz(a)].second + 0.0f));
        ++a;
      } else if (a >= k || tsrc[sz(b)] < fwd[sz(a)].first) {
        e.emit(tsrc[sz(b)], flush(0.0f + tval[sz(b)]));
        ++b;
      } else {
        // Both directions exist. Row j adds the same two values in the other order, so the two
        // mirrored entries are equal.
        e.emit(fwd[sz(a)].first, flush(fwd[sz(a)].second + tval[sz(b)]));
        ++a;
        ++b;
      }
    }
    e.offsets.push_back(static_cast<std::int64_t>(e.cols.size()));
  }
  return e;
}

Entries adjacency_path(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& idx,
                       const std::vector<float>& pc) {
  std::vector<std::vector<std::int32_t>> adj(sz(n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int32_t c = idx[sz(i * k + j)];
      // Checked before c subscripts adj. Repeats are allowed on this path, out-of-range indices
      // are not.
      if (c < 0 || c >= n) DERUZO_ABORT("tsne_symmetrize: a neighbour index outside [0, n)");
      adj[sz(i)].push_back(c);
      adj[sz(c)].push_back(static_cast<std::int32_t>(i));
    }
  }
  // The value of the last entry of row a whose neighbour is b (0 if none).
  auto last_value = [&](std::int64_t a, std::int32_t b) {
    float v = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) {
      if (idx[sz(a * k + j)] == b) v = pc[sz(a * k + j)];
    }
    return v;
  };
  Entries e;
  e.offsets.push_back(0);
  for (std::int64_t i = 0; i < n; ++i) {
    std::vector<std::int32_t>& row = adj[sz(i)];
    insertion_sort(row, [](std::int32_t c) { return c; });
    for (std::size_t t = 0; t < row.size(); ++t) {
      // Sorting puts repeats side by side, and skipping them emits each column once. If row 0
      // lists 1 twice with 0.2 and 0.3, column 1 appears once, with 0.3 plus row 1's value for 0.
      if (t > 0 && row[t] == row[t - 1]) continue;
      e.emit(row[t], flush(last_value(i, row[t]) + last_value(row[t], static_cast<std::int32_t>(i))));
    }
    e.offsets.push_back(static_cast<std::int64_t>(e.cols.size()));
  }
  return e;
}

}  // namespace

void check_joint_entries(std::int64_t count) {
  // 2147483647 entries still fit; one more is refused.
  if (count > std::numeric_limits<std::int32_t>::max()) {
    throw Refusal("TSNE: the joint probabilities would hold " + std::to_string(count) +
                  " entries, past the int32 offsets; lower the perplexity");
  }
}

JointP tsne_symmetrize(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& idx,
                       const std::vector<float>& pc) {
  Entries e = (n < 1 || k < 1 || distinct_in_range(n, k, idx)) ? counting_path(n, k, idx, pc)
                                                                 : adjacency_path(n, k, idx, pc);
  const std::int64_t count = static_cast<std::int64_t>(e.cols.size());
  // Must precede the narrowing of the offsets below, which would otherwise wrap.
  check_joint_entries(count);
  const float total = core::host_sum_f32_fixed(e.vals, count);
  // A tiny or zero total is raised to the floor, so an all-zero input yields zeros instead of 0 /
  // 0. A NaN total is kept as the divisor and so shows in every value.
  const float den = flush(std::isnan(total) || total > 0x1p-23f ? total : 0x1p-23f);
  JointP p;
  p.offsets.assign(e.offsets.begin(), e.offsets.end());
  p.cols = std::move(e.cols);
  p.vals = std::move(e.vals);
  for (float& v : p.vals) v = flush(flush(v) / den);
  return p;
}

}  // namespace deruzo::x_ann
