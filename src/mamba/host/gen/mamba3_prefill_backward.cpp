/*
 * Computes the gradients of a Mamba-3 block by running its stages in reverse. The entry point
 * checks the shapes, reruns the forward to fill the stage buffers, passes weights, input and
 * output gradient to the driver, and finally copies the results to host vectors. The driver walks
 * from the output projection back to the input norm. Stages combine gradients from earlier steps
 * with saved forward values, and where a value fed several consumers its shares are joined before
 * the walk goes further back. That fixes the order of the calls and the point where a work buffer
 * may be dropped.
 */
#include "mamba/host/gen/mamba3_prefill_backward.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/refusal.hpp"
#include "core/host_lanes.hpp"
#include "core/parallel.hpp"
#include "mamba/host/gen/identity_trace.hpp"
#include "mamba/host/gen/mamba3_backward.hpp"
#include "mamba/host/gen/mamba3_refusal.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"

namespace deruzo::mamba::host::gen::mamba3_prefill_backward {

namespace {
using I = std::int64_t;
using core::host_sat_add;
using core::host_sat_mul;
using device_shim::identical_gemm_into;
using modeling_mamba::zeros;
namespace mb = mamba3_backward;
}  // namespace

void mamba3_require_32bit_counts(std::int64_t B, std::int64_t L, std::int64_t d_model, std::int64_t nheads) {
  // Counts the chunks of 64 and the length of the last one: L = 130 gives nc = 129 / 64 + 1 = 3
  // and keep = 130 - 128 = 2, while L = 128 gives nc = 2 and a full keep of 64.
  const I nc = L <= 64 ? 1 : (L - 1) / 64 + 1, keep = L - 64 * (nc - 1);
  // The 288 covers the columns that do not grow with the model: 128 each for B and C and 32 for
  // the angles. With d_model = 256 and nheads = 8, W = 1024 + 24 + 288 = 1336.
  const I W = host_sat_add(host_sat_add(host_sat_mul(4, d_model), host_sat_mul(3, nheads)), 288);
  const std::pair<const char*, I> counts[] = {
      {"B*L*W", host_sat_mul(host_sat_mul(B, L), W)},
      {"B*nc*nheads*8192", host_sat_mul(host_sat_mul(host_sat_mul(B, nc), nheads), 8192)},
      {"B*keep*nheads*323", host_sat_mul(host_sat_mul(host_sat_mul(B, keep), nheads), 323)},
  };
  // The first count over the limit, in table order, is the one reported. With B = 64, L = 4096 and
  // nheads = 64 the second is 64 · 64 · 64 · 8192 = 2^31 exactly and is refused; B = 63 brings it
  // under.
  for (const auto& [name, n] : counts)
    if (n >= (I{1} << 31))
      throw Refusal(std::string("mamba3 backward: ") + name + " must be below 2^31, got " + std::to_string(n));
}

std::int64_t _mtick(const DeviceContext&, bool enabled, std::int64_t t, const char* label) {
  return core::host_lanes::host_tick(enabled, t, "timing m3bwd.", label);
}

// The stages must already be filled by a forward over the same B and L. The gradient of a
// parameter shared by all rows is mostly built in two steps: a stage writes it per row, then a
// product with ones_rows sums the rows.
Mamba3BackwardResult mamba3_prefill_backward_on(const DeviceContext& ctx, mamba3::Mamba3DeviceWeights weights,
                                                mamba3::Mamba3DeviceStages& stages, DeviceBuffer x, DeviceBuffer dy,
                                                std::int64_t B, std::int64_t L, const checks::Mamba3Dims& dims,
                                                bool timing, std::int64_t t0) {
  const I dm = dims.d_model, di = dims.d_inner, H = dims.nheads, M = B * L, W = dims.in_proj_width();
  // QK is the size of a query or key buffer, 128 values for each row and head. NC must follow the
  // same rule as the count check, because the d_h buffer below is one of the products limited
  // there.
  const I NC = L <= 64 ? 1 : (L - 1) / 64 + 1, QK = M * H * 128;
  auto& s = stages;
  auto& w = weights;
  I t = t0;
  // Moves t on at each call, so a label times just the work since the previous tick; with timing
  // off t keeps the value of t0.
  auto tick = [&](const char* label) { t = _mtick(ctx, timing, t, label); };
  // Frees a work buffer after its last reader, which keeps the peak near the live set (the
  // handle stays a valid one-element buffer); the bits do not depend on it.
  auto release = [](std::initializer_list<DeviceBuffer*> bufs) {
    // A buffer listed here must have no later reader, since what remains is too short for a kernel
    // that expects M rows.
    for (DeviceBuffer* b : bufs) *b = DeviceBuffer(0);
  };

  DeviceBuffer d_gated = zeros(M * di);
  // The forward projection maps di columns to dm, so the way back multiplies dy [M, dm] by the
  // weight [dm, di].
  identical_gemm_into(ctx, d_gated, dy, w.out_proj_weight, M, di, dm, 0);
  tick("proj_a");
  DeviceBuffer d_out_proj_weight = zeros(dm * di);
  // The weight's own gradient is dy transposed times gated, [dm, M] by [M, di]. The last argument
  // 2 goes with a left operand that is stored by rows but read transposed; 0 takes it as stored.
  identical_gemm_into(ctx, d_out_proj_weight, dy, s.gated, dm, di, M, 2);
  tick("proj_b");

  DeviceBuffer ones_rows = zeros(M);
  ones_rows.fill(1.0f);
  DeviceBuffer d_y = zeros(M * di), d_z = zeros(M * di), d_v_skip = zeros(M * di), d_qkdot = zeros(M * H),
               d_D_rows = zeros(M * H);
  // Splits d_gated between y, the gate columns z, the skipped v, and the factor D + qkdot that
  // scales v. One D per head serves all M rows, so its gradient comes out by row and is summed
  // below.
  mb::mamba3_backward_gate_skip_into(ctx, d_y, d_z, d_v_skip, d_qkdot, d_D_rows, d_gated, s.y, s.qkdot, s.in_proj_out,
                                     w.D, dims, M);
  tick("gate_skip");
  release({&d_gated});
  DeviceBuffer d_D = zeros(H);
  identical_gemm_into(ctx, d_D, ones_rows, d_D_rows, 1, H, M, 0);
  tick("reduce");

  DeviceBuffer d_k_cur = zeros(QK), d_q_cur = zeros(QK), d_dt_cur = zeros(M * H), d_trap_cur = zeros(M * H);
  // qkdot is the product k · q scaled by alpha = dt · sigma, so its gradient reaches both vectors,
  // dt, and the projection columns behind sigma. These shares wait in the _cur buffers until
  // join_current.
  mb::mamba3_backward_qkdot_into(ctx, d_k_cur, d_q_cur, d_dt_cur, d_trap_cur, d_qkdot, s.bn, s.cn, w.B_bias, w.C_bias,
                                 s.alpha, s.dt_ext, s.sigma_ext, dims, M);
  tick("qkdot");
  // s16 writes every element of its three outputs, so they start unfilled.
  DeviceBuffer d_qrot_intra(QK), d_kscaled_intra(QK), d_v_intra(M * di);
  mb::mamba3_backward_s16_s15_into(ctx, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, s.qrot_ext, s.kscaled, s.v_ext,
                                   s.seg_l, B, L, dims, 64);
  tick("s16_s15");
  DeviceBuffer d_v_skip_intra = zeros(M * di);
  // v reaches the output through the skip term and through pairs inside a chunk. Those two shares
  // are added here; the one that passes through the chunk state follows in join_s16_s17.
  mb::mamba3_backward_join_rotary_into(ctx, d_v_skip_intra, d_v_skip, d_v_intra, M, dims);
  tick("join_rotary");
  release({&d_v_skip, &d_v_intra});
  // One 64 × 64 block per chunk and head: B = 1, L = 130 and H = 8 need 3 · 8 · 4096 = 98304
  // entries. No later stage reads dseg; d_adt_seg carries its result on.
  DeviceBuffer dseg = zeros(B * NC * H * 4096), d_adt_seg = zeros(M * H);
  mb::mamba3_backward_seg_adt_into(ctx, dseg, d_adt_seg, d_y, s.qrot_ext, s.kscaled, s.v_ext, s.seg_l, B, L, dims, 64);
  tick("seg_adt");
  release({&dseg});
  DeviceBuffer d_h = zeros(NC * B * H * 8192);
  // d_h holds a 64 × 128 state gradient per chunk and head and must be complete before
  // s17_operands, which reads it.
  mb::mamba3_backward_s17_state_into(ctx, d_h, d_y, s.qrot_ext, s.dacs, B, L, dims, 64);
  tick("s17_state");
  DeviceBuffer d_qrot_state = zeros(QK), d_dacs_y = zeros(M * H), d_kscaled_state = zeros(QK),
               d_v_state = zeros(M * di), d_dacs_state = zeros(M * H);
  mb::mamba3_backward_s17_operands_into(ctx, d_qrot_state, d_dacs_y, d_kscaled_state, d_v_state, d_dacs_state, d_y,
                                        s.qrot_ext, s.kscaled, s.v_ext, s.dacs, s.chunk_states, d_h, B, L, dims, 64);
  tick("s17_operands");
  // d_y is read by s16_s15, seg_adt, s17_state and s17_operands, so this is the earliest point at
  // which it can go.
  release({&d_y, &d_h});
  DeviceBuffer d_qrot = zeros(QK), d_kscaled = zeros(QK), d_xs = zeros(M * di), d_dacs = zeros(M * H);
  mb::mamba3_backward_join_s16_s17_into(ctx, d_qrot, d_kscaled, d_xs, d_dacs, d_qrot_intra, d_qrot_state,
                                        d_kscaled_intra, d_kscaled_state, d_v_skip_intra, d_v_state, d_dacs_y,
                                        d_dacs_state, QK, M * di, M * H);
  tick("join_s16_s17");
  release({&d_qrot_intra, &d_qrot_state, &d_kscaled_intra, &d_kscaled_state, &d_v_skip_intra, &d_v_state, &d_dacs_y,
           &d_dacs_state});
  DeviceBuffer d_krot = zeros(QK), d_gamma = zeros(M * H);
  // kscaled is krot times one gamma per position and head, so d_krot keeps all 128 values while
  // d_gamma folds them into one.
  mb::mamba3_backward_s15_only_into(ctx, d_krot, d_gamma, d_kscaled, s.krot_ext, s.gamma, M * H);
  tick("s15_only");
  release({&d_kscaled});
  DeviceBuffer d_q_rotary = zeros(QK), d_k_rotary = zeros(QK), d_theta = zeros(M * H * 32);
  // Covers 64 value pairs per row and head, yet d_theta has 32 entries for them: the forward
  // rotates the first 32 pairs and passes the others through.
  mb::mamba3_backward_rotary_only_into(ctx, d_q_rotary, d_k_rotary, d_theta, d_qrot, d_krot, s.bn, s.cn, w.B_bias,
                                       w.C_bias, s.angles, M * H * 64, H);
  tick("rotary_only");
  release({&d_qrot, &d_krot});
  DeviceBuffer d_adt_dacs = zeros(M * H);
  // dacs is a running sum of adt that restarts at each chunk, so an adt entry affects its own sum
  // and the later ones in that chunk. The stage therefore needs B, L and the chunk length, not
  // just M.
  mb::mamba3_backward_dacs_to_adt_into(ctx, d_adt_dacs, d_dacs, B, L, H, 64);
  tick("dacs_to_adt");
  DeviceBuffer d_adt = zeros(M * H);
  mb::mamba3_backward_join_two_into(ctx, d_adt, d_adt_seg, d_adt_dacs, M * H);
  tick("join_two");
  DeviceBuffer d_A_rate = zeros(M * H), d_dt_adt = zeros(M * H);
  mb::mamba3_backward_adt_product_into(ctx, d_A_rate, d_dt_adt, d_adt, s.A_out, s.dt_out, M * H);
  tick("adt_product");
  DeviceBuffer d_A = zeros(M * H);
  mb::mamba3_backward_a_heavy_tail_into(ctx, d_A, d_A_rate, s.in_proj_out, M, dims);
  tick("a_heavy_tail");
  DeviceBuffer d_beta = zeros(M * H);
  // gamma is alpha + beta, so both terms take its gradient unchanged; this copy is the share for
  // beta.
  ctx.enqueue_copy(d_beta, d_gamma);
  DeviceBuffer d_k_heads = zeros(QK), d_q_heads = zeros(QK), d_dt_current = zeros(M * H), d_trap = zeros(M * H);
  // beta at one position is built from dt and sigma of the next, so B and L are passed to tell
  // where a sequence ends.
  mb::mamba3_backward_join_current_into(ctx, d_k_heads, d_q_heads, d_dt_current, d_trap, d_k_cur, d_q_cur, d_k_rotary,
                                        d_q_rotary, d_gamma, d_dt_cur, d_trap_cur, d_beta, s.dt_ext, s.sigma_ext, B, L,
                                        dims);
  tick("join_current");
  release({&d_k_cur, &d_q_cur, &d_k_rotary, &d_q_rotary});
  DeviceBuffer angle_suffix = zeros(M * H * 32), d_angle_raw = zeros(M * 32), d_dt_angle = zeros(M * H),
               angle_block_sums = zeros(B * H * NC * 32);
  // Angles accumulate along the sequence, so an increment collects the gradients of the angles
  // from its own position on, hence the suffix buffer. d_angle_raw has no head factor because the
  // heads share one set of 32 projection columns.
  mb::mamba3_backward_angle_into(ctx, angle_suffix, d_angle_raw, d_dt_angle, d_theta, s.dt_ext, s.in_proj_out, B, L,
                                 dims, angle_block_sums);
  tick("angle");
  release({&angle_suffix, &angle_block_sums, &d_theta});

  // The projection tail: dt, the B and C norms, the packed projection gradient, its two
  // products, the block norm and the row sums of the weight terms.
  DeviceBuffer d_dt_a = zeros(M * H);
  // dt feeds the token scales, adt and the angle increments. The first two shares are joined here;
  // the third, d_dt_angle, enters dt_partial as its own operand.
  mb::mamba3_backward_join_two_into(ctx, d_dt_a, d_dt_current, d_dt_adt, M * H);
  tick("join_two");
  DeviceBuffer d_dt_pre = zeros(M * H), d_dt_pre_reduce = zeros(M * H), d_dt_bias = zeros(H);
  mb::mamba3_backward_dt_partial_into(ctx, d_dt_pre, d_dt_pre_reduce, d_dt_a, d_dt_angle, s.in_proj_out, w.dt_bias, M,
                                      dims);
  tick("dt_partial");
  identical_gemm_into(ctx, d_dt_bias, ones_rows, d_dt_pre_reduce, 1, H, M, 0);
  tick("reduce");
  DeviceBuffer d_B_cols = zeros(M * 128), d_C_cols = zeros(M * 128), d_B_norm_rows = zeros(M * 128),
               d_C_norm_rows = zeros(M * 128);
  // The last argument is the column where the B part starts in the projection output; C starts 128
  // columns later. Keys come from B and queries from C, so swapping d_k_heads and d_q_heads would
  // credit the wrong weights.
  mb::mamba3_backward_bcnorm_into(ctx, d_B_cols, d_B_norm_rows, d_k_heads, s.in_proj_out, w.B_norm_weight, M, dims,
                                  2 * di);
  tick("bcnorm");
  mb::mamba3_backward_bcnorm_into(ctx, d_C_cols, d_C_norm_rows, d_q_heads, s.in_proj_out, w.C_norm_weight, M, dims,
                                  2 * di + 128);
  tick("bcnorm");
  DeviceBuffer d_B_norm_weight = zeros(128), d_C_norm_weight = zeros(128), d_B_bias = zeros(H * 128),
               d_C_bias = zeros(H * 128);
  identical_gemm_into(ctx, d_B_norm_weight, ones_rows, d_B_norm_rows, 1, 128, M, 0);
  identical_gemm_into(ctx, d_C_norm_weight, ones_rows, d_C_norm_rows, 1, 128, M, 0);
  tick("reduce");
  // The biases are added directly to each head's key or query, so the head gradients themselves
  // are summed, over H · 128 columns, and must stay alive until here.
  identical_gemm_into(ctx, d_B_bias, ones_rows, d_k_heads, 1, H * 128, M, 0);
  identical_gemm_into(ctx, d_C_bias, ones_rows, d_q_heads, 1, H * 128, M, 0);
  tick("reduce");
  release({&d_k_heads, &d_q_heads});
  DeviceBuffer d_in_proj_out = zeros(W * M), d_norm_out = zeros(dm * M), d_in_proj_weight = zeros(W * dm);
  // Gathers two groups of di columns, two of 128, three of H and one of 32. All eight must be
  // final by now, as both products below read the packed result.
  mb::mamba3_backward_pack_in_proj_into(ctx, d_in_proj_out, d_z, d_xs, d_B_cols, d_C_cols, d_dt_pre, d_A, d_trap,
                                        d_angle_raw, M, dims);
  tick("pack_in_proj");
  identical_gemm_into(ctx, d_norm_out, d_in_proj_out, w.in_proj_weight, M, dm, W, 0);
  tick("proj_a");
  identical_gemm_into(ctx, d_in_proj_weight, d_in_proj_out, s.norm_out, W, dm, M, 2);
  tick("proj_b");
  DeviceBuffer dx = zeros(dm * M), d_norm_rows = zeros(dm * M), d_norm_weight = zeros(dm);
  // dy is read again here, next to d_norm_out, so it has to survive from the first products to
  // this stage.
  mb::mamba3_backward_block_norm_into(ctx, dx, d_norm_rows, d_norm_out, dy, x, s.norm_sumsq, w.norm_weight, M, dims);
  tick("block_norm");
  identical_gemm_into(ctx, d_norm_weight, ones_rows, d_norm_rows, 1, dm, M, 0);
  tick("reduce");

  return Mamba3BackwardResult{std::move(weights),         std::move(x),
                              std::move(dy),              t,
                              std::move(dx),              std::move(d_norm_weight),
                              std::move(d_in_proj_weight), std::move(d_dt_bias),
                              std::move(d_B_norm_weight), std::move(d_C_norm_weight),
                              std::move(d_B_bias),        std::move(d_C_bias),
                              std::move(d_D),             std::move(d_out_proj_weight)};
}

Mamba3Gradients mamba3_prefill_backward(const checks::Mamba3Weights& weights, std::span<const float> x,
                                        std::span<const float> grad_output, std::int64_t B, std::int64_t L,
                                        std::optional<DeviceContext> given) {
  if (B < 1 || L < 1) throw Refusal("mamba3 backward: B and L must be positive");
  const checks::Mamba3Dims d = weights.dims;
  // The product saturates instead of wrapping, so a huge B · L cannot come out equal to a small
  // x.size(). For B = 2, L = 3 and d_model = 4 both spans must hold 24 floats.
  const I E = host_sat_mul(host_sat_mul(B, L), d.d_model);
  if (grad_output.size() != x.size() || static_cast<I>(x.size()) != E)
    throw Refusal("mamba3 backward: input and grad_output lengths must equal B*L*d_model");
  mamba3_require_32bit_counts(B, L, d.d_model, d.nheads);
  const DeviceContext ctx = given.value_or(DeviceContext{});
  const char* env = std::getenv("DERUZO_MAMBA_TIMING");
  // The test is for a non-empty string, so setting the variable to 0 still turns timing on.
  const bool timing = env != nullptr && env[0] != '\0';
  const I t0 = core::host_lanes::host_now();

  mamba3::Mamba3DeviceWeights dw(ctx, weights);
  mamba3::Mamba3DeviceState state(B, d);
  // The driver reads the _ext stages as M = B · L rows, which fits a forward with no earlier
  // positions carried in front.
  mamba3::Mamba3DeviceStages stages(B, L, 0, d);
  DeviceBuffer xd = modeling_mamba::mamba_upload(ctx, x);
  mamba3::mamba3_block_forward(ctx, stages, state, dw, xd, B, L, identity_trace::IdentityTrace::disabled(),
                               "m3.backward.tail");
  const I t1 = _mtick(ctx, timing, t0, "mamba3_block_forward");
  DeviceBuffer dyd = modeling_mamba::mamba_upload(ctx, grad_output);
  // Scans the host span, not the uploaded copy, and must pass before a backward stage sees the
  // values.
  mamba3_refusal::_refuse_grad_output_host("mamba3", grad_output);

  // stages is passed by reference and has to outlive the call; dw, xd and dyd are moved away and
  // live on inside r.
  Mamba3BackwardResult r =
      mamba3_prefill_backward_on(ctx, std::move(dw), stages, std::move(xd), std::move(dyd), B, L, d, timing, t1);
  const I H = d.nheads;
  Mamba3Gradients out;
  out.dx = modeling_mamba::mamba_download(ctx, r.dx, static_cast<I>(grad_output.size()));
  out.d_norm_weight = modeling_mamba::mamba_download(ctx, r.d_norm_weight, d.d_model);
  out.d_in_proj_weight = modeling_mamba::mamba_download(ctx, r.d_in_proj_weight, d.in_proj_width() * d.d_model);
  out.d_dt_bias = modeling_mamba::mamba_download(ctx, r.d_dt_bias, H);
  out.d_B_norm_weight = modeling_mamba::mamba_download(ctx, r.d_B_norm_weight, 128);
  out.d_C_norm_weight = modeling_mamba::mamba_download(ctx, r.d_C_norm_weight, 128);
  out.d_B_bias = modeling_mamba::mamba_download(ctx, r.d_B_bias, H * 128);
  out.d_C_bias = modeling_mamba::mamba_download(ctx, r.d_C_bias, H * 128);
  out.d_D = modeling_mamba::mamba_download(ctx, r.d_D, H);
  out.d_out_proj_weight = modeling_mamba::mamba_download(ctx, r.d_out_proj_weight, d.d_model * d.d_inner);
  // Starts from the driver's last tick, so this label covers the ten copies above.
  _mtick(ctx, timing, r.clock, "downloads");
  return out;
}

}  // namespace deruzo::mamba::host::gen::mamba3_prefill_backward
