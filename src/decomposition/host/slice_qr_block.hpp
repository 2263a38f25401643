#pragma once
// Internal: the column-block kernels of the one-task slice QR (pca_full_oracle.cpp), written
// once over a lane type: eight lanes there, sixteen in slice_qr_block_wide.cpp. The lanes
// run across the block's columns; each column's sums keep their 32 row chains and their fold.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/flush.hpp"

namespace deruzo::decomposition::host::slice_block {

// Lane sums: 32 rows of kLd floats (row l: the chain of rows p+1+l, p+33+l, .. of each
// column), then the row of -r.
constexpr std::int64_t kLd = 32;
constexpr std::int64_t kMaxCols = 32;

// Columns c0 .. c0+cols-1 (1 <= cols <= kMaxCols) of a slice of g rows of `stride` floats
// at base, whose column p below row p holds reflector p's vector (flushed); lanes as above.
struct Block {
  float* base;
  std::int64_t stride, g, c0, cols;
  float* lanes;
};

namespace detail {

template <class L, int V, bool Tail>
struct Io {
  typename L::Mask m;
  explicit Io(std::int64_t cols) : m(L::head(static_cast<int>(cols - (V - 1) * L::W))) {}
  typename L::T load(const float* q, int v) const {
    if constexpr (Tail) {
      if (v == V - 1) return L::load_mask(q + v * L::W, m);
    }
    return L::load(q + v * L::W);
  }
  void store(float* q, int v, typename L::T x) const {
    if constexpr (Tail) {
      if (v == V - 1) return L::store_mask(q + v * L::W, m, x);
    }
    L::store(q + v * L::W, x);
  }
};

// With Update: rows u+1 .. g-1 take x = flush(fma(-r, v_u, x)) (stored). With p < g: the
// lane sums of reflector p over rows p+1 .. g-1 of the (updated) values, from +0. Flushed:
// the rows read hold flushed values already.
template <class L, int V, bool Tail, bool Flushed, bool Update>
void pass(const Block& b, std::int64_t u, std::int64_t p) {
  using T = typename L::T;
  const Io<L, V, Tail> io(b.cols);
  float* lanes = b.lanes;
  T neg[V] = {};
  if constexpr (Update)
    for (int v = 0; v < V; ++v) neg[v] = L::load(lanes + 32 * kLd + v * L::W);
  auto read = [&](float* row, T* x, const float* vu) {
    for (int v = 0; v < V; ++v) x[v] = Flushed ? io.load(row, v) : L::flush(io.load(row, v));
    if constexpr (Update) {
      const T s = L::set1(*vu);
      for (int v = 0; v < V; ++v) {
        x[v] = L::flush(L::fma(neg[v], s, x[v]));
        io.store(row, v, x[v]);
      }
    }
  };
  const std::int64_t from = p < b.g ? p + 1 : b.g;
  T x[V];
  std::int64_t j = Update ? u + 1 : from;
  for (; j < from; ++j) read(b.base + j * b.stride + b.c0, x, b.base + j * b.stride + u);
  if (p >= b.g) return;
  for (int l = 0; l < 32; ++l)
    for (int v = 0; v < V; ++v) L::store(lanes + l * kLd + v * L::W, L::zero());
  std::int64_t lane = 0;
  for (; j < b.g; ++j) {
    const float* r = b.base + j * b.stride;
    read(const_cast<float*>(r) + b.c0, x, r + u);
    const T s = L::set1(r[p]);
    float* acc = lanes + lane * kLd;
    for (int v = 0; v < V; ++v) L::store(acc + v * L::W, L::flush(L::fma(s, x[v], L::load(acc + v * L::W))));
    lane = (lane + 1) & 31;
  }
}

// The halving fold of reflector p's lane sums, r = flush(flush(sum + y)·tau) for row p's
// value y, row p := flush(y - r), and -r kept after the lanes.
template <class L, int V, bool Tail>
void fold_top(const Block& b, std::int64_t p, float tau) {
  using T = typename L::T;
  const Io<L, V, Tail> io(b.cols);
  float* lanes = b.lanes;
  for (int h = 16; h > 0; h /= 2)
    for (int l = 0; l < h; ++l)
      for (int v = 0; v < V; ++v) {
        float* dst = lanes + l * kLd + v * L::W;
        L::store(dst, L::add(L::load(dst), L::load(dst + h * kLd)));
      }
  const T t = L::set1(tau);
  float* top = b.base + p * b.stride + b.c0;
  for (int v = 0; v < V; ++v) {
    const T y = L::flush(io.load(top, v));
    const T r = L::flush(L::mul(L::flush(L::add(L::load(lanes + v * L::W), y)), t));
    io.store(top, v, L::flush(L::sub(y, r)));
    L::store(lanes + 32 * kLd + v * L::W, L::neg(r));
  }
}

// kernel(integral_constant V, integral_constant Tail) for the block's width.
template <class L, class Kernel>
void with_width(std::int64_t cols, Kernel&& kernel) {
  const std::int64_t vecs = (cols + L::W - 1) / L::W;
  auto tail = [&](auto v) {
    if (cols % L::W != 0) kernel(v, std::true_type{});
    else kernel(v, std::false_type{});
  };
  if (vecs == 1) tail(std::integral_constant<int, 1>{});
  else if (vecs == 2) tail(std::integral_constant<int, 2>{});
  else if constexpr (L::W * 4 <= kMaxCols) {
    if (vecs == 3) tail(std::integral_constant<int, 3>{});
    else tail(std::integral_constant<int, 4>{});
  }
}

template <class L, bool Flushed>
void residue_dot(float* first, std::int64_t count, std::int64_t step, float h0, std::int64_t cols, float* acc) {
  using T = typename L::T;
  const std::int64_t full = cols / L::W * L::W;
  const auto m = L::head(static_cast<int>(cols - full));
  for (std::int64_t k = 0; k < count; ++k) {
    float* p = first + k * step;
    const float v = flush(flush(p[0]) / h0);
    p[0] = v;
    const T s = L::set1(v);
    const float* row = p + 1;
    for (std::int64_t c = 0; c < full; c += L::W) {
      const T x = Flushed ? L::load(row + c) : L::flush(L::load(row + c));
      L::store(acc + c, L::flush(L::fma(s, x, L::load(acc + c))));
    }
    if (full < cols) {
      const T x = Flushed ? L::load_mask(row + full, m) : L::flush(L::load_mask(row + full, m));
      L::store_mask(acc + full, m, L::flush(L::fma(s, x, L::load_mask(acc + full, m))));
    }
  }
}

template <class L, bool Flushed>
float residue_update(float* first, std::int64_t count, std::int64_t step, std::int64_t cols, const float* nr,
                     float norm) {
  using T = typename L::T;
  const std::int64_t full = cols / L::W * L::W;
  const auto m = L::head(static_cast<int>(cols - full));
  for (std::int64_t k = 0; k < count; ++k) {
    float* p = first + k * step;
    const T s = L::set1(p[0]);
    float* row = p + 1;
    for (std::int64_t c = 0; c < full; c += L::W) {
      const T x = Flushed ? L::load(row + c) : L::flush(L::load(row + c));
      L::store(row + c, L::flush(L::fma(L::load(nr + c), s, x)));
    }
    if (full < cols) {
      const T x = Flushed ? L::load_mask(row + full, m) : L::flush(L::load_mask(row + full, m));
      L::store_mask(row + full, m, L::flush(L::fma(L::load_mask(nr + full, m), s, x)));
    }
    const float x0 = flush(row[0]);
    norm = flush(std::fma(x0, x0, norm));
  }
  return norm;
}

}  // namespace detail

// The rows-by-residue form's two row kernels, over the `count` rows first, first + step, ..
// (each pointing at the row's value in the reflector's column, the block's columns right
// after it), whose lane sums share one chain.
// Each row's reflector entry v = flush(flush(value) / h0), stored back, and acc[c] :=
// flush(fma(v, x_c, acc[c])) over the next cols values x.
template <class L>
void residue_dot(float* first, std::int64_t count, std::int64_t step, float h0, std::int64_t cols, float* acc,
                 bool flushed) {
  if (flushed) detail::residue_dot<L, true>(first, count, step, h0, cols, acc);
  else detail::residue_dot<L, false>(first, count, step, h0, cols, acc);
}

// Each row's next cols values x := flush(fma(nr[c], v, x)) for its reflector entry v;
// returns the chain norm := flush(fma(x0, x0, norm)) over the rows' first updated value.
template <class L>
float residue_update(float* first, std::int64_t count, std::int64_t step, std::int64_t cols, const float* nr,
                     float norm, bool flushed) {
  return flushed ? detail::residue_update<L, true>(first, count, step, cols, nr, norm)
                 : detail::residue_update<L, false>(first, count, step, cols, nr, norm);
}

// Reflector u's update (u >= 0) of rows u+1 .. g-1, fused with reflector p's lane sums
// (p < g) over rows p+1 .. g-1; u < p.
template <class L>
void block_pass(const Block& b, std::int64_t u, std::int64_t p, bool flushed) {
  detail::with_width<L>(b.cols, [&](auto v, auto tail) {
    constexpr int V = decltype(v)::value;
    constexpr bool T = decltype(tail)::value;
    if (u < 0) {
      if (flushed) detail::pass<L, V, T, true, false>(b, u, p);
      else detail::pass<L, V, T, false, false>(b, u, p);
    } else {
      if (flushed) detail::pass<L, V, T, true, true>(b, u, p);
      else detail::pass<L, V, T, false, true>(b, u, p);
    }
  });
}

template <class L>
void block_fold_top(const Block& b, std::int64_t p, float tau) {
  detail::with_width<L>(b.cols, [&](auto v, auto tail) {
    detail::fold_top<L, decltype(v)::value, decltype(tail)::value>(b, p, tau);
  });
}

}  // namespace deruzo::decomposition::host::slice_block
