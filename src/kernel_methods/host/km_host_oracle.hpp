#pragma once
// Kernel methods on float32 rows: kernel codes and names, parameter and matrix checks, the
// kernel matrix between two row sets, the three fits (kernel ridge, the Nystroem basis and
// normalization, random Fourier weights) and their maps (kernel ridge predict, the Nystroem
// feature map, random Fourier features). Every value is float32 with
// subnormal values flushed explicitly around each operation, in fixed orders, so serial and
// parallel runs give the same bits. Matrices are row-major.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::kernel_methods::host {

enum KernelCode : std::int64_t {
  kLinear = 0,
  kPolynomial = 1,
  kRbf = 2,
  kSigmoid = 3,
  kPrecomputed = 4,
  kLaplacian = 5,
  kCosine = 6,
  kChi2 = 7,
  kAdditiveChi2 = 8,
};

// The kernel's name; "unknown" outside 0..8.
std::string kmh_kernel_name(std::int64_t code);

// Refuses (deruzo::Refusal), label first, in this order: precomputed; a code outside 0..8;
// a polynomial degree outside 0..32; a NaN gamma; a NaN coef0; a gamma not above zero for
// the polynomial, rbf, sigmoid, laplacian and chi2 kernels.
void kmh_validate_kernel(std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                         const std::string& label);

// Refuses rows or cols below 1, a length other than rows*cols, then the first NaN or
// infinity in flat order, each message starting with the label.
void kmh_validate_matrix(std::span<const float> x, std::int64_t rows, std::int64_t cols, const std::string& label);

// Squared Euclidean norm of every row: a flushed fma chain, flushed.
std::vector<float> kmh_row_norms(std::span<const float> x, std::int64_t rows, std::int64_t cols);

// New rows x cols matrix: row i of x times factors[i], each operand and the product
// flushed. factors must hold at least rows values.
std::vector<float> kmh_scale_rows(std::span<const float> x, std::span<const float> factors, std::int64_t rows,
                                  std::int64_t cols);

// K (na x nb) between the rows of A (na x d) and B (nb x d), after kmh_validate_kernel with
// the label "kernel matrix". The matrices are not checked (callers validate them).
std::vector<float> kmh_kernel_matrix(std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                                     std::span<const float> A, std::span<const float> B, std::int64_t na,
                                     std::int64_t nb, std::int64_t d);

// Dual coefficients (n x t) of kernel ridge regression: S (S K S + alpha I)^-1 S y with
// S = diag(factors), or (K + alpha I)^-1 y when factors is empty. x n x d (for precomputed
// the n x n kernel itself), y n x t. Refuses, in this order: x ("kernel_ridge X") and y
// ("kernel_ridge y") by kmh_validate_matrix; precomputed with d != n, else the kernel
// ("kernel_ridge"); a factor count other than n, then the first factor that is negative or
// not finite; a NaN alpha, then a negative one; a ridged matrix that is not positive
// definite. Every refusal comes before the result exists.
std::vector<float> kmh_kernel_ridge_fit(std::span<const float> x, std::span<const float> y, std::int64_t n,
                                        std::int64_t d, std::int64_t t, std::int64_t kernel, std::int64_t degree,
                                        double gamma, double coef0, float alpha, std::span<const float> factors);

// Predictions (q x t) of a kernel ridge model: x_fit n x d, dual n x t, x_new q x d
// (validated as "predict X"). Precomputed: x_new is the q x n kernel itself (d must be n).
std::vector<float> kmh_kernel_ridge_predict(std::span<const float> x_fit, std::span<const float> dual,
                                            std::int64_t n, std::int64_t d, std::int64_t t, std::int64_t kernel,
                                            std::int64_t degree, double gamma, double coef0,
                                            std::span<const float> x_new, std::int64_t q);

struct NystroemHostFit {
  std::vector<float> components;               // m x d: the basis rows of X, bit for bit
  std::vector<std::int32_t> component_indices;  // m: the basis rows, in draw order
  std::vector<float> normalization;            // m x m: U diag(sign(lambda)/sqrt(S)) U^T
  std::vector<float> eigenvalues;              // m: max(|lambda|, 1e-12), largest first
  std::vector<float> eigenvectors;             // m x m: column j belongs to eigenvalue j
  std::int64_t sweeps = 0;                     // Jacobi sweeps run, 0 to 60
};

// The Nystroem fit on X (n x d) with m = n_components seeded basis rows
// (kernel_methods::checks::km_basis_indices). Refuses, in this order: X ("nystroem X"),
// the kernel ("nystroem"), the basis draw's checks, a Jacobi solve that is not accepted.
// Nothing but the m x m basis kernel is formed; the result does not depend on the worker
// count.
NystroemHostFit kmh_nystroem_fit(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t kernel,
                                 std::int64_t degree, double gamma, double coef0, std::int64_t n_components,
                                 std::uint64_t seed);

struct RbfSamplerHostFit {
  std::vector<float> weights;  // d x q, already multiplied by sigma
  std::vector<float> offsets;  // q values in [0, 2 pi)
  float sigma = 0.0f;          // sqrt(2 gamma)
  float scale = 0.0f;          // sqrt(2 / q)
};

// Random Fourier weights (Box-Muller pairs under the tag-18 stream) and offsets (tag 19)
// for n_features d and n_components q. Refuses, in this order: d < 1, q < 1, gamma not
// above zero (NaN too). Each weight pair and each offset is a function of its own counter,
// so the result does not depend on the worker count.
RbfSamplerHostFit kmh_rbf_sampler_fit(std::int64_t d, std::int64_t q, float gamma, std::uint64_t seed);

// The Nystroem map (m x q): K(x, components) * normalization^T, written into `out` (m x q
// floats, not overlapping the inputs); x (m x d) validated as "nystroem transform X", the
// kernel as "nystroem", and a refusal writes nothing.
void kmh_nystroem_transform_into(std::span<const float> components, std::span<const float> normalization,
                                 std::int64_t q, std::int64_t d, std::int64_t kernel, std::int64_t degree,
                                 double gamma, double coef0, std::span<const float> x, std::int64_t m, float* out);

// Random Fourier features (m x q): scale * cos(x W + offset), W d x q; a non-finite
// argument gives NaN. x (m x d) validated as "rbf_sampler transform X".
std::vector<float> kmh_rbf_sampler_transform(std::span<const float> weights, std::span<const float> offset,
                                             std::int64_t d, std::int64_t q, float scale, std::span<const float> x,
                                             std::int64_t m);

// The same map written into `out` (m x q floats, not overlapping the inputs) once x has
// passed its check; a refusal writes nothing.
void kmh_rbf_sampler_transform_into(std::span<const float> weights, std::span<const float> offset, std::int64_t d,
                                    std::int64_t q, float scale, std::span<const float> x, std::int64_t m, float* out);

}  // namespace deruzo::kernel_methods::host
