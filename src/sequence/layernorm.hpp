#pragma once
// Layer normalisation over the rows of an M × D float32 matrix (row-major) and its
// gradients, as numbered kernels of the sequence executor. A row is reduced through 32
// lanes (column c into lane c mod 32) folded by halving (lane k with k + 16, then k + 8, ...);
// the weight and bias gradients are sequential chains down each column, in row slabs for
// long columns. Every load and result is flushed, so the bits never depend on the workers.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::exec {
class HostExec;
}  // namespace deruzo::sequence::exec

namespace deruzo::sequence::layernorm {

using ops::Args;

// The slots of OP43: rows `cols` wide; weight and bias read when has_weight, has_bias.
struct LnFwdSlots {
  struct {
    const float* x;
    const float* weight;
    const float* bias;
    float* y;
    float* mean;
    float* rstd;
  } p;
  struct {
    std::int64_t cols;
    std::int64_t has_weight;
    std::int64_t has_bias;
  } i;
  struct {
    float eps;
  } f;
};
// OP43, row i: y, and the row's mean and rstd.
void op_ln_fwd(std::int64_t i, const Args& a);
// The slots of OP44.
struct LnBwdXSlots {
  struct {
    const float* dy;
    const float* x;
    const float* weight;
    float* dx;
    const float* mean;
    const float* rstd;
  } p;
  struct {
    std::int64_t cols;
    std::int64_t has_weight;
  } i;
};
// OP44, row i of dx.
void op_ln_bwd_x(std::int64_t i, const Args& a);
// The slots of OP45: `slabs` (P) slabs of `slab_rows` rows (P < 1: one chain per column over
// all rows), their P × cols partials in part_w and part_b, folded when `combine`.
struct LnBwdWSlots {
  struct {
    const float* dy;
    const float* x;
    float* dweight;
    float* dbias;
    const float* mean;
    const float* rstd;
    float* part_w;
    float* part_b;
  } p;
  struct {
    std::int64_t cols;
    std::int64_t rows;
    std::int64_t slabs;
    std::int64_t slab_rows;
    std::int64_t combine;
  } i;
};
// OP45: dweight and dbias, or their slab partials.
void op_ln_bwd_w(std::int64_t item, const Args& a);
void op_ln_bwd_w_range(std::int64_t lo, std::int64_t hi, const Args& a);

// Rows per slab of the weight-gradient chains for M rows: the least power of two R >= 64
// with R·R >= M.
std::int64_t ln_slab_rows(std::int64_t M);

// dx (M × D), dweight and dbias (D each) from dy, x, the saved mean and rstd (M each) and
// the weight (read when has_weight). M, D >= 1; all executor buffers. Allocates the slab
// partials from the executor when M > 64.
void layer_norm_bwd_core(exec::HostExec& ex, float* x, float* weight, float* dy, float* dx, float* dweight,
                         float* dbias, float* mean, float* rstd, std::int64_t M, std::int64_t D, bool has_weight);

}  // namespace deruzo::sequence::layernorm

namespace deruzo::sequence::catalogue {

template <> struct Kernel<kernel::ln_fwd> {
  static void item(std::int64_t i, const Args& a) { layernorm::op_ln_fwd(i, a); }
};
template <> struct Kernel<kernel::ln_bwd_x> {
  static void item(std::int64_t i, const Args& a) { layernorm::op_ln_bwd_x(i, a); }
};
template <> struct Kernel<kernel::ln_bwd_w> {
  static void item(std::int64_t i, const Args& a) { layernorm::op_ln_bwd_w(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { layernorm::op_ln_bwd_w_range(lo, hi, a); }
};

}  // namespace deruzo::sequence::catalogue
