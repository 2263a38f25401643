#pragma once
// The fast reproducible float32 GEMM. Every entry returns, for every input, exactly the
// bits of gemm_oracle_at_leaf with the standard leaf length (gemm/host/gemm_oracle.hpp):
// same leaves (never split, never another length), the same flushed fused multiply-add
// chain from +0.0 per leaf, the same balanced pairwise tree over the leaf partials. The
// result does not depend on DERUZO_CPU_THREADS nor on how the work is split.
//
// Op codes (C is m × n, row-major, C[i·n + j]):
//   0: C = A·B    A stored m × k,  B stored k × n
//   1: C = A·Bᵀ   A stored m × k,  B stored n × k
//   2: C = Aᵀ·B   A stored k × m,  B stored k × n
// NaN and infinity follow IEEE arithmetic as in the oracle; the payload of a NaN result
// with several NaN operands is unspecified.
//
// Work = max(k, 1)·m·n multiply-adds on the small-m path; the packed engine counts at least
// 32 an element and 16 for each packed operand value (gemm/host/gemm_engine.hpp). Below 2^20
// everything runs on the calling thread; from 2^20 on the work is split over tasks of
// core::host_parallelize (at most one task per 2^20 of work, per 2^17 on the small-m path,
// never more than the requested workers or 1024). Each output element is
// computed whole by one task. Tasks run under the caller's floating-point mode (any
// rounding mode, FTZ and DAZ included: the bits are the oracle's under that mode), and
// gemm_host_rows_into leaves the caller's MXCSR, status flags included, as it found it.
// The kernels take 16-lane AVX-512 forms where core::wide_kernels() holds, else 8-lane AVX2
// forms; both give the same bits.
// Packed operands and leaf partials live in blocks that each thread keeps for reuse
// (core::KeptFloats, one slot per use): a block is kept up to core::kKeptBlockBytes (256 MiB),
// and the blocks of all threads together, these and every other kept buffer of the process,
// up to runtime::kept_cap_bytes() (1 GiB). A nested use, a larger block or one past the common
// cap is the call's own, freed at its end.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gemm::host {

// Lists in, a new m·n list out; never refuses. When A holds at least m·k values, B at
// least n·k, 0 <= op <= 2 and m, n, k >= 0 it runs gemm_host_rows_into; otherwise it
// returns the oracle's result (op 3 gives the op-0 product, m or n negative an empty
// list, k negative m·n zeros; lists shorter than the dimensions imply are an internal
// error there). `strict` forces the per-step-flushing computation; it never changes a bit.
std::vector<float> gemm_host_rows(std::span<const float> A, std::span<const float> B,
                                  std::int64_t op, std::int64_t m, std::int64_t n, std::int64_t k,
                                  bool strict);

// Raw buffers: A and B hold what op, m, n, k imply; C has room for m·n values and may
// overlap them as follows. m >= 5 (the packed engine): A and B are read in full before C's
// first store, so C may lie over either; the result is the product of A and B as given,
// the bits of the call with C apart, at every worker count. m <= 4 (the small-m path): A
// is copied in full first, so C may lie over A likewise; B is read in place, block of
// columns after block of columns in ascending order, each block's values of C stored
// after its reads of B. C over B then has the bits of that order on one task only (under
// the one-worker scope, core/placement.hpp), which may differ from the product of B as
// given; with several tasks its bits are undefined. real_k < 0: all k inner positions carry data. 0 <= real_k < k: only
// the first real_k positions are read; leaves are still cut from k, and a leaf holding a
// position at or past real_k has its partial replaced by flush(partial + 0.0) (a leaf
// wholly past real_k is +0.0): the oracle's product when both operands hold +0.0 there.
// Refuses (deruzo::Refusal, before anything is written), in this order:
//   op outside 0..2       "gemm_host_rows: unknown op <op>"
//   m, n or k negative    "gemm_host_rows: negative extent"
// m = 0 or n = 0 writes nothing; k = 0 writes +0.0 everywhere. m <= 4 takes the small-m
// path (vectors over the rows and 8 columns, 32 on AVX-512 hosts), m >= 5 the packed engine
// (gemm/host/gemm_engine.hpp) with the oracle's leaves as chains and the tree as fold.
void gemm_host_rows_into(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m,
                         std::int64_t n, std::int64_t k, bool strict, std::int64_t real_k);

