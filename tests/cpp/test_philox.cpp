// Philox4x32-10 against the published known-answer vectors.
#include <gtest/gtest.h>

#include "core/philox.hpp"

TEST(Philox, KnownAnswers) {
  using deruzo::core::philox4x32_10;
  // Zero words multiply to zero, so only the key's step between rounds makes this output nonzero.
  EXPECT_EQ(philox4x32_10({0, 0, 0, 0}, 0, 0),
            (std::array<std::uint32_t, 4>{0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}));
  // The key's additions must wrap modulo 2^32 here.
  EXPECT_EQ(philox4x32_10({0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, 0xffffffffu, 0xffffffffu),
            (std::array<std::uint32_t, 4>{0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}));
  // Six different words show up swapped counter or key words, which equal ones hide.
  EXPECT_EQ(philox4x32_10({0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}, 0xa4093822u, 0x299f31d0u),
            (std::array<std::uint32_t, 4>{0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}));
}
