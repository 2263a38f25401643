#pragma once
// The float-float core of the sparse variational Gaussian-process fit: the compensated
// transposed-product item, the Cholesky item, the closed-form solve and its finishing
// item. Every float32 operation flushes its operands and its result (a subnormal becomes
// the zero of its sign) and every word is flushed where it is read, so the bits do not
// depend on the processor's denormal modes. Float-float arithmetic is x_linear::ff's.
//
// Scratch layout shared by the solve and its items (float32 words, zero-filled), with
// nb = ceil(n / 2048) (0 for n < 1), mb = ceil(m / 64) (0 for m < 1), q = m·m:
//   0, 1, 2   factor flags of A, B and S (1.0 factored, 0.0 failed); 3 unused
//   4 …       Y partials (nb hi, nb lo), then U hi, U lo, V hi, V lo, W_B, W_A (mb each)
//   O = 4 + 2·nb + 6·mb: fourteen m × m slabs (A, B, L_A, L_B, S, L_S, B⁻¹; hi then lo
//   each), six m-vectors (v, α, τ; hi then lo), then six m-vectors of workspace per column.
#include <cstdint>

namespace deruzo::x_neighbors::svgp_ff {

// Scratch words the solve uses for m inducing points and n rows: max(1, 20·m² + 6·m +
// 6·mb + 2·nb + 4). Callers check that it fits int64 first.
std::int64_t svgp_ff_scratch_words(std::int64_t m, std::int64_t n);
// Word of the first m × m slab (O above).
std::int64_t svgp_ff_slab_base(std::int64_t m, std::int64_t n);

// Adds cell `item` of Aᵀ·B into the float-float accumulator (c_hi[item], c_lo[item]).
// A: rows × m, B: rows × t, row-major; i = item div t (0 when t = 0), j = item − i·t.
// Rows are taken in chunks of 16 from row 0, each a compensated dot product merged into
// the accumulator; rows <= 0 leaves both words untouched. Reads A and B, writes one cell.
void matmul_tn_acc_ff_item(std::int64_t item, const float* a, const float* b, float* c_hi, float* c_lo,
                           std::int64_t rows, std::int64_t m, std::int64_t t);

// The same for the cells item … item + 7 of one row of C (j + 7 < t): the bits of eight
// calls of matmul_tn_acc_ff_item, the lanes computed side by side.
void matmul_tn_acc_ff_item8(std::int64_t item, const float* a, const float* b, float* c_hi, float* c_lo,
                            std::int64_t rows, std::int64_t m, std::int64_t t);

// Entry of column j (0 <= j < m) of the factor of A (item < m − j, row j + item) or of B
// (row j + item − (m − j)) in the scratch above. Needs columns 0 … j − 1 of that factor;
// the items of one column are independent. A diagonal pivot whose high word is not above
// zero (NaN included) sets the matrix's flag word to 0.0; the entry is written anyway.
void svgp_ff_chol_item(std::int64_t item, float* scratch, std::int64_t m, std::int64_t n, std::int64_t j);

// The collapsed bound from the scratch's partial sums, folded over 256 lanes and a fixed
// pairwise tree: out[0] the bound, out[1] 1.0 when flag 2 > 0. Flags 0 or 1 not above zero
// write (+0, +0) and read nothing else. σ² unflushed for its logarithm.
void svgp_ff_fin_item(const float* scratch, float* out, std::int64_t nb, std::int64_t mb, float n, float sigma2,
                      float k_xx);

// The closed-form collapsed posterior: A = K_uu + εI, B = A + G/σ², α = B⁻¹b/σ², C = A⁻¹ −
// B⁻¹, μ = Aα, the lower factor of S = AB⁻¹A (upper words +0) and [bound, status].
// K_uu, G (hi, lo): m × m; b (hi, lo): m; y: n. Refuses nothing; failures travel as the
// status word and as NaN. Allocates its scratch once; its independent items (a Cholesky
// column, the inverse columns, the rows of α and μ, the partial-sum units) run in
// parallel, each computed whole by one task, so the bits never depend on the task count.
void svgp_ff_solve(const float* K_uu, const float* G_hi, const float* G_lo, const float* b_hi, const float* b_lo,
                   const float* y, float* out_alpha, float* out_C, float* out_mu, float* out_S, float* out_bound,
                   std::int64_t m, std::int64_t n, float sigma2, float jitter, float k_xx);

}  // namespace deruzo::x_neighbors::svgp_ff
