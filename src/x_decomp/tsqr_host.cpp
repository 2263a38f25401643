/*
 * Factors a tall matrix by splitting its rows into panels, reducing each to a small triangle with
 * Householder reflectors, and merging the triangles pairwise until one R is left. Forming Q·C runs
 * the same path backwards, from the tree's root down to the panels. Both directions share one
 * process-wide store, so a factorization must be made with keep set before it can be applied, and
 * applying it uses it up. The public entry points take the store's mutex, and the functions ending
 * in _locked rely on it being held. The least-squares entry centres its data and needs only R.
 */
#include "x_decomp/tsqr_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "glm/host/center_host.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/cells.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::tsqr_host {

namespace {

constexpr std::int64_t kPanel = 2048;

inline float psqrt(float x) { return flush(checks::numerics::portable_sqrtf(x)); }

// Adds 16 partials in one fixed tree: i with i + 8, then i + 4, i + 2 and the last pair.
// block_apply repeats the same tree lane by lane; a change to one order must be made in the other
// to keep their rounding alike.
float fold16(const float* p) {
  float q[8], u[4], w[2];
  for (int i = 0; i < 8; ++i) q[i] = p[i] + p[i + 8];
  for (int i = 0; i < 4; ++i) u[i] = flush(q[i]) + flush(q[i + 4]);
  for (int i = 0; i < 2; ++i) w[i] = flush(u[i]) + flush(u[i + 2]);
  return flush(flush(w[0]) + flush(w[1]));
}

// The row count is divided rounding down and the last panel takes the remainder: m = 5000 gives
// two panels of 2048 and 2952 rows, m = 1000 a single one of 1000. Columns round up: c = 40 gives
// 3 tiles and 2 blocks.
struct Shape {
  std::int64_t m, c, npan, ntile, nblk;
  explicit Shape(std::int64_t m_, std::int64_t c_) : m(m_), c(c_) {
    npan = std::max<std::int64_t>(1, m / kPanel);
    ntile = (c + 15) / 16;
    nblk = (ntile + 1) / 2;
  }
  std::int64_t row0(std::int64_t p) const { return p * kPanel; }
  std::int64_t rows(std::int64_t p) const { return p + 1 == npan ? m - p * kPanel : kPanel; }
};

_TsHost& store() { return named_global<_TsHost>("DizuXDecompTsqrHost"); }

// Resets the shape and the kept flag together with the arrays, so that apply_locked cannot accept
// a stale factorization.
void release(_TsHost& s) {
  s.w = {};
  s.tiles = {};
  s.blocks = {};
  s.r = {};
  s.tree = {};
  s.m = s.c = 0;
  s.kept = false;
}

// Columns [j0, j0 + ncols) of X (row length ldx, rows 0 .. S-1) times the transpose
// (trans) or the plain form of the block reflector I - V·T·Vᵀ of the bw vectors in columns
// v0 .. v0+bw-1 of V (row length ldv; unit entries implicit, zeros above). Per column:
// y_k = the 16-partial dot of vector k with the column below row v0+k plus the column's
// row v0+k; z = Tᵀ·y (trans) or T·y, each a flushed fused chain in index order; then
// every row from v0 down takes its fused updates in vector order. Eight columns per
// vector, the last group masked: every column sees the same scalar sequence.
void block_apply(const float* V, std::int64_t ldv, std::int64_t v0, std::int64_t bw, const float* T,
                 std::int64_t ldt, bool trans, float* X, std::int64_t ldx, std::int64_t j0, std::int64_t ncols,
                 std::int64_t S) {
  // The fixed arrays limit bw to 32. X may be the matrix that holds V, as in factor_panel, as long
  // as the updated columns lie outside the reflector columns.
  alignas(32) __m256 part[32][16];
  __m256 z[32];
  for (std::int64_t g = 0; g < ncols; g += 8) {
    const int width = static_cast<int>(std::min<std::int64_t>(8, ncols - g));
    alignas(32) std::int32_t mk[8];
    // With ncols = 20 the groups are 8, 8 and 4 wide; masked lanes are neither read from nor
    // written to X, which protects whatever follows the last column.
    for (int i = 0; i < 8; ++i) mk[i] = i < width ? -1 : 0;
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(mk));
    const std::int64_t col = j0 + g;
    for (std::int64_t k = 0; k < bw; ++k)
      for (int s = 0; s < 16; ++s) part[k][s] = _mm256_setzero_ps();
    for (std::int64_t r = v0 + 1; r < S; ++r) {
      const __m256 x = flush8(_mm256_maskload_ps(X + r * ldx + col, mask));
      const float* vr = V + r * ldv + v0;
      // Vector k has stored entries only below row v0 + k. On and above that row V holds R, which
      // must not enter the dot.
      const std::int64_t kn = std::min(bw, r - v0);
      const int s = static_cast<int>(r & 15);
      for (std::int64_t k = 0; k < kn; ++k)
        part[k][s] = flush8(_mm256_fmadd_ps(_mm256_set1_ps(flush(vr[k])), x, part[k][s]));
    }
    __m256 y[32];
    for (std::int64_t k = 0; k < bw; ++k) {
      // The fixed fold of the 16 partials, lane-wise.
      __m256 q[8], u[4], w[2];
      for (int i = 0; i < 8; ++i) q[i] = _mm256_add_ps(part[k][i], part[k][i + 8]);
      for (int i = 0; i < 4; ++i) u[i] = _mm256_add_ps(flush8(q[i]), flush8(q[i + 4]));
      for (int i = 0; i < 2; ++i) w[i] = _mm256_add_ps(flush8(u[i]), flush8(u[i + 2]));
      const __m256 dot = flush8(_mm256_add_ps(flush8(w[0]), flush8(w[1])));
      const __m256 own = flush8(_mm256_maskload_ps(X + (v0 + k) * ldx + col, mask));
      y[k] = flush8(_mm256_add_ps(dot, own));
    }
    for (std::int64_t i = 0; i < bw; ++i) {
      __m256 acc = _mm256_setzero_ps();
      if (trans)
        for (std::int64_t l = 0; l <= i; ++l) acc = flush8(_mm256_fmadd_ps(_mm256_set1_ps(T[l * ldt + i]), y[l], acc));
      else
        for (std::int64_t l = i; l < bw; ++l) acc = flush8(_mm256_fmadd_ps(_mm256_set1_ps(T[i * ldt + l]), y[l], acc));
      z[i] = _mm256_xor_ps(acc, _mm256_set1_ps(-0.0f));  // -z: the updates subtract
    }
    // All of z is complete before the first row of X changes, since each dot needs the old column.
    // Row v0 + l takes the implicit 1 in place of the R entry stored there.
    for (std::int64_t r = v0; r < S; ++r) {
      float* xr = X + r * ldx + col;
      __m256 val = flush8(_mm256_maskload_ps(xr, mask));
      const float* vr = V + r * ldv + v0;
      const std::int64_t ln = std::min(bw, r - v0 + 1);
      for (std::int64_t l = 0; l < ln; ++l) {
        const float e = r == v0 + l ? 1.0f : flush(vr[l]);
        val = flush8(_mm256_fmadd_ps(_mm256_set1_ps(e), z[l], val));
      }
      _mm256_maskstore_ps(xr, mask, val);
    }
  }
}

