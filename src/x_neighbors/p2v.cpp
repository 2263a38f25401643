/*
 * Converts labels, masks and small arrays between the forms the proximity operations use.
 * Element-wise conversions go through cells, which hands index ranges to _items and computes each
 * output from its flat index, so a row may be split between ranges. Counting, relabelling,
 * compaction and the row sort carry state from entry to entry and run as plain loops. Where
 * arguments can be refused, the checks precede the first store to an output.
 */
#include "x_neighbors/p2v.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "x_neighbors/bitonic.hpp"
#include "x_neighbors/host_ops.hpp"

namespace deruzo::x_neighbors::p2v {

using host_ops::_items;

namespace {

const float kNaN = std::bit_cast<float>(0x7fc00000u);

// The item for index i must write only places that no other index writes, because ranges may run
// on different workers.
template <class Item>
void cells(std::int64_t count, Item&& item) {
  _items(count, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) item(i);
  });
}

// Guards positions that are stored as int32: 2^31 - 1 passes, 2^31 is refused.
void check_int32(const char* entry, const char* what, std::int64_t v) {
  if (v >= (std::int64_t{1} << 31))
    throw Refusal(std::string(entry) + ": " + what + " must be below 2^31, got " + std::to_string(v));
}

}  // namespace

void class_counts(const std::int32_t* labels, float* counts, std::int32_t* flag, std::int64_t n, std::int64_t k) {
  // 64-bit counters: one class may hold more rows than an int32 counts.
  std::vector<std::int64_t> cnt(static_cast<std::size_t>(k), 0);
  if (k >= 1) flag[0] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t L = labels[i];
    if (L < 0 || L >= k)
      flag[0] = 1;
    else
      ++cnt[L];
  }
  // Converted once at the end; a float32 counter stepped by 1 would stop growing at 2^24.
  for (std::int64_t c = 0; c < k; ++c) counts[c] = static_cast<float>(cnt[c]);
}

void const_cols(const float* X, std::int32_t* flag, std::int64_t n, std::int64_t d) {
  std::int32_t f = 0;
  for (std::int64_t i = 0, total = n * d; i < total && f == 0; ++i)
    if (!(X[i] == X[i % d])) f = 1;
  flag[0] = f;
}

void op_p2v_lp_labels(const std::int32_t* codes, float* ld, float* ys, std::int32_t* unl, std::int64_t n,
                      std::int64_t c, std::int64_t u, float scale) {
  if (c < 1) return;
  cells(n * c, [&](std::int64_t i) {
    const std::int64_t r = i / c, j = i - r * c;
    const std::int64_t L = codes[r];
    // A negative u means that no code stands for unlabelled.
    const bool unlabelled = u >= 0 && L == u;
    // Codes above u move down to close its gap: with u = 1, codes 0 and 2 become classes 0 and 1,
    // and code 1 gets an all-zero row.
    const std::int64_t cls = u >= 0 && L > u ? L - 1 : L;
    ld[i] = !unlabelled && j == cls ? 1.0f : 0.0f;
    ys[i] = scale * ld[i];
    // Only the cell in column 0 writes unl[r], so a row split between ranges still has a single
    // writer.
    if (j == 0) unl[r] = unlabelled ? 1 : 0;
  });
}

void op_p2v_nan_indicator(const float* src, const float* cur, const std::int32_t* cols, float* res,
                          std::int64_t n, std::int64_t d, std::int64_t g, std::int64_t h) {
  // Every column index is tested before the first cell is written, so a refusal leaves res
  // untouched.
  if (n >= 1)
    for (std::int64_t j = 0; j < h; ++j)
      if (cols[j] < 0 || cols[j] >= d)
        throw Refusal("xn_p2v_nan_indicator: cols[" + std::to_string(j) + "] = " + std::to_string(cols[j]) +
                      " is outside [0, " + std::to_string(d) + ")");
  const std::int64_t w = g + h;
  if (w < 1) return;
  cells(n * w, [&](std::int64_t i) {
    const std::int64_t r = i / w, j = i - r * w;
    res[i] = j < g ? cur[r * g + j] : (std::isnan(src[r * d + cols[j - g]]) ? 1.0f : 0.0f);
  });
}

