#pragma once
// Orderings, selections, index-driven moves and label counts of the decomposition layer.
// All serial on the calling thread; every order is total (ties by index), so results are
// fixed by the input bits. Refusals are thrown as deruzo::Refusal with their exact text;
// the "writes before" notes say what a refusal leaves written.
#include <cstdint>
#include <utility>

namespace deruzo::x_decomp::moves {

// Order-preserving unsigned key of a non-NaN float32 (-0 and +0 share the key of +0).
std::uint32_t sort_key(float x);

// dst[0 .. n) = indices of src (n values) by ascending value, ties by index. A NaN is
// refused ("x_decomp: a NaN has no order (refused)") before anything is written. n <= 0: nothing.
void argsort_f32(const float* src, std::int64_t n, std::int32_t* dst);

// argsort_f32 written as float32 indices; n >= 2^24 refused ("x_decomp: order_f exceeds the
// float32 index bound").
void order_f(const float* src, std::int64_t n, float* dst);

// mask[0 .. n) flags the k smallest values (ties by index), out[0 .. k) their positions
// ascending, as float32. Refuses k > n, n > 2^24 - 1, k < 0 ("x_decomp: select_smallest out of
// range") and a NaN, both before writing.
void select_smallest(const float* values, std::int64_t n, std::int64_t k, float* out, std::int32_t* mask);

// Up to k indices of the largest scores (ties by index) among the items whose mask is 0
// (all items when mask is null); returns the number written. A NaN score taking part is
// refused before writing.
std::int64_t topn_desc(const float* scores, std::int64_t n, const float* mask, std::int64_t k, std::int32_t* out);

// out = order with each run of equal x[order[.]] re-sorted by ascending y (ties by the order
// entry). A NaN in y is refused: inside a run before that run is written, else after out is complete.
void iso_order(const float* x, const float* y, const std::int32_t* order, std::int64_t n, std::int32_t* out);

// Upper-triangle non-zeros of the n × n matrix a (n <= 46340): i_out[t] = i·n + j,
// j_out[t] = j·n + i, row by row; returns the count.
std::int64_t triu_nonzero(const float* a, std::int64_t n, std::int32_t* i_out, std::int32_t* j_out);

struct MoveGeometry {
  std::int64_t op, n, w, b, c, e, s0, src_len, dst_len, aux_len;
};
// The five index-driven float32 moves (0 take rows, 1 transpose, 2 place block, 3 zero at
// stride, 4 take columns), every position checked against the given lengths; the items
// before a refused one stay written.
void move_host(const MoveGeometry& g, const float* src, const float* aux, float* dst);

// (matched, total) of labels_f64 (truncated) against labels_i32, weighted when weights is
// non-null; a non-finite float64 label is refused.
std::pair<double, double> accuracy(const double* labels_f64, const std::int32_t* labels_i32, const double* weights,
                                   std::int64_t n);

// out[rank] = i: the stable ascending order of values, NaNs last in index order (n <= 65536).
void order_small(const float* values, std::int64_t n, float* out);

}  // namespace deruzo::x_decomp::moves
