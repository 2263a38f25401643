#pragma once
// The golden-section step of the power-transform lambda search, shared by every form of
// the search (the per-evaluation op chains, the multi-point batches, the blocked chain and
// the one-call host fit) so that all of them take the same steps to the same bits.
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::power_search {

// The golden-section fraction, float32 0x3EC3910C.
inline constexpr float kFrac = 0.381966f;
// 16 · 0.381966 in float32 (0x40C3910C) and the initial inner points of [-8, 8].
inline constexpr float kSpan = 6.111456f;
inline const float kInnerC = flush(kSpan + -8.0f);
inline const float kInnerD = flush(8.0f - kSpan);

// One node of the search: bracket [lo, hi] with inner points c < d.
struct Bracket {
  float lo, hi, c, d;
  // The left outcome (the minimum lies below d): (lo, d, G, c), G = lo + k·(d - lo).
  Bracket left() const {
    const float a = flush(lo), dd = flush(d);
    return {a, dd, flush(a + flush(flush(dd - a) * kFrac)), flush(c)};
  }
  // The right outcome: (c, hi, d, C), C = hi - k·(hi - c).
  Bracket right() const {
    const float b = flush(hi), cc = flush(c);
    return {cc, b, flush(d), flush(b - flush(flush(b - cc) * kFrac))};
  }
  float mid() const { return flush(flush(flush(lo) + flush(hi)) * 0.5f); }
};

// Left when the value at d is NaN or not below the value at c (a tie goes left); a NaN at
// c alone goes right.
inline bool goes_left(float fc, float fd) { return fd != fd || fd >= fc; }

// The ten cells of one column's search state.
class State {
 public:
  State(float* arena, std::int64_t base, std::int64_t column) : s_(arena + base + 10 * column) {}
  float lo() const { return s_[0]; }
  float hi() const { return s_[1]; }
  float inner_c() const { return s_[2]; }
  float inner_d() const { return s_[3]; }
  float nll_c() const { return s_[4]; }
  float nll_d() const { return s_[5]; }
  float pending() const { return s_[6]; }
  // A column whose done cell is non-zero or NaN is left alone by every search op.
  bool settled() const { return !(s_[7] == 0.0f); }
  float log_term_sum() const { return s_[8]; }
  std::int32_t valid_count() const {
    std::int32_t v;
    std::memcpy(&v, s_ + 9, 4);
    return v;
  }
  Bracket bracket() const { return {s_[0], s_[1], s_[2], s_[3]}; }
  // The values (fc, fd) at the inner points once evaluation e >= 1 has produced v: the
  // second evaluation and a pending inner_d take v at d, otherwise v is the value at c.
  std::pair<float, float> with_value(float v, std::int64_t e) const {
    if (e == 1 || pending() == 2.0f) return {nll_c(), v};
    return {v, nll_d()};
  }

  void set_nll_c(float v) { s_[4] = v; }
  void set_nll_d(float v) { s_[5] = v; }
  void set_log_term_sum(float v) { s_[8] = v; }
  void set_valid_count(std::int32_t v) { std::memcpy(s_ + 9, &v, 4); }

  void init(bool settled) {
    s_[0] = -8.0f;
    s_[1] = 8.0f;
    s_[2] = kInnerC;
    s_[3] = kInnerD;
    s_[4] = 0.0f;
    s_[5] = 0.0f;
    s_[6] = 0.0f;
    s_[7] = settled ? 1.0f : 0.0f;
    s_[8] = 0.0f;
    set_valid_count(0);
  }

  // One step from the values fc at inner_c and fd at inner_d; returns the next trial point.
  float step(float fc, float fd) {
    const Bracket b = bracket();
    if (goes_left(fc, fd)) {
      const Bracket n = b.left();
      set(n);
      s_[4] = s_[5] = fc;
      s_[6] = 1.0f;
      return n.c;
    }
    const Bracket n = b.right();
    set(n);
    s_[4] = s_[5] = fd;
    s_[6] = 2.0f;
    return n.d;
  }

 private:
  void set(const Bracket& b) {
    s_[0] = b.lo;
    s_[1] = b.hi;
    s_[2] = b.c;
    s_[3] = b.d;
  }
  float* s_;
};

}  // namespace deruzo::x_prep::power_search
