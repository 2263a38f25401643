#pragma once
// The numbered kernel template of the sequence executor: Kernel<OP> holds the item body of
// kernel number OP. Each unit's header defines the bodies of its kernels; catalogue.hpp
// gathers every unit into the kernel table.
#include <cstdint>

#include "sequence/ops.hpp"

namespace deruzo::sequence::catalogue {

using ops::Args;
using ops::fp;
using ops::qdiv;

template <int OP>
struct Kernel;  // item body: static void item(std::int64_t i, const Args& a); optionally a
                // range body range(lo, hi, a) that runs items lo..hi-1 with the same results

}  // namespace deruzo::sequence::catalogue
