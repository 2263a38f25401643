#pragma once
// One two-layer MLP (input, ReLU hidden layer, logits) over the rows of several caller
// buffers at once, the logits written session after session.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::training::neural_session_mlp_host {

// count float32 values at address, copied; the first non-finite refuses "neural MLP
// sessions: nonfinite <name>". count 0 reads nothing.
std::vector<float> _read_finite(const float* address, std::int64_t count, const std::string& name);

// inputs[j] holds rows[j]·d_in values (an address of 0 or below is refused where it has rows); W1 hidden×d_in, b1 hidden, W2 d_out×hidden, b2
// d_out; out room for R·d_out (R the total rows). Refuses, in order: "neural MLP sessions:
// invalid metadata", "... weights exceed index range", "... invalid session rows/address",
// "... activation exceeds index range", "... nonfinite weights", "... nonfinite input",
// "... nonfinite logits"; out is written only after every logit passed. Returns R·d_out.
std::int64_t nn_mlp_sessions_host(std::span<const float* const> inputs, std::span<const std::int64_t> rows,
                                  const float* w1, const float* b1, const float* w2, const float* b2, float* out,
                                  std::int64_t d_in, std::int64_t hidden, std::int64_t d_out);
// Every input is copied (and checked) before the one store of out.
inline constexpr bool nn_mlp_sessions_host_reads_first = true;

}  // namespace deruzo::training::neural_session_mlp_host