// Panel factor task: blocks of two tiles, each block's compact-WY factor applied to the
// rest of the panel; the tile and block factors and R go to the panel's store slots.
void factor_panel(float* W, std::int64_t S, std::int64_t c, float* tiles, float* blocks, float* R) {
  const std::int64_t ntile = (c + 15) / 16, nblk = (ntile + 1) / 2;
  for (std::int64_t b = 0; b < nblk; ++b) {
    const std::int64_t c0 = 32 * b, bw = std::min<std::int64_t>(32, c - c0);
    float T1[256] = {}, T2[256] = {};
    float* Tb = blocks + b * 1024;
    std::fill(Tb, Tb + 1024, 0.0f);
    _ts_panel_host(W, S, c, 2 * b, tiles + 2 * b * 256, T1);
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) Tb[i * 32 + j] = T1[i * 16 + j];
    if (bw > 16) {
      const std::int64_t w2 = bw - 16;
      // The second tile must see the first tile's reflectors before it is factored, because its
      // own reflectors are computed from the updated columns.
      block_apply(W, c, c0, 16, T1, 16, true, W, c, c0 + 16, w2, S);
      _ts_panel_host(W, S, c, 2 * b + 1, tiles + (2 * b + 1) * 256, T2);
      // Joins the two tiles into one 32-wide factor [T1, -T1·Y·T2; 0, T2] with Y = V1ᵀ·V2. The dot
      // starts below the unit entry of V2's column q, and the V1 entry on that row is added
      // separately because the 1 is not stored.
      float Y[16 * 16] = {}, M[16 * 16] = {};
      for (std::int64_t a = 0; a < 16; ++a)
        for (std::int64_t q = 0; q < w2; ++q)
          Y[a * 16 + q] = flush(ts_dot_host(W, c, c0 + a, W, c, c0 + 16 + q, c0 + 17 + q, S) +
                                flush(W[(c0 + 16 + q) * c + c0 + a]));
      for (std::int64_t a = 0; a < 16; ++a)
        for (std::int64_t j = 0; j < w2; ++j) {
          float acc = 0.0f;
          for (std::int64_t k = 0; k < w2; ++k) acc = flush(std::fma(Y[a * 16 + k], T2[k * 16 + j], acc));
          M[a * 16 + j] = acc;
        }
      for (std::int64_t i = 0; i < 16; ++i)
        for (std::int64_t j = 0; j < w2; ++j) {
          float acc = 0.0f;
          for (std::int64_t k = 0; k < 16; ++k) acc = flush(std::fma(T1[i * 16 + k], M[k * 16 + j], acc));
          Tb[i * 32 + 16 + j] = -acc;
        }
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) Tb[(16 + i) * 32 + 16 + j] = T2[i * 16 + j];
    }
    // Does nothing for the last block, where no columns remain. For c = 40, block 0 covers columns
    // 0 to 31 and updates the last 8; block 1 is 8 wide and has no second tile.
    block_apply(W, c, c0, bw, Tb, 32, true, W, c, c0 + bw, c - c0 - bw, S);
  }
  // R is copied out and W left alone: its entries below the diagonal are the vectors that
  // apply_panel needs later.
  for (std::int64_t i = 0; i < c; ++i)
    for (std::int64_t j = 0; j < c; ++j) R[i * c + j] = i <= j ? flush(W[i * c + j]) : 0.0f;
}

