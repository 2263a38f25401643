/*
 * Scans a gradient on the host in flat order and throws at the first non-finite value, so the
 * lowest such index is the one named.
 */
#include "mamba/host/gen/mamba3_refusal.hpp"

#include <cstdint>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::mamba::host::gen::mamba3_refusal {

void _refuse_grad_output_host(std::string_view name, std::span<const float> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (nonfinite(values[i]))
      throw Refusal(std::string(name) + " backward: non-finite grad_output at flat index " + std::to_string(i));
  }
}

}  // namespace deruzo::mamba::host::gen::mamba3_refusal
