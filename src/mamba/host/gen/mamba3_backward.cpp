#include "mamba/host/gen/mamba3_backward.hpp"

#include <cmath>

#include <bit>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/mamba3_siso.hpp"

namespace deruzo::mamba::host::gen::mamba3_backward {

namespace {
using deruzo::flush;
using I = std::int64_t;
}  // namespace

void mamba3_gate_skip_backward_kernel(std::int64_t gid, float* d_y, float* d_z, float* d_v_skip, float* d_qkdot,
                                      float* d_D_rows, const float* d_gated, const float* y, const float* qkdot,
                                      const float* in_proj_out, const float* D, std::int32_t rows, std::int32_t heads,
                                      std::int32_t row_width, std::int32_t z_column, std::int32_t x_column) {
  if (gid >= I{rows} * heads) return;
  const I r = gid / heads, h = gid - r * heads;
  const float c = flush(flush(D[h]) + flush(qkdot[gid]));
  const float* row = in_proj_out + r * row_width;
  float acc = 0.0f;
  for (I p = 0; p < 64; ++p) {
    const I e = gid * 64 + p;
    const float z = flush(row[z_column + 64 * h + p]), x = flush(row[x_column + 64 * h + p]);
    const float g = flush(d_gated[e]), yv = flush(y[e]);
    // The forward's SiLU and sigmoid: the same exponential bits.
    const float dp = flush(g * mamba::checks::silu(z));
    d_y[e] = dp;
    const float sg = mamba3_siso::m3_sigmoid(z);
    const float t2 = flush(std::fma(flush(1.0f - sg), z, 1.0f));
    d_z[e] = flush(flush(g * yv) * flush(sg * t2));
    d_v_skip[e] = flush(dp * c);
    acc = flush(std::fma(x, dp, acc));
  }
  d_qkdot[gid] = acc;
  d_D_rows[gid] = acc;
}

void mamba3_backward_gate_skip_into(const DeviceContext&, const DeviceBuffer& d_y, const DeviceBuffer& d_z,
                                    const DeviceBuffer& d_v_skip, const DeviceBuffer& d_qkdot,
                                    const DeviceBuffer& d_D_rows, const DeviceBuffer& d_gated, const DeviceBuffer& y,
                                    const DeviceBuffer& qkdot, const DeviceBuffer& in_proj_out, const DeviceBuffer& D,
                                    const checks::Mamba3Dims& dims, std::int64_t M) {
  const I H = dims.nheads;
  device_shim::host_launch(
      [&](I g) {
        mamba3_gate_skip_backward_kernel(g, d_y.data(), d_z.data(), d_v_skip.data(), d_qkdot.data(), d_D_rows.data(),
                                         d_gated.data(), y.data(), qkdot.data(), in_proj_out.data(), D.data(),
                                         static_cast<std::int32_t>(M), static_cast<std::int32_t>(H),
                                         static_cast<std::int32_t>(dims.in_proj_width()), 0,
                                         static_cast<std::int32_t>(dims.d_inner));
      },
      device_shim::grid_of(M * H));
}

void mamba3_angle_reduce_kernel(std::int64_t gid, float* d_angle_raw, float* d_dt_angle, const float* angle_suffix,
                                const float* d_theta, const float* in_proj_out, std::int32_t B, std::int32_t L,
                                std::int32_t nheads, std::int32_t W, std::int32_t A, std::int32_t mode) {
  using deruzo::checks::numerics::portable_tanhf;
  const float pi = std::bit_cast<float>(0x40490fdbu);
  const I rows = I{B} * L, H = nheads;
  if (gid < rows * 32) {
    const I r = gid / 32, j = gid % 32;
    float g = 0.0f;
    for (I h = 0; h < H; ++h) g = flush(g + flush(angle_suffix[(r * H + h) * 32 + j]));
    const float th = flush(portable_tanhf(flush(in_proj_out[r * W + A + j])));
    d_angle_raw[gid] = flush(g * flush(flush(1.0f - flush(th * th)) * pi));
  }
  if (mode != 0 && gid < rows * H) {
    const I r = gid / H, h = gid % H, b = r / L, t = r % L;
    float z = 0.0f;
    for (I j = 0; j < 32; ++j) {
      float w = 0.0f;
      for (I tt = t; tt < L; ++tt) w = flush(w + flush(d_theta[((b * L + tt) * H + h) * 32 + j]));
      const float k = flush(flush(portable_tanhf(flush(in_proj_out[r * W + A + j]))) * pi);
      z = flush(std::fma(k, w, z));
    }
    d_dt_angle[gid] = z;
  }
}

}  // namespace deruzo::mamba::host::gen::mamba3_backward
