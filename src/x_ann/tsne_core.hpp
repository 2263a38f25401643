#pragma once
// The joint probabilities of a t-SNE fit as a symmetric row-compressed matrix.
#include <cstdint>
#include <vector>

namespace deruzo::x_ann {

// P in row-compressed form: row i holds cols / vals [offsets[i], offsets[i + 1]), columns
// strictly ascending, never i itself.
struct JointP {
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> cols;
  std::vector<float> vals;
};

// P = (Pc + Pcᵀ) / total from the conditional probabilities Pc (n × k, row i over its
// neighbour indices idx[i·k ..]); entries summed as flush(p + t), the total in the fixed
// device order. Distinct in-range neighbour lists take the counting transpose; any other
// (repeats, indices outside [0, n)) the adjacency path, which keeps the last occurrence's
// value in each direction (an index outside [0, n) there is an internal error). Refuses
// "TSNE: the joint probabilities would hold <count> entries, past the int32 offsets; lower
// the perplexity" before writing anything when the entry count reaches 2^31.
JointP tsne_symmetrize(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& idx,
                       const std::vector<float>& pc);

// The refusal above for `count` entries.
void check_joint_entries(std::int64_t count);

}  // namespace deruzo::x_ann
