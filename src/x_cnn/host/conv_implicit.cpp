#include "x_cnn/host/conv_implicit.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "core/float_buffer.hpp"
#include "core/lane_masks.hpp"
#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "core/prefetch.hpp"
#include "core/transpose8.hpp"
#include "gemm/host/gemm_engine_panels.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/one_worker.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo::x_cnn::host::conv_implicit {

namespace gh = gemm::host;
using i64 = std::int64_t;

Conv::Conv(const std::vector<std::int32_t>& r)
    : N(r.at(0)), Ci(r.at(1)), H(r.at(2)), W(r.at(3)), Co(r.at(4)), KH(r.at(5)), KW(r.at(6)), SH(r.at(7)),
      SW(r.at(8)), PH(r.at(9)), PW(r.at(10)), DH(r.at(11)), DW(r.at(12)), OH(r.at(13)), OW(r.at(14)),
      bias(r.at(15) != 0), ascending(r.at(16) != 0) {}

std::vector<std::int32_t> gather_table(i64 K, i64 X, i64 P, i64 D, i64 S, i64 O, bool reversed) {
  std::vector<std::int32_t> t(static_cast<std::size_t>(K * X), -1);
  for (i64 k = 0; k < K; ++k) {
    const i64 kk = reversed ? K - 1 - k : k;
    for (i64 x = 0; x < X; ++x) {
      const i64 e = x + P - kk * D;
      if (e >= 0 && e % S == 0 && e / S < O) t[k * X + x] = static_cast<std::int32_t>(e / S);
    }
  }
  return t;
}

namespace {

constexpr i64 kTaskWork = i64{1} << 20;  // multiply-adds per task, at least (as the x_cnn GEMM)
constexpr i64 kBlockFloats = i64{1} << 18;  // elements of one block of the weight gradient
constexpr i64 kRingFloats = i64{32} << 20;   // the input gradient's rings of all tasks together
constexpr i64 kBandRowsPerHalo = 6;          // input rows of a band, at least, per recomputed output row
// Items a task of a convolution's forward, or of its input gradient, takes on average: with
// a few each, the tasks whose cores run slower (a busy or throttled core) hand their last
// ones to the others. Measured at N 32, 128 channels, 56 × 56 on 32 workers: the forward
// took 8.6–9.3 ms in four bands a task and 7.2–7.7 in sixteen; the input gradient, beside
// the weight gradient, 19.4 ms in two bands a task, 18.2 in four and 18.6 in eight. Its
// bands stay kBandRowsPerHalo input rows or more per output row that a band recomputes of
// its neighbour's: thinner, the recomputed rows take back what the balance gains.
constexpr i64 kForwardBandsPerTask = 16;
constexpr i64 kGradBandsPerTask = 4;
constexpr i64 kProductPositions = 84;         // positions of an input gradient product where rows are narrow
constexpr int kRowVectors = 4;               // vectors of an input gradient row summed in registers, at most
constexpr i64 kStoreDepth = 32;              // multiply-adds a forward value counts for its split, at least

// The x_cnn GEMM's order over a depth of k: leaves of the standard length, the balanced tree.
gh::ChainPolicy policy(i64 k) { return {gh::standard_leaf_length(k), gh::ChainFold::Tree, false}; }

gh::EngineOptions options() {
  gh::EngineOptions o;
  o.max_tasks = gh::engine_default_tasks();
  return o;
}

i64 tasks_for(i64 work) {
  return std::clamp<i64>(work / kTaskWork, 1, gh::engine_default_tasks());
}

// d[r] = flush(src[r]) for r < count (count <= 16), reading and writing nothing past count.
inline void copy_flushed(float* d, const float* src, int count) {
  for (int r = 0; r < count; r += 8) {
    const __m256i mask = core::first_lanes8(std::min(count - r, 8));
    _mm256_maskstore_ps(d + r, mask, flush8(_mm256_maskload_ps(src + r, mask)));
  }
}

// Lines h … h + 7 of `rem` positions from `pos`, one vector a line, transposed into the
// panel's position rows (width floats each; the panel holds `len` positions).
inline void store_positions(float* dst, __m256 (&v)[8], int rem, int width, int h, i64 pos, i64 len) {
  core::transpose8x8(v);
  for (int u = 0; u < rem; ++u) {
    float* d = dst + (pos + u) * width + h;
    if (width - h >= 8 || pos + u + 1 < len) {
      _mm256_storeu_ps(d, v[u]);  // lanes past the panel's width are the next position's
    } else {
      _mm256_maskstore_ps(d, core::first_lanes8(static_cast<int>(width - h)), v[u]);
    }
  }
}

// The column matrix with output positions as lines: line m, position (ci·KH + kh)·KW + kw.
class ColumnRows final : public gh::PanelSource {
 public:
  ColumnRows(const float* x, const Conv& c) : x_(x), c_(c) {}
  void pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool) const override {
    const Conv& c = c_;
    const i64 ohw = c.OH * c.OW;
    i64 n[16], oh[16], ow[16];
    for (int r = 0; r < lines; ++r) {
      const i64 m = line0 + r;
      n[r] = m / ohw;
      const i64 q = m - n[r] * ohw;
      oh[r] = q / c.OW;
      ow[r] = q - oh[r] * c.OW;
    }
    // At unit stride the lines of one output row read consecutive input cells: the lines cut
    // into such runs (one, unless they cross into the next output row).
    int seg[17] = {0};
    int runs = 0;
    if (c.SW == 1) {
      for (int r = 1; r < lines; ++r)
        if (n[r] != n[r - 1] || oh[r] != oh[r - 1]) seg[++runs] = r;
      seg[++runs] = lines;
    }
    const i64 kk = c.KH * c.KW;
    i64 ci = lo / kk, kh = (lo - ci * kk) / c.KW, kw = lo - ci * kk - kh * c.KW;
    // One vector a position: its lanes past the width land in the next position alone.
    if (width >= 4 && width <= 8 && c.KW <= kMaxRowKernel) {
      if (runs == 1) {
        pack_row_runs<1>(dst, width, lines, seg, n, oh, ow, ci, kh, kw, len);
        return;
      }
      if (runs == 2) {
        pack_row_runs<2>(dst, width, lines, seg, n, oh, ow, ci, kh, kw, len);
        return;
      }
    }
    for (i64 pp = 0; pp < len; ++pp) {
      float* d = dst + pp * width;
      for (int g = 0; g < runs; ++g) {
        const int r0 = seg[g], cnt = seg[g + 1] - r0;
        const i64 ih = oh[r0] * c.SH + kh * c.DH - c.PH;
        const i64 iw0 = ow[r0] + kw * c.DW - c.PW;
        if (ih < 0 || ih >= c.H) {
          for (int r = r0; r < r0 + cnt; ++r) d[r] = 0.0f;
          continue;
        }
        const float* src = x_ + ((n[r0] * c.Ci + ci) * c.H + ih) * c.W;
        if (iw0 >= 0 && iw0 + cnt <= c.W) {
          if (runs == 1 && lines == width && pp + 1 < len && lines <= 8) {
            // A full vector stored: lanes past the line belong to the next position, written
            // after it.
            const __m256i mask = core::first_lanes8(lines);
            _mm256_storeu_ps(d, flush8(_mm256_maskload_ps(src + iw0, mask)));
          } else {
            copy_flushed(d + r0, src + iw0, cnt);
          }
        } else {
          // A run over the image's edge: padding zeros around the cells inside.
          const int a = static_cast<int>(std::clamp<i64>(-iw0, 0, cnt));
          const int e = static_cast<int>(std::clamp<i64>(c.W - iw0, a, cnt));
          for (int r = 0; r < a; ++r) d[r0 + r] = 0.0f;
          if (e > a) copy_flushed(d + r0 + a, src + iw0 + a, e - a);
          for (int r = e; r < cnt; ++r) d[r0 + r] = 0.0f;
        }
      }
      if (runs == 0) {
        for (int r = 0; r < lines; ++r) {
          const i64 ih = oh[r] * c.SH + kh * c.DH - c.PH;
          const i64 iw = ow[r] * c.SW + kw * c.DW - c.PW;
          d[r] = ih >= 0 && ih < c.H && iw >= 0 && iw < c.W ? flush(x_[((n[r] * c.Ci + ci) * c.H + ih) * c.W + iw])
                                                            : 0.0f;
        }
      }
      for (int r = lines; r < width; ++r) d[r] = 0.0f;
      if (++kw == c.KW) {
        kw = 0;
        if (++kh == c.KH) {
          kh = 0;
          ++ci;
        }
      }
    }
  }

