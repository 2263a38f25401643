#pragma once
// Kernel methods on float32 rows: kernel codes and names, parameter and matrix checks, the
// kernel matrix between two row sets, and the three prediction-side maps (kernel ridge
// predict, the Nystroem feature map, random Fourier features). Every value is float32 with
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

// K (na x nb) between the rows of A (na x d) and B (nb x d), after kmh_validate_kernel with
// the label "kernel matrix". The matrices are not checked (callers validate them).
std::vector<float> kmh_kernel_matrix(std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                                     std::span<const float> A, std::span<const float> B, std::int64_t na,
                                     std::int64_t nb, std::int64_t d);

// Predictions (q x t) of a kernel ridge model: x_fit n x d, dual n x t, x_new q x d
// (validated as "predict X"). Precomputed: x_new is the q x n kernel itself (d must be n).
std::vector<float> kmh_kernel_ridge_predict(std::span<const float> x_fit, std::span<const float> dual,
                                            std::int64_t n, std::int64_t d, std::int64_t t, std::int64_t kernel,
                                            std::int64_t degree, double gamma, double coef0,
                                            std::span<const float> x_new, std::int64_t q);

// The Nystroem map (m x q): K(x, components) * normalization^T; x (m x d) validated as
// "nystroem transform X", the kernel as "nystroem".
std::vector<float> kmh_nystroem_transform(std::span<const float> components, std::span<const float> normalization,
                                          std::int64_t q, std::int64_t d, std::int64_t kernel, std::int64_t degree,
                                          double gamma, double coef0, std::span<const float> x, std::int64_t m);

// Random Fourier features (m x q): scale * cos(x W + offset), W d x q; a non-finite
// argument gives NaN. x (m x d) validated as "rbf_sampler transform X".
std::vector<float> kmh_rbf_sampler_transform(std::span<const float> weights, std::span<const float> offset,
                                             std::int64_t d, std::int64_t q, float scale, std::span<const float> x,
                                             std::int64_t m);

}  // namespace deruzo::kernel_methods::host