// Panel apply task: O (S × k) = Q_p · [C_p; 0], the block reflectors from the last block
// to the first.
void apply_panel(const float* W, std::int64_t S, std::int64_t c, const float* blocks, const float* Cp, float* O,
                 std::int64_t k) {
  for (std::int64_t r = 0; r < S; ++r)
    for (std::int64_t j = 0; j < k; ++j) O[r * k + j] = r < c ? Cp[r * k + j] : 0.0f;
  const std::int64_t nblk = ((c + 15) / 16 + 1) / 2;
  // Factoring applied the transposed blocks first to last, which gives Qᵀ. Q itself therefore
  // takes the plain blocks in reverse order.
  for (std::int64_t b = nblk - 1; b >= 0; --b)
    block_apply(W, c, 32 * b, std::min<std::int64_t>(32, c - 32 * b), blocks + b * 1024, 32, false, O, k, 0, k, S);
}

void factor_locked(_TsHost& s, const float* a, const float* b, float* r, std::int64_t m, std::int64_t d,
                   std::int64_t nrhs, bool keep) {
  release(s);
  const std::int64_t c = d + nrhs;
  const Shape sh(m, c);
  s.w.assign(static_cast<std::size_t>(m * c), 0.0f);
  s.tiles.assign(static_cast<std::size_t>(sh.npan * sh.ntile * 256), 0.0f);
  s.blocks.assign(static_cast<std::size_t>(sh.npan * sh.nblk * 1024), 0.0f);
  s.r.assign(static_cast<std::size_t>(sh.npan * c * c), 0.0f);
  s.tree.assign(static_cast<std::size_t>(sh.npan * c), 0.0f);
  float* W = s.w.data();
  // Works on a joined copy [a | b], so the inputs stay unchanged and a caller may later write the
  // result over a, as ts_orth_host does.
  core::parallel_ranges(m, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) {
      std::memcpy(W + i * c, a + i * d, sizeof(float) * d);
      if (nrhs > 0) std::memcpy(W + i * c + d, b + i * nrhs, sizeof(float) * nrhs);
    }
  });
  host::xd_parallel([&](std::int64_t p) {
    factor_panel(W + sh.row0(p) * c, sh.rows(p), c, s.tiles.data() + p * sh.ntile * 256,
                 s.blocks.data() + p * sh.nblk * 1024, s.r.data() + p * c * c);
  }, sh.npan);
  // Each level merges slot hi into slot lo = hi - S, and a slot without a partner waits. Five
  // panels merge as (0,1) and (2,3), then (0,2), then (0,4). A slot serves as hi only once, so
  // afterwards it keeps that merge's vectors, while slot 0 ends with the final R.
  for (std::int64_t S = 1; S < sh.npan; S *= 2)
    host::xd_parallel([&](std::int64_t t) {
      const std::int64_t lo = 2 * S * t, hi = lo + S;
      if (hi < sh.npan) ts_combine_host(s.r.data() + lo * c * c, s.r.data() + hi * c * c, s.tree.data() + hi * c, c);
    }, (sh.npan + 2 * S - 1) / (2 * S));
  std::memcpy(r, s.r.data(), sizeof(float) * c * c);
  if (keep) {
    s.m = m;
    s.c = c;
    s.kept = true;
  } else {
    release(s);
  }
}

