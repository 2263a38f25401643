#include "mamba/host/mamba3_fwd_host.hpp"

#include <span>

#include "core/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "mamba/host/mamba3_fwd_host_wide.hpp"
#include "mamba/host/mamba3_fwd_lanes.hpp"

namespace deruzo::mamba::host::mamba3_fwd_host {

using detail::I;

namespace {

// Every block on its own task range with one scratch per task; `wide_form` and `narrow_form`
// take (k0, k1, scratch).
template <class Wide, class Narrow>
void over_blocks(I blocks, const Wide& wide_form, const Narrow& narrow_form) {
  if (blocks < 1) return;
  const bool wide = core::wide_kernels();
  core::parallel_split(blocks, core::host_task_count(blocks, 1024), [&](I k0, I k1) {
    detail::FwdScratch s;
    if (wide) wide_form(k0, k1, s);
    else narrow_form(k0, k1, s);
  });
}

}  // namespace

void mamba3_state_increment_host(float* chunk_states, const float* kscaled, const float* v_ext,
                                 const float* decays, std::int32_t B, std::int32_t T, std::int32_t H,
                                 std::int32_t nc) {
  over_blocks(
      I{B} * nc * H,
      [&](I k0, I k1, detail::FwdScratch& s) {
        wide_increment_blocks(k0, k1, chunk_states, kscaled, v_ext, decays, T, H, nc, s);
      },
      [&](I k0, I k1, detail::FwdScratch& s) {
        for (I k = k0; k < k1; ++k)
          detail::increment_block<core::Lanes8>(k, chunk_states, kscaled, v_ext, decays, T, H, nc, s);
      });
}

void mamba3_qk_scores_host(float* scores, const float* qrot_ext, const float* kscaled, std::int32_t B,
                           std::int32_t T, std::int32_t H, std::int32_t nc) {
  over_blocks(
      I{B} * nc * H,
      [&](I k0, I k1, detail::FwdScratch& s) { wide_scores_blocks(k0, k1, scores, qrot_ext, kscaled, T, H, nc, s); },
      [&](I k0, I k1, detail::FwdScratch& s) {
        for (I k = k0; k < k1; ++k) detail::scores_block<core::Lanes8>(k, scores, qrot_ext, kscaled, T, H, nc, s);
      });
}

void mamba3_chunk_outputs_host(float* yintra, float* ystate, const float* scores, const float* seg_l,
                               const float* v_ext, const float* qrot_ext, const float* chunk_states,
                               const float* dacs, std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H,
                               std::int32_t nc) {
  over_blocks(
      I{B} * nc * H,
      [&](I k0, I k1, detail::FwdScratch& s) {
        wide_outputs_blocks(k0, k1, yintra, ystate, scores, seg_l, v_ext, qrot_ext, chunk_states, dacs, L, q0, H, nc,
                            s);
      },
      [&](I k0, I k1, detail::FwdScratch& s) {
        for (I k = k0; k < k1; ++k)
          detail::outputs_block<core::Lanes8>(k, yintra, ystate, scores, seg_l, v_ext, qrot_ext, chunk_states, dacs,
                                              L, q0, H, nc, s);
      });
}

void mamba3_skip_gate_host(float* y, float* gated, const float* yintra, const float* ystate, const float* qkdot,
                           const float* v_ext, const float* in_proj_out, const float* D, std::int32_t B,
                           std::int32_t L, std::int32_t q0, std::int32_t H, std::int32_t W, std::int32_t zc) {
  using V = core::Lanes8;
  const I rows = I{B} * L * H, T = I{q0} + L, P = detail::kP;
  core::parallel_ranges(rows, [&](I r0, I r1) {
    float sz[detail::kP];
    for (I rh = r0; rh < r1; ++rh) {
      const I h = rh % H, r = rh / H, b = r / L, l = r % L;
      const V::T a = V::set1(flush(flush(D[h]) + flush(qkdot[rh])));
      const float* z = in_proj_out + r * W + zc + h * P;
      core::host_lanes::span_silu(std::span<const float>(z, static_cast<std::size_t>(P)), 0, P,
                                  std::span<float>(sz, static_cast<std::size_t>(P)), 0);
      const float* v = v_ext + ((b * T + q0 + l) * H + h) * P;
      for (I p = 0; p < P; p += V::W) {
        const I e = rh * P + p;
        const V::T s = V::flush(V::add(V::flush(V::load(ystate + e)), V::flush(V::load(yintra + e))));
        const V::T yv = V::flush(V::add(s, V::flush(V::mul(V::flush(V::load(v + p)), a))));
        V::store(y + e, yv);
        V::store(gated + e, V::flush(V::mul(yv, V::load(sz + p))));
      }
    }
  });
}

}  // namespace deruzo::mamba::host::mamba3_fwd_host