 private:
  static constexpr i64 kMaxRowKernel = 16;
  static constexpr i64 kPrefetchPlanes = 4;

  // The lines in R output rows (R = 1, 2: a block that crosses into the next row, which it
  // enters at column 0), each position one vector: lane r the cell of line r's output row
  // that the position's (ci, kh, kw) reads, cells past the row's ends padding. Run g's
  // lanes are masked per kernel column once; a position ORs the runs' masked loads.
  template <int R>
  void pack_row_runs(float* dst, int width, int lines, const int (&seg)[17], const i64 (&n)[16],
                     const i64 (&oh)[16], const i64 (&ow)[16], i64 ci, i64 kh, i64 kw, i64 len) const {
    const Conv& c = c_;
    __m256i in[R][kMaxRowKernel];
    i64 lane0[R];  // lane 0's offset in its input row at kernel column 0
    const __m256i width_w = _mm256_set1_epi32(static_cast<int>(c.W));
    for (int g = 0; g < R; ++g) {
      const int r0 = seg[g], r1 = seg[g + 1];
      lane0[g] = ow[r0] - r0 - c.PW;
      const __m256i lanes = _mm256_andnot_si256(core::first_lanes8(r0), core::first_lanes8(std::min(r1, lines)));
      for (i64 q = 0; q < c.KW; ++q) {
        const __m256i iw =
            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(lane0[g] + q * c.DW)), core::lane_index8());
        in[g][q] = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), iw),
                                       _mm256_and_si256(_mm256_cmpgt_epi32(width_w, iw), lanes));
      }
    }
    // The record's sizes as locals: the vector stores below may alias any memory.
    const i64 KH = c.KH, KW = c.KW, H = c.H, W = c.W, DW = c.DW, DH = c.DH, plane = c.H * c.W;
    const __m256i last = core::first_lanes8(width);
    // Offsets of each run's (ci, kh = 0) input row and its row index there.
    i64 base[R], ih0[R];
    for (int g = 0; g < R; ++g) {
      ih0[g] = oh[seg[g]] * c.SH - c.PH;
      base[g] = (n[seg[g]] * c.Ci + ci) * plane + ih0[g] * W + lane0[g];
    }
    for (i64 pp = 0; pp < len;) {
      const i64 run = std::min(KW - kw, len - pp);
      float* d = dst + pp * width;
      if (kw == 0) {
        // The same cells a few planes on: the planes' rows are too far apart for the
        // hardware to fetch them ahead.
        for (int g = 0; g < R; ++g) {
          const i64 bytes = (base[g] + kPrefetchPlanes * plane + kh * DH * W) * 4;
          const auto at = reinterpret_cast<std::uintptr_t>(x_) + static_cast<std::uintptr_t>(bytes);
          core::prefetch_t0(reinterpret_cast<const void*>(at));
          core::prefetch_t0(reinterpret_cast<const void*>(at + 36));
        }
      }
      const float* src[R];
      bool any = false;
      for (int g = 0; g < R; ++g) {
        const i64 ih = ih0[g] + kh * DH;
        src[g] = ih < 0 || ih >= H ? nullptr : x_ + base[g] + kh * DH * W;
        any = any || src[g] != nullptr;
      }
      if (!any) {
        std::fill(d, d + run * width, 0.0f);
      } else {
        // All but the call's last position stored whole.
        const i64 full = pp + run < len ? run : run - 1;
        const auto load = [&](i64 q) {
          const i64 at = (kw + q) * DW;
          __m256 v = _mm256_setzero_ps();
          for (int g = 0; g < R; ++g)
            if (src[g] != nullptr) v = _mm256_or_ps(v, _mm256_maskload_ps(src[g] + at, in[g][kw + q]));
          return flush8(v);
        };
        for (i64 q = 0; q < full; ++q) _mm256_storeu_ps(d + q * width, load(q));  // lanes past the width are the next position's
        if (full < run) _mm256_maskstore_ps(d + full * width, last, load(full));
      }
      pp += run;
      kw += run;
      if (kw == KW) {
        kw = 0;
        if (++kh == KH) {
          kh = 0;
          for (int g = 0; g < R; ++g) base[g] += plane;
        }
      }
    }
  }

  const float* x_;
  const Conv& c_;
};

