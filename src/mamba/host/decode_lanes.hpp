#pragma once
// Pieces the Mamba-2 and Mamba-3 decode steps share: the last row of a chunk's decay matrix
// and the state advance, eight lanes at a time with the scalar rules' bits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

namespace deruzo::core {
class StageParts;
}

namespace deruzo::mamba::host::decode_lanes {

// seg[j] = flush(portable_expf(s_j)) for j < T - 1, where s_j is the sum of dA[j + 1 .. T - 1]
// taken in order from +0 with every partial flushed, and seg[T - 1] = 1: row T - 1 of the
// decay matrix of a chunk of T rows. dA holds flushed values.
void last_decay_row(const float* dA, std::int64_t T, float* seg);

// mamba::checks::rms_norm_rows_into(x, M, d, weight, cost, sumsq, out) with its bits and
// its split of the rows: each row's 32 chains of squares side by side in vectors, the same
// fold, then eight values scaled at a time. x holds M·d values, weight d, sumsq M, out M·d.
void rms_norm_rows(std::span<const float> x, std::int64_t M, std::int64_t d, std::span<const float> weight,
                   std::int64_t cost, std::span<float> sumsq, std::span<float> out);

// out[i] = mamba::checks::mamba2_step_size(w[i · stride], bias, dt_lo, dt_hi) for i < n,
// eight at a time.
void step_sizes(const float* w, std::int64_t stride, float bias, float dt_lo, float dt_hi, float* out,
                std::int64_t n);

// out[i] = flush(fma(flush(h[i]), g, flush(z[i]))) for i < n (g as given); out may be h.
void advance_state(const float* h, const float* z, float g, float* out, std::int64_t n);

// out[i] = flush(s · flush(v[i])) for i < n (s flushed by the caller), eight at a time.
void scale_row(const float* v, float s, float* out, std::int64_t n);
// scale_row from caller memory, each value read once: true when one of v[0, n) has all
// exponent bits set (a NaN or an infinity), which the caller then refuses.
bool scale_row_scanned(const float* v, float s, float* out, std::int64_t n);

// A carried state read once from caller memory for what a step does with it: h is m × k
// row-major (m and k multiples of 8). yo[i] gets row a (k values) times row i of h with the
// bits of row_times_rows(a, h, m, k, yo, ·) (the flushed fused chain over k from +0), and
// out[i·k + j] = flush(fma(flush(h[i·k + j]), g, flush(z[i·k + j]))), advance_state's step;
// true when h held a value with all exponent bits set. No copy of h is made.
bool read_state_rows(const float* h, const float* a, const float* z, float g, float* out, float* yo, std::int64_t m,
                     std::int64_t k);
// read_state_rows' yo and its verdict alone, for a step that advances the state later
// (advance_state, from h read again).
bool state_rows_times_row(const float* h, const float* a, float* yo, std::int64_t m, std::int64_t k);

// How out_proj_residual (below) forms its A.
struct AFormer {
  void (*form)(const void* arg, float* room) = nullptr;
  const void* arg = nullptr;
};

// One range of a step's outputs (StepOuts below).
struct CopyRange {
  float* dst;
  const float* src;
  std::int64_t n;
};

// A step's outputs (no range overlapping another's destination): each range of `by_item`,
// the per-head states, is cut into `items` equal slices (its n a multiple of items), and
// task t of `tasks` copies the slices of the items core::task_range(t, items, tasks) gives
// it; that is the split of the step's scan over its heads, and the pool gives a task index
// to the worker that ran it in the last launch where it can, so a task mostly copies what
// its own core wrote, into the lines of the caller's state it wrote in the step before:
// plain stores find them in its cache, where streaming ones would send each line to memory.
// The ranges of `rest` are cut into pieces of 128 KiB dealt out to the tasks in turn.
struct StepOuts {
  std::span<const CopyRange> by_item;
  std::int64_t items;
  std::span<const CopyRange> rest;
};
void copy_outs_share(const StepOuts& outs, std::int64_t t, std::int64_t tasks);

// What a step's out_proj launch runs besides the product (see out_proj_residual).
struct OutProjAround {
  const StepOuts* outs = nullptr;                                     // copied at the end
  const std::function<void(std::int64_t, std::int64_t)>* head = nullptr;  // a stage before
  const std::atomic<bool>* refused = nullptr;                         // the head's verdict
  const core::StageParts* stage = nullptr;                            // waited for before the copy
  std::int64_t min_tasks = 0;                                         // tasks the head wants
};

// out_proj of a step: outp = A·Wᵀ for A m × k (the call's rows, every value already a
// flush() result), W n × k (caller memory, read where it lies) and outp m × n, with
// gemm::host::scanned_weights_run's bits, and the residual y = flush(flush(x) + outp),
// element by element, formed by the product's pieces; false when W holds a NaN or an
// infinity, or the head's stage has set `refused`.
// With `former.form` set, A is not read: each task of the product forms its own by it (see
// gemm::host::ScannedProduct::form_a), every value a flush() result. In the same launch
// (gemm::host::ScannedHooks), each task first runs around.head (a stage whose parts it takes
// and waits on) and, once every piece of the product is done, copies its share of
// around.outs (copy_outs_share) unless W or the head's stage holds a NaN or an infinity;
// every read of the step is over by then, so the outputs may lie over any input. Each stage
// would otherwise wait for its tasks to return and for a new launch to start them again.
bool out_proj_residual(const float* A, const float* W, float* outp, const float* x, float* y, std::int64_t m,
                       std::int64_t n, std::int64_t k, AFormer former = {}, const OutProjAround& around = {});

// A step's scan, out_proj and outputs in one launch: pair(pr, formed) for every pair pr in
// [0, pairs) (true when a read holds a NaN or an infinity; it must give the same results
// whichever task runs it, and call formed() once what out_proj reads of it, its gate
// columns, is in place, every read it checks done by then), dealt to scan_tasks(pairs, m,
// n, k) tasks (the scan's own count, or out_proj's when that is more, at most one a pair) as
// core::task_range would, a task done with its own taking pairs the others have not
// reached; then out_proj_residual(A, ..., former), which starts once every pair has called
// formed(): what a pair does after that (the state it carries on) runs beside the product
// and is waited for only before `outs` are copied at the end. False (and nothing copied)
// when a pair or W holds a NaN or an infinity.
using ScanPair = std::function<bool(std::int64_t, const std::function<void()>&)>;
bool scan_out_proj_outputs(std::int64_t pairs, const ScanPair& pair, const float* A,
                           const float* W, float* outp, const float* x, float* y, std::int64_t m, std::int64_t n,
                           std::int64_t k, AFormer former, const StepOuts& outs);
std::int64_t scan_tasks(std::int64_t pairs, std::int64_t m, std::int64_t n, std::int64_t k);

// mamba::checks::mamba3_rotate_row(bcc, bcb, c_bias, b_bias, ang, oq, ok) with its bits: the
// 32 angles' sines and cosines eight at a time (a -0.0 angle keeps the sine of +0.0, as
// mamba3_sincos takes the sign of a negative angle only).
void rotate_row(const float* bcc, const float* bcb, const float* c_bias, const float* b_bias, const float* ang,
                float* oq, float* ok);

// out[j] = row a (k values) times row j of B (n × k, row-major) for j < n, with the bits of
// gemm_host_rows_into(a, B, out, 1, 1, n, k, false, -1): B goes through the engine's panels
// and its tile kernel, on the calling thread. scratch holds row_panel_room(n, k) floats.
void row_times_rows(const float* a, const float* B, std::int64_t n, std::int64_t k, float* out, float* scratch);
std::int64_t row_panel_room(std::int64_t n, std::int64_t k);

// row_times_rows with row j of B at rows[j]: the same bits, for rows that are not stacked
// k apart, packed straight from where they are.
void row_times_row_list(const float* a, const float* const* rows, std::int64_t n, std::int64_t k, float* out,
                        float* scratch);

// C = Aᵀ·B for A stored k × m and B stored k × n, C m × n (all row-major), with the bits of
// gemm_host_rows_into(A, B, C, 2, m, n, k, false, real_k), on the calling thread, straight
// from the rows: nothing is packed and no leaf partials are stored, so a product of a few
// rows costs what its multiply-adds do. For k <= 256 (one or two leaves), m a multiple of 8,
// n of 32 and 0 <= real_k <= k.
void state_product(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n, std::int64_t k,
                   std::int64_t real_k);

// state_product(A, B, C, m, n, k, real_k) with its bits, for B row t = scale_row(rows[t],
// s[t]) (s flushed; rows from real_k on are not read): the scaled rows are formed a block
// of columns at a time into `block`, which holds scaled_block_room(k) floats, rather than
// stored whole and read back.
void scaled_state_product(const float* A, const float* const* rows, const float* s, float* C, std::int64_t m,
                          std::int64_t n, std::int64_t k, std::int64_t real_k, float* block);
constexpr std::int64_t scaled_block_room(std::int64_t k) { return k * 32; }

// c = a·B for a row a of k values and B k × n (row-major), c n values, with the bits of
// gemm_host_rows_into(a, B, c, 0, 1, n, k, false, real_k): state_product's chains for one
// row, with no engine call around them. For k <= 256, n a multiple of 64 and 0 <= real_k <= k.
void row_state_product(const float* a, const float* B, float* c, std::int64_t n, std::int64_t k, std::int64_t real_k);

}  // namespace deruzo::mamba::host::decode_lanes
