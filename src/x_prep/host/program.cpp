#include "x_prep/host/program.hpp"

#include <array>
#include <string>

#include "core/refusal.hpp"
#include "x_prep/host/op_units.hpp"

namespace deruzo::x_prep::host::program {

namespace {

using Handler = void (*)(int64_t, float*, const int32_t*);
using Check = std::optional<std::string> (*)(const int32_t*);

constexpr int kCodes = 271;

template <int K>
constexpr Handler handler_of() {
  if constexpr (valid_code(K) && OpUnit<K>::built)
    return &_run_stage<K>;
  else
    return nullptr;
}

template <int K>
constexpr Check check_of() {
  if constexpr (valid_code(K) && HasCheck<OpUnit<K>>)
    return &OpUnit<K>::check;
  else
    return nullptr;
}

template <int... K>
constexpr std::array<Handler, kCodes> handlers(std::integer_sequence<int, K...>) {
  return {handler_of<K>()...};
}
template <int... K>
constexpr std::array<Check, kCodes> checks(std::integer_sequence<int, K...>) {
  return {check_of<K>()...};
}

constexpr auto kHandlers = handlers(std::make_integer_sequence<int, kCodes>{});
constexpr auto kChecks = checks(std::make_integer_sequence<int, kCodes>{});

}  // namespace

StagePlan stage_plan(int64_t items) {
  if (items < 2) return {1, items < 1 ? 0 : items};
  const int64_t tasks = core::host_task_count(items, 1024);
  return {tasks, items / tasks + (items % tasks != 0 ? 1 : 0)};
}

std::optional<std::string> validate_program(const int32_t* prog, int64_t n_ops) {
  for (int64_t k = 0; k < n_ops; ++k) {
    const int32_t* rec = prog + 16 * k;
    const int32_t code = rec[0];
    if (!valid_code(code)) return "x_prep: unknown op " + std::to_string(code);
    if (!kHandlers[code]) return "x_prep: op " + std::to_string(code) + " is not built yet";
    if (kChecks[code])
      if (auto refusal = kChecks[code](rec)) return refusal;
  }
  return std::nullopt;
}

void run_program_host_ptr(float* arena, int64_t /*arena_len*/, const int32_t* prog, int64_t n_ops) {
  if (auto refusal = validate_program(prog, n_ops)) throw Refusal(*refusal);
  for (int64_t k = 0; k < n_ops; ++k) {
    const int32_t* rec = prog + 16 * k;
    kHandlers[rec[0]](int64_t{rec[1]}, arena, rec + 2);
  }
}

}  // namespace deruzo::x_prep::host::program
