/*
 * Checks the hyper-parameters of a tree one rule at a time and throws a Refusal at the first rule
 * that is broken, so settings with several faults report only the earliest one. It returns nothing
 * and changes nothing when all rules hold.
 */
#include "extratrees/impl/decisiontree/decisiontree.hpp"

#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::extratrees::impl::decisiontree {

void validity_check(const DecisionTreeParams& p) {
  using std::to_string;
  if (p.max_depth < 0) throw Refusal("Invalid max depth " + to_string(p.max_depth));
  if (p.max_leaves != -1 && p.max_leaves <= 0) throw Refusal("Invalid max leaves " + to_string(p.max_leaves));
  // The negated comparison catches NaN, which compares false with everything; written as
  // max_features <= 0 the test would let it through.
  if (!(p.max_features > 0.0f) || p.max_features > 1.0f)
    throw Refusal("max_features value " + fmt_f32(p.max_features) + " outside permitted (0, 1] range");
  // Tested ahead of the range rule below, so MAE gets this message whatever codes that range
  // admits.
  if (p.split_criterion == kMae) throw Refusal("MAE not supported.");
  if (p.min_samples_leaf < 1)
    throw Refusal("Invalid value for min_samples_leaf " + to_string(p.min_samples_leaf) + ". Should be >= 1.");
  if (p.min_samples_split < 2)
    throw Refusal("Invalid value for min_samples_split: " + to_string(p.min_samples_split) + ". Should be >= 2.");
  if (p.split_criterion < 0 || p.split_criterion > 7)
    throw Refusal("Unknown split criterion " + to_string(p.split_criterion));
  if (p.max_batch_size < 1)
    throw Refusal("Invalid max_batch_size " + to_string(p.max_batch_size) + ". Should be >= 1.");
  if (p.max_leaf_nodes != -1 && p.max_leaf_nodes < 2)
    throw Refusal("Invalid max_leaf_nodes " + to_string(p.max_leaf_nodes) +
                  ". Should be -1 (sklearn's None) or >= 2, which is sklearn's own bound: a one-leaf tree is a "
                  "tree that was never split and the best-first builder cannot express it.");
}

}  // namespace deruzo::extratrees::impl::decisiontree
