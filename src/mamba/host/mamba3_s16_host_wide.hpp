#pragma once
// Internal: the per-task scratch of the s16 rows, the segment-decay cells and the s17 operand
// groups, and the 16-lane forms of those, of the s17 units and of the decay-gradient sums
// (mamba3_s16_host_wide.cpp, for hosts where core::wide_kernels() holds; same bits as the
// 8-lane forms). Kept apart from the lane templates so that the scratch is
// compiled for the build baseline in every unit.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace deruzo::mamba::host::mamba3_s16_host {
namespace detail {

using I = std::int64_t;
inline constexpr I kN = 128, kP = 64;

// Scratch of one task, reused by its rows (sized for chunk length Q).
struct S16Scratch {
  // vt, dyt and qt hold the chunk's v, dy and q transposed (qt [n][j], rows of qt_stride); qt and sc leave room
  // for a whole vector of lanes past the chunk.
  std::vector<float> A, U, vt, dyt, dyr, vr, sc, qt, qf, kf;
  I qt_stride;
  std::uint32_t vmin = 0;  // bits of the block's least nonzero |v|
  explicit S16Scratch(I Q)
      : A(std::max<I>(Q, 1) * kN), U(std::max<I>(Q, 1) * kN), vt(kP * std::max<I>(Q, 1)),
        dyt(kP * std::max<I>(Q, 1)), dyr(kP), vr(kP), sc(std::max<I>(Q, 1) + 16),
        qt(kN * (std::max<I>(Q, 1) + 16)), qf(std::max<I>(Q, 1) * kN), kf(std::max<I>(Q, 1) * kN),
        qt_stride(std::max<I>(Q, 1) + 16) {}
};

// Scratch of one task of the segment-decay gradient: a chunk's k' and v rows transposed
// ([n][j] and [p][j], rows of `stride`) and one row of cells, with a vector of room past Q.
struct DsegScratch {
  I stride;
  std::vector<float> kt, vt, row;
  explicit DsegScratch(I Q)
      : stride(std::max<I>(Q, 1) + 16), kt(kN * stride), vt(kP * stride), row(stride) {}
};

// Scratch of one task of the s17 operands: one block's next start-state gradient in both
// orders, and the group's ([value][lane], kMaxLanes lanes) gradient, k', v and h_c rows.
inline constexpr I kMaxLanes = 16;
struct S17OpsScratch {
  std::vector<float> Dpn, Dnp, Dt, Kt, Vt, Ht;
  S17OpsScratch()
      : Dpn(kP * kN), Dnp(kP * kN), Dt(kP * kN * kMaxLanes), Kt(kN * kMaxLanes), Vt(kP * kMaxLanes),
        Ht(kN * kMaxLanes) {}
};

}  // namespace detail

void wide_s16_blocks(std::int64_t k0, std::int64_t k1, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra,
                   const float* d_y, const float* qrot_ext, const float* kscaled, const float* v_ext,
                   const float* seg_l, std::int64_t L, std::int64_t H, std::int64_t Q, detail::S16Scratch& s);

void wide_dseg_blocks(std::int64_t k0, std::int64_t k1, float* dseg, const float* d_y, const float* qrot_ext,
                      const float* kscaled, const float* v_ext, std::int64_t L, std::int64_t H, std::int64_t Q,
                      detail::DsegScratch& s);

void wide_s17_operand_groups(std::int64_t g0, std::int64_t g1, float* d_qrot_state, float* d_dacs_y,
                             float* d_kscaled_state, float* d_v_state, float* d_dacs_state, const float* d_y,
                             const float* qrot_ext, const float* kscaled, const float* v_ext, const float* dacs,
                             const float* chunk_states, const float* d_h, std::int64_t L, std::int64_t H,
                             std::int64_t Q, detail::S17OpsScratch& s);

void wide_seg_adt_groups(std::int64_t g0, std::int64_t g1, float* d_adt_seg, const float* dseg, const float* seg_l,
                         std::int64_t L, std::int64_t H, std::int64_t Q, std::vector<float>& Dt,
                         std::vector<float>& St);

void wide_s17_units(std::int64_t u0, std::int64_t u1, float* d_h, const float* d_y, const float* qrot_ext,
                    const float* dacs, std::int64_t L, std::int64_t H, std::int64_t Q);

}  // namespace deruzo::mamba::host::mamba3_s16_host
