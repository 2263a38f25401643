#pragma once
// Named views of an interpreter record's slots (the 14 int32 words after op and count),
// shared by a unit (which reads them) and the tests' program builders (which write them),
// so both use the same names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace deruzo::core {

namespace record_slots_detail {

template <class Slots>
constexpr std::size_t kWords = sizeof(Slots) / sizeof(std::int32_t);

template <class Slots>
constexpr bool fits =
    std::is_trivially_copyable_v<Slots> && sizeof(Slots) % sizeof(std::int32_t) == 0 && kWords<Slots> <= 14;

template <class Slots, std::size_t... I>
Slots read(const std::int32_t* p, std::index_sequence<I...>) {
  return Slots{p[I]...};
}

}  // namespace record_slots_detail

// A named view of a record's slots: Slots is a struct of int32 fields in slot order (p0
// first), read from the record's slots p (the unit's view) or written into them (a
// builder's). Unnamed trailing slots are left as they are. The view is read field by field
// as int32 words, so the compiler still knows that the unit's float stores into the arena
// leave the record alone and keeps the reads out of its loops.
template <class Slots>
Slots slots_of(const std::int32_t* p) {
  static_assert(record_slots_detail::fits<Slots>);
  return record_slots_detail::read<Slots>(p, std::make_index_sequence<record_slots_detail::kWords<Slots>>{});
}
template <class Slots>
void put_slots(std::int32_t* p, const Slots& s) {
  static_assert(record_slots_detail::fits<Slots>);
  std::memcpy(p, &s, sizeof(Slots));
}

}  // namespace deruzo::core
