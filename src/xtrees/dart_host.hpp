#pragma once
// DART training sessions: the per-row state of a dropout-boosting trainer kept between
// calls under integer handles, the boosting step and tree add on a session, and the
// stateless forest prediction in software binary64.
//
// The session record and the registry are plain types read by every module that opens the
// registry by name (the same header, the same layout); they are touched only with the
// interpreter lock held.
#include <cstdint>
#include <memory>
#include <vector>

namespace deruzo::xtrees::dart_host {

inline constexpr const char* kDartRegistry = "DizuXTreesDartHostSessions";

// N rows, F features, K classes, R iterations, M node_cap; class-major K x N arrays hold
// class c of row i at c * N + i; a tree slot is s = r * K + c.
struct DartHostSession {
  std::int64_t id = 0;
  std::int64_t rows = 0;
  std::int64_t features = 0;
  std::int64_t classes = 0;
  std::int64_t objective = 0;  // 0 squared error, 2 softmax, else logistic (low 32 bits)
  std::int64_t iterations = 0;
  std::int64_t node_cap = 0;
  std::int64_t blocks = 0;     // ceil(N / 8192)
  std::int64_t x_address = 0;  // the caller's N x F float32 matrix, borrowed
  std::vector<float> labels;   // N, raw words of the caller's labels
  std::vector<float> scores;   // K x N
  std::vector<float> dropped;  // K x N
  std::vector<float> neg_gradient;      // K x N
  std::vector<float> hessian;           // K x N
  std::vector<std::uint16_t> leaf_of_row;  // R x K x N
  std::vector<float> node_values;          // R x K x M
  std::vector<std::int32_t> drop_mask;     // R
  std::vector<std::int32_t> walk_failed;   // 1
  std::vector<float> block_sums;           // blocks x M x 2
};

struct DartHostRegistry {
  std::vector<std::unique_ptr<DartHostSession>> sessions;  // in the order they were opened
  std::int64_t next_id = 1;
  // Index of the session with this handle; "x_trees dart: unknown or closed session handle".
  std::size_t find(std::int64_t handle) const;
};

// The process-wide registry, created on first use.
DartHostRegistry& dart_registry();

// One boosting step on the first n rounds: drop decisions from the draw stream, dropped
// contributions removed from the scores, loss derivatives per row. Refuses n outside
// [0, R] or a non-empty target list before any change.
void dart_step(DartHostSession& s, const float* coefficients, const std::uint64_t* thresholds, std::int32_t* mask_out,
               std::int32_t* flag_out, std::int64_t n_targets, std::int64_t n, std::int64_t seed, std::int64_t stream,
               std::uint64_t skip_threshold);
// The coefficients and thresholds are read while the rows are stepped; the drop mask and
// the flag are stored once every row has been stepped.
inline constexpr bool dart_step_reads_first = true;

// Stores one tree in slot `slot` for class `cls`: rows walked, Newton node values from
// blocked gradient sums, class scores updated. Refuses bad indices and counts first. `x` is
// the session's rows (N x F float32) as this call listed them.
struct DartTree {
  const std::int32_t* feature;
  const float* threshold;
  const std::int32_t* left_child;
  std::int64_t offset;
  std::int64_t nodes;
};
void dart_add(DartHostSession& s, const float* x, const DartTree& tree, float* values_out, std::int64_t slot, std::int64_t cls,
              double shrink, double drop_factor, double lambda, double alpha, double max_delta,
              const std::int32_t* bag_rows, std::int64_t n_bag);
// The tree's nodes, the session's rows and the bag are read; the node values are stored
// once all of them have been read.
inline constexpr bool dart_add_reads_first = true;

// Per-tree arrays of a DART forest (tree t is class t mod K).
struct DartForest {
  // The caller's arrays as the call listed them, one per tree.
  std::vector<const std::int32_t*> feature;
  std::vector<const float*> threshold;
  std::vector<const std::int32_t*> left_child;
  std::vector<const float*> values;
  std::vector<std::int64_t> node_counts;
  std::vector<double> coefficients;
  std::vector<double> base;
};
// out[c * rows + i] = base[c] + sum over the class's trees of coefficient * node value, in
// software binary64, tree order. Refuses bad shapes before writing; a walk that leaves its
// tree is left out and refused after every output is written.
void dart_predict(const float* x, const DartForest& forest, double* out, std::int64_t rows, std::int64_t F,
                  std::int64_t K);

}  // namespace deruzo::xtrees::dart_host
