#include "x_prep/host/mutual_info.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "core/radix_sort.hpp"
#include "x_prep/common.hpp"
#include "x_prep/mutual_info.hpp"
#include "x_prep/prims.hpp"

namespace deruzo::x_prep::host::mutual_info {

namespace {

using x_prep::mutual_info::cc_term_value;
using x_prep::mutual_info::cd_term_value;
using x_prep::mutual_info::dist_pair;
using x_prep::mutual_info::DistPair;
using x_prep::mutual_info::Neighbours;

constexpr float kFltMax = std::numeric_limits<float>::max();

inline bool finite(float v) { return std::fabs(v) <= kFltMax; }
inline float tie_of(const float* A, int64_t slot, int64_t k) { return slot != 0 ? flush(A[slot - 1 + k]) : 0.0f; }

// The window walk's next candidate around a centre: the nearer side, the left one on ties.
struct Walk {
  const float* value;
  float x;
  int64_t left, right, lo, hi;
  // Position of the next candidate and its distance, or -1 when both sides are exhausted.
  int64_t next(float& dist) const {
    const bool has_l = left >= lo, has_r = right < hi;
    if (!has_l && !has_r) return -1;
    const float dl = has_l ? std::fabs(flush(value[left] - x)) : kFltMax;
    const float dr = has_r ? std::fabs(flush(value[right] - x)) : kFltMax;
    const bool take_left = has_l && (!has_r || dl <= dr);
    dist = take_left ? dl : dr;
    return take_left ? left : right;
  }
  void step(int64_t j) {
    if (j == left)
      --left;
    else
      ++right;
  }
};

// Rows of one column in buckets of kBucket consecutive x-sorted positions, each bucket's
// rows sorted by their y value: the candidates of a bucket within a y distance are one run.
constexpr int64_t kBucket = 32;

struct YBuckets {
  std::vector<float> y;    // bucket by bucket, ascending
  std::vector<int64_t> pos;  // the x-sorted position of each entry
  int64_t n;

  YBuckets(const std::vector<float>& yx, int64_t n_) : y(n_), pos(n_), n(n_) {
    std::vector<std::pair<float, int64_t>> e;
    for (int64_t b = 0; b * kBucket < n; ++b) {
      const int64_t lo = b * kBucket, hi = std::min(lo + kBucket, n);
      e.clear();
      for (int64_t t = lo; t < hi; ++t) e.emplace_back(yx[t], t);
      std::sort(e.begin(), e.end(), [](const auto& u, const auto& v) { return u.first < v.first || (u.first == v.first && u.second < v.second); });
      for (int64_t t = lo; t < hi; ++t) {
        y[t] = e[t - lo].first;
        pos[t] = e[t - lo].second;
      }
    }
  }
  // Entries [first, last) of bucket b whose y distance |fl(y_j - v)| is at most R.
  std::pair<int64_t, int64_t> within(int64_t b, float v, float R) const {
    const int64_t lo = b * kBucket, hi = std::min(lo + kBucket, n);
    int64_t a = lo, z = hi;
    while (a < z) {  // first with fl(y_j - v) >= -R
      const int64_t m = a + (z - a) / 2;
      if (flush(y[m] - v) >= -R) z = m; else a = m + 1;
    }
    const int64_t first = a;
    z = hi;
    while (a < z) {  // first with fl(y_j - v) > R
      const int64_t m = a + (z - a) / 2;
      if (flush(y[m] - v) > R) z = m; else a = m + 1;
    }
    return {first, a};
  }
};

}  // namespace

std::vector<int64_t> _order(const std::vector<float>& values) {
  const std::size_t n = values.size();
  std::vector<std::uint32_t> keys(n), rows(n);
  for (std::size_t r = 0; r < n; ++r) {
    keys[r] = prims::order_key(values[r]);
    rows[r] = static_cast<std::uint32_t>(r);
  }
  // Stable on the value key over rows in increasing order: equal values stay in row order.
  core::stable_radix_sort(keys, rows);
  return std::vector<int64_t>(rows.begin(), rows.end());
}

int64_t _count_within(const _Sorted& s, int64_t lo, int64_t hi, float v, float e, float R, float T) {
  const float* val = s.value.data();
  const float* tie = s.tie.data();
  const auto absd = [&](int64_t j) { return std::fabs(flush(val[j] - v)); };
  const bool Z = R == 0.0f && T == 0.0f;
  const auto tie_ok = [&](int64_t j) {
    const DistPair q = dist_pair(v, e, val[j], tie[j]);
    return Z ? q.e == 0.0f : q.e < T;
  };
  int64_t a = lo, b = hi;
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    if (v > val[mid]) a = mid + 1; else b = mid;
  }
  const int64_t l = a;
  a = l;
  b = hi;
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    if (R > absd(mid)) a = mid + 1; else b = mid;
  }
  int64_t count = a - l;
  for (int64_t j = a; j < hi && absd(j) == R; ++j) count += tie_ok(j);
  a = lo;
  b = l;
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    if (R > absd(mid)) b = mid; else a = mid + 1;
  }
  count += l - a;
  for (int64_t j = a - 1; j >= lo && absd(j) == R; --j) count += tie_ok(j);
  return count;
}