void op_p2v_mask_value(const float* x, float* res, std::int64_t n, float value) {
  // Float equality: a value of 0 also masks -0.0, and a NaN value matches nothing.
  cells(n, [&](std::int64_t i) { res[i] = x[i] == value ? kNaN : x[i]; });
}

void op_p2v_sign_label(const float* x, std::int32_t* res, std::int64_t n, std::int64_t mode, float t) {
  cells(n, [&](std::int64_t i) {
    const float v = x[i];
    // NaN becomes 1 in mode 0, because !(v < t) holds, and -1 in the other modes. Modes 0 and 1
    // place v == t on the positive side, the rest on the negative.
    const bool one = mode == 0 ? !(v < t) : (mode == 1 ? v >= t : v > t);
    res[i] = one ? 1 : -1;
  });
}

void op_p2v_zero_cols(const float* x, const std::int32_t* flags, float* res, std::int64_t n, std::int64_t d) {
  if (d < 1) return;
  // A flagged column becomes +0.0 even where x holds NaN.
  cells(n * d, [&](std::int64_t i) { res[i] = flags[i % d] != 0 ? 0.0f : x[i]; });
}

void relabel(const std::int32_t* labels, std::int32_t* codes, std::int32_t* summary, std::int64_t n, bool hold) {
  check_int32("xn_p2v_relabel", "n", n);
  // An empty input writes summary[0] alone.
  if (n < 1) {
    summary[0] = 0;
    return;
  }
  std::vector<std::int32_t> held;
  if (hold) {
    held.assign(labels, labels + n);
    labels = held.data();
  }
  // first is indexed by label and starts at n, above every row, so min finds the earliest one;
  // code is indexed by that earliest row.
  std::vector<std::int32_t> first(static_cast<std::size_t>(n), static_cast<std::int32_t>(n)),
      code(static_cast<std::size_t>(n), 0);
  summary[0] = 0;
  summary[1] = 0;
  // A negative label turns into an unsigned value of at least 2^31, which exceeds n, so one
  // comparison covers both ends.
  const auto valid = [&](std::int32_t L) { return static_cast<std::uint32_t>(L) < static_cast<std::uint64_t>(n); };
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t L = labels[i];
    if (!valid(L))
      summary[1] = 1;
    else
      first[L] = std::min(first[L], static_cast<std::int32_t>(i));
  }
  // Codes follow the order of first appearance, i.e. the running count of first occurrences.
  std::int32_t next = 0;
  // Labels 2, 0, 2, 9 with n = 4 give first[2] = 0 and first[0] = 1, hence codes 0, 1, 0, -1 and
  // summary 2, 1.
  for (std::int64_t i = 0; i < n; ++i)
    if (valid(labels[i]) && first[labels[i]] == i) code[i] = next++;
  summary[0] = next;
  for (std::int64_t i = 0; i < n; ++i) codes[i] = valid(labels[i]) ? code[first[labels[i]]] : -1;
}

void op_p2v_fill(float* res, std::int64_t n, float value) {
  cells(n, [&](std::int64_t i) { res[i] = value; });
}

void op_p2v_iota(std::int32_t* res, std::int64_t n) {
  // Passing through uint32 makes indices from 2^31 on wrap modulo 2^32.
  cells(n, [&](std::int64_t i) { res[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(i)); });
}

void op_p2v_negate(const float* x, float* res, std::int64_t n) {
  // Flips the sign bit directly, so zeros change sign and NaN payloads survive.
  cells(n, [&](std::int64_t i) { res[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x[i]) ^ 0x80000000u); });
}

