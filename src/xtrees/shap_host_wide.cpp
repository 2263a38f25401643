// The sixteen-lane form of the Tree SHAP step (run where core::wide_kernels() holds).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/flush.hpp"
#include "core/vec_lanes_wide.hpp"
#include "xtrees/shap_host.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "xtrees/shap_tree.hpp"

namespace deruzo::xtrees::shap_host::detail {
namespace {

// Fixes the lanes and path width as template arguments, leaving a plain function whose address
// fits WideTreeFn. With sixteen lanes, xs must hold at least F * 16 floats.
template <int W>
void wide_tree(const Chunk& k, std::int64_t groups, std::int64_t m, float* xs) {
  tree_item<core::Lanes16, W>(k, groups, m, xs);
}

}  // namespace

// Fills n_el * 2^n_el * O floats of tab: 3 elements and one output give 24, and only 8 of the 16
// lanes are stored.
void wide_leaf_table(const TreePlan& tp, const PlanLeaf& lf, const float* leaf_values, std::int64_t O, float ws,
                     float* tab) {
  leaf_table<core::Lanes16>(tp, lf, leaf_values, O, ws, tab);
}

// Groups count sixteen rows, so g0 = 2 starts at row 32. Sums add onto what outacc already holds.
void wide_table_rows(const TableRows& a, std::int64_t t0, std::int64_t t1, std::int64_t g0, std::int64_t g1) {
  table_rows<core::Lanes16>(a, t0, t1, g0, g1);
}

WideTreeFn wide_tree_form(std::int64_t width) {
  switch (width) {
    case 8: return &wide_tree<8>;
    case 16: return &wide_tree<16>;
    case 32: return &wide_tree<32>;
    case 64: return &wide_tree<64>;
    case 128: return &wide_tree<128>;
    // Takes 256 and also every unlisted width.
    default: return &wide_tree<256>;
  }
}

}  // namespace deruzo::xtrees::shap_host::detail

#pragma GCC pop_options