// The column matrix with column indices as lines: line (ci·KH + kh)·KW + kw, position m.
class ColumnLines final : public gh::PanelSource {
 public:
  ColumnLines(const float* x, const Conv& c) : x_(x), c_(c) {}
  void pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool) const override {
    if (c_.DW == 1 && width >= 4 && width <= 8 && pack_kernel_rows(dst, width, line0, lines, lo, len)) return;
    const Conv& c = c_;
    const i64 kk = c.KH * c.KW, ohw = c.OH * c.OW;
    i64 ci[16], kh[16], off[16] = {};
    for (int r = 0; r < lines; ++r) {
      const i64 j = line0 + r;
      ci[r] = j / kk;
      kh[r] = (j - ci[r] * kk) / c.KW;
      off[r] = (j - ci[r] * kk - kh[r] * c.KW) * c.DW - c.PW;
    }
    i64 lo_off = off[0], hi_off = off[0];  // lines >= 1
    for (int r = 1; r < lines; ++r) lo_off = std::min(lo_off, off[r]), hi_off = std::max(hi_off, off[r]);
    i64 n = lo / ohw, q = lo - n * ohw, oh = q / c.OW, ow = q - oh * c.OW;
    for (i64 pp = 0; pp < len;) {
      // A run of positions along one output row.
      const i64 cnt = std::min(len - pp, c.OW - ow);
      // At unit stride each line reads consecutive cells: eight positions of eight lines at a
      // time (the run's last ones masked), transposed in registers.
      const i64 vec = c.SW == 1 ? cnt : 0;
      if (vec > 0) {
        const float* row[16];
        // For the loads inside the row: each line's cells at its offset, a line over the
        // image's top or bottom reading row 0 of its plane under a zero mask.
        const float* at[16];
        __m256 keep[16];
        for (int r = 0; r < lines; ++r) {
          const i64 ih = oh * c.SH + kh[r] * c.DH - c.PH;
          const bool pad = ih < 0 || ih >= c.H;
          row[r] = pad ? nullptr : x_ + ((n * c.Ci + ci[r]) * c.H + ih) * c.W;
          at[r] = x_ + ((n * c.Ci + ci[r]) * c.H + (pad ? 0 : ih)) * c.W + off[r];
          keep[r] = pad ? _mm256_setzero_ps() : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        }
        const __m256i width_w = _mm256_set1_epi32(static_cast<int>(c.W));
        for (i64 t = 0; t < vec; t += 8) {
          const int rem = static_cast<int>(std::min<i64>(8, vec - t));
          const __m256i live = core::first_lanes8(rem);
          // Eight cells inside the row for every line: plain loads.
          const bool inside = rem == 8 && ow + t + lo_off >= 0 && ow + t + hi_off + 8 <= c.W;
          for (int h = 0; h < width; h += 8) {
            __m256 v[8];
            if (inside) {
#pragma GCC unroll 8
              for (int u = 0; u < 8; ++u) {
                const int r = h + u;
                v[u] = r < lines ? _mm256_and_ps(keep[r], flush8(_mm256_loadu_ps(at[r] + ow + t)))
                                 : _mm256_setzero_ps();
              }
              store_positions(dst, v, rem, width, h, pp + t, len);
              continue;
            }
            for (int u = 0; u < 8; ++u) {
              const int r = h + u;
              v[u] = _mm256_setzero_ps();
              if (r >= lines || row[r] == nullptr) continue;
              const i64 iw0 = ow + t + off[r];
              const __m256i iw = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(iw0)), core::lane_index8());
              const __m256i in = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), iw),
                                                     _mm256_and_si256(_mm256_cmpgt_epi32(width_w, iw), live));
              v[u] = flush8(_mm256_maskload_ps(row[r] + iw0, in));
            }
            store_positions(dst, v, rem, width, h, pp + t, len);
          }
        }
      }
      for (int r = 0; r < lines; ++r) {
        const i64 ih = oh * c.SH + kh[r] * c.DH - c.PH;
        float* d = dst + (pp + vec) * width + r;
        if (ih < 0 || ih >= c.H) {
          for (i64 t = vec; t < cnt; ++t) d[(t - vec) * width] = 0.0f;
          continue;
        }
        const float* src = x_ + ((n * c.Ci + ci[r]) * c.H + ih) * c.W;
        for (i64 t = vec; t < cnt; ++t) {
          const i64 iw = (ow + t) * c.SW + off[r];
          d[(t - vec) * width] = iw >= 0 && iw < c.W ? flush(src[iw]) : 0.0f;
        }
      }
      for (int r = lines; r < width; ++r)
        for (i64 t = vec; t < cnt; ++t) dst[(pp + t) * width + r] = 0.0f;
      pp += cnt;
      ow += cnt;
      if (ow == c.OW) {
        ow = 0;
        if (++oh == c.OH) {
          oh = 0;
          ++n;
        }
      }
    }
  }

 private:
  static constexpr int kMaxGroups = 3;

  // At unit dilation the lines of one (ci, kh) read consecutive cells of one input row, so
  // each position is one vector: a masked load per such group of lines (at most kMaxGroups,
  // else false and nothing written), lanes past the row's ends padding.
  bool pack_kernel_rows(float* dst, int width, i64 line0, int lines, i64 lo, i64 len) const {
    const Conv& c = c_;
    const i64 kk = c.KH * c.KW;
    int r0[kMaxGroups + 1];
    i64 gci[kMaxGroups], gkh[kMaxGroups], shift[kMaxGroups];
    int groups = 0;
    i64 first = 0, past = 0;  // the kernel columns the groups span, from the window's left edge
    for (int r = 0; r < lines; ++r) {
      const i64 j = line0 + r, ci = j / kk, kh = (j - ci * kk) / c.KW, kw = j - ci * kk - kh * c.KW;
      if (r == 0 || kw == 0) {
        if (groups == kMaxGroups) return false;
        r0[groups] = r;
        gci[groups] = ci;
        gkh[groups] = kh;
        shift[groups] = kw - r - c.PW;  // lane r of the group reads column ow·SW + shift + r
        first = r == 0 ? kw : 0;
        ++groups;
      }
      past = std::max(past, kw + 1);
    }
    r0[groups] = lines;
    __m256i lanes[kMaxGroups];
    for (int g = 0; g < groups; ++g)
      lanes[g] = _mm256_andnot_si256(core::first_lanes8(r0[g]), core::first_lanes8(r0[g + 1]));
    // The group count a constant of the loop, so its masks stay in registers.
    const auto run = [&]<int G>(std::integral_constant<int, G>) {
      const i64 SW = c.SW, W = c.W, PW = c.PW, OW = c.OW;
      const __m256i width_w = _mm256_set1_epi32(static_cast<int>(W));
      const __m256i last = core::first_lanes8(width);
      const i64 ohw = c.OH * OW;
      i64 n = lo / ohw, q = lo - n * ohw, oh = q / OW, ow = q - oh * OW;
      // A group's input row at output row (n, oh), or no lanes over the padding; scalars,
      // not arrays, so the loop keeps them in registers across its vector stores.
      const auto row = [&](int g, const float*& src, __m256i& live) {
        const i64 ih = oh * c.SH + gkh[g] * c.DH - c.PH;
        const bool in = ih >= 0 && ih < c.H;
        src = x_ + ((n * c.Ci + gci[g]) * c.H + (in ? ih : 0)) * W + shift[g];
        live = in ? lanes[g] : _mm256_setzero_si256();
      };
      const i64 sh0 = shift[0], sh1 = G > 1 ? shift[1] : 0, sh2 = G > 2 ? shift[2] : 0;
      for (i64 pp = 0; pp < len;) {
        const float *s0 = nullptr, *s1 = nullptr, *s2 = nullptr;
        __m256i l0 = _mm256_setzero_si256(), l1 = l0, l2 = l0;
        row(0, s0, l0);
        if constexpr (G > 1) row(1, s1, l1);
        if constexpr (G > 2) row(2, s2, l2);
        const i64 cnt = std::min(len - pp, OW - ow);
        float* d = dst + pp * width;
        const auto edge = [&](__m256i m, i64 col) {
          const __m256i iw = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(col)), core::lane_index8());
          return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), iw),
                                     _mm256_and_si256(_mm256_cmpgt_epi32(width_w, iw), m));
        };
        for (i64 t = 0; t < cnt; ++t) {
          const i64 at = (ow + t) * SW;
          __m256 v;
          if (at + first - PW >= 0 && at + past - PW <= W) {
            // Every lane's cell inside the row: the group masks as they are.
            v = _mm256_maskload_ps(s0 + at, l0);
            if constexpr (G > 1) v = _mm256_or_ps(v, _mm256_maskload_ps(s1 + at, l1));
            if constexpr (G > 2) v = _mm256_or_ps(v, _mm256_maskload_ps(s2 + at, l2));
          } else {
            v = _mm256_maskload_ps(s0 + at, edge(l0, at + sh0));
            if constexpr (G > 1) v = _mm256_or_ps(v, _mm256_maskload_ps(s1 + at, edge(l1, at + sh1)));
            if constexpr (G > 2) v = _mm256_or_ps(v, _mm256_maskload_ps(s2 + at, edge(l2, at + sh2)));
          }
          v = flush8(v);
          if (pp + t + 1 < len) {
            _mm256_storeu_ps(d + t * width, v);  // lanes past the width are the next position's
          } else {
            _mm256_maskstore_ps(d + t * width, last, v);
          }
        }
        pp += cnt;
        ow += cnt;
        if (ow == OW) {
          ow = 0;
          if (++oh == c.OH) {
            oh = 0;
            ++n;
          }
        }
      }
    };
    if (groups == 1) {
      run(std::integral_constant<int, 1>{});
    } else if (groups == 2) {
      run(std::integral_constant<int, 2>{});
    } else {
      run(std::integral_constant<int, 3>{});
    }
    return true;
  }

  const float* x_;
  const Conv& c_;
};

