#pragma once
// Platt scaling of SVC decision values and the seeded row permutation behind its folds.
#include <cstdint>
#include <utility>

#include "core/footprint.hpp"
#include "svm/impl/svc_rows.hpp"

namespace deruzo::svm::host {

// Fits (A, B) of P(y = 1 | f) = 1 / (1 + exp(A f + B)) by Newton steps on the shifted
// Hessian with a backtracking line search, all in software binary64 (bit patterns
// returned). Refuses "math domain error" when the prior ratio is zero or negative and
// "float division by zero" when the shifted Hessian's determinant is zero; a fit that
// stops improving is no error.
std::pair<std::uint64_t, std::uint64_t> platt_solve(const impl::PlattSums& sums, std::int64_t prior_total);
// (A, B) are returned, so the caller stores them only once the fit has read every row.
inline constexpr bool platt_solve_reads_first = true;

// out[0..n) = a permutation of 0..n-1 that depends only on n and seed. n <= 0 writes
// nothing.
void shuffle_perm(std::int64_t n, std::uint64_t seed, std::int32_t* out);

}  // namespace deruzo::svm::host

namespace deruzo::svm::host {

// The row outputs of a one-vs-one classifier from its pair-major decision values dec
// (P × n float32): mode 0 negated values (n × P float32), 1 one-vs-rest decision function
// (n × k binary64), 2 voted class (n int64), 3 pairwise-coupled probabilities and 4 their
// logarithms (n × k binary64, Platt parameters ab: two binary64 per pair), 5 equality of
// the first value with x (n int64). pairs: two int32 classes per pair (checked by the
// caller). Rows run as parallel tasks in software binary64, the same bits for any worker
// count. Returns false when a row raised (a zero pivot or 1 + diff, or a non-positive
// probability in mode 4); rows written until then stay written.
bool pair_epilogue(std::int64_t mode, const float* dec, std::int64_t n, std::int64_t P, std::int64_t k,
                   const std::int32_t* pairs, const double* ab, double x, void* out);

}  // namespace deruzo::svm::host

