#pragma once
// The edge order and the Boruvka round count of a spanning tree built by Prim's method.
#include <cstdint>
#include <vector>

namespace deruzo::hdbscan::impl::detail {

// Sorts the tree (edges in join order, lo < hi) into edge order, ascending by (weight
// key, lo, hi), with two stable merge sorts (by hi, then by weight key and lo), since
// vertex ids may exceed 16 bits. The three lists are replaced by the sorted ones.
void sort_prim_edges(std::vector<std::int32_t>& lo, std::vector<std::int32_t>& hi, std::vector<float>& weights);

// The number of Boruvka rounds (merging rounds plus one) the sorted tree of m vertices
// takes under the edge order.
std::int64_t boruvka_round_count(const std::vector<std::int32_t>& src, const std::vector<std::int32_t>& dst,
                                 const std::vector<float>& weights, std::int64_t m);

}  // namespace deruzo::hdbscan::impl::detail
