#pragma once
// Model-agnostic explainers around front-end model evaluations: the Kernel SHAP schedule,
// its coalitions (`_Masks`), synthetic rows, block means and solve, and the Permutation
// SHAP synthetic rows and values. Float64 values travel as binary64 bit patterns; the
// coalitions, means, solve and Permutation SHAP values use software binary64 in fixed
// orders, so the bits do not depend on the host, the worker count or how the rows are split
// into calls. Engine functions never refuse, except `kshap_check_schedule`; the bindings
// check counts and addresses first.
#include <cstdint>
#include <string>
#include <vector>

namespace deruzo::xtrees::agnostic_host {

// The integer settings of a Kernel SHAP call (entries 0 .. 10 of its params).
struct KshapSettings {
  std::int64_t rows = 0, background = 0, M = 0, fixed = 0, samples = 0, n_full = 0, sampled_sizes = 0, U = 0,
               first_row = 0, seed = 0;
  std::uint64_t sampled_weight = 0;  // binary64 bits
  static KshapSettings from_params(const std::vector<std::int64_t>& p);
};

// The schedule of M features (M >= 2) and a budget (>= 0), in hardware binary64 in the stated
// order: writes offsets[0 .. n_full] (int64), weights[0 .. n_full - 1] (float64), the
// distribution over the drawn sizes (R - n_full float64 values, only when sizes are drawn)
// and the 6-entry summary (int64); returns n_full. R = M / 2 entries are the most written.
std::int64_t kshap_schedule(std::int64_t M, std::int64_t budget, std::int64_t* offsets, double* weights,
                            double* distribution, std::int64_t* summary);

// Refuses "<name>: settings do not match the schedule arrays" unless n_full <= R, sampled
// sizes <= R - n_full, offsets[0] = 0, offsets[m] - offsets[m - 1] = (M choose m) (doubled
// when m <= U) for m = 1 .. n_full, and fixed samples <= offsets[n_full]. Reads offsets[0 ..
// n_full] only after n_full <= R holds; with these, coalition building stays inside the
// three schedule arrays and the M features.
void kshap_check_schedule(const KshapSettings& s, const std::int64_t* offsets, const std::string& name);

// The coalitions of a call, row-major (c = row * samples + j): mask (n x M, 0 or 1) and the
// kernel weight of each (binary64 bits). Built in parallel, one coalition per item.
class _Masks {
 public:
  _Masks(const std::int64_t* offsets, const std::uint64_t* weights, const std::uint64_t* distribution,
         std::int64_t rows, std::int64_t M, std::int64_t samples, std::int64_t fixed, std::int64_t n_full,
         std::int64_t U, std::int64_t sampled_sizes, std::int64_t seed, std::int64_t first_row,
         std::uint64_t sampled_weight);
  _Masks(const KshapSettings& s, const std::int64_t* offsets, const std::uint64_t* weights,
         const std::uint64_t* distribution);
  std::vector<std::uint8_t> mask;
  std::vector<std::uint64_t> weight;
};

// Synthetic rows (rows x samples x background x M float32): coalition c with background row
// k is row c * background + k, taking the explained row's value where the mask is 1.
// Nothing when rows * samples * background * M <= 0.
void kshap_synth(const float* explained, const float* background, const std::int64_t* offsets,
                 const std::uint64_t* weights, const std::uint64_t* distribution, float* out, const KshapSettings& s);

// dst[b * width + col] = (sum over t < nb of src[(b * nb + t) * width + col]) / nb, software
// binary64 from +0 in t order. Nothing when blocks * width <= 0.
void bg_mean(const float* src, std::uint64_t* dst, std::int64_t blocks, std::int64_t nb, std::int64_t width);

// Kernel SHAP contributions phi (rows x M x O binary64) from the model outputs of the synthetic
// rows (rows x samples x background x O float32), f(x) (rows x O float32) and the base values
// (O binary64): coalition means, optional logit link, normal equations with the last feature
// eliminated, Gaussian elimination with partial pivoting, back substitution. Rows are solved
// in parallel, each its own system. Nothing when rows <= 0.
void kshap_solve(const float* outputs, const float* fx, const std::uint64_t* base, const std::int64_t* offsets,
                 const std::uint64_t* weights, const std::uint64_t* distribution, std::uint64_t* phi,
                 const KshapSettings& s, std::int64_t O, bool logit);

// Permutation SHAP synthetic rows (rows x P x (2M + 1) x B x M float32). Nothing when the
// count is below 1.
void pshap_synth(const float* explained, const float* background, float* out, std::int64_t rows, std::int64_t B,
                 std::int64_t M, std::int64_t P, std::int64_t seed, std::int64_t first_row);

// Permutation SHAP values phi (rows x M x O binary64) from the model outputs (rows x P x (2M +
// 1) x B x O float32). Nothing when rows * O * M < 1 or P < 1.
void pshap_values(const float* outputs, std::uint64_t* phi, std::int64_t rows, std::int64_t B, std::int64_t M,
                  std::int64_t O, std::int64_t P, std::int64_t seed, std::int64_t first_row);

}  // namespace deruzo::xtrees::agnostic_host
