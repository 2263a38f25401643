#pragma once
// The working set of the SMO solver and its two-variable inner solve, over the float32
// per-entry arrays that the solver owns (alpha, f, sign s, bound C; n_train entries).
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::svm::impl {

// The working set kept across the outer iterations of one fit.
struct _WsState {
  bool first_call = true;
  std::vector<std::int32_t> idx;       // n_ws entries; slot p holds entry idx[p]
  std::vector<std::int32_t> idx_save;  // idx at the end of the last selection
  std::int64_t n_ws = 0;
  std::int64_t n_train = 0;
  // Reused by the selection (their contents are rebuilt each time).
  std::vector<std::uint64_t> keys;
  std::vector<std::int32_t> sorted;
  std::vector<std::uint8_t> available;
};

// A state with n_ws = min(n_train, 1024) and idx = idx_save = 0..n_ws-1.
_WsState make_ws_state(std::int64_t n_train);

// The per-entry arrays, each n_train long.
struct SmoArrays {
  std::span<float> alpha;
  std::span<const float> f;
  std::span<const float> s;
  std::span<const float> C;
};

// Rebuilds idx: half of the previous working set kept, then the upper entries of smallest
// f, the lower entries of largest f, and a fill of the remaining smallest f. Only called
// when n_ws < n_train.
void select_working_set(_WsState& st, const SmoArrays& a);

// Places up to n_needed entries of `sorted` whose `available` flag is set (after clearing
// the flags of idx[0, n_already)) at idx[n_already..]: the first ones when copy_front,
// else the last ones in their sorted order. Returns the number placed.
std::int64_t _gather_available(_WsState& st, std::span<const std::int32_t> sorted, std::span<std::uint8_t> available,
                               std::int64_t n_already, std::int64_t n_needed, bool copy_front);

struct InnerResult {
  float gap0 = 0.0f;        // gap measured at the first step (0 when nothing ran)
  std::int64_t steps = 0;   // two-variable steps taken
};

// Optimises the working-set alphas against the n_ws × n_ws tile K (row-major) for at
// most `cap` steps. Writes alpha of the working-set entries and, per slot,
// change[p] = flush(flush(alpha_new - alpha_old) * s). f is not touched.
InnerResult solve_working_set(const _WsState& st, const SmoArrays& a, std::span<const float> K, std::int64_t cap,
                              float tol32, std::span<float> change);

}  // namespace deruzo::svm::impl