// The lines of another source followed by one line of ones (line `ones`).
class WithOnes final : public gh::PanelSource {
 public:
  WithOnes(const gh::PanelSource& s, i64 ones) : s_(s), ones_(ones) {}
  void pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool raw) const override {
    if (line0 + lines <= ones_) {
      s_.pack(dst, width, line0, lines, lo, len, raw);
      return;
    }
    const int r = static_cast<int>(ones_ - line0);  // the ones line is the panel's last
    if (r > 0) {
      s_.pack(dst, width, line0, r, lo, len, raw);
    } else {
      for (i64 pp = 0; pp < len; ++pp) std::fill(dst + pp * width, dst + (pp + 1) * width, 0.0f);
    }
    for (i64 pp = 0; pp < len; ++pp) dst[pp * width + r] = 1.0f;
  }

 private:
  const gh::PanelSource& s_;
  i64 ones_;
};

// Packs positions [lo, lo + len) of lines that run along the positions of each sample's
// plane (ohw positions a sample), eight positions of eight lines at a time transposed in
// registers: start(n, q, live) is called for the eight positions from q of sample n (lanes
// past the run off in `live`) and returns fill(v, h), which loads lines h … h + 7 of them.
template <class Start>
void pack_position_runs(float* dst, int width, i64 lo, i64 len, i64 ohw, Start&& start) {
  i64 n = lo / ohw, q = lo - n * ohw;
  for (i64 pp = 0; pp < len;) {
    const i64 cnt = std::min(len - pp, ohw - q);
    for (i64 t = 0; t < cnt; t += 8) {
      const int rem = static_cast<int>(std::min<i64>(8, cnt - t));
      const auto fill = start(n, q + t, core::first_lanes8(rem));
      for (int h = 0; h < width; h += 8) {
        __m256 v[8];
        fill(v, h);
        store_positions(dst, v, rem, width, h, pp + t, len);
      }
    }
    pp += cnt;
    q = 0;
    ++n;
  }
}

// The output gradient as lines of channels: line co, position m = n·OH·OW + q.
class GradLines final : public gh::PanelSource {
 public:
  GradLines(const float* dout, const Conv& c) : g_(dout), c_(c) {}
  void pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool) const override {
    const i64 ohw = c_.OH * c_.OW;
    pack_position_runs(dst, width, lo, len, ohw, [&](i64 n, i64 q, __m256i live) {
      const float* src = g_ + (n * c_.Co + line0) * ohw + q;
      return [=](__m256 (&v)[8], int h) {
        for (int u = 0; u < 8; ++u)
          v[u] = h + u < lines ? flush8(_mm256_maskload_ps(src + (h + u) * ohw, live)) : _mm256_setzero_ps();
      };
    });
  }

 private:
  const float* g_;
  const Conv& c_;
};

// The first and last output rows that input row ih reads through the kernel's rows (po, the
// gather table along the height), last < first when none.
std::pair<i64, i64> output_rows_read(const std::vector<std::int32_t>& po, const Conv& c, i64 ih) {
  i64 lo = c.OH, hi = -1;
  for (i64 k = 0; k < c.KH; ++k) {
    const i64 oh = po[k * c.H + ih];
    if (oh >= 0) lo = std::min(lo, oh), hi = std::max(hi, oh);
  }
  return {lo, hi};
}

// The input gradient of sample n, input rows [ih0, ih1), from the product rows dcols = drows · w
// (drows the output gradient at the output positions, laid out by position), computed one
// output row at a time into a ring and gathered from there.
class GradGather {
 public:
  // span: the most output rows one input row reads; chunk: output rows a product takes at
  // most, running ahead of the input row (the ring holds them beside the span).
  // The output gradient is dout, or without it the rows that `grad` fills for each band;
  // bands are of band_rows input rows from row 0 of each sample.
  GradGather(const float* dout, const GradRows* grad, const Conv& c, const gh::PackedRight& w,
             const std::vector<std::int32_t>& po, const std::vector<std::int32_t>& pw, i64 span, i64 chunk,
             i64 band_rows)
      : dout_(dout), grad_(grad), c_(c), w_(w), po_(po), pw_(pw), cap_(span + chunk - 1), chunk_(chunk) {
    if (grad_ == nullptr) return;
    for (i64 ih0 = 0; ih0 < c.H; ih0 += band_rows) {
      const auto [lo, hi] = band_reads(ih0, std::min(c.H, ih0 + band_rows));
      grad_rows_ = std::max(grad_rows_, hi - lo + 1);
    }
  }

  // Floats of one task's ring, row sums and filled gradient rows.
  i64 scratch_floats() const { return c_.K() * cap_ * c_.OW + c_.W + c_.Co * grad_rows_ * c_.OW; }

