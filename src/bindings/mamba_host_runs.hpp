#pragma once
// The runs behind every Mamba forward and decode entry: weights, carried state and input
// copied out of caller memory, the reference block on the copies, output and state copied
// back. Every read finishes before the block runs and every write comes after it, so an
// output may share memory with the input; outputs over each other run the block under the
// one-worker scope. Lock released; no Python object touched.
#include <cstdint>
#include <vector>

namespace deruzo::bindings::mamba_host_runs {

// Mamba-1, 14 slots: x, ten weights, conv_win, h (read and written back), y. Refuses B or
// L below 1 ("mamba1: B and L must be positive") before reading anything, then the
// weight readers' and the block's refusals; nothing is written on a refusal.
void _mamba1_run(const std::vector<std::int64_t>& a, std::int64_t B, std::int64_t L, std::int64_t d_model,
                 const char* label);

// Mamba-2, 16 slots: x, nine weights, conv_win, h, buf_xbc, buf_dtraw (read and written
// back), y, h_last. Weights first, then buf_len outside [0, 256), then B or L below 1.
// Returns the new buf_len, (buf_len + L) mod 256.
std::int64_t _mamba2_run(const std::vector<std::int64_t>& a, std::int64_t B, std::int64_t L, std::int64_t d_model,
                         std::int64_t buf_len, float dt_lo, float dt_hi, const char* label);

// Mamba-3, 25 slots: x, nine weights, ten state lists (read and written back unless
// `fresh`), y and the four output states. Weights first, then buf_len outside [0, 64],
// pending outside {0, 1}, B or L below 1, then the input-state installation (pending 1).
// Returns the new buf_len.
std::int64_t _mamba3_run(const std::vector<std::int64_t>& a, std::int64_t B, std::int64_t L, std::int64_t d_model,
                         std::int64_t buf_len, std::int64_t pending, bool fresh, const char* label);

}  // namespace deruzo::bindings::mamba_host_runs
