#include "x_metrics/finish.hpp"

#include <algorithm>

#include "x_metrics/labels.hpp"

namespace deruzo::x_metrics::finish {

using namespace common;

namespace {

constexpr u64 kAbs = 0x7FFFFFFFFFFFFFFFull;

void mean_out(const Arena& a, const std::int32_t* p, std::int64_t i) {
  u64 v = F(a, p[2] + i);
  if ((p[7] & 1) != 0) v = div(v, p[3] < 0 ? f64(p[4]) : F(a, p[3]));
  if ((p[7] & 2) != 0) v = sf::sf64_sqrt(v);
  put_d(a, p[5] + 2 * i, v);
  if (p[6] >= 0) a.set_f(p[6] + i, R(v));
}

void value_or_nan(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const u64 v = a.i32(p[3] + std::int64_t{p[4]} * i) == -1 ? kNaN : F(a, p[2] + i);
  put_d(a, p[5] + 2 * i, v);
  if (p[6] >= 0) a.set_f(p[6] + i, R(v));
}

void one_minus_ratio(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const u64 x = D(a, p[2] + 2 * i), y = D(a, p[3] + 2 * i);
  u64 s;
  if (!is_zero(y)) {
    s = sub(kOne, div(x, y));
  } else if (p[4] == 0) {
    s = is_zero(x) ? kNaN : (kInf | (u64{1} << 63));
  } else {
    s = is_zero(x) ? kOne : 0;
  }
  put_d(a, p[5] + 2 * i, s);
}

void average(const Arena& a, const std::int32_t* p) {
  const std::int64_t n = p[1];
  bool weighted = p[3] == 2;
  if (p[3] == 3) {
    for (std::int64_t j = 0; j < n && !weighted; ++j) weighted = !is_zero(D(a, p[4] + 2 * j));
  }
  if (!weighted) {
    u64 s = 0;
    for (std::int64_t j = 0; j < n; ++j) s = add(s, D(a, p[2] + 2 * j));
    put_d(a, p[5], div(s, f64(n)));
    return;
  }
  u64 num = 0, den = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    const u64 s = D(a, p[2] + 2 * j), w = D(a, p[4] + 2 * j);
    if (p[6] != 0 && (is_nan(s) || (is_zero(w) && (s & kAbs) == kInf))) {
      put_d(a, p[5], kNaN);
      return;
    }
    num = add(num, mul(s, w));
    den = add(den, w);
  }
  put_d(a, p[5], div(num, den));
}

void sign_scan(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const float x = a.f(p[2] + i);
  if (x < 0.0f) store_flag(a, p[3]);
  if (x <= 0.0f) store_flag(a, p[3] + 1);
}

// Kind 0, item i: element i of the k x d sums over its cluster's size.
void centroid(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const std::int64_t r = labels::floor_div(i, p[4]).q;
  const u64 v = div(F(a, p[2] + i), N(a, p[1] + r));
  put_d(a, p[6] + 2 * i, v);
  a.set_f(p[5] + i, flush(R(v)));
}

void spread(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const std::int64_t d = p[4];
  u64 acc = 0;
  for (std::int64_t j = 0; j < d; ++j) {
    const u64 g = div(F(a, p[2] + j), f64(p[3]));
    const u64 t = sub(D(a, p[1] + 2 * (i * d + j)), g);
    acc = add(acc, mul(t, t));
  }
  put_d(a, p[6] + 2 * i, acc);
}

void calinski(const Arena& a, const std::int32_t* p) {
  const std::int64_t n = p[4], k = p[5];
  u64 B = 0, W = 0;
  for (std::int64_t j = 0; j < k; ++j) {
    B = add(B, mul(N(a, p[1] + j), D(a, p[2] + 2 * j)));
    W = add(W, F(a, p[3] + j));
  }
  if (k < 1 || is_zero(W)) {
    put_d(a, p[6], kOne);
    return;
  }
  put_d(a, p[6], div(mul(B, f64(n - k)), mul(W, f64(k - 1))));
}

void distance(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const std::int64_t k = p[2], d = p[3];
  const std::int64_t ca = labels::floor_div(i, k).q, cb = i - k * ca;
  u64 acc = 0;
  for (std::int64_t j = 0; j < d; ++j) {
    const u64 t = sub(D(a, p[1] + 2 * (ca * d + j)), D(a, p[1] + 2 * (cb * d + j)));
    acc = add(acc, mul(t, t));
  }
  put_d(a, p[4] + 2 * i, sf::sf64_sqrt(acc));
}

bool negligible(u64 x) { return (x & kAbs) < 0x3E45798EE2308C3Bull; }

// Sign-and-magnitude order of bit patterns: negative NaN lowest, positive NaN highest.
bool greater(u64 x, u64 y) {
  auto key = [](u64 v) { return (v >> 63) != 0 ? ~v : (v | (u64{1} << 63)); };
  return key(x) > key(y);
}

void davies(const Arena& a, const std::int32_t* p) {
  const std::int64_t k = p[4];
  if (k < 1) {
    put_d(a, p[5], 0);
    return;
  }
  auto S = [&](std::int64_t c) { return div(F(a, p[2] + c), N(a, p[1] + c)); };
  auto M = [&](std::int64_t r, std::int64_t c) { return D(a, p[3] + 2 * (r * k + c)); };
  bool all_s = true, all_m = true;
  for (std::int64_t c = 0; c < k && all_s; ++c) all_s = negligible(S(c));
  for (std::int64_t e = 0; e < k * k && all_m; ++e) all_m = negligible(D(a, p[3] + 2 * e));
  if (all_s || all_m) {
    put_d(a, p[5], 0);
    return;
  }
  u64 total = 0;
  for (std::int64_t r = 0; r < k; ++r) {
    u64 m = kInf | (u64{1} << 63);
    const u64 si = S(r);
    for (std::int64_t c = 0; c < k; ++c) {
      u64 e = M(r, c);
      if (is_zero(e)) e = kInf;
      const u64 q = div(add(si, S(c)), e);
      if (greater(q, m) && !(is_zero(q) && is_zero(m))) m = q;
    }
    total = add(total, m);
  }
  put_d(a, p[5], div(total, f64(k)));
}

}  // namespace

void task_regression(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int32_t kind = p[0];
  if (kind == 3) {
    if (lo == 0 && hi > 0) average(a, p);
    return;
  }
  hi = std::min<std::int64_t>(hi, p[1]);
  for (std::int64_t i = lo; i < hi; ++i) {
    switch (kind) {
      case 0: mean_out(a, p, i); break;
      case 1: value_or_nan(a, p, i); break;
      case 2: one_minus_ratio(a, p, i); break;
      case 4: sign_scan(a, p, i); break;
      default: return;
    }
  }
}

void task_cluster(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int32_t kind = p[0];
  if (kind == 2 || kind == 4) {
    if (lo == 0 && hi > 0) kind == 2 ? calinski(a, p) : davies(a, p);
    return;
  }
  std::int64_t bound = 0;
  if (kind == 0) bound = std::int64_t{p[3]} * p[4];
  if (kind == 1) bound = p[5];
  if (kind == 3) bound = std::int64_t{p[2]} * p[2];
  hi = std::min(hi, bound);
  for (std::int64_t i = lo; i < hi; ++i) {
    if (kind == 0) centroid(a, p, i);
    if (kind == 1) spread(a, p, i);
    if (kind == 3) distance(a, p, i);
  }
}

}  // namespace deruzo::x_metrics::finish
