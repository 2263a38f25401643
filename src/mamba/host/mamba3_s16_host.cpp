/*
 * Computes the backward pass of the scan's intra-chunk and state steps by cutting each into
 * independent blocks, units or head groups and spreading them over tasks. Each batch routine picks
 * the lane width once, then every task runs the 16-lane form over its range or loops over the
 * 8-lane template. Tasks share the read-only inputs and own their scratch. The state walk has to
 * finish before the operand step, which reads the d_h it wrote.
 */
#include "mamba/host/mamba3_s16_host.hpp"

#include <algorithm>

#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "mamba/host/mamba3_s16_host_wide.hpp"
#include "mamba/host/mamba3_s16_lanes.hpp"

namespace deruzo::mamba::host::mamba3_s16_host {

using detail::I;

// Builds a fresh scratch on every call and stays on 8 lanes whatever the host offers; the batch
// routine below goes through s16_block instead, which reuses one scratch for a whole range.
void _s16_row(std::int64_t r, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra, const float* d_y,
              const float* qrot_ext, const float* kscaled, const float* v_ext, const float* seg_l, std::int32_t L,
              std::int32_t H, std::int32_t Q) {
  detail::S16Scratch s(Q);
  detail::s16_row<core::Lanes8>(r, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, qrot_ext, kscaled, v_ext, seg_l, L,
                                H, Q, s);
}

void mamba3_s16_qkv_backward_host(float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra, const float* d_y,
                                  const float* qrot_ext, const float* kscaled, const float* v_ext,
                                  const float* seg_l, std::int32_t B, std::int32_t L, std::int32_t H,
                                  std::int32_t Q) {
  // The chunk count rounds up, so a short last chunk is still a block of its own: L = 130 with Q =
  // 64 gives (130 + 63) / 64 = 3 chunks. I{} widens before the products, which could overflow 32
  // bits.
  const I blocks = I{B} * ((I{L} + Q - 1) / Q) * H;
  if (blocks < 1 || Q < 1) return;
  const bool wide = core::wide_kernels();
  // Whole chunk blocks per task: their transposed operands are formed once for all their rows.
  auto _blocks = [&](I k0, I k1) {
    detail::S16Scratch s(Q);
    if (wide) {
      wide_s16_blocks(k0, k1, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, qrot_ext, kscaled, v_ext, seg_l, L, H,
                      Q, s);
      return;
    }
    for (I k = k0; k < k1; ++k)
      detail::s16_block<core::Lanes8>(k, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, qrot_ext, kscaled, v_ext,
                                      seg_l, L, H, Q, s);
  };
  // Four tasks a worker, so that a worker held up elsewhere leaves its share to the others.
  const I workers = core::host_task_count(blocks, 1024);
  // There are never more tasks than blocks: with 8 workers, 100 blocks make 32 tasks but 10 blocks
  // make only 10. A single worker gets one task, as splitting further would only build more
  // scratches.
  core::parallel_split(blocks, workers > 1 ? std::min<I>({blocks, 4 * workers, 1024}) : 1, _blocks);
}

// With H = 2, unit 9 belongs to b·H + h = 2, that is b = 1 and h = 0, and covers head values
// 16..31.
void _s17_unit(std::int64_t u, float* d_h, const float* d_y, const float* qrot_ext, const float* dacs,
               std::int32_t L, std::int32_t H, std::int32_t Q) {
  detail::s17_unit<core::Lanes8>(u, d_h, d_y, qrot_ext, dacs, L, H, Q);
}

void mamba3_s17_reverse_state_host(float* d_h, const float* d_y, const float* qrot_ext, const float* dacs,
                                   std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q) {
  // Chunks cannot be split over tasks, because d_h of chunk c needs the finished d_h of chunk c +
  // 1. The work is divided over (b, h) and the four 16-value slices of a head instead.
  const I units = I{B} * H * 4;
  const bool wide = core::wide_kernels();
  auto _units = [&](I u0, I u1) {
    if (wide) {
      wide_s17_units(u0, u1, d_h, d_y, qrot_ext, dacs, L, H, Q);
      return;
    }
    for (I u = u0; u < u1; ++u) _s17_unit(u, d_h, d_y, qrot_ext, dacs, L, H, Q);
  };
  // The task count is asked for at least one unit, while the split itself still gets the true
  // number, which may be 0.
  core::parallel_split(units, core::host_task_count(std::max<I>(units, 1), 1024), _units);
}

void mamba3_s17_operands_host(float* d_qrot_state, float* d_dacs_y, float* d_kscaled_state, float* d_v_state,
                              float* d_dacs_state, const float* d_y, const float* qrot_ext, const float* kscaled,
                              const float* v_ext, const float* dacs, const float* chunk_states, const float* d_h,
                              std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q) {
  if (I{B} * L * H < 1 || Q < 1) return;
  const bool wide = core::wide_kernels();
  // The group count depends on the lane width, so it must match the template that runs: 20 heads
  // make 3 groups per chunk at 8 lanes but 2 at 16.
  const I lanes = wide ? 16 : 8, groups = I{B} * ((I{L} + Q - 1) / Q) * ((I{H} + lanes - 1) / lanes);
  auto _groups = [&](I g0, I g1) {
    detail::S17OpsScratch s;
    if (wide) {
      wide_s17_operand_groups(g0, g1, d_qrot_state, d_dacs_y, d_kscaled_state, d_v_state, d_dacs_state, d_y,
                              qrot_ext, kscaled, v_ext, dacs, chunk_states, d_h, L, H, Q, s);
      return;
    }
    for (I g = g0; g < g1; ++g)
      detail::s17_operands_group<core::Lanes8>(g, d_qrot_state, d_dacs_y, d_kscaled_state, d_v_state, d_dacs_state,
                                               d_y, qrot_ext, kscaled, v_ext, dacs, chunk_states, d_h, L, H, Q, s);
  };
  core::parallel_split(groups, core::host_task_count(groups, 1024), _groups);
}

void mamba3_seg_to_adt_host(float* d_adt_seg, const float* dseg, const float* seg_l, std::int32_t B,
                            std::int32_t L, std::int32_t H, std::int32_t Q) {
  if (I{B} * L * H < 1 || Q < 1) return;
  const bool wide = core::wide_kernels();
  const I lanes = wide ? 16 : 8, groups = I{B} * ((I{L} + Q - 1) / Q) * ((I{H} + lanes - 1) / lanes);
  auto _groups = [&](I g0, I g1) {
    // Both buffers are sized for 16 lanes, so they fit either width; Q = 64 takes 64·64·16 = 65536
    // floats each.
    std::vector<float> Dt(I{Q} * Q * detail::kMaxLanes), St(I{Q} * Q * detail::kMaxLanes);
    if (wide) {
      wide_seg_adt_groups(g0, g1, d_adt_seg, dseg, seg_l, L, H, Q, Dt, St);
      return;
    }
    for (I g = g0; g < g1; ++g) detail::seg_adt_group<core::Lanes8>(g, d_adt_seg, dseg, seg_l, L, H, Q, Dt, St);
  };
  core::parallel_split(groups, core::host_task_count(groups, 1024), _groups);
}

void mamba3_dseg_blocks_host(float* dseg, const float* d_y, const float* qrot_ext, const float* kscaled,
                             const float* v_ext, std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q) {
  const I blocks = I{B} * ((I{L} + Q - 1) / Q) * H;
  if (blocks < 1) return;
  const bool wide = core::wide_kernels();
  auto _blocks = [&](I k0, I k1) {
    detail::DsegScratch s(Q);
    if (wide) {
      wide_dseg_blocks(k0, k1, dseg, d_y, qrot_ext, kscaled, v_ext, L, H, Q, s);
      return;
    }
    // Unlike s16_block, dseg_block gets a pointer to its own Q×Q output cells; for Q = 64, block 3
    // starts at 3·4096 = 12288.
    for (I k = k0; k < k1; ++k)
      detail::dseg_block<core::Lanes8>(k, dseg + k * I{Q} * Q, d_y, qrot_ext, kscaled, v_ext, L, H, Q, s);
  };
  core::parallel_split(blocks, core::host_task_count(blocks, 1024), _blocks);
}

}  // namespace deruzo::mamba::host::mamba3_s16_host
