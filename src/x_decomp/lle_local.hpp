#pragma once
// Per-point cells of the local embeddings behind HostExec::lle_local. Sizes: k neighbours,
// m components, nev = min(d, k); W (n × k) ascending eigenvalues and V (n blocks of k × k,
// eigenvector j in column j) of every point's local Gram matrix. Each cell writes only its
// own point's slices, so the points of a stage run in parallel with fixed bits.
#include <cstdint>

namespace deruzo::x_decomp::lle_local {

// Flushed fused dot of count pairs a[i·sa], b[i·sb] in ascending i.
float fdot(const float* a, std::int64_t sa, const float* b, std::int64_t sb, std::int64_t count);
// The flushed square root (0 for a value that is not positive).
float froot(float v);

// Rows i·k .. i·k + k - 1 of q (t = 1 + m + m(m+1)/2 columns): the Hessian design matrix of
// point i (1, the m leading tangent coordinates, their pairwise products), orthonormalised
// column by column in two projection passes; a column left with <= 1e-4 of its length is zeros.
void hessian_q_cell(const float* v, float* q, std::int64_t i, std::int64_t k, std::int64_t m);

// Row i of wr: the regularised barycenter weights of point i (scaled to sum 1) from its
// eigenpairs; rho[i] = (sum of the nev - m smaller eigenvalues) / (sum of the m largest).
// scr: 3·k scratch of the point.
void mlle_weights_cell(const float* w, const float* v, float* wr, float* rho, float* scr, std::int64_t i,
                       std::int64_t k, std::int64_t nev, std::int64_t m);

// The s modified-LLE rows i·k .. i·k + s - 1 of out (n columns), s the size of the point's
// almost-null space under eta: Householder-reflected null vectors plus (1 - alpha)·wr,
// scattered to the neighbours' columns, -1 at column i. s = 0 writes nothing.
void mlle_rows_cell(const float* w, const float* v, const float* wr, const float* nbr, float* out, float* scr,
                    float eta, std::int64_t i, std::int64_t n, std::int64_t k, std::int64_t nev, float tol);

// The median of rho (n >= 1 values) in the order of their sign-aware float32 keys, ties by
// index; the mean of the middle two when n is even.
float mlle_eta(const float* rho, std::int64_t n);

}  // namespace deruzo::x_decomp::lle_local