void _run_split(int64_t n, const std::function<void(int64_t)>& fn) {
  if (n < 1) return;
  const int64_t w = n == 1 ? 1 : core::host_task_count(n, 1024);
  core::parallel_split(n, w, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) fn(r);
  });
}

void mi_cc_host_stage(float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiCcSlots>(p);
  const int64_t n = rec.rows, d = rec.cols, k = rec.k;
  if (n <= 0 || d <= 0) return;
  x_prep::mutual_info::require_k(k);
  const int64_t x0 = rec.x, y0 = rec.target, out = rec.terms_out, tx = rec.x_ties, ty = rec.target_ties;
  std::vector<float> Y(n), TY(n);
  bool y_finite = true;
  for (int64_t r = 0; r < n; ++r) {
    Y[r] = flush(A[y0 + r]);
    TY[r] = tie_of(A, ty, r);
    y_finite = y_finite && finite(Y[r]) && finite(TY[r]);
  }
  _Sorted SY;
  if (y_finite) {
    const std::vector<int64_t> o = _order(Y);
    SY.value.resize(n);
    SY.tie.resize(n);
    for (int64_t t = 0; t < n; ++t) {
      SY.value[t] = Y[o[t]];
      SY.tie[t] = TY[o[t]];
    }
  }
  for (int64_t c = 0; c < d; ++c) {
    bool sorted = y_finite;
    std::vector<float> X, TX;
    if (sorted) {
      X.resize(n);
      TX.resize(n);
      for (int64_t r = 0; r < n && sorted; ++r) {
        X[r] = flush(A[x0 + c + r * d]);
        TX[r] = tie_of(A, tx, c + r * d);
        sorted = finite(X[r]) && finite(TX[r]);
      }
    }
    if (!sorted) {
      _run_split(n, [&](int64_t r) { x_prep::mutual_info::mi_cc_unit(r * d + c, A, p); });
      continue;
    }
    const std::vector<int64_t> o = _order(X);
    _Sorted SX;
    SX.value.resize(n);
    SX.tie.resize(n);
    std::vector<float> YX(n), TYX(n);
    std::vector<int64_t> pos(n);
    for (int64_t t = 0; t < n; ++t) {
      const int64_t r = o[t];
      SX.value[t] = X[r];
      SX.tie[t] = TX[r];
      YX[t] = Y[r];
      TYX[t] = TY[r];
      pos[r] = t;
    }
    // point: the k-th joint neighbour, then the two counts by binary search. The walk goes
    // outward in x over buckets of kBucket consecutive x-sorted rows, nearest bucket first,
    // until a bucket's nearest x lies beyond the current k-th joint distance; inside a
    // bucket only the rows whose y distance is within that distance (inclusive, so equal
    // distances with smaller tie keys are offered) can enter, found by binary search in the
    // bucket's rows sorted by y. Every row that could enter is offered, in another order than
    // the scan's, which leaves the k-th pair unchanged.
    const YBuckets yb(YX, n);
    _run_split(n, [&](int64_t r) {
      const float x = X[r], ex = TX[r], y = Y[r], ey = TY[r];
      Neighbours nb(k);
      const int64_t P = pos[r], home = P / kBucket, nbk = (n + kBucket - 1) / kBucket;
      const auto scan = [&](int64_t b) {
        const auto [lo_i, hi_i] = yb.within(b, y, nb.kth().d);
        for (int64_t t = lo_i; t < hi_i; ++t) {
          const int64_t j = yb.pos[t];
          if (j == P) continue;
          nb.offer(joint(dist_pair(x, ex, SX.value[j], SX.tie[j]), dist_pair(y, ey, YX[j], TYX[j])));
        }
      };
      scan(home);
      int64_t left = home - 1, right = home + 1;
      for (;;) {
        const bool has_l = left >= 0, has_r = right < nbk;
        if (!has_l && !has_r) break;
        const float dl = has_l ? std::fabs(flush(SX.value[std::min((left + 1) * kBucket, n) - 1] - x)) : kFltMax;
        const float dr = has_r ? std::fabs(flush(SX.value[right * kBucket] - x)) : kFltMax;
        const bool take_left = has_l && (!has_r || dl <= dr);
        if ((take_left ? dl : dr) > nb.kth().d) break;
        scan(take_left ? left-- : right++);
      }
      const float R = nb.kth().d, T = nb.kth().e;
      A[out + c + r * d] = cc_term_value(_count_within(SX, 0, n, x, ex, R, T), _count_within(SY, 0, n, y, ey, R, T));
    });
  }
}

