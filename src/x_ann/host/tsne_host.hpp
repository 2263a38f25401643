#pragma once
// Exact t-SNE on the host: the input affinities from the exact k-NN rows, then gradient
// descent with momentum and gains, the repulsion summed over all pairs. Every value is
// float32 with subnormals flushed and every sum in a fixed order, so the layout and the
// divergence do not depend on the worker count.
#include <cstdint>
#include <vector>

namespace deruzo::x_ann::host {

// Conditional probabilities Pc (n × k) of each row over its k neighbours at squared
// distances `dist` (n × k), each row's precision searched (at most 100 evaluations) for the
// entropy h_target. Parallel over rows.
void perplexity_rows(std::int64_t n, std::int64_t k, const std::vector<float>& dist, float h_target,
                     std::vector<float>& pc);

// Zrow[i] = Σ_j≠i q_ij and rep[2i .. 2i + 1] = Σ_j≠i q_ij² (Y_i − Y_j), q_ij = 1 / (1 + |Y_i −
// Y_j|²), each row summed in 64 interleaved lanes folded in order. xs, ys: scratch of
// 16·ceil(n / 16) values. Parallel over blocks of 16 rows; 8- and 16-lane forms, same bits.
void _repulse_host(const std::vector<float>& y, std::int64_t n, std::vector<float>& zrow, std::vector<float>& rep,
                   std::vector<float>& xs, std::vector<float>& ys);

// The 16-lane form of one block of _repulse_host (tsne_repulse_wide.cpp), for hosts where
// core::wide_kernels() holds: rows 16·b .. 16·b + 15 into z, rx, ry (16 values each).
void wide_repulse_block(const float* xs, const float* ys, std::int64_t n, std::int64_t b, float* z, float* rx,
                        float* ry);

struct TsneResult {
  std::vector<float> layout;  // n × 2
  float kl = 0.0f;
};

// The fit: x (n × d), y0 (n × 2). Refuses, in order: "TSNE: at least two rows and one
// feature required", "TSNE: perplexity must be in (0, n_samples)", "TSNE: need max_iter >= 1
// and 0 <= exploration steps <= max_iter", then the joint-probability entry count (before
// any allocation when n·k alone reaches 2^31).
TsneResult tsne_fit_host(const std::vector<float>& x, std::int64_t n, std::int64_t d, const std::vector<float>& y0,
                         float perplexity, float exaggeration, float learning_rate, std::int64_t max_iter,
                         std::int64_t exploration);

}  // namespace deruzo::x_ann::host