  void rows(float* dx, i64 n, i64 ih0, i64 ih1, float* scratch) const {
    const Conv& c = c_;
    const i64 K = c.K(), ld = cap_ * c.OW;  // ring: column j at j·ld, ring slot s at s·OW
    float* ring = scratch;
    float* sum = ring + K * ld;
    std::vector<i64> tag(static_cast<std::size_t>(cap_), -1);  // the output row each ring slot holds
    // The band's output rows [band_lo, band_hi], read in place or filled into the scratch.
    const auto [band_lo, band_hi] = band_reads(ih0, ih1);
    const i64 held = std::max<i64>(band_hi - band_lo + 1, 0);
    float* const filled = sum + c.W;
    if (grad_ != nullptr && held > 0) grad_->fill(n, band_lo, band_hi + 1, filled);
    const gh::StridedPanels stored(dout_ + n * c.Co * c.OH * c.OW, 1, c.OH * c.OW),
        held_rows(filled, 1, held * c.OW);
    const gh::OffsetPanels from_band(held_rows, -band_lo * c.OW, 0);
    const gh::PanelSource& grad = grad_ != nullptr ? static_cast<const gh::PanelSource&>(from_band) : stored;
    for (i64 ih = ih0; ih < ih1; ++ih) {
      // The output rows this input row reads, each once, in increasing order.
      const auto [lo, hi] = rows_read(ih);
      for (i64 oh = lo; oh <= hi;) {
        if (tag[oh % cap_] == oh) {
          ++oh;
          continue;
        }
        // Missing rows in one product, up to the ring's wrap: those this input row reads and
        // the band's next ones, chunk_ rows in all at most. Rows stay on in the ring until no
        // later input row reads them, as they come in increasing order.
        const i64 limit = std::min(band_hi, std::max(hi, oh + chunk_ - 1));
        i64 end = oh + 1;
        while (end <= limit && end % cap_ != 0 && tag[end % cap_] != end) ++end;
        const i64 s = oh % cap_;
        w_.multiply(grad, oh * c.OW, end * c.OW, {ring + s * c.OW, 1, ld});
        for (i64 r = oh; r < end; ++r) tag[r % cap_] = r;
        oh = end;
      }
      for (i64 ci = 0; ci < c.Ci; ++ci) gather_row(ring, ld, sum, ih, ci, dx + ((n * c.Ci + ci) * c.H + ih) * c.W);
    }
  }

 private:
  // dx row (ih, ci): for each cell, kernel slots in order and kernel columns ascending, the
  // flushed sum from +0.0 of the product values of the output positions that reach it.
  void gather_row(const float* ring, i64 ld, float* sum, i64 ih, i64 ci, float* out) const {
    const Conv& c = c_;
    if (c.SW == 1 && c.W <= 8 * kRowVectors) {
      switch ((c.W + 7) / 8) {
        case 1: gather_row_held<1>(ring, ld, ih, ci, out); return;
        case 2: gather_row_held<2>(ring, ld, ih, ci, out); return;
        case 3: gather_row_held<3>(ring, ld, ih, ci, out); return;
        default: gather_row_held<4>(ring, ld, ih, ci, out); return;
      }
    }
    std::fill(sum, sum + c.W, 0.0f);
    each_column(ring, ld, ih, ci, [&](const float* src, i64 kw) {
      if (c.SW == 1) {
        // Output column iw + PW − kw·DW, inside [0, OW) on one range of cells.
        const i64 shift = c.PW - kw * c.DW;
        const i64 b = std::max<i64>(0, -shift), e = std::min<i64>(c.W, c.OW - shift);
        i64 iw = b;
        for (; iw + 8 <= e; iw += 8) {
          const __m256 v = _mm256_loadu_ps(src + iw + shift);
          _mm256_storeu_ps(sum + iw, flush8(_mm256_add_ps(_mm256_loadu_ps(sum + iw), v)));
        }
        for (; iw < e; ++iw) sum[iw] = flush(sum[iw] + src[iw + shift]);
      } else {
        for (i64 iw = 0; iw < c.W; ++iw) {
          const i64 ow = pw_[kw * c.W + iw];
          if (ow >= 0) sum[iw] = flush(sum[iw] + src[ow]);
        }
      }
    });
    std::copy(sum, sum + c.W, out);
  }

  // The product columns that reach dx row (ih, ci), in the order its sums take them: kernel
  // slots in order, then kernel columns ascending; f(src, kw) for each.
  template <class F>
  void each_column(const float* ring, i64 ld, i64 ih, i64 ci, F&& f) const {
    const Conv& c = c_;
    for (i64 k = 0; k < c.KH; ++k) {
      const i64 oh = po_[k * c.H + ih];
      if (oh < 0) continue;
      const i64 kr = c.ascending ? c.KH - 1 - k : k;
      const float* row = ring + (oh % cap_) * c.OW;
      for (i64 kw = 0; kw < c.KW; ++kw) f(row + ((ci * c.KH + kr) * c.KW + kw) * ld, kw);
    }
  }

  // The same sums for a row of NV <= kRowVectors vectors at unit stride, held in registers:
  // each contribution is added to the lanes of its range of cells and the others keep their
  // sums, so every cell takes the same additions in the same order. (Through memory, the
  // shifted ranges' loads would straddle the previous stores and wait for them.)
  template <int NV>
  void gather_row_held(const float* ring, i64 ld, i64 ih, i64 ci, float* out) const {
    const Conv& c = c_;
    const __m256i lane = core::lane_index8();
    __m256 acc[NV];
#pragma GCC unroll 4
    for (int h = 0; h < NV; ++h) acc[h] = _mm256_setzero_ps();
    each_column(ring, ld, ih, ci, [&](const float* src, i64 kw) {
      const i64 shift = c.PW - kw * c.DW;
      const i64 b = std::max<i64>(0, -shift), e = std::min<i64>(c.W, c.OW - shift);
#pragma GCC unroll 4
      for (int h = 0; h < NV; ++h) {
        const i64 lo = std::max<i64>(b, 8 * h), hi = std::min<i64>(e, 8 * h + 8);
        if (lo >= hi) continue;
        const __m256i from = _mm256_set1_epi32(static_cast<int>(lo - 8 * h - 1));
        const __m256i past = _mm256_set1_epi32(static_cast<int>(hi - 8 * h));
        const __m256i in = _mm256_and_si256(_mm256_cmpgt_epi32(lane, from), _mm256_cmpgt_epi32(past, lane));
        // Lanes outside the range are masked off: their addresses are never read.
        const __m256 v = _mm256_maskload_ps(src + 8 * h + shift, in);
        acc[h] = _mm256_blendv_ps(acc[h], flush8(_mm256_add_ps(acc[h], v)), _mm256_castsi256_ps(in));
      }
    });
#pragma GCC unroll 4
    for (int h = 0; h < NV; ++h)
      core::store_first8(out + 8 * h, acc[h], static_cast<int>(std::min<i64>(8, c.W - 8 * h)));
  }

  std::pair<i64, i64> rows_read(i64 ih) const { return output_rows_read(po_, c_, ih); }

  // The first and last output rows that input rows [ih0, ih1) read, last < first when none.
  std::pair<i64, i64> band_reads(i64 ih0, i64 ih1) const {
    i64 lo = c_.OH, hi = -1;
    for (i64 ih = ih0; ih < ih1; ++ih) {
      const auto [a, b] = rows_read(ih);
      if (a > b) continue;
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    }
    return {lo, hi};
  }

  const float* dout_;
  const GradRows* grad_;
  const Conv& c_;
  const gh::PackedRight& w_;
  const std::vector<std::int32_t>& po_;
  const std::vector<std::int32_t>& pw_;
  i64 cap_, chunk_;
  i64 grad_rows_ = 0;  // the most output rows of a band, filled from grad_
};

constexpr i64 kDirectDepth = 16;  // columns of a product taken straight from the image, at most

