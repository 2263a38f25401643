#include "x_metrics/labels.hpp"

#include <algorithm>
#include <bit>

namespace deruzo::x_metrics::labels {

using namespace common;

FloorDiv floor_div(std::int64_t i, std::int64_t d) {
  if (d == 0) return {0, i};
  std::int64_t q = i / d, r = i % d;
  if (r != 0 && ((r < 0) != (d < 0))) {
    q -= 1;
    r += d;
  }
  return {q, r};
}

void task_indicator(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int64_t n = p[2], k = p[3];
  for (std::int64_t i = lo; i < hi; ++i) {
    std::int64_t r, c;
    if (p[4] != 0) {
      const FloorDiv f = floor_div(i, k);
      r = f.q, c = f.r;
    } else {
      const FloorDiv f = floor_div(i, n);
      c = f.q, r = f.r;
    }
    a.set_i32(p[1] + i, c == a.i32(p[0] + r) ? 1 : 0);
  }
}

void task_repeat(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  for (std::int64_t i = lo; i < hi; ++i) a.w[p[1] + i] = a.w[p[0] + floor_div(i, p[2]).q];
}

void task_interleave(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  for (std::int64_t i = lo; i < hi; ++i) {
    a.set_i32(p[1] + 2 * i, p[2]);
    a.w[p[1] + 2 * i + 1] = a.w[p[0] + i];
  }
}

void task_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  hi = std::min<std::int64_t>(hi, p[1]);
  for (std::int64_t i = lo; i < hi; ++i) {
    a.w[p[2] + i] = a.w[p[0] + i + 1] - a.w[p[0] + i];  // 32-bit wrap-around
  }
}

void task_domain(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  hi = std::min<std::int64_t>(hi, p[1]);
  for (std::int64_t i = lo; i < hi; ++i) {
    const float x = a.f(p[0] + i);
    const bool hit = p[2] == 0 ? x <= -1.0f : p[2] == 2 ? x < 0.0f : (x != 1.0f && x != 0.0f);
    if (hit) store_flag(a, p[3]);
  }
}

void task_prob_rows(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int64_t k = p[2];
  hi = std::min<std::int64_t>(hi, p[1]);
  for (std::int64_t r = lo; r < hi; ++r) {
    u64 acc = 0;
    bool nonfinite = false, outside = false;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t at = p[0] + r * k + j;
      const float x = a.f(at);
      acc = add(acc, E(a, at));
      nonfinite = nonfinite || (std::bit_cast<std::uint32_t>(x) << 1) >= 0xFF000000u;
      if (p[3] != 0) {
        a.set_f(p[4] + 2 * r, 1.0f - x);
        a.set_f(p[4] + 2 * r + 1, x);
      }
      outside = outside || x > 1.0f || x < 0.0f;
    }
    if (nonfinite) store_flag(a, p[5]);
    if (outside) store_flag(a, p[5] + 1);
    if (p[3] == 0 && (sub(acc, kOne) & 0x7FFFFFFFFFFFFFFFull) >= 0x3F36A09E60000001ull) store_flag(a, p[5] + 2);
  }
}

}  // namespace deruzo::x_metrics::labels