// True when gemm_host_rows_into reads all of A and B before its first store to C (m >= 5,
// the packed engine): C may then lie over either at any worker count.
inline bool ghr_reads_first(std::int64_t m) { return m >= 5; }

// Lists in, a new m·n list out, for inner dimensions of which only the first real_k
// positions carry data (see gemm_host_rows_into). Refuses real_k outside [0, k] with
// "gemm_oracle_right_zero_padded: real_k must be in [0, k]" first; when the lists are
// short, op is outside 0..2 or m, n are negative it computes the same through
// gemm_oracle_right_zero_padded; otherwise refusals of gemm_host_rows_into pass through.
std::vector<float> gemm_host_rows_right_zero_padded(std::span<const float> A,
                                                    std::span<const float> B, std::int64_t op,
                                                    std::int64_t m, std::int64_t n, std::int64_t k,
                                                    std::int64_t real_k, bool strict);

// ---- Building blocks, for callers that keep their own packed operands. ----

// Packed A: m × k row-major, row i holding flush(A(i, p)) for p < kread (A(i, p) read as
// op says; positions kread..k-1 are not written). Packs rows [row_begin, row_end).
void ghr_pack_a(const float* A, float* Ap, std::int64_t op, std::int64_t m, std::int64_t k,
                std::int64_t kread, std::int64_t row_begin, std::int64_t row_end);

// Packed B: ceil(n / 32) panels of 32 columns; value (panel q, position p, column c) at
// (q·k + p)·32 + c holds flush(B(p, 32q + c)), 0.0 for 32q + c >= n. Only p < kread is
// written. Packs panels [panel_begin, panel_end).
void ghr_pack_b(const float* B, float* Bp, std::int64_t op, std::int64_t n, std::int64_t k,
                std::int64_t kread, std::int64_t panel_begin, std::int64_t panel_end);
// The same panels of a B stored by rows (op 1) whose row j sits at rows[j], wherever it is.
void ghr_pack_b_rows(const float* const* rows, float* Bp, std::int64_t n, std::int64_t k, std::int64_t kread,
                     std::int64_t panel_begin, std::int64_t panel_end);

// The tile kernel. Ap: rows of k flushed values (row r at r·k); Bp: panels as ghr_pack_b
// makes them (flushed, zero past n). Writes C[r·n + c] for r in [r0, r1) and the columns
// of panels [q0, q1) below n, and nothing else; every element is the oracle's (with the
// real_k rule above; real_k < 0 means all k). k <= 0 writes +0.0. Runs on the calling
// thread; never refuses.
void ghr_tile(const float* Ap, const float* Bp, float* C, std::int64_t n, std::int64_t k,
              std::int64_t r0, std::int64_t r1, std::int64_t q0, std::int64_t q1, bool strict,
              std::int64_t real_k);

// The small-m kernel (m <= 4): reads A and B as op says and writes columns [c0, c1) of all
// m rows of C, the oracle's value with per-step flushing (real_k rule as above).
void ghr_small_m(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m,
                 std::int64_t n, std::int64_t k, std::int64_t c0, std::int64_t c1,
                 std::int64_t real_k);

// Folds `count` vectors of `veclen` floats (vector t at buf[t·veclen]) in place by the
// balanced pairwise tree, lane by lane: pairs give flush(left + right), an odd last vector
// moves up unchanged; the result is vector 0. The operands must be free of subnormals.
void ghr_fold_in_place(float* buf, std::int64_t count, std::int64_t veclen);

}  // namespace deruzo::gemm::host