// Reflector e of a tree combination (unit entry on the top row, v[i·ldv] for rows
// i = 0 .. e of the lower block) applied to one column: top and low[i·ldl], i = 0 .. e.
void reflect(const float* v, std::int64_t ldv, float tau, float& top, float* low, std::int64_t ldl, std::int64_t e) {
  float q = 0.0f;
  for (std::int64_t i = 0; i <= e; ++i) q = flush(std::fma(flush(v[i * ldv]), flush(low[i * ldl]), q));
  const float f = flush(top);
  const float u = flush(tau * flush(q + f));
  top = flush(f - u);
  for (std::int64_t i = 0; i <= e; ++i) low[i * ldl] = flush(std::fma(-u, flush(v[i * ldv]), flush(low[i * ldl])));
}

void apply_locked(_TsHost& s, const float* cm, float* out, std::int64_t m, std::int64_t c, std::int64_t k) {
  if (!s.kept || s.m != m || s.c != c) {
    // A request with the wrong shape also discards the factorization that was kept.
    release(s);
    throw Refusal("x_decomp tsqr: no kept factorization of this shape (tsqr_r with keep first)");
  }
  const Shape sh(m, c);
  // Slot 0 starts with C and the other slots with zeros. Walking the levels in reverse spreads C
  // from the root to one c × k piece per panel; five panels go through S = 4, 2, 1.
  std::vector<float> Cs(static_cast<std::size_t>(sh.npan * c * k), 0.0f);
  std::memcpy(Cs.data(), cm, sizeof(float) * c * k);
  std::vector<std::int64_t> levels;
  for (std::int64_t S = 1; S < sh.npan; S *= 2) levels.push_back(S);
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const std::int64_t S = *it;
    host::xd_parallel([&](std::int64_t t) {
      const std::int64_t lo = 2 * S * t, hi = lo + S;
      if (hi < sh.npan)
        ts_capply_host(Cs.data() + lo * c * k, Cs.data() + hi * c * k, s.r.data() + hi * c * c,
                       s.tree.data() + hi * c, c, k);
    }, (sh.npan + 2 * S - 1) / (2 * S));
  }
  host::xd_parallel([&](std::int64_t p) {
    apply_panel(s.w.data() + sh.row0(p) * c, sh.rows(p), c, s.blocks.data() + p * sh.nblk * 1024,
                Cs.data() + p * c * k, out + sh.row0(p) * k, k);
  }, sh.npan);
  release(s);
}

}  // namespace

// The partial is chosen by the absolute row r, not by r - r0, which matches the choice in
// block_apply.
float ts_dot_host(const float* a, std::int64_t lda, std::int64_t ca, const float* b, std::int64_t ldb,
                  std::int64_t cb, std::int64_t r0, std::int64_t r1) {
  float p[16] = {};
  for (std::int64_t r = r0; r < r1; ++r)
    p[r & 15] = flush(std::fma(flush(a[r * lda + ca]), flush(b[r * ldb + cb]), p[r & 15]));
  return fold16(p);
}