// At unit stride along the rows and a depth of one short leaf, the chains are cheaper read
// straight from the image than packed: packing and the engine's stores to the channel
// planes cost several times the few multiply-adds of each value.
bool direct_form(const Conv& c) { return c.SW == 1 && c.K() <= kDirectDepth; }

// The stored value of a product vector: flush(b) added with has_bias, the stored NaN.
inline __m256 stored8(__m256 v, bool bias, __m256 bv) {
  if (bias) v = flush8(_mm256_add_ps(bv, v));
  return ops::stored_nan8(v);
}

// Channels [co, co + NC) of one vector of positions from its columns: NC chains in flight, so
// that each step's latency is hidden. Flush: every step flushed; else only the last sum (the
// pass stands when no subnormal fed a step, as the engine's unflushed chains).
template <bool Flush, int NC>
inline void direct_channels(const __m256* col, const float* wf, const float* b, float* out, i64 stride,
                            const Conv& c, i64 co, int lanes) {
  const i64 K = c.K();
  __m256 z[NC];
#pragma GCC unroll 8
  for (int j = 0; j < NC; ++j) z[j] = _mm256_setzero_ps();
  for (i64 k = 0; k < K; ++k) {
    const __m256 v = col[k];
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
      z[j] = _mm256_fmadd_ps(v, _mm256_set1_ps(wf[(co + j) * K + k]), z[j]);
      if constexpr (Flush) z[j] = flush8(z[j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < NC; ++j) {
    const __m256 bv = _mm256_set1_ps(c.bias ? flush(b[co + j]) : 0.0f);
    core::store_first8(out + (co + j) * stride, stored8(flush8(z[j]), c.bias, bv), lanes);
  }
}

// Every channel of one vector of positions; a call of its own, so that the mode's flag is
// read after its arithmetic.
template <bool Flush>
[[gnu::noinline]] void direct_vector(const __m256* col, const float* wf, const float* b, float* out, i64 stride,
                                     const Conv& c, int lanes) {
  i64 co = 0;
  for (; co + 8 <= c.Co; co += 8) direct_channels<Flush, 8>(col, wf, b, out, stride, c, co, lanes);
  for (; co < c.Co; ++co) direct_channels<Flush, 1>(col, wf, b, out, stride, c, co, lanes);
}

// Output positions [q0, q1) of sample n, every channel, into band.planes, as the engine gives
// them for a depth of one leaf: each value the chain z = flush(fma(col, w, z)) from +0.0 over
// the columns in their order, the column values flushed from the image (+0.0 in the padding)
// and `wf` the flushed weights; then the bias and the stored NaN. Eight positions of an output
// row a vector, their columns loaded once for every channel.
void direct_rows(const float* x, const float* wf, const float* b, const Band& band, const Conv& c) {
  const i64 K = c.K(), kk = c.KH * c.KW, n = band.n, q0 = band.q0, q1 = band.q1;
  const __m256i lane = core::lane_index8();
  const core::FloatModeScope scope;
  const bool fast = scope.unflushed_allowed();
  if (fast) core::write_csr(scope.clean());
  __m256 col[kDirectDepth];
  for (i64 q = q0; q < q1;) {
    const i64 oh = q / c.OW, ow0 = q - oh * c.OW;
    const i64 lanes = std::min<i64>({8, c.OW - ow0, q1 - q});
    const __m256i live = core::first_lanes8(static_cast<int>(lanes));
    for (i64 k = 0; k < K; ++k) {
      const i64 ci = k / kk, kh = (k - ci * kk) / c.KW, kw = k - ci * kk - kh * c.KW;
      const i64 ih = oh * c.SH + kh * c.DH - c.PH, iw0 = ow0 + kw * c.DW - c.PW;
      col[k] = _mm256_setzero_ps();
      if (ih < 0 || ih >= c.H) continue;
      // Lanes whose input column lies inside the row; the others read +0.0.
      const __m256i iw = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(iw0)), lane);
      const __m256i in = _mm256_and_si256(
          live, _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), iw),
                                    _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(c.W)), iw)));
      if (_mm256_testz_si256(in, in)) continue;
      const float* row = x + ((n * c.Ci + ci) * c.H + ih) * c.W;
      // The lanes' columns are consecutive (unit row stride): one masked load. Lanes outside
      // the row are masked off: their addresses are never read.
      col[k] = flush8(_mm256_maskload_ps(row + iw0, in));
    }
    float* const out = band.planes + (q - q0);
    const int m = static_cast<int>(lanes);
    // The columns and weights are flushed: only a subnormal sum can raise the flag.
    core::unflushed_else_flushed(
        scope.clean(), fast, [&] { direct_vector<false>(col, wf, b, out, band.stride, c, m); },
        [&] { direct_vector<true>(col, wf, b, out, band.stride, c, m); });
    q += lanes;
  }
}

}  // namespace

void conv_forward(const float* x, const float* w, const float* b, float* y, const Conv& c, i64 align,
                  const std::function<void(const Band&)>& band_done) {
  const i64 M = c.M(), K = c.K(), ohw = c.OH * c.OW;
  if (M < 1 || c.Co < 1) return;
  // A short depth is bound by its stores: each value counts at least kStoreDepth multiply-adds.
  const i64 T = tasks_for(core::host_sat_mul(core::host_sat_mul(M, c.Co), std::max(K, kStoreDepth)));
  // Bands of rows inside one sample, so a band's outputs lie in the sample's planes.
  const i64 a = std::max<i64>(1, align);
  const i64 band = (std::max<i64>(48, (M / (kForwardBandsPerTask * T) + 11) / 12 * 12) + a - 1) / a * a;
  const i64 per = (ohw + band - 1) / band;
  // Without y, a task's bands go to its own scratch, channel after channel.
  const i64 span = std::min(band, ohw);
  core::FloatBuffer scratch;
  if (y == nullptr) scratch = core::alloc_floats(std::min(T, c.N * per) * c.Co * span);
  const auto band_of = [&](i64 task, i64 item) {
    const i64 n = item / per, q0 = (item % per) * band, q1 = std::min(ohw, q0 + band);
    if (y == nullptr) return Band{n, q0, q1, scratch.get() + task * c.Co * span, span};
    return Band{n, q0, q1, y + n * c.Co * ohw + q0, ohw};
  };
  if (direct_form(c)) {
    std::vector<float> wf(static_cast<std::size_t>(c.Co * K));
    for (std::size_t i = 0; i < wf.size(); ++i) wf[i] = flush(w[i]);
    core::parallel_owned({c.N * per}, T, [&](i64 task, i64 item) {
      const Band bd = band_of(task, item);
      direct_rows(x, wf.data(), b, bd, c);
      if (band_done) band_done(bd);
    });
    return;
  }
  gh::EngineOptions o = options();
  o.max_tasks = T;
  const gh::PackedRight weights(policy(K), c.Co, K, gh::StridedPanels(w, K, 1), o);
  const ColumnRows cols(x, c);
  core::parallel_owned({c.N * per}, T, [&](i64 task, i64 item) {
    const Band bd = band_of(task, item);
    const i64 len = bd.q1 - bd.q0;
    weights.multiply(cols, bd.n * ohw + bd.q0, bd.n * ohw + bd.q1, {bd.planes, 1, bd.stride});
    for (i64 co = 0; co < c.Co; ++co) {
      float* d = bd.planes + co * bd.stride;
      const float bias = c.bias ? flush(b[co]) : 0.0f;
      const __m256 bv = _mm256_set1_ps(bias);
      i64 q = 0;
      for (; q + 8 <= len; q += 8) _mm256_storeu_ps(d + q, stored8(_mm256_loadu_ps(d + q), c.bias, bv));
      for (; q < len; ++q) d[q] = ops::stored_nan(c.bias ? flush(bias + d[q]) : d[q]);
    }
    if (band_done) band_done(bd);
  });
}

