#pragma once
// The embedding contract: the settings of one embedding call, the refusals every embedding
// path makes before it touches data, and the reference gather and gradient scatter. The
// scatter is the one every embedding path of the system runs: each gradient cell is a
// left-to-right flushed float32 sum over the positions of its id, in position order.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::embedding::checks::embedding_oracle {

// The largest accepted position count (the key packing of the sort plan needs T < 2^30).
inline constexpr std::int64_t EMB_MAX_POSITIONS = 1073741823;

struct EmbConfig {
  std::int64_t V = 0;            // table rows; ids lie in [0, V)
  std::int64_t d = 0;            // row width; 0 allowed
  std::int64_t padding_idx = -1; // outside [0, V): no padding row
  bool accumulate = false;       // the backward adds into a carried gradient
};

// "embedding: NaN in <name> at flat index <i> REFUSED (row 39: ...)" for the first NaN,
// "embedding: infinity in <name> at flat index <i> REFUSED (contract 9.1)" for the first
// infinity, in index order.
void refuse_nonfinite(const std::string& name, std::span<const float> values);

// V < 1, d < 0, T < 0, T > EMB_MAX_POSITIONS, in that order.
void emb_refuse_shape(const EmbConfig& cfg, std::int64_t T);

// The first id outside [0, V), by position; ids are never clamped.
void emb_refuse_ids(std::span<const std::int32_t> ids, const EmbConfig& cfg);

// Positions per id (V entries), not counting the padding id.
std::vector<std::int32_t> emb_counts(std::span<const std::int32_t> ids, const EmbConfig& cfg);

// Exclusive prefix sums of the counts: counts.size() + 1 entries.
std::vector<std::int32_t> emb_run_begin(std::span<const std::int32_t> counts);

// The positions grouped by ascending id, ascending within an id (padding id left out),
// built by one stable counting pass over the positions. run_begin from emb_run_begin.
std::vector<std::int32_t> emb_position_order(std::span<const std::int32_t> ids, const EmbConfig& cfg,
                                             std::span<const std::int32_t> run_begin);

// The scatter: for every row r with a non-empty run and every column j, in position order
// of the run, dW[r·d + j] = flush(flush(dW[r·d + j]) + flush(dY[t·d + j])). Rows without a
// run are not touched. Rows run as parallel tasks (each row whole in one task, d columns
// side by side), so the bits do not depend on the worker count. dW: V·d, dY: T·d.
void emb_scatter(std::span<float> dW, std::span<const float> dY, std::span<const std::int32_t> order,
                 std::span<const std::int32_t> run_begin, std::int64_t V, std::int64_t d);

// W: V·d; ids: T (their count). Refuses shape, ids, then a non-finite "W". Returns T·d
// values, each flushed. Positions run as parallel tasks.
std::vector<float> emb_forward_oracle(std::span<const float> W, std::span<const std::int32_t> ids,
                                      const EmbConfig& cfg);

// dY: T·d; ids: T. Refuses shape, ids, a non-finite "dY", then (accumulating) a dW_prev
// of the wrong length. The gradient starts as +0 or the flushed dW_prev, the padding row is
// +0, then the scatter. Returns V·d values.
std::vector<float> emb_backward_oracle(std::span<const float> dY, std::span<const std::int32_t> ids,
                                       const EmbConfig& cfg, std::span<const float> dW_prev);

}  // namespace deruzo::embedding::checks::embedding_oracle
