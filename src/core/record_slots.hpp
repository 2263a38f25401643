#pragma once
// Named views of an interpreter record's slots (the 14 int32 words after op and count),
// shared by a unit (which reads them) and the tests' program builders (which write them),
// so both use the same names.
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace deruzo::core {

// A named view of a record's slots: Slots is a struct of int32 fields in slot order (p0
// first), read from the record's slots p (the unit's view) or written into them (a
// builder's). Unnamed trailing slots are left as they are.
template <class Slots>
Slots slots_of(const std::int32_t* p) {
  static_assert(std::is_trivially_copyable_v<Slots> && sizeof(Slots) % sizeof(std::int32_t) == 0 &&
                sizeof(Slots) <= 14 * sizeof(std::int32_t));
  Slots s;
  std::memcpy(&s, p, sizeof(Slots));
  return s;
}
template <class Slots>
void put_slots(std::int32_t* p, const Slots& s) {
  static_assert(std::is_trivially_copyable_v<Slots> && sizeof(Slots) % sizeof(std::int32_t) == 0 &&
                sizeof(Slots) <= 14 * sizeof(std::int32_t));
  std::memcpy(p, &s, sizeof(Slots));
}

}  // namespace deruzo::core