bool _cd_column(float* A, int64_t n, int64_t x_off, int64_t x_stride, int64_t tie_slot, int64_t label_off,
                int64_t label_stride, int64_t count_off, int64_t k, int64_t out_off, int64_t out_stride) {
  x_prep::mutual_info::require_k(k);
  std::vector<float> X(n), E(n);
  std::vector<int64_t> L(n);
  int64_t top = -1;
  for (int64_t r = 0; r < n; ++r) {
    X[r] = flush(A[x_off + r * x_stride]);
    E[r] = tie_of(A, tie_slot, r * x_stride);
    L[r] = fcode(A[label_off + r * label_stride]);
    if (!finite(X[r]) || !finite(E[r]) || L[r] < 0) return false;
    if (L[r] > top) top = L[r];
  }
  const std::vector<int64_t> order = _order(X);
  // Class blocks, class 0 first, each in ascending value order: a stable sort of the value
  // order by class.
  std::vector<std::uint64_t> cls(n);
  std::vector<std::uint32_t> rows(n);
  for (int64_t t = 0; t < n; ++t) {
    cls[t] = static_cast<std::uint64_t>(L[order[t]]);
    rows[t] = static_cast<std::uint32_t>(order[t]);
  }
  if (top > 0) core::stable_radix_sort(cls, rows);
  _Sorted block;
  block.value.resize(n);
  block.tie.resize(n);
  std::vector<int64_t> pos(n), lo(n), hi(n), N(n);
  for (int64_t b = 0; b < n;) {
    int64_t e = b;
    while (e < n && cls[e] == cls[b]) ++e;
    const int64_t count = fcode(A[count_off + static_cast<int64_t>(cls[b])]);
    for (int64_t t = b; t < e; ++t) {
      const int64_t r = rows[t];
      block.value[t] = X[r];
      block.tie[t] = E[r];
      pos[r] = t;
      lo[r] = b;
      hi[r] = e;
      N[r] = count;
    }
    b = e;
  }
  _Sorted kept;
  for (int64_t t = 0; t < n; ++t)
    if (N[order[t]] >= 2) {
      kept.value.push_back(X[order[t]]);
      kept.tie.push_back(E[order[t]]);
    }
  const int64_t kept_n = static_cast<int64_t>(kept.value.size());
  _run_split(n, [&](int64_t r) {
    float& dst = A[out_off + r * out_stride];
    if (N[r] <= 1) {
      dst = 0.0f;
      return;
    }
    const int64_t kk = k < N[r] - 1 ? k : N[r] - 1;
    const float x = X[r], e = E[r];
    Neighbours nb(kk);
    Walk w{block.value.data(), x, pos[r] - 1, pos[r] + 1, lo[r], hi[r]};
    int64_t done = 0;
    float prev = 0.0f;
    for (;;) {
      float dist = 0.0f;
      const int64_t j = w.next(dist);
      if (j < 0 || !(done < kk || dist == prev)) break;
      nb.offer(dist_pair(x, e, block.value[j], block.tie[j]));
      ++done;
      prev = dist;
      w.step(j);
    }
    const float R = nb.kth().d, T = nb.kth().e;
    dst = cd_term_value(kk, N[r], _count_within(kept, 0, kept_n, x, e, R, T));
  });
  return true;
}

namespace {

// Columns one after another: the sorted method, or the per-row term where it declines.
void cd_stage(float* A, int64_t n, int64_t d, int64_t k, const std::function<std::array<int64_t, 9>(int64_t)>& args) {
  if (n <= 0 || d <= 0) return;
  x_prep::mutual_info::require_k(k);
  for (int64_t c = 0; c < d; ++c) {
    const std::array<int64_t, 9> v = args(c);
    if (_cd_column(A, n, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8])) continue;
    _run_split(n, [&](int64_t r) {
      A[v[7] + r * v[8]] = flush(x_prep::mutual_info::_cd_term(A, r, n, v[0], v[1], v[2], v[3], v[4], v[5], v[6]));
    });
  }
}

}  // namespace

void mi_cd_host_stage(float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiCdSlots>(p);
  const int64_t d = rec.cols;
  cd_stage(A, rec.rows, d, rec.k, [&](int64_t c) {
    return std::array<int64_t, 9>{int64_t{rec.x} + c, d, rec.x_ties > 0 ? int64_t{rec.x_ties} + c : 0,
                                  rec.labels, 1, rec.counts, rec.k, int64_t{rec.terms_out} + c, d};
  });
}

void mi_dc_host_stage(float* A, const int32_t* p) {
  const auto rec = core::slots_of<MiDcSlots>(p);
  const int64_t d = rec.cols;
  cd_stage(A, rec.rows, d, rec.k, [&](int64_t c) {
    return std::array<int64_t, 9>{rec.x, 1, rec.x_ties, int64_t{rec.labels} + c, d,
                                  int64_t{rec.counts} + c * int64_t{rec.counts_stride}, rec.k,
                                  int64_t{rec.terms_out} + c, d};
  });
}

}  // namespace deruzo::x_prep::host::mutual_info