// Leaves R on and above the tile's diagonal and the reflector vectors below it, and changes no
// column outside the tile; factor_panel carries the update to the rest. T is upper triangular,
// with the reflector scales tau on its diagonal.
void _ts_panel_host(float* w, std::int64_t S, std::int64_t c, std::int64_t t, float* tstore, float* tlocal) {
  const std::int64_t c0 = 16 * t, tw = std::min<std::int64_t>(16, c - c0);
  float T[256] = {};
  auto W = [&](std::int64_t r, std::int64_t j) -> float& { return w[r * c + j]; };
  for (std::int64_t e = 0; e < tw; ++e) {
    const std::int64_t h = c0 + e;
    const float norm = psqrt(ts_dot_host(w, c, h, w, c, h, h, S));
    float tau = 0.0f;
    // A zero column gets tau = 0, which makes its reflector the identity and avoids the divisions
    // by norm and d.
    if (norm == 0.0f) {
      for (std::int64_t r = h; r < S; ++r) W(r, h) = 0.0f;
    } else {
      const float alpha = flush(W(h, h));
      // beta takes the sign opposite to alpha, so alpha - beta adds magnitudes and cannot cancel.
      // Column (3, 4) has norm 5, beta = -5, d = 8, tau = 8 / 5 = 1.6 and vector (1, 0.5);
      // applying it gives (-5, 0).
      const float s = alpha >= 0.0f ? -1.0f : 1.0f;
      const float beta = flush(norm * s);
      const float d = flush(alpha - beta);
      tau = flush(flush(-s * d) / norm);
      W(h, h) = beta;
      for (std::int64_t r = h + 1; r < S; ++r) W(r, h) = flush(flush(W(r, h)) / d);
    }
    T[e * 16 + e] = tau;
    if (tau != 0.0f)
      for (std::int64_t j = h + 1; j < c0 + tw; ++j) {
        // Row h is added by hand because W(h, h) now holds beta, not the vector's unit entry.
        const float g = flush(ts_dot_host(w, c, h, w, c, j, h + 1, S) + flush(W(h, j)));
        const float u = flush(g * tau);
        W(h, j) = flush(flush(W(h, j)) - u);
        for (std::int64_t r = h + 1; r < S; ++r) W(r, j) = flush(std::fma(-u, flush(W(r, h)), flush(W(r, j))));
      }
  }
  // Builds column i of T from the earlier ones as -tau_i·T·y, where y holds the products of
  // vectors 0 to i - 1 with vector i. It waits until the tile is finished, when all vectors are
  // final.
  for (std::int64_t i = 1; i < tw; ++i) {
    float y[16];
    for (std::int64_t l = 0; l < i; ++l)
      y[l] = flush(ts_dot_host(w, c, c0 + l, w, c, c0 + i, c0 + i + 1, S) + flush(W(c0 + i, c0 + l)));
    for (std::int64_t l = 0; l < i; ++l) {
      float x = 0.0f;
      for (std::int64_t q = l; q < i; ++q) x = flush(std::fma(T[l * 16 + q], y[q], x));
      T[l * 16 + i] = flush(x * -T[i * 16 + i]);
    }
  }
  std::memcpy(tstore, T, sizeof T);
  std::memcpy(tlocal, T, sizeof T);
}

// Reflector e combines row e of rt with rows 0 to e of rb. Later columns change only in those
// rows, so both blocks stay upper triangular and the vectors fit in rb's triangle.
void ts_combine_host(float* rt, float* rb, float* tau, std::int64_t c) {
  std::vector<float> part(256);
  for (std::int64_t e = 0; e < c; ++e) {
    const float g = flush(rt[e * c + e]);
    std::fill(part.begin(), part.end(), 0.0f);
    part[0] = flush(std::fma(g, g, 0.0f));
    for (std::int64_t i = 0; i <= e; ++i) {
      const float x = flush(rb[i * c + e]);
      // The squares go into 256 partials by row, and e >= 256 wraps round to the first ones.
      // part[0] already holds the top entry's square when row 0 joins it.
      part[i & 255] = flush(std::fma(x, x, part[i & 255]));
    }
    for (int h = 128; h >= 1; h /= 2)
      for (int i = 0; i < h; ++i) part[i] = flush(part[i] + part[i + h]);
    const float norm = psqrt(part[0]);
    if (norm == 0.0f) {
      rt[e * c + e] = 0.0f;
      for (std::int64_t i = 0; i <= e; ++i) rb[i * c + e] = 0.0f;
      tau[e] = 0.0f;
      continue;
    }
    const float s = g >= 0.0f ? -1.0f : 1.0f;
    const float beta = flush(s * norm);
    const float dd = flush(g - beta);
    tau[e] = flush(flush(-s * dd) / norm);
    rt[e * c + e] = beta;
    for (std::int64_t i = 0; i <= e; ++i) rb[i * c + e] = flush(flush(rb[i * c + e]) / dd);
    if (tau[e] == 0.0f) continue;
    for (std::int64_t j = e + 1; j < c; ++j) reflect(rb + e, c, tau[e], rt[e * c + j], rb + j, c, e);
  }
}

