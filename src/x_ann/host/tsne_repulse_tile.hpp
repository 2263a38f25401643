#pragma once
// Internal: the repulsion block over a lane type, instantiated with eight lanes
// (tsne_host.cpp, two halves of a block) and sixteen (tsne_repulse_wide.cpp, the whole
// block). A row per lane, each lane's 64 interleaved partial sums in one order, so both
// widths give the same bits. Beyond core::Lanes8/16 the lane type carries div and
// keep_except(old, updated, lane): `updated` in every lane but `lane`, which keeps `old`.
#include <cstdint>

namespace deruzo::x_ann::host::tsne_detail {

constexpr int kBlockRows = 16;
constexpr int kPartials = 64;

// Block b of the rows: z, rx and ry get the 16 rows' sums of q, dx·q² and dy·q² over every
// other point j (j ≡ r mod 64 summed first, then the 64 partials in order of r).
template <class V>
void repulse_block(const float* xs, const float* ys, std::int64_t n, std::int64_t b, float* z, float* rx,
                   float* ry) {
  using T = typename V::T;
  constexpr int W = V::W;
  const T one = V::set1(1.0f);
  for (int h = 0; h < kBlockRows / W; ++h) {
    const std::int64_t i0 = b * kBlockRows + h * W;
    const T x = V::load(xs + i0), y = V::load(ys + i0);
    T tz = V::zero(), tx = tz, ty = tz;
    for (int r = 0; r < kPartials; ++r) {
      T sz = V::zero(), sx = sz, sy = sz;
      for (std::int64_t j = r; j < n; j += kPartials) {
        const T dx = V::flush(V::sub(x, V::set1(xs[j])));
        const T dy = V::flush(V::sub(y, V::set1(ys[j])));
        const T d2 = V::flush(V::fma(dy, dy, V::flush(V::mul(dx, dx))));
        const T q = V::flush(V::div(one, V::add(one, d2)));
        const T q2 = V::flush(V::mul(q, q));
        const T nz = V::add(sz, q);
        const T nx = V::flush(V::add(sx, V::flush(V::mul(dx, q2))));
        const T ny = V::flush(V::add(sy, V::flush(V::mul(dy, q2))));
        if (static_cast<std::uint64_t>(j - i0) < static_cast<std::uint64_t>(W)) {
          // The row itself is skipped.
          const int lane = static_cast<int>(j - i0);
          sz = V::keep_except(sz, nz, lane);
          sx = V::keep_except(sx, nx, lane);
          sy = V::keep_except(sy, ny, lane);
        } else {
          sz = nz;
          sx = nx;
          sy = ny;
        }
      }
      tz = V::flush(V::add(sz, tz));
      tx = V::flush(V::add(sx, tx));
      ty = V::flush(V::add(sy, ty));
    }
    V::store(z + h * W, tz);
    V::store(rx + h * W, tx);
    V::store(ry + h * W, ty);
  }
}

}  // namespace deruzo::x_ann::host::tsne_detail
