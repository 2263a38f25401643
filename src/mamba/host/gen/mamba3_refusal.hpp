#pragma once
// The output-gradient check of the Mamba prefill backwards.
#include <span>
#include <string_view>

namespace deruzo::mamba::host::gen::mamba3_refusal {

// Refuses the first value whose exponent bits are all ones (NaN or either infinity):
// "<name> backward: non-finite grad_output at flat index <i>". Finite values, subnormals
// and an empty list pass.
void _refuse_grad_output_host(std::string_view name, std::span<const float> values);

}  // namespace deruzo::mamba::host::gen::mamba3_refusal