namespace deruzo::svm::host {

// The data-preparation services of the pair epilogue (modes 6 to 10). Each refuses with
// its message at the first bad element; elements written before stay written.
//
// Outputs over inputs in modes 9 and 10 (svc_fold, svc_cv_assemble): each runs on the
// calling thread, one element after another in the order given below, and reads every input
// element when its step reaches it, after the stores of the steps before it (the loads and
// stores are byte copies, which keep that order across element types). So an output laid
// over an input gives the bits of that order at every worker count: a later step reads what
// an earlier one stored there. That holds for the order too: an entry is used as the steps
// before it left it, and the call is refused before any store when one so used lies outside
// [0, n). The fold table is not checked (it indexes nothing).

// out[e] = src[rows[r] * cs + cols[c]] for the ro × co elements e = r*co + c (rows or
// cols null: the identity, which must keep its length). 32-bit copies. Returns ro.
std::int64_t svc_gather(const std::uint32_t* src, std::int64_t rs, std::int64_t cs, const std::int32_t* rows,
                        std::int64_t ro, const std::int32_t* cols, std::int64_t co, std::uint32_t* out);
// Its footprint: the source whole and each index list while there are elements to gather
// (rows and cols: whether the lists are given), the output's ro × co elements.
struct GatherFootprint {
  core::ReadExtent src, rows, cols;
  core::WriteExtent out;
};
inline GatherFootprint svc_gather_footprint(std::int64_t rs, std::int64_t cs, std::int64_t ro, std::int64_t co,
                                            bool rows, bool cols) {
  const std::int64_t cells = core::sat_product(ro, co);
  return {.src = core::when(cells > 0, core::reads(core::sat_product(rs, cs))),
          .rows = core::when(rows && cells > 0, core::reads(ro)),
          .cols = core::when(cols && cells > 0, core::reads(co)),
          .out = core::writes(cells)};
}

// The rows whose label is a or b: their indices, targets (1.0 for b, else +0.0) and, when
// gather, their src elements. Returns the number selected.
std::int64_t _glue_select(const std::int32_t* labels, std::int64_t n, std::int64_t a, std::int64_t b,
                          const std::uint32_t* src, bool gather, std::int32_t* idx_out, float* target_out,
                          std::uint32_t* gathered);
// Its footprint: up to n selected rows into each output, the source only when gathering.
struct GlueSelectFootprint {
  core::ReadExtent labels, src;
  core::WriteExtent idx_out, target_out, gathered;
};
inline GlueSelectFootprint glue_select_footprint(std::int64_t n, bool gather) {
  return {.labels = core::reads(n),
          .src = core::when(gather, core::reads(n)),
          .idx_out = core::writes(n),
          .target_out = core::writes(n),
          .gathered = core::when(gather, core::writes(n))};
}

// out[i] = float32 of C * (sw[i] * cw[codes[i]]) (binary64 products; sw null: 1.0; cw
// null: C * sw). Returns n.
std::int64_t svc_c_rows(const double* sw, const std::int32_t* codes, const double* cw, std::int64_t W, double C,
                        std::int64_t n, float* out);
// Its footprint (sw, cw: whether they are given): the codes and the class weights only with
// class weights.
struct CRowsFootprint {
  core::ReadExtent sw, codes, cw;
  core::WriteExtent out;
};
inline CRowsFootprint svc_c_rows_footprint(std::int64_t n, std::int64_t W, bool sw, bool cw) {
  return {.sw = core::when(sw, core::reads(n)),
          .codes = core::when(cw, core::reads(n)),
          .cw = core::when(cw && n > 0, core::reads(W)),
          .out = core::writes(n)};
}

// The refusals of an order entry outside [0, n) in svc_fold and svc_cv_assemble.
inline constexpr const char* kFoldOrderOutside = "svc fold: an order entry is outside the rows";
inline constexpr const char* kAssembleOrderOutside = "svc cv assembly: an order entry is outside the rows";
// The fold table of svc_cv_assemble: 5 entries of (int32 flag, float32 value), as 32-bit words.
inline constexpr std::int64_t kFoldTableWords = 10;

// Training labels in permutation order with the fold [b, e) skipped, then the fold's
// labels; training weights (n - (e - b) float32) to wout. Returns the number of +0.0 training
// weights. order_shared: an output meets the order (the call's listing says so); the
// entries are then worked out, as each step will read them, on a copy of the buffers before
// the first store. Refuses kFoldOrderOutside, storing nothing.
std::int64_t svc_fold(const std::int32_t* labels, const std::int32_t* order, const float* weights, std::int64_t n,
                      std::int64_t b, std::int64_t e, std::int32_t* out, float* wout, bool order_shared);
// Its footprint: every row of each input, the n labels out and the n - (e - b) training weights.
struct FoldFootprint {
  core::ReadExtent labels, order, weights;
  core::WriteExtent out, wout;
};
inline FoldFootprint svc_fold_footprint(std::int64_t n, std::int64_t b, std::int64_t e) {
  return {.labels = core::reads(n),
          .order = core::reads(n),
          .weights = core::reads(n),
          .out = core::writes(n),
          .wout = core::writes(n - (e - b))};
}

// Five-fold cross-validation decision values and +-1 targets in row order (out and y: n
// binary64; table: kFoldTableWords words). Returns n. order_shared and the refusal
// (kAssembleOrderOutside) as for svc_fold.
std::int64_t svc_cv_assemble(const float* dec, const std::int32_t* order, const std::int32_t* flags,
                             const void* table, std::int64_t n, double* out, double* y, bool order_shared);
// Its footprint: every row of each input, the fold table's words, both outputs' n rows.
struct CvAssembleFootprint {
  core::ReadExtent dec, order, flags, table;
  core::WriteExtent out, y;
};
inline CvAssembleFootprint svc_cv_assemble_footprint(std::int64_t n) {
  return {.dec = core::reads(n),
          .order = core::reads(n),
          .flags = core::reads(n),
          .table = core::reads(kFoldTableWords),
          .out = core::writes(n),
          .y = core::writes(n)};
}

}  // namespace deruzo::svm::host