void conv_forward(const float* x, const float* w, const float* b, float* y, const Conv& c) {
  conv_forward(x, w, b, y, c, 1, {});
}

namespace {

// dx from the output gradient dout, or without it from the rows `grad` fills: bands of input
// rows, each an item that a task runs in its own ring.
class InputGrads {
 public:
  // Rings for `least` tasks at least, where they fit within kRingFloats (see beside()).
  InputGrads(const float* dout, const GradRows* grad, const float* w, float* dx, const Conv& c, i64 least = 0)
      : c_(c), dx_(dx), po_(gather_table(c.KH, c.H, c.PH, c.DH, c.SH, c.OH, c.ascending)),
        pw_(gather_table(c.KW, c.W, c.PW, c.DW, c.SW, c.OW, false)), cap_(ring_rows(po_, c)),
        T_(tasks_for(core::host_sat_mul(core::host_sat_mul(c.M(), c.Co), c.K()))),
        weights_(policy(c.Co), c.K(), c.Co, gh::StridedPanels(w, 1, c.K()), engine_tasks(T_)), per_(bands(c, T_, cap_)),
        rows_((c.H + per_ - 1) / per_),
        // Narrow rows take several output rows a product, so that its positions fill the
        // engine's row blocks (at one row of 14, a block of 12 and one of 2).
        gather_(dout, grad, c, weights_, po_, pw_, cap_, std::max<i64>(1, kProductPositions / c.OW), rows_) {
    // Each task holds a ring; together they stay within kRingFloats.
    const i64 fit = kRingFloats / gather_.scratch_floats();
    tasks_ = std::clamp<i64>(fit, 1, std::min(T_, items()));
    beside_ = least > 0 && least <= fit;
    scratch_ = core::alloc_floats(std::max(tasks_, beside_ ? least : 0) * gather_.scratch_floats());
  }

  i64 items() const { return c_.N * per_; }
  // Whether tasks below `least` may run the items.
  bool beside() const { return beside_; }

  void run(i64 task, i64 item) const {
    const i64 n = item / per_, ih0 = (item % per_) * rows_;
    if (ih0 < c_.H)
      gather_.rows(dx_, n, ih0, std::min(c_.H, ih0 + rows_), scratch_.get() + task * gather_.scratch_floats());
  }

  void run_all() const {
    core::parallel_owned({items()}, tasks_, [&](i64 task, i64 item) { run(task, item); });
  }

 private:
  // Ring rows: the most output rows one input row reads.
  static i64 ring_rows(const std::vector<std::int32_t>& po, const Conv& c) {
    i64 cap = 1;
    for (i64 ih = 0; ih < c.H; ++ih) {
      const auto [lo, hi] = output_rows_read(po, c, ih);
      cap = std::max(cap, hi - lo + 1);
    }
    return cap;
  }

  static gh::EngineOptions engine_tasks(i64 T) {
    gh::EngineOptions o = options();
    o.max_tasks = T;
    return o;
  }

  // Bands of input rows per sample: enough items for the tasks, and kGradBandsPerTask a task
  // where a band's recomputed rows (at most cap − 1 output rows of its neighbour) stay a
  // small share, so that a task on a slow core holds up less.
  static i64 bands(const Conv& c, i64 T, i64 cap) {
    const i64 halo = cap - 1;
    return std::max(std::min<i64>(c.H, (T + c.N - 1) / c.N),
                    std::min<i64>((kGradBandsPerTask * T + c.N - 1) / c.N,
                                  halo > 0 ? c.H / (kBandRowsPerHalo * halo) : c.H));
  }