namespace {

template <class T>
void transpose(const T* src, T* res, std::int64_t r, std::int64_t c) {
  if (r < 1 || c < 1) return;
  // For r = 2, c = 3, output 3 is row 1, column 1 of the result and reads src[1·3 + 1].
  cells(r * c, [&](std::int64_t i) { res[i] = src[(i % r) * c + i / r]; });
}

// The group of entry t: a binary search over the m offsets (0 when m < 2).
std::int32_t group_of(const std::int32_t* offsets, std::int64_t m, std::int64_t t) {
  // Offsets must ascend from at most t. The search keeps offsets[lo] <= t and returns the last
  // such index, which skips empty groups: offsets 0, 2, 2, 5 put t = 2 in group 2.
  if (m < 2) return 0;
  std::int64_t lo = 0, hi = m;
  for (;;) {
    const std::int64_t mid = (lo + hi) / 2;
    if (t < offsets[mid]) {
      if (mid - lo <= 1) return static_cast<std::int32_t>(lo);
      hi = mid;
    } else {
      if (hi - mid < 2) return static_cast<std::int32_t>(mid);
      lo = mid;
    }
  }
}

}  // namespace

void op_p2v_transpose(const float* src, float* res, std::int64_t r, std::int64_t c) { transpose(src, res, r, c); }

void op_p2v_transpose_i(const std::int32_t* src, std::int32_t* res, std::int64_t r, std::int64_t c) {
  transpose(src, res, r, c);
}

void op_p2v_row_sort(const std::int32_t* offsets, const std::int32_t* cols, const float* vals,
                     std::int32_t* out_cols, float* out_vals, std::int64_t m, std::int64_t e, std::int64_t P,
                     std::int64_t S) {
  check_int32("xn_p2v_row_sort", "e", e);
  if (e < 1) return;
  if (!bitonic::power_of_two(P) || P < e)
    throw Refusal("xn_p2v_row_sort: P must be a power of two of at least e, got P=" + std::to_string(P) +
                  ", e=" + std::to_string(e));
  const std::int64_t full = bitonic::full_steps(P);
  if (S > full)
    throw Refusal("xn_p2v_row_sort: S must be at most " + std::to_string(full) + " for P = " + std::to_string(P) +
                  ", got " + std::to_string(S));
  const auto sentinel = static_cast<std::int32_t>(e);
  std::vector<std::int32_t> perm(static_cast<std::size_t>(P)), grp(static_cast<std::size_t>(e));
  // Positions from e up to P are padding, marked with e, which is no valid entry.
  for (std::int64_t t = 0; t < P; ++t) perm[t] = t < e ? static_cast<std::int32_t>(t) : sentinel;
  for (std::int64_t t = 0; t < e; ++t) grp[t] = group_of(offsets, m, t);
  const auto before = [&](std::int32_t x, std::int32_t y) {
    if (grp[x] != grp[y]) return grp[x] < grp[y];
    if (vals[x] < vals[y]) return true;
    if (vals[x] > vals[y]) return false;
    // The position breaks ties, so equal values keep their input order although a bitonic network
    // is not stable. Values that compare neither way, such as NaN, also end here.
    return x < y;
  };
  bitonic::run(perm.data(), P, S, [&](std::int32_t a, std::int32_t b) {
    // True means b belongs before a. Padding sorts after every entry, and both sentinel tests come
    // before before(), which would index grp and vals with it.
    if (b == sentinel) return false;
    return a == sentinel || before(b, a);
  });
  for (std::int64_t t = 0; t < e; ++t) {
    out_cols[t] = cols[perm[t]];
    out_vals[t] = vals[perm[t]];
  }
}

void pos_compact(const float* x, std::int32_t* pos, float* vals, std::int32_t* count, std::int64_t n) {
  check_int32("xn_pos_compact", "n", n);
  std::int32_t k = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (x[i] > 0.0f) {
      pos[k] = static_cast<std::int32_t>(i);
      vals[k] = x[i];
      ++k;
    }
  count[0] = k;
}

}  // namespace deruzo::x_neighbors::p2v