void ts_capply_host(float* ct, float* cb, const float* vb, const float* tau, std::int64_t c, std::int64_t k) {
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = 0; i < c; ++i) cb[i * k + j] = 0.0f;
    // The reflectors run from last to first, the reverse of ts_combine_host, to apply Q instead of
    // Qᵀ. A zero tau stands for the identity and is skipped.
    for (std::int64_t e = c - 1; e >= 0; --e) {
      if (tau[e] != 0.0f) reflect(vb + e, c, tau[e], ct[e * k + j], cb + j, k, e);
    }
  }
}

void ts_factor_host(const float* a, const float* b, float* r, std::int64_t m, std::int64_t d, std::int64_t nrhs,
                    bool keep) {
  _TsHost& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  factor_locked(s, a, b, r, m, d, nrhs, keep);
}

void ts_apply_host(const float* cm, float* out, std::int64_t m, std::int64_t c, std::int64_t k) {
  _TsHost& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  apply_locked(s, cm, out, m, c, k);
}

void ts_free_host() {
  _TsHost& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  release(s);
}

void ts_orth_host(float* x, std::int64_t m, std::int64_t n) {
  _TsHost& s = store();
  // The lock spans both steps, so no other caller can replace or consume the factorization in
  // between. The _locked forms are called because std::mutex cannot be taken twice by one thread.
  std::lock_guard<std::mutex> hold(s.lock);
  std::vector<float> R(static_cast<std::size_t>(n * n), 0.0f), C(static_cast<std::size_t>(n * n), 0.0f);
  // With nrhs = 0 the second x is only a placeholder. R is a separate copy, so the rank guard does
  // not alter the stored factorization.
  factor_locked(s, x, x, R.data(), m, n, 0, true);
  cells::orth_rank_guard(R.data(), n);
  // C is the identity with zeros for the rejected columns, so Q·C copies the accepted columns of Q
  // and blanks the others.
  for (std::int64_t i = 0; i < n; ++i)
    if (R[i * n + i] != 0.0f) C[i * n + i] = 1.0f;
  apply_locked(s, C.data(), x, m, n, n);
}

}  // namespace deruzo::x_decomp::tsqr_host

namespace deruzo::x_decomp::host {

// Means are accumulated in double and narrowed to float for centring, while ymean is returned in
// double. The centred y becomes column d of the factored matrix, so r is (d + 1) × (d + 1): its
// last column holds the rotated y above the diagonal, and the size of its last diagonal entry is
// the residual norm.
void HostExec::ols_tsqr_factor(const float* x, const float* y, float* r, float* xmean, double* ymean,
                               std::int64_t m, std::int64_t d) {
  std::vector<double> sums(static_cast<std::size_t>(d + 1));
  glm::host::col_sums_on_cpu(x, sums.data(), m, d);
  glm::host::col_sums_on_cpu(y, sums.data() + d, m, 1);
  std::vector<float> mean(static_cast<std::size_t>(d + 1));
  for (std::int64_t j = 0; j <= d; ++j) mean[j] = static_cast<float>(sums[j] / static_cast<double>(m));
  std::copy(mean.begin(), mean.begin() + d, xmean);
  *ymean = sums[d] / static_cast<double>(m);
  std::vector<float> xc(static_cast<std::size_t>(m * d)), yc(static_cast<std::size_t>(m));
  glm::host::center_on_cpu(x, mean.data(), xc.data(), m, d);
  glm::host::center_on_cpu(y, mean.data() + d, yc.data(), m, 1);
  // With keep false nothing stays in the store, and a factorization kept earlier is dropped as
  // well.
  tsqr_host::ts_factor_host(xc.data(), yc.data(), r, m, d, 1, false);
}

}  // namespace deruzo::x_decomp::host