  const Conv& c_;
  float* dx_;
  const std::vector<std::int32_t> po_, pw_;
  const i64 cap_, T_;
  const gh::PackedRight weights_;
  const i64 per_, rows_;
  const GradGather gather_;
  i64 tasks_ = 1;
  bool beside_ = false;
  core::FloatBuffer scratch_;
};

// dw and db from the output gradient's lines `grad`; with `beside`, its items run by the
// product's tasks where the product is one (true), else not at all (false).
bool weight_grads(const float* x, const float* cols, const gh::PanelSource& grad, float* dw, float* db,
                  const Conv& c, const InputGrads* beside = nullptr) {
  const i64 M = c.M(), K = c.K();
  const gh::EngineOptions o = options();
  const ColumnLines implicit(x, c);
  const gh::StridedPanels given(cols, 1, K);
  const gh::PanelSource& columns = cols != nullptr ? static_cast<const gh::PanelSource&>(given) : implicit;
  // db = doutᵀ·1 as one more line of the columns, so the gradient is packed once for both.
  const WithOnes lines(columns, K);
  const i64 K1 = K + 1;
  core::FloatBuffer T = core::alloc_floats(K1 * c.Co);
  // In blocks of the output, so that each block's partial products stay small (the parts of
  // the long depth are folded per element, so blocks change no value).
  const i64 cb = std::min<i64>(c.Co, 128), jb = std::min<i64>(K1, std::max<i64>(12, (kBlockFloats / cb) / 12 * 12));
  // The input gradient's bands fill the idle tasks of the product's last round.
  const bool one = cb == c.Co && jb == K1 && beside != nullptr;
  const std::function<void(i64, i64)> band = [&](i64 task, i64 item) { beside->run(task, item); };
  const gh::Beside with{one ? beside->items() : 0, &band};
  for (i64 c0 = 0; c0 < c.Co; c0 += cb)
    for (i64 j0 = 0; j0 < K1; j0 += jb)
      gh::engine_gemm_panels(policy(M), std::min(jb, K1 - j0), std::min(cb, c.Co - c0), M,
                             gh::OffsetPanels(lines, j0, 0), gh::OffsetPanels(grad, c0, 0),
                             {T.get() + c0 * K1 + j0, 1, K1}, o, with);
  // All of dw, then db: where the two share memory, db's values are the ones left.
  for (i64 co = 0; co < c.Co; ++co) std::copy(T.get() + co * K1, T.get() + co * K1 + K, dw + co * K);
  for (i64 co = 0; co < c.Co; ++co) db[co] = T[co * K1 + K];
  return one;
}

// The output gradient through a 2 × 2 max pooling (gradient gy, recorded cells ix, POH × POW
// per plane) and the ReLU of the pre-activation, as lines of channels like GradLines: a cell
// gets flush(+0.0 + flush(gy)) of its window when it is the recorded one and its flushed
// pre-activation is above 0, else +0.0. The gate is read from `gate`: the pre-activation at
// the cell, or with `pooled` the pooled output at the window (the ReLU of its recorded cell).
class PooledReluGrad final : public gh::PanelSource {
 public:
  PooledReluGrad(const float* gy, const std::int32_t* ix, const float* gate, bool pooled, const Conv& c,
                 i64 pooled_h, i64 pooled_w)
      : gy_(gy), ix_(ix), gate_(gate), pooled_(pooled), c_(c), pooled_h_(pooled_h), pooled_w_(pooled_w),
        pohw_(pooled_h * pooled_w),
        window_(static_cast<std::size_t>(c.OH * c.OW) + 8, -1) {
    for (i64 h = 0; h < std::min(c.OH, 2 * pooled_h); ++h)
      for (i64 w = 0; w < std::min(c.OW, 2 * pooled_w); ++w)
        window_[h * c.OW + w] = static_cast<std::int32_t>(h / 2 * pooled_w + w / 2);
  }
  void pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool) const override {
    const i64 ohw = c_.OH * c_.OW;
    pack_position_runs(dst, width, lo, len, ohw, [&](i64 n, i64 q, __m256i live) {
      const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(q)), core::lane_index8());
      const __m256i ov = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window_.data() + q));
      const __m256i in = _mm256_and_si256(live, _mm256_cmpgt_epi32(ov, _mm256_set1_epi32(-1)));
      // Live lanes that lie in windows from an even column of one row, and then from the start
      // of the next, read the pooled cells pairwise: a load of half as many cells from each
      // row, each cell taken by two lanes, in place of the gathers. The other lanes are
      // cleared by `in` either way.
      const int rem = _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(live))));
      const i64 oh = q / c_.OW, ow = q - oh * c_.OW;
      const i64 first = std::min<i64>(rem, c_.OW - ow), next = rem - first;  // lanes in rows oh, oh + 1
      const bool paired = ow % 2 == 0 && ow + first <= 2 * pooled_w_ && oh < 2 * pooled_h_ &&
                          (next == 0 || (next <= c_.OW && next <= 2 * pooled_w_ && oh + 1 < 2 * pooled_h_));
      const i64 cell0 = paired ? oh / 2 * pooled_w_ + ow / 2 : 0;
      const i64 cell1 = paired && next > 0 ? (oh + 1) / 2 * pooled_w_ : cell0;
      const __m128i count = _mm_setr_epi32(0, 1, 2, 3);
      const __m128i half = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>((first + 1) / 2)), count);
      const __m128i half1 = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>((next + 1) / 2)), count);
      // Lane i takes cell i / 2 of the first row's load, or past `first` cell (i − first) / 2
      // of the next row's, held in the upper half.
      const __m256i lane = core::lane_index8(), cut = _mm256_set1_epi32(static_cast<int>(first));
      const __m256i pick = _mm256_blendv_epi8(
          _mm256_srli_epi32(lane, 1),
          _mm256_add_epi32(_mm256_set1_epi32(4), _mm256_srli_epi32(_mm256_sub_epi32(lane, cut), 1)),
          _mm256_cmpgt_epi32(_mm256_add_epi32(lane, _mm256_set1_epi32(1)), cut));
      return [=, this](__m256 (&v)[8], int h) {
        for (int u = 0; u < 8; ++u) {
          v[u] = _mm256_setzero_ps();
          if (h + u >= lines) continue;
          const i64 plane = n * c_.Co + line0 + h + u;
          __m256 g, pv = _mm256_setzero_ps();
          __m256i iv;
          if (paired) {
            const i64 at0 = plane * pohw_ + cell0, at1 = plane * pohw_ + cell1;
            const auto cells = [&](const float* p) {
              return _mm256_permutevar8x32_ps(
                  _mm256_set_m128(_mm_maskload_ps(p + at1, half1), _mm_maskload_ps(p + at0, half)), pick);
            };
            g = cells(gy_);
            iv = _mm256_castps_si256(cells(reinterpret_cast<const float*>(ix_)));
            if (pooled_) pv = cells(gate_);
          } else {
            g = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), gy_ + plane * pohw_, ov, _mm256_castsi256_ps(in), 4);
            iv = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(ix_ + plane * pohw_),
                                             ov, in, 4);
            if (pooled_)
              pv = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), gate_ + plane * pohw_, ov, _mm256_castsi256_ps(in), 4);
          }
          if (!pooled_) pv = flush8(_mm256_maskload_ps(gate_ + plane * ohw + q, live));
          const __m256 sel = _mm256_castsi256_ps(_mm256_and_si256(in, _mm256_cmpeq_epi32(iv, at)));
          const __m256 val = _mm256_and_ps(sel, flush8(_mm256_add_ps(_mm256_setzero_ps(), flush8(g))));
          v[u] = _mm256_and_ps(_mm256_cmp_ps(pv, _mm256_setzero_ps(), _CMP_GT_OQ), val);
        }
      };
    });
  }

 private:
  const float* gy_;
  const std::int32_t* ix_;
  const float* gate_;
  bool pooled_;
  const Conv& c_;
  i64 pooled_h_, pooled_w_, pohw_;
  std::vector<std::int32_t> window_;  // the pooled cell of each position, -1 outside every window
};

// dw and db, then dx where `need_dx`. Where no buffer of the call meets another, the order
// is free: dx's bands run beside the weight gradient's product, on the tasks its last round
// leaves idle. Else in that order, one after the other, as each reads what the one before
// it stored.
void backward(const float* x, const float* cols, const float* w, const gh::PanelSource& grad, const float* dout,
              const GradRows* rows, float* dx, float* dw, float* db, const Conv& c, bool need_dx) {
  if (need_dx && !runtime::one_worker_active()) {
    const InputGrads dxs(dout, rows, w, dx, c, gh::engine_default_tasks());
    if (!weight_grads(x, cols, grad, dw, db, c, dxs.beside() ? &dxs : nullptr)) dxs.run_all();
    return;
  }
  weight_grads(x, cols, grad, dw, db, c);
  if (need_dx) InputGrads(dout, rows, w, dx, c).run_all();
}

}  // namespace

void conv_backward_pooled(const float* x, const float* cols, const float* w, const float* gy,
                          const std::int32_t* ix, const float* gate, bool pooled, const GradRows* rows, float* dx,
                          float* dw, float* db, const Conv& c, i64 pooled_h, i64 pooled_w) {
  backward(x, cols, w, PooledReluGrad(gy, ix, gate, pooled, c, pooled_h, pooled_w), nullptr, rows, dx, dw, db, c,
           rows != nullptr);
}

void conv_backward(const float* x, const float* cols, const float* w, const float* dout, float* dx, float* dw,
                   float* db, const Conv& c, bool need_dx) {
  backward(x, cols, w, GradLines(dout, c), dout, nullptr, dx, dw, db, c, need_dx);
}

}  // namespace deruzo::x_cnn::host::conv_implicit
