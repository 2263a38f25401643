#pragma once
// The kernel argument record of the sequence executor and the item bodies of its numbered
// kernels. Every body computes one item, writes only that item's outputs and flushes
// subnormals on the bits, so any split of the items gives the serial bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/flush.hpp"
#include "core/keyed_walk.hpp"
#include "checks/numerics.hpp"

namespace deruzo::sequence::ops {

// Operands of one kernel launch: 12 buffer addresses, 12 integers, 8 floats. No
// invariants; the caller sets every field the launched kernel reads (unused ones to 0).
struct Args {
  void* p0, *p1, *p2, *p3, *p4, *p5, *p6, *p7, *p8, *p9, *p10, *p11;
  std::int64_t i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11;
  float f0, f1, f2, f3, f4, f5, f6, f7;
};

namespace slots_detail {

// A pointer slot converted to the field's pointer type.
struct AnyPtr {
  void* v;
  template <class T>
  operator T*() const { return static_cast<T*>(v); }
};

template <class Part, class Word>
constexpr std::size_t kWords = std::is_empty_v<Part> ? 0 : sizeof(Part) / sizeof(Word);

template <class Part, class Word, class From, std::size_t N, std::size_t... K>
Part read(const From (&w)[N], std::index_sequence<K...>) {
  static_assert(std::is_aggregate_v<Part> && sizeof...(K) <= N);
  return Part{Word{w[K]}...};
}

template <class Part, class Word, class From, std::size_t N>
Part part(const From (&w)[N]) {
  return read<Part, Word>(w, std::make_index_sequence<kWords<Part, Word>>{});
}

// Stores the fields of part, in order, through the slot addresses w (Word: the slot type;
// pointer fields keep their address, whatever their pointee type).
template <class Word, class Part, std::size_t N>
void write(Word* const (&w)[N], const Part& part) {
  constexpr std::size_t n = kWords<Part, Word>;
  static_assert(n <= N && (std::is_empty_v<Part> || sizeof(Part) == n * sizeof(Word)));
  Word v[n > 0 ? n : 1];
  std::memcpy(v, &part, n * sizeof(Word));
  for (std::size_t k = 0; k < n; ++k) *w[k] = v[k];
}

}  // namespace slots_detail

// A kernel's named view of its launch record. Slots has up to three parts, each a struct of
// fields in slot order: `p` the pointer slots (p0 first, any object pointer type), `i` the
// integer slots (i0 first, int64) and `f` the float slots (f0 first); a part may be left
// out, and unnamed trailing slots are not read. The fields are copied one by one, so the
// view holds what the record holds.
template <class Slots>
Slots slots_of(const Args& a) {
  using namespace slots_detail;
  Slots s{};
  if constexpr (requires { s.p; }) {
    void* const w[] = {a.p0, a.p1, a.p2, a.p3, a.p4, a.p5, a.p6, a.p7, a.p8, a.p9, a.p10, a.p11};
    s.p = part<decltype(s.p), AnyPtr>(w);
  }
  if constexpr (requires { s.i; }) {
    const std::int64_t w[] = {a.i0, a.i1, a.i2, a.i3, a.i4, a.i5, a.i6, a.i7, a.i8, a.i9, a.i10, a.i11};
    s.i = part<decltype(s.i), std::int64_t>(w);
  }
  if constexpr (requires { s.f; }) {
    const float w[] = {a.f0, a.f1, a.f2, a.f3, a.f4, a.f5, a.f6, a.f7};
    s.f = part<decltype(s.f), float>(w);
  }
  return s;
}

// A builder's side of the same view: writes the named slots of s into a (pointer fields as
// they are, const or not) and leaves every other slot of a as it was.
template <class Slots>
void put_slots(Args& a, const Slots& s) {
  if constexpr (requires { s.p; }) {
    void** const w[] = {&a.p0, &a.p1, &a.p2, &a.p3, &a.p4, &a.p5, &a.p6, &a.p7, &a.p8, &a.p9, &a.p10, &a.p11};
    slots_detail::write(w, s.p);
  }
  if constexpr (requires { s.i; }) {
    std::int64_t* const w[] = {&a.i0, &a.i1, &a.i2, &a.i3, &a.i4, &a.i5, &a.i6, &a.i7, &a.i8, &a.i9, &a.i10, &a.i11};
    slots_detail::write(w, s.i);
  }
  if constexpr (requires { s.f; }) {
    float* const w[] = {&a.f0, &a.f1, &a.f2, &a.f3, &a.f4, &a.f5, &a.f6, &a.f7};
    slots_detail::write(w, s.f);
  }
}

// A record whose pointer slots all hold `hold` (an address no kernel reads through a slot it
// does not name) and whose other slots are 0.
inline Args held_record(void* hold) {
  Args a{};
  a.p0 = a.p1 = a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = hold;
  return a;
}

// The record of a builder's slots: s's named slots, every other slot 0 (pointers null).
template <class Slots>
Args record_of(const Slots& s) {
  Args a{};
  put_slots(a, s);
  return a;
}

// The same with every other pointer slot on hold (held_record).
template <class Slots>
Args record_of(const Slots& s, void* hold) {
  Args a = held_record(hold);
  put_slots(a, s);
  return a;
}

// a div b with a zero divisor giving 0 (the remainder is then the dividend).
inline std::int64_t qdiv(std::int64_t a, std::int64_t b) { return b == 0 ? 0 : a / b; }

// The slots of a product record (HostExec::_gemm, OP64): C (M × N at row stride c_ld) =
// A·B (+ C when `accumulate`), A element (r, k) at a[r·a_row + k·a_depth], B element (k, c)
// at b[k·b_depth + c·b_col]. OP64 adds the partials buffer and its chunking.
struct GemmSlots {
  struct {
    float* a;  // read only
    float* b;  // read only
    float* c;
    float* partials;  // OP64: chunk s of element e at partials[s·M·N + e]
  } p;
  struct {
    std::int64_t m;
    std::int64_t n;
    std::int64_t k;
    std::int64_t a_row;
    std::int64_t a_depth;
    std::int64_t b_depth;
    std::int64_t b_col;
    std::int64_t accumulate;
    std::int64_t c_ld;
    std::int64_t chunks;       // OP64
    std::int64_t chunk_depth;  // OP64
    std::int64_t phase;        // OP64: 0 partials, else the fold
  } i;
};

// Depth-split product: phase 0 writes the chunk partial of item = s·MN + e into the
// partials; phase 1 folds element e's `chunks` partials in order into C (onto the flushed C
// when accumulate).
inline void op_gemm_splitk(std::int64_t item, const Args& a) {
  const auto g = slots_of<GemmSlots>(a);
  const std::int64_t mn = g.i.m * g.i.n;
  const float* P = g.p.partials;
  if (g.i.phase == 0) {
    const std::int64_t s = qdiv(item, mn), e = item - s * mn;
    const std::int64_t r = qdiv(e, g.i.n), c = e - r * g.i.n;
    const std::int64_t k0 = s * g.i.chunk_depth;
    const std::int64_t k1 = k0 + g.i.chunk_depth < g.i.k ? k0 + g.i.chunk_depth : g.i.k;
    const float* A = g.p.a;
    const float* B = g.p.b;
    float acc = 0.0f;
    for (std::int64_t k = k0; k < k1; ++k) {
      acc = flush(std::fma(flush(B[k * g.i.b_depth + c * g.i.b_col]), flush(A[r * g.i.a_row + k * g.i.a_depth]), acc));
    }
    g.p.partials[item] = acc;
  } else {
    const std::int64_t r = qdiv(item, g.i.n), c = item - r * g.i.n;
    float* C = g.p.c;
    float acc = g.i.accumulate != 0 ? flush(C[r * g.i.c_ld + c]) : 0.0f;
    for (std::int64_t s = 0; s < g.i.chunks; ++s) acc = flush(acc + flush(P[item + s * mn]));
    C[r * g.i.c_ld + c] = acc;
  }
}

// dst[i] = flush(src[i]) for i < n.
inline void flush_copy(const float* src, float* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, flush8(_mm256_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] = flush(src[i]);
}

// The slots of a column sum (OP3, OP61): x has `rows` rows at row stride `ld`.
struct ColsumSlots {
  struct {
    const float* x;
    float* out;
  } p;
  struct {
    std::int64_t rows;
    std::int64_t cols;
    std::int64_t ld;
    std::int64_t accumulate;
  } i;
};

// The slots of the per-block sums (OP67, OP92): x (`n` long) in blocks of `block` values,
// one result per block into out.
struct BlockSlots {
  struct {
    const float* x;
    float* out;
  } p;
  struct {
    std::int64_t n;
    std::int64_t block;
  } i;
};

// Column item of x summed in row order into out[item] (onto the flushed old value when
// accumulate != 0).
inline void op_colsum(std::int64_t item, const Args& a) {
  const auto c = slots_of<ColsumSlots>(a);
  const float* X = c.p.x;
  float* out = c.p.out;
  float s = c.i.accumulate != 0 ? flush(out[item]) : 0.0f;
  for (std::int64_t t = 0; t < c.i.rows; ++t) s = flush(s + flush(X[item + t * c.i.ld]));
  out[item] = s;
}

// op_colsum over columns [lo, hi), eight columns at a time down the rows (the same bits).
void op_colsum_range(std::int64_t lo, std::int64_t hi, const Args& a);

// The slots of a keyed permutation (OP93): the key halves of the two round keys, 16 bits
// each.
struct KeyedSlots {
  struct {
    float* out;
  } p;
  struct {
    std::int64_t n;
    std::int64_t half_bits;
    std::int64_t key_a_lo;
    std::int64_t key_a_hi;
    std::int64_t key_b_lo;
    std::int64_t key_b_hi;
  } i;
};

// Position i of the keyed permutation of 0..N-1: a six-round Feistel network over
// 2·half_bits bits, walked until the value falls below N.
inline std::uint32_t keyed_position(std::int64_t i, const Args& a) {
  const auto s = slots_of<KeyedSlots>(a);
  const std::uint32_t ka = (static_cast<std::uint32_t>(s.i.key_a_hi) << 16) | static_cast<std::uint32_t>(s.i.key_a_lo);
  const std::uint32_t kb = (static_cast<std::uint32_t>(s.i.key_b_hi) << 16) | static_cast<std::uint32_t>(s.i.key_b_lo);
  return core::keyed_walk(i, static_cast<std::uint32_t>(s.i.n), static_cast<unsigned>(s.i.half_bits), ka, kb);
}

// a / b flushed, with a divisor whose exponent field is 0 read as the zero of its sign.
inline float guarded_quotient(float a, float b) { return flush(a / flush(b)); }

inline float sqrt_f(float x) { return flush(checks::numerics::portable_sqrtf(x)); }

// The slots of an optimizer step (OP11): c0..c3 the first four hyper-parameters, s0..s2
// the step scalars.
struct OptSlots {
  struct {
    float* params;
    const float* grads;
    float* state1;
    float* state2;
    float* state3;
  } p;
  struct {
    std::int64_t kind;
    std::int64_t step;  // one-based
    std::int64_t flag;  // bit 0
  } i;
  struct {
    float lr;
    float c0, c1, c2, c3;
    float s0, s1, s2;
  } f;
};

// OP11: one optimizer step of element i. Every load and every result is flushed; the float
// slots (f0..f7 below: lr, c0..c3, s0..s2) enter as they are (divisors through
// guarded_quotient). An unknown kind writes nothing.
inline void op_opt(std::int64_t i, const Args& a) {
  const auto o = slots_of<OptSlots>(a);
  float* P = o.p.params;
  const float* Gr = o.p.grads;
  float* S1 = o.p.state1;
  float* S2 = o.p.state2;
  float* S3 = o.p.state3;
  const float f0 = o.f.lr, f1 = o.f.c0, f2 = o.f.c1, f3 = o.f.c2, f4 = o.f.c3, f5 = o.f.s0, f6 = o.f.s1,
              f7 = o.f.s2;
  const bool bit0 = (o.i.flag & 1) != 0;
  const float g = flush(Gr[i]);
  const float g2 = flush(g * g);
  const float lg = flush(f0 * g);
  const float keep = flush(1.0f - flush(f0 * f4));
  const float w = flush(P[i]);
  const float gl = flush(std::fma(w, f4, g));
  const float wd = flush(w * keep);
  const float G = f4 == 0.0f ? g : gl;
  switch (o.i.kind) {
    case 0: {
      float d = G;
      if (!(f1 == 0.0f)) {
        const float b = o.i.step == 1 ? G : flush(std::fma(flush(S1[i]), f1, flush(flush(1.0f - f7) * G)));
        const float e = flush(std::fma(f1, b, G));
        S1[i] = b;
        d = bit0 ? e : b;
      }
      P[i] = flush(std::fma(d, -f0, w));
      return;
    }
    case 1:
    case 2: {
      const float gr = o.i.kind == 1 ? G : g;
      const float base = o.i.kind == 1 ? w : wd;
      const float m = flush(std::fma(f1, flush(S1[i]), flush(flush(1.0f - f1) * gr)));
      const float v = flush(std::fma(f2, flush(S2[i]), flush(flush(flush(1.0f - f2) * gr) * gr)));
      S1[i] = m;
      S2[i] = v;
      const float den = flush(guarded_quotient(sqrt_f(v), f6) + f3);
      P[i] = flush(std::fma(-guarded_quotient(m, den), f5, base));
      return;
    }
    case 3: {
      const float x = flush(flush(1.0f - f2) * G);
      const float sq = flush(std::fma(flush(S2[i]), f2, flush(G * x)));
      S2[i] = sq;
      float r = sq;
      if (bit0) {
        const float ga = flush(std::fma(flush(S3[i]), f2, x));
        S3[i] = ga;
        r = flush(sq - flush(ga * ga));
        if (0.0f > r) r = 0.0f;
      }
      const float avg = flush(sqrt_f(r) + f3);
      if (f7 > 0.0f) {
        const float bf = flush(std::fma(flush(S1[i]), f7, guarded_quotient(G, avg)));
        S1[i] = bf;
        P[i] = flush(std::fma(-f0, bf, w));
      } else {
        P[i] = flush(std::fma(guarded_quotient(G, avg), -f0, w));
      }
      return;
    }
    case 4: {
      const float s = flush(std::fma(G, G, flush(S2[i])));
      S2[i] = s;
      const float den = flush(sqrt_f(s) + f3);
      P[i] = flush(std::fma(-guarded_quotient(G, den), f5, w));
      return;
    }
    case 5: {
      const float m = flush(std::fma(f1, flush(S1[i]), flush(flush(1.0f - f1) * g)));
      const float v = flush(std::fma(f2, flush(S2[i]), flush(flush(1.0f - f2) * g2)));
      S1[i] = m;
      S2[i] = v;
      P[i] = flush(w + guarded_quotient(flush(m * -f5), flush(sqrt_f(v) + f3)));
      return;
    }
    case 6: {
      const float vel = flush(std::fma(flush(S1[i]), f1, -lg));
      S1[i] = vel;
      const float step = bit0 ? flush(std::fma(f1, vel, -lg)) : vel;
      P[i] = flush(w + step);
      return;
    }
    case 7: {
      const float m_old = flush(S1[i]);
      const float c = flush(std::fma(f1, m_old, flush(flush(1.0f - f1) * g)));
      const float sign = c > 0.0f ? 1.0f : (c < 0.0f ? -1.0f : 0.0f);
      P[i] = flush(std::fma(-f0, sign, wd));
      S1[i] = flush(std::fma(f2, m_old, flush(flush(1.0f - f2) * g)));
      return;
    }
    case 8:
    case 9: {
      float gr = G, base = w;
      if (o.i.kind == 9) {
        if (f4 == 0.0f) {
          gr = g;
        } else if (bit0) {
          gr = g;
          base = wd;
        } else {
          gr = gl;
        }
      }
      // Moving average with weight 1 - beta1, in the form that rounds better on its side of 0.5.
      const float om = flush(1.0f - f1);
      const float m0 = flush(S1[i]);
      const float diff = flush(gr - m0);
      const float m = om < 0.5f ? flush(std::fma(diff, om, m0)) : flush(gr - flush(flush(1.0f - om) * diff));
      if (o.i.kind == 8) {
        const float u0 = flush(S2[i]);
        const float ua = flush(u0 * f2);
        const float ub = flush(std::fabs(gr) + f3);
        const float u = ub < ua ? ua : ub;
        S1[i] = m;
        S2[i] = u;
        P[i] = flush(std::fma(-guarded_quotient(m, u), f5, w));
        return;
      }
      const float v = flush(std::fma(flush(S2[i]), f2, flush(flush(flush(1.0f - f2) * gr) * gr)));
      S1[i] = m;
      S2[i] = v;
      const float den = flush(sqrt_f(guarded_quotient(v, f5)) + f3);
      const float w1 = flush(std::fma(guarded_quotient(gr, den), f6, base));
      P[i] = flush(std::fma(guarded_quotient(m, den), f7, w1));
      return;
    }
    default:
      return;
  }
}

// σ(a) of a flushed a: NaN stays; flush(1 / (1 + exp(−a))), only the quotient flushed.
inline float sigmoid_f(float a) {
  if (a != a) return a;
  return flush(1.0f / (1.0f + checks::numerics::portable_expf(-a)));
}

inline float tanh_f(float v) { return flush(checks::numerics::portable_tanhf(flush(v))); }

// The slots of a recurrent step forward (OP4).
struct CellFwdSlots {
  struct {
    const float* zx;
    const float* zh;
    float* gates;  // written
    const float* h_prev;
    const float* c_prev;
    float* h;
    float* c;  // LSTM
    const float* w_hh;  // the step's weights and biases, passed along unread
    const float* b_hh;
    const float* b_ih;
  } p;
  struct {
    std::int64_t cell;  // 0 rnn tanh, 1 rnn relu, 2 lstm, 3 gru
    std::int64_t rows;
    std::int64_t hidden;
  } i;
};

// OP4: one (row, unit) item of a recurrent step forward. Gate k of row b, unit j at
// (b·G + k)·H + j.
inline void op_cell_fwd(std::int64_t i, const Args& a) {
  const auto s = slots_of<CellFwdSlots>(a);
  const std::int64_t H = s.i.hidden;
  const std::int64_t b = qdiv(i, H), j = i - b * H;
  const float* zx = s.p.zx;
  const float* zh = s.p.zh;
  float* gates = s.p.gates;
  const std::int64_t G = s.i.cell == 2 ? 4 : (s.i.cell == 3 ? 3 : 1);
  auto slot = [&](std::int64_t k) { return (b * G + k) * H + j; };
  auto pre = [&](std::int64_t k) { return flush(flush(zx[slot(k)]) + flush(zh[slot(k)])); };
  switch (s.i.cell) {
    case 0: {
      const float h = tanh_f(pre(0));
      gates[slot(0)] = h;
      s.p.h[i] = h;
      return;
    }
    case 1: {
      const float a0 = pre(0);
      const float h = a0 > 0.0f ? a0 : 0.0f;
      gates[slot(0)] = h;
      s.p.h[i] = h;
      return;
    }
    case 2: {
      const float ig = sigmoid_f(pre(0)), fg = sigmoid_f(pre(1)), gg = tanh_f(pre(2)), og = sigmoid_f(pre(3));
      const float cp = flush(s.p.c_prev[i]);
      const float c = flush(std::fma(cp, fg, flush(gg * ig)));
      const float h = flush(og * tanh_f(c));
      gates[slot(0)] = ig;
      gates[slot(1)] = fg;
      gates[slot(2)] = gg;
      gates[slot(3)] = og;
      s.p.c[i] = c;
      s.p.h[i] = h;
      return;
    }
    case 3: {
      const float rg = sigmoid_f(pre(0)), zg = sigmoid_f(pre(1));
      const float pn = flush(std::fma(flush(zh[slot(2)]), rg, flush(zx[slot(2)])));
      const float ng = tanh_f(pn);
      const float hp = flush(s.p.h_prev[i]);
      const float d = flush(hp - ng);
      const float h = flush(std::fma(d, zg, ng));
      gates[slot(0)] = rg;
      gates[slot(1)] = zg;
      gates[slot(2)] = ng;
      s.p.h[i] = h;
      return;
    }
    default:
      return;
  }
}

// The slots of a recurrent step backward (OP5); the integer slots as OP4.
struct CellBwdSlots {
  struct {
    const float* gates;
    const float* zh;
    const float* h_prev;
    const float* c_prev;
    const float* c;
    const float* dh_a;  // dh is dh_a + dh_b
    const float* dh_b;
    float* dc;  // the cell-gradient carry, in and out
    float* dzx;
    float* dzh;
    float* dh_skip;  // the part of the previous dh that bypasses W_hh
    const float* w_hh;  // passed along unread, as the two counts after hidden
  } p;
  struct {
    std::int64_t cell;
    std::int64_t rows;
    std::int64_t hidden;
    std::int64_t has_next;  // a later step exists
    std::int64_t gate_items;
  } i;
};

// OP5: one (row, unit) item of a recurrent step backward.
inline void op_cell_bwd(std::int64_t i, const Args& a) {
  const auto s = slots_of<CellBwdSlots>(a);
  const std::int64_t H = s.i.hidden;
  const std::int64_t b = qdiv(i, H), j = i - b * H;
  const std::int64_t G = s.i.cell == 2 ? 4 : (s.i.cell == 3 ? 3 : 1);
  auto slot = [&](std::int64_t k) { return (b * G + k) * H + j; };
  const float* gates = s.p.gates;
  float* dzx = s.p.dzx;
  float* dzh = s.p.dzh;
  const float u = flush(flush(s.p.dh_a[i]) + flush(s.p.dh_b[i]));
  switch (s.i.cell) {
    case 0: {
      const float v = flush(gates[slot(0)]);
      const float d = flush(u * flush(1.0f - flush(v * v)));
      dzx[slot(0)] = d;
      dzh[slot(0)] = d;
      s.p.dh_skip[i] = 0.0f;
      return;
    }
    case 1: {
      const float v = flush(gates[slot(0)]);
      const float d = v > 0.0f ? u : 0.0f;
      dzx[slot(0)] = flush(d);
      dzh[slot(0)] = flush(d);
      s.p.dh_skip[i] = 0.0f;
      return;
    }
    case 2: {
      const float ig = flush(gates[slot(0)]), fg = flush(gates[slot(1)]), gg = flush(gates[slot(2)]),
                  og = flush(gates[slot(3)]);
      const float c = flush(s.p.c[i]), cp = flush(s.p.c_prev[i]);
      float* dcn = s.p.dc;
      const float dc_in = flush(dcn[i]);
      const float tc = tanh_f(c);
      const float q = flush(1.0f - flush(tc * tc));
      const float dc = flush(std::fma(flush(u * og), q, dc_in));
      const float di = flush(flush(1.0f - ig) * flush(ig * flush(gg * dc)));
      const float df = flush(flush(1.0f - fg) * flush(fg * flush(cp * dc)));
      const float dg = flush(flush(1.0f - flush(gg * gg)) * flush(ig * dc));
      const float dout = flush(flush(1.0f - og) * flush(flush(u * tc) * og));
      const float d4[4] = {di, df, dg, dout};
      for (int k = 0; k < 4; ++k) {
        dzx[slot(k)] = d4[k];
        dzh[slot(k)] = d4[k];
      }
      dcn[i] = flush(fg * dc);
      s.p.dh_skip[i] = 0.0f;
      return;
    }
    case 3: {
      const float rg = flush(gates[slot(0)]), zg = flush(gates[slot(1)]), ng = flush(gates[slot(2)]);
      const float hp = flush(s.p.h_prev[i]);
      const float rn = flush(s.p.zh[slot(2)]);
      const float e1 = flush(u * flush(hp - ng));
      const float dz = flush(flush(1.0f - zg) * flush(zg * e1));
      const float dn = flush(flush(u * flush(1.0f - zg)) * flush(1.0f - flush(ng * ng)));
      const float dr = flush(flush(1.0f - rg) * flush(rg * flush(rn * dn)));
      dzx[slot(0)] = dr;
      dzx[slot(1)] = dz;
      dzx[slot(2)] = dn;
      dzh[slot(0)] = dr;
      dzh[slot(1)] = dz;
      dzh[slot(2)] = flush(rg * dn);
      s.p.dh_skip[i] = flush(u * zg);
      return;
    }
    default:
      return;
  }
}

// The row maximum of x[0..C): NaN never replaces it (a NaN first value stays); ties keep
// the earlier value.
inline float row_max(const float* x, std::int64_t C) {
  float m = flush(x[0]);
  for (std::int64_t c = 1; c < C; ++c) {
    const float v = flush(x[c]);
    if (v > m) m = v;
  }
  return m;
}

// The slots of a softmax (OP15).
struct SoftmaxSlots {
  struct {
    const float* x;
    float* y;  // may be x
  } p;
  struct {
    std::int64_t rows;
    std::int64_t cols;
  } i;
};

// OP15: row i of x into probabilities in y.
inline void op_softmax(std::int64_t i, const Args& a) {
  const auto r = slots_of<SoftmaxSlots>(a);
  const std::int64_t C = r.i.cols;
  if (C < 1) return;
  const float* x = r.p.x + i * C;
  float* y = r.p.y + i * C;
  const float m = row_max(x, C);
  float s = 0.0f;
  for (std::int64_t j = 0; j < C; ++j) {
    const float e = flush(checks::numerics::portable_expf(flush(flush(x[j]) - m)));
    y[j] = e;
    s = flush(s + e);
  }
  for (std::int64_t j = 0; j < C; ++j) y[j] = flush(flush(y[j]) / s);
}

// The slots of a cross-entropy (OP9).
struct CrossEntropySlots {
  struct {
    const float* logits;
    const float* labels;
    float* grad;
    float* loss;
  } p;
  struct {
    std::int64_t rows;
    std::int64_t classes;
  } i;
  struct {
    float scale;
  } f;
};

// OP9: the cross-entropy of logits row i with the label labels[i]: gradient row
// grad = scale · (softmax − one-hot), loss[i].
inline void op_ce(std::int64_t i, const Args& a) {
  const auto r = slots_of<CrossEntropySlots>(a);
  const std::int64_t C = r.i.classes;
  const float* z = r.p.logits + i * C;
  float* g = r.p.grad + i * C;
  const auto k = static_cast<std::int64_t>(r.p.labels[i]);
  const float m = row_max(z, C);
  const float zk = flush(z[k]);
  float s = 0.0f;
  for (std::int64_t j = 0; j < C; ++j) {
    const float e = flush(checks::numerics::portable_expf(flush(flush(z[j]) - m)));
    g[j] = e;
    s = flush(s + e);
  }
  const float L = flush(checks::numerics::portable_logf(s));
  const float D = flush(zk - m);
  r.p.loss[i] = flush(L - D);
  for (std::int64_t j = 0; j < C; ++j) {
    float q = flush(flush(g[j]) / s);
    if (j == k) q = flush(q - 1.0f);
    g[j] = flush(r.f.scale * q);
  }
}

// OP11 over items [lo, hi): kinds 1, 2, 5 and 6 eight elements at a time (the same bits per
// element), everything else through op_opt.
void op_opt_range(std::int64_t lo, std::int64_t hi, const Args& a);

}  // namespace deruzo::sequence::ops
