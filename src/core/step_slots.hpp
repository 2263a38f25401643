#pragma once
// The caller buffers of a step that comes as a fixed list of addresses (0: no buffer), as
// named pointer members. A step lists its slots once, as a table TABLE(X) calling
// X(type, name) per slot in slot order; DERUZO_STEP_SLOTS(Step, TABLE) inside the struct
// declares the members (null until set) and `slots()`, their member pointers in the same
// order, from that one table; step_from_slots then builds the step from its list.
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <tuple>
#include <utility>

#include "runtime/runtime.hpp"

#define DERUZO_STEP_SLOT_MEMBER(type, name) type name = nullptr;
#define DERUZO_STEP_SLOT_POINTER(type, name) &Step_::name,
#define DERUZO_STEP_SLOTS(Step, TABLE)                  \
  TABLE(DERUZO_STEP_SLOT_MEMBER)                        \
  static constexpr auto slots() {                       \
    using Step_ = Step;                                 \
    return std::tuple{TABLE(DERUZO_STEP_SLOT_POINTER)}; \
  }

namespace deruzo::core {

// The number of slots of a step.
template <class Step>
constexpr std::size_t slot_count = std::tuple_size_v<decltype(Step::slots())>;

// An internal error's text and the line that states it: the caller's, not this header's.
struct FaultText {
  FaultText(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  const char* text;
  std::source_location where;
};

// `step`, its sizes already set, with its buffers taken from the address list a: slot i
// into the i-th member of Step::slots(). A list of another length than Count is a broken
// promise of the caller: the ABORT line with the fault's text, and the process ends.
template <std::size_t Count, class Step>
Step step_from_slots(std::span<const std::int64_t> a, FaultText fault, Step step) {
  static_assert(slot_count<Step> == Count, "the slot table and the slot count disagree");
  if (a.size() != Count)
    runtime::abort_at(fault.where.file_name(), static_cast<int>(fault.where.line()), fault.text);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((step.*std::get<I>(Step::slots()) = reinterpret_cast<float*>(static_cast<std::uintptr_t>(a[I]))), ...);
  }(std::make_index_sequence<Count>{});
  return step;
}

// True when every buffer of the step is set.
template <class Step>
bool all_slots_set(const Step& step) {
  return std::apply([&](auto... member) { return ((step.*member != nullptr) && ...); }, Step::slots());
}

}  // namespace deruzo::core
