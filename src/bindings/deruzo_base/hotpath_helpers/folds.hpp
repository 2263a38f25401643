#pragma once
// Stratified and grouped fold assignment for cross-validation splitters. Every shuffle
// arrives as a caller permutation; nothing here draws random numbers. All buffers are
// caller memory; sizes are checked by the callers (the entry functions).
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::bindings::hotpath_helpers {

// Stable ascending order of `values`: bottom-up merge sort of the indices, taking from the
// right run only when the left value is strictly greater (so ties and NaNs keep the left).
std::vector<std::int64_t> _stable_order_f64(std::span<const double> values);

// counts: k int64 (samples per class, code order); alloc: n_folds x k int64 (written).
// alloc[f*k + c] = samples of class c that fold f receives when the class-sorted samples
// are dealt round-robin to the folds. k, n_folds >= 1. Counts are used as given.
void strat_alloc_i64(const std::int64_t* counts, std::int64_t k, std::int64_t n_folds, std::int64_t* alloc);

// codes: n int32 in [0, k); alloc: n_folds x k int64; perm: n int64 or null (within-class
// positions, laid out in the class blocks); counts: k int64; dst: n int32 (written).
// n, k, n_folds >= 1. Refuses, before writing: "...: counts do not sum to n", counts that
// no tally of codes can match ("...: counts do not match the class codes"), "...: alloc
// exceeds the class count", a perm block that is not a permutation of 0..counts[c]-1
// ("...: perm is not a permutation within each class"). A code outside [0, k) is refused
// with "...: class out of range" once the samples before it are written.
// Every check of strat_fold_assign_i32 that comes before its first write, in its order, with
// the same refusals; nothing is written.
void strat_fold_check(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t n_folds,
                      const std::int64_t* alloc, const std::int64_t* perm, const std::int64_t* counts);
void strat_fold_assign_i32(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t n_folds,
                           const std::int64_t* alloc, const std::int64_t* perm, const std::int64_t* counts,
                           std::int32_t* dst);

// sizes: m int64; perm: m int64 or null (null balances by size); fold: m int32 and
// fold_sizes: n_folds int64, both written. m >= 0, n_folds >= 1. A permutation entry
// outside [0, m) or repeated is refused ("...: a permuted group is out of range" /
// "...: a permuted group is repeated") after fold_sizes is zeroed and the folds of the
// groups taken before it are written.
void group_fold_assign_i32(const std::int64_t* sizes, std::int64_t m, std::int64_t n_folds,
                           const std::int64_t* perm, std::int32_t* fold, std::int64_t* fold_sizes);

// yenc, gidx: n int32 (class in [0, k), group in [0, m)); perm: m int64 or null (group
// order); dst: m int32 and sizes: n_folds int64, written. n >= 0, k, m, n_folds >= 1.
// Returns 1 without writing when the most populous class has fewer than n_folds samples,
// else 0. Refuses before writing: "...: a code is out of range", and a perm that is not a
// permutation of 0..m-1 ("...: perm is not a permutation of the groups").
int strat_group_assign_i32(const std::int32_t* yenc, const std::int32_t* gidx, const std::int64_t* perm,
                           std::int32_t* dst, std::int64_t* sizes, std::int64_t n, std::int64_t k,
                           std::int64_t m, std::int64_t n_folds);

// order: n_first + n_next int64 group indices; sizes: m int64; table: m int32 (2 = not
// listed, 1 = first part, 0 = next part); totals: 2 int64 ([0] marked 0, [1] marked 1).
// m >= 1, n_first, n_next >= 0, n_first + n_next <= m. An entry outside [0, m) is refused
// with "split_table_i32: group index out of range" after the marks before it are written;
// totals are then not written.
void split_table_i32(const std::int64_t* order, std::int64_t m, std::int64_t n_first, std::int64_t n_next,
                     const std::int64_t* sizes, std::int32_t* table, std::int64_t* totals);

}  // namespace deruzo::bindings::hotpath_helpers
