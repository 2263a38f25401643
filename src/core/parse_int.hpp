#pragma once
// Base-10 integer texts: surrounding white space (9-13, 28-30, space), one leading sign,
// single '_' between digits.
#include <cstdint>
#include <string_view>

namespace deruzo::core {

enum class IntParse { ok, not_integer, too_large };

// Reads `text` whole into `value` (set only on ok); too_large when the value is outside int64.
IntParse parse_int64(std::string_view text, std::int64_t& value);

}  // namespace deruzo::core
