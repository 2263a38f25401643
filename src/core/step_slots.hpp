#pragma once
// The caller buffers of a step that comes as a fixed list of addresses (0: no buffer), as
// named pointer members. A step lists its slots once, as a table TABLE(X) calling
// X(type, name) per slot in slot order; DERUZO_STEP_SLOTS(Step, TABLE) inside the struct
// declares the members (null until set) and `slots()`, their member pointers in the same
// order, from that one table.
#include <cstddef>
#include <tuple>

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

// True when every buffer of the step is set.
template <class Step>
bool all_slots_set(const Step& step) {
  return std::apply([&](auto... member) { return ((step.*member != nullptr) && ...); }, Step::slots());
}

}  // namespace deruzo::core
