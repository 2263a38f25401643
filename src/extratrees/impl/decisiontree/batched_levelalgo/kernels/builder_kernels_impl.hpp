#pragma once
// In-place partition of a node's rows around its split.
#include <cstdint>

#include "extratrees/impl/decisiontree/batched_levelalgo/dataset.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/split.hpp"

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels_impl {

// Moves the rows with value <= split.threshold in split.column to the first split.n_left
// positions of the item's range by the `lanes`-wide block exchange (not stable); nothing
// happens when n_left is 0 or the whole range.
void partition_samples(const Dataset& dataset, const Split& split, const builder_kernels::NodeWorkItem& item,
                       std::int32_t lanes);

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels_impl
