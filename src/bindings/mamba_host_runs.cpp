#include "bindings/mamba_host_runs.hpp"

#include <string>
#include <utility>

#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/mamba_readers.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/mamba2_decode_host.hpp"
#include "mamba/host/mamba3_decode_host.hpp"

namespace deruzo::bindings::mamba_host_runs {

namespace mc = deruzo::mamba::checks;
namespace mr = deruzo::bindings::mamba_readers;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using Addrs = std::vector<std::int64_t>;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;

namespace {

// The blocks take d_model < 1 (Mamba-1) or < 32 (Mamba-2/3) as a broken precondition;
// 0 passes every reader (a negative width is the first read's refusal), so it is refused here.
void require_width(std::int64_t d_model, const char* family) {
  if (d_model == 0) throw Refusal(std::string(family) + ": d_model must be positive, got 0");
}

// A carried state list: copied now and written back after the block, so listed once, as
// written; `p` keeps the pointer the listing gave for the write back.
std::vector<float> read_state(Buffers& call, std::int64_t address, std::int64_t n, float*& p) {
  p = call.at<float>(As::write, address, n);
  return mr::read_block(p, n);
}

}  // namespace

void _mamba1_run(const Addrs& a, std::int64_t B, std::int64_t L, std::int64_t dm, const char* label) {
  if (B < 1 || L < 1) throw Refusal("mamba1: B and L must be positive");
  require_width(dm, "mamba1");
  // Weights, state and x are copied before the block runs and every write comes after it:
  // only written buffers over each other meet.
  Buffers call(mr::kMambaArgs, label);
  const mc::MambaWeights w = mr::_m1_weights(a, dm, label, call);
  const std::int64_t di = w.dims.d_inner;
  const std::int64_t n_win = hp::checked_count(B, 4 * di, label);
  const std::int64_t n_h = hp::checked_count(B, 16 * di, label);
  const std::int64_t n_x = hp::checked_count(B, L, dm, label);
  mc::MambaState state(B, w.dims);
  float* conv_win = nullptr;
  float* h = nullptr;
  state.conv_win = read_state(call, a[11], n_win, conv_win);
  state.h = read_state(call, a[12], n_h, h);
  const std::vector<float> x = mr::read_block(a[0], n_x, call);
  float* const y = call.at<float>(As::write, a[13], n_x);
  const core::PlacedScope scope(call.reads_first().placement());
  const mc::MambaStages s = mc::mamba_block_oracle(w, x, B, L, state);
  mr::_write(y, s.out, n_x);
  mr::_write(conv_win, state.conv_win, n_win);
  mr::_write(h, state.h, n_h);
}

std::int64_t _mamba2_run(const Addrs& a, std::int64_t B, std::int64_t L, std::int64_t dm, std::int64_t buf_len,
                         float dt_lo, float dt_hi, const char* label) {
  // One new row per sequence: the decode step's own path, which hands back to this run
  // whenever a check needs it or its written buffers meet each other.
  if (L == 1) {
    namespace m2d = deruzo::mamba::host::mamba2_decode_host;
    std::int64_t out = 0;
    if (m2d::mamba2_decode_fast(m2d::Mamba2DecodeStep::from_slots(a, B, dm, buf_len, dt_lo, dt_hi), out))
      return out;
  }
  // Weights, state and x are copied before the block runs and every write comes after it:
  // only written buffers over each other meet, and the block then runs under the
  // one-worker scope.
  Buffers call(mr::kMambaArgs, label);
  const mc::Mamba2Weights w = mr::_m2_weights(a, dm, label, call);
  if (buf_len < 0 || buf_len >= mc::kMamba2Chunk)
    throw Refusal("mamba2: buf_len must be in [0, 256), got " + std::to_string(buf_len) +
                  "; the open-chunk buffer holds at most CHUNK_SIZE - 1 rows between calls (contract section 5), "
                  "so the two sides of this boundary disagree about the state");
  if (B < 1 || L < 1) throw Refusal("mamba2: B and L must be positive");
  require_width(dm, "mamba2");
  const std::int64_t cd = w.dims.conv_dim(), nh = w.dims.nheads;
  const std::int64_t n_win = hp::checked_count(B, 4 * cd, label);
  const std::int64_t n_h = hp::checked_count(B, nh * 8192, label);
  const std::int64_t n_xbc = hp::checked_count(B, 256 * cd, label);
  const std::int64_t n_dt = hp::checked_count(B, 256 * nh, label);
  const std::int64_t n_x = hp::checked_count(B, L, dm, label);
  mc::Mamba2State state(B, w.dims);
  state.buf_len = buf_len;
  float* conv_win = nullptr;
  float* h = nullptr;
  float* buf_xbc = nullptr;
  float* buf_dtraw = nullptr;
  state.conv_win = read_state(call, a[10], n_win, conv_win);
  state.h = read_state(call, a[11], n_h, h);
  state.buf_xbc = read_state(call, a[12], n_xbc, buf_xbc);
  state.buf_dtraw = read_state(call, a[13], n_dt, buf_dtraw);
  const std::vector<float> x = mr::read_block(a[0], n_x, call);
  float* const y = call.at<float>(As::write, a[14], n_x);
  float* const h_last = call.at<float>(As::write, a[15], n_h);
  const core::PlacedScope scope(call.reads_first().placement());
  const mc::Mamba2Stages s = mc::mamba2_block_oracle(w, x, B, L, dt_lo, dt_hi, state);
  mr::_write(y, s.out, n_x);
  mr::_write(h_last, s.h_final, n_h);
  mr::_write(conv_win, state.conv_win, n_win);
  mr::_write(h, state.h, n_h);
  mr::_write(buf_xbc, state.buf_xbc, n_xbc);
  mr::_write(buf_dtraw, state.buf_dtraw, n_dt);
  return state.buf_len;
}

// The 25-slot run of the Mamba-3 entries; `fresh` starts from a zero state, reads and
// writes no carried state (slots 10 to 19 unused) and refuses a zero output address
// before the block runs.
std::int64_t _mamba3_run(const Addrs& a, std::int64_t B, std::int64_t L, std::int64_t dm, std::int64_t buf_len,
                         std::int64_t pending, bool fresh, const char* label) {
  // One new token per sequence on a carried state: the decode step's own path, which hands
  // back to this run whenever a check or pending input states need it, or its written
  // buffers meet each other.
  if (L == 1 && !fresh) {
    namespace m3d = deruzo::mamba::host::mamba3_decode_host;
    std::int64_t out = 0;
    if (m3d::mamba3_decode_fast(m3d::Mamba3DecodeStep::from_slots(a, B, dm, buf_len, pending), out)) return out;
  }
  // Weights, state and x (unless `fresh`) are copied before the block runs and every write
  // comes after it: only written buffers over each other meet, and the block then runs
  // under the one-worker scope.
  Buffers call(mr::kMambaArgs, label);
  const mc::Mamba3Weights w = mr::_m3_weights(a, dm, label, call);
  if (buf_len < 0 || buf_len > 64)
    throw Refusal("mamba3: buf_len must be in [0, 64] (INCLUSIVE -- the buffer never empties, DEVIATION 832(i): r in "
                  "[1, Q] after every call, 0 only before the first token), got " +
                  std::to_string(buf_len) + "; the two sides of this boundary disagree about the state");
  if (pending != 0 && pending != 1)
    throw Refusal("mamba3: pending must be 0 or 1, got " + std::to_string(pending) +
                  "; the two sides of this boundary disagree about the state");
  if (B < 1 || L < 1) throw Refusal("mamba3: B and L must be positive");
  require_width(dm, "mamba3");
  const std::int64_t nh = w.dims.nheads;
  const std::int64_t n_theta = hp::checked_count(B, nh * 32, label);
  const std::int64_t n_h = hp::checked_count(B, nh * 8192, label);
  const std::int64_t n_qk = hp::checked_count(B, nh * 8192, label);
  const std::int64_t n_v = hp::checked_count(B, nh * 4096, label);
  const std::int64_t n_row = hp::checked_count(B, nh * 64, label);
  const std::int64_t n_k = hp::checked_count(B, nh * 128, label);
  const std::int64_t n_vs = hp::checked_count(B, nh * 64, label);
  const std::int64_t n_x = hp::checked_count(B, L, dm, label);
  mc::Mamba3State state(B, w.dims);
  // The carried state lists by slot (10 to 19), at the pointers their listings gave.
  float* carried[10] = {};
  if (!fresh) {
    state.buf_qrot = read_state(call, a[12], n_qk, carried[2]);
    state.buf_krot = read_state(call, a[13], n_qk, carried[3]);
    state.buf_v = read_state(call, a[14], n_v, carried[4]);
    state.buf_dt = read_state(call, a[15], n_row, carried[5]);
    state.buf_sig = read_state(call, a[16], n_row, carried[6]);
    state.buf_adt = read_state(call, a[17], n_row, carried[7]);
    state.buf_len = buf_len;
    std::vector<float> theta = read_state(call, a[10], n_theta, carried[0]);
    if (pending == 1) {
      const std::vector<float> h = read_state(call, a[11], n_h, carried[1]);
      const std::vector<float> k = read_state(call, a[18], n_k, carried[8]);
      const std::vector<float> v = read_state(call, a[19], n_vs, carried[9]);
      state.set_input_states(theta, h, k, v);
    } else {
      state.theta = std::move(theta);
      state.h = read_state(call, a[11], n_h, carried[1]);
      state.input_states_k = read_state(call, a[18], n_k, carried[8]);
      state.input_states_v = read_state(call, a[19], n_vs, carried[9]);
    }
  }
  const std::vector<float> x = mr::read_block(a[0], n_x, call);
  if (fresh) {
    for (std::size_t slot = 20; slot < 25; ++slot) hp::require_address(a[slot], "float32");
  }
  const std::int64_t out_counts[5] = {n_x, n_h, n_k, n_vs, n_theta};
  float* out[5];
  for (std::size_t i = 0; i < 5; ++i) out[i] = call.at<float>(As::write, a[20 + i], out_counts[i]);
  const core::PlacedScope scope(call.reads_first().placement());
  const mc::Mamba3Stages s = mc::mamba3_block_oracle(w, x, B, L, state);
  mr::_write(out[0], s.y, n_x);
  mr::_write(out[1], s.hlast, n_h);
  mr::_write(out[2], s.k_last, n_k);
  mr::_write(out[3], s.v_last, n_vs);
  mr::_write(out[4], s.thl, n_theta);
  if (!fresh) {
    mr::_write(carried[0], state.theta, n_theta);
    mr::_write(carried[1], state.h, n_h);
    mr::_write(carried[2], state.buf_qrot, n_qk);
    mr::_write(carried[3], state.buf_krot, n_qk);
    mr::_write(carried[4], state.buf_v, n_v);
    mr::_write(carried[5], state.buf_dt, n_row);
    mr::_write(carried[6], state.buf_sig, n_row);
    mr::_write(carried[7], state.buf_adt, n_row);
    mr::_write(carried[8], state.input_states_k, n_k);
    mr::_write(carried[9], state.input_states_v, n_vs);
  }
  return state.buf_len;
}

}  // namespace deruzo::bindings::mamba_host_runs
