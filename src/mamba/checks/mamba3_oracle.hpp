#pragma once
// The Mamba-3 reference block: pre-norm, input projection, per-head decay and step size,
// normalised and biased B and C rows, rotary angles carried across calls, trapezoid key
// scales, the chunked scan (chunks of 64 work rows counted from the open chunk's start), D
// skip, SiLU(z) gate, output projection and residual. Row stages run as parallel tasks.
#include <cstdint>
#include <span>
#include <vector>

#include "mamba/checks/mamba3_fixture.hpp"

namespace deruzo::mamba::checks {

// Carried between calls: the rows of the open chunk (already rotated), the scan state at its
// start, the rotary angles, and input states installed on a fresh state.
struct Mamba3State {
  Mamba3State(std::int64_t B, const Mamba3Dims& dims);  // buf_len 0, not pending, every list +0
  std::int64_t B, d_model, d_inner, nheads;
  std::int64_t buf_len = 0;           // 0 .. 64
  bool pending = false;               // input states installed and not yet folded into h
  std::vector<float> theta;           // [B, nh, 32]
  std::vector<float> h;               // [B, nh, 64, 128]
  std::vector<float> buf_qrot;        // [B, 64, nh, 128]
  std::vector<float> buf_krot;        // [B, 64, nh, 128]
  std::vector<float> buf_v;           // [B, 64, nh, 64]
  std::vector<float> buf_dt;          // [B, 64, nh]
  std::vector<float> buf_sig;         // [B, 64, nh]
  std::vector<float> buf_adt;         // [B, 64, nh]
  std::vector<float> input_states_k;  // [B, nh, 128]
  std::vector<float> input_states_v;  // [B, nh, 64]

  // Installs upstream output states (theta, h, k, v) into a fresh state and marks them
  // pending. Refuses, in order, leaving the state unchanged:
  //   buf_len ≠ 0: "Mamba3State.set_input_states: the state is mid-sequence (buf_len = <n>);
  //                 Input_States only has upstream meaning on a fresh state"
  //   "Mamba3State.set_input_states: theta/h size mismatch"
  //   "Mamba3State.set_input_states: k/v size mismatch"
  void set_input_states(std::span<const float> theta_in, std::span<const float> h_in, std::span<const float> k,
                        std::span<const float> v);
};

// Every stage of one call (M = B·L new rows, row b·L + i; T = t_work; nc chunks).
struct Mamba3Stages {
  std::int64_t q0 = 0, t_work = 0, nc = 0;
  std::vector<float> nsq;          // [M]
  std::vector<float> nout;         // [M, dm]
  std::vector<float> proj;         // [M, W]
  std::vector<float> aout;         // [M, nh]
  std::vector<float> dtout;        // [M, nh]
  std::vector<float> adtout;       // [M, nh]
  std::vector<float> tsig;         // [M, nh]
  std::vector<float> scl_new;      // [M, nh]
  std::vector<float> bcb;          // [M, 128]
  std::vector<float> bcc;          // [M, 128]
  std::vector<float> ang;          // [M, nh, 32]
  std::vector<float> rotq_out;     // [M, nh, 128]
  std::vector<float> rotk_out;     // [M, nh, 128]
  std::vector<float> qkd;          // [M, nh]
  std::vector<float> kso;          // [M, nh, 128]
  std::vector<float> dacs;         // [B, nh, nc, 64]
  std::vector<float> segl;         // [B, nc, nh, 64, 64]
  std::vector<float> pass;         // [B, nc, nh, 64, 128]
  std::vector<float> yintra;       // [M, nh, 64]
  std::vector<float> ystate;       // [M, nh, 64]
  std::vector<float> skip;         // [M, nh, 64]
  std::vector<float> gate;         // [M, nh, 64]
  std::vector<float> outp;         // [M, dm]
  std::vector<float> y;            // [M, dm] block output
  std::vector<float> hlast;        // [B, nh, 64, 128] after the last token
  std::vector<float> k_last;       // [B, nh, 128]
  std::vector<float> v_last;       // [B, nh, 64]
  std::vector<float> thl;          // [B, nh, 32]
  std::vector<float> h_after;      // [B, nh, 64, 128]
  std::vector<float> theta_after;  // [B, nh, 32]
};

// sin θ and cos θ of a rotary angle (θ in [0, 2π] in practice): the Cephes single-precision
// reduction and polynomials with fused steps, flushed; a non-finite θ gives NaN for both.
void mamba3_sincos(float theta, float& s, float& c);

// The per-head decay rate of a raw projection value a: f = a + 1 (a ≥ 0) or 1 / (1 - a),
// then min(-f, -0.0001), flushed; NaN gives 0x7fc00000.
float mamba3_decay_rate(float a);

// The normalised B and C rows of one token (pb, pc: its 128 raw projection values each):
// bcb[n] = flush(flush(inv_b · flush(pb[n])) · flush(b_norm[n])), likewise bcc, with inv_b and
// inv_c the inverse RMS of the rows' fused sums of squares.
void mamba3_bc_norm_row(const float* pb, const float* pc, const float* b_norm, const float* c_norm, float* bcb,
                        float* bcc);

// One step of a carried rotary angle: theta + tanh_in·π·dt, reduced into [0, 2π) by a fused
// multiple of -2π, flushed at every step.
float mamba3_angle_step(float theta, float tanh_in, float dt);

// The rotated q (C + C bias) and k (B + B bias) rows of one head and token: the first 32
// pairs turned by the head's 32 angles, the rest as they are.
void mamba3_rotate_row(const float* bcc, const float* bcb, const float* c_bias, const float* b_bias,
                       const float* ang, float* oq, float* ok);

// The fused dot product of the unrotated q and k rows of one head and token.
float mamba3_qk_dot(const float* bcc, const float* bcb, const float* c_bias, const float* b_bias);

// The inter-chunk head-dimension blocks: DERUZO_M3_INTER_PBLOCKS = v > 0 gives the largest
// power of two ≤ v, at most 8; otherwise (unset, 0, negative, unparsable) 1 when the workers
// w < 4·B·nh, else the smallest power of two p with p·B·nh ≥ w, at most 8.
std::int64_t mamba3_inter_pblocks(std::int64_t B, std::int64_t nh);

// One Mamba-3 block over L new tokens of B sequences (x is [B·L, d_model]) continuing
// `state`. Refuses, in this order, before anything is computed or written: a non-finite value
// in "x", each weight by its dotted name, "state.theta", "state.h", the six buffers
// ("state.buf_qrot" ...), and only while pending "input_states.k", "input_states.v"; then a
// length of x other than B·L·d_model: "mamba3_block_oracle: <len> input values for B = <B>,
// l = <L>, d_model = <dm>". The carried angles, h and pending input states change only
// after the inter-chunk pass has succeeded ("mamba3_block_oracle: the inter-chunk product
// refused its operands" leaves the state as it came). With DERUZO_HOST_BLOCK_TIMING set it
// prints nineteen "timing hblk.m3.*" lines. Preconditions (abort otherwise): B, L ≥ 1,
// 0 ≤ buf_len ≤ 64, d_inner = 2·d_model = 64·nheads, exact weight and state lengths.
// The bits do not depend on the worker count nor on DERUZO_M3_INTER_PBLOCKS.
Mamba3Stages mamba3_block_oracle(const Mamba3Weights& w, std::span<const float> x, std::int64_t B, std::int64_t L,
                                 Mamba3State& state);

}  // namespace deruzo::mamba::checks
