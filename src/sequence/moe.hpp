#pragma once
// One mixture-of-experts layer with top-k routing: the routing, hidden (SiLU-gated) and
// output kernels (OP53–55) and the forward driver. Expert dot products of length K run in
// leaves of L(K) positions (K up to 128; 128 while that gives at most 1024 leaves; else
// ceil(K / 1024)) folded pairwise, so every output has fixed bits for any worker count:
// they are the cells of the GEMM engine's reproducible product (gemm_host_rows, op 1).
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::exec {
class HostExec;
}  // namespace deruzo::sequence::exec

namespace deruzo::sequence::moe {

using ops::Args;

// The blocked dot product of a and b over K positions (K <= 0: +0.0), as one cell of the
// engine's product.
float leaf_dot(const float* a, const float* b, std::int64_t K);

// The hidden value of gate g and up projection u: flush(silu(g)) · flush(u), flushed
// (g NaN: flush(u) · g).
float silu_gate(float g, float u);

// Rows [r0, r1) of rows of 2F values (gate units, then up units, row r at gu + r·2F): each
// gate value replaced by silu_gate of it and its up value. The 16-lane form, for callers
// where core::wide_kernels() holds; the same bits as silu_gate element by element.
void silu_rows_wide(float* gu, std::int64_t F, std::int64_t r0, std::int64_t r1);

// The slots of OP53.
struct MoeRouteSlots {
  struct {
    const float* x;
    const float* router;
    float* logits;
    float* selected;
    float* weights;
    float* probs;
  } p;
  struct {
    std::int64_t dim;
    std::int64_t experts;
    std::int64_t top_k;
    std::int64_t renormalize;
  } i;
};
// OP53, token t: its logits, probabilities and top-k choice.
void op_moe_route(std::int64_t t, const Args& a);
// The slots of OP54.
struct MoeHiddenSlots {
  struct {
    const float* x;
    const float* gate_up_proj;
    const float* selected;
    float* hidden;
  } p;
  struct {
    std::int64_t dim;
    std::int64_t ffn;
    std::int64_t top_k;
  } i;
};
// OP54, item (t, j, f): the hidden value of slot j of token t.
void op_moe_hidden(std::int64_t i, const Args& a);
// The slots of OP55: the integer slots as OP54's.
struct MoeOutSlots {
  struct {
    const float* hidden;
    const float* down_proj;
    const float* selected;
    const float* weights;
    float* y;
  } p;
  decltype(MoeHiddenSlots::i) i;
};
// OP55, item (t, d): y.
void op_moe_out(std::int64_t i, const Args& a);

// y (T × D), logits (T × E), selected and weights (T × k) from x and the weights, which no
// output may overlap (y is written while x is still read). T, D, F, E >= 1, 1 <= k <= E,
// sizes checked by the caller. Routing is OP53;
// the hidden and output values are those of OP54 and OP55 item by item, computed by engine
// products over blocks of the (token, slot) pairs that chose each expert, the slots taken
// in groups of at most max(1, 2^24 / (T·D)). Work buffers, kept by the calling thread from
// call to call: D floats per pair of a group (at most T·D·group size) and each expert's
// pairs packed twice (about D + F floats a pair); and a piece's gate and up values, about
// 2^20 floats at most, per task.
void moe_forward_core(exec::HostExec& ex, const float* x, float* y, float* logits, float* selected, float* weights,
                      std::int64_t T, std::int64_t D, std::int64_t F, std::int64_t E, std::int64_t k,
                      bool renormalize, const float* router, const float* gate_up_proj, const float* down_proj);

}  // namespace deruzo::sequence::moe

namespace deruzo::sequence::catalogue {

template <> struct Kernel<kernel::moe_route> {
  static void item(std::int64_t i, const Args& a) { moe::op_moe_route(i, a); }
};
template <> struct Kernel<kernel::moe_hidden> {
  static void item(std::int64_t i, const Args& a) { moe::op_moe_hidden(i, a); }
};
template <> struct Kernel<kernel::moe_out> {
  static void item(std::int64_t i, const Args& a) { moe::op_moe_out(i, a); }
};

}  // namespace deruzo::sequence::catalogue
