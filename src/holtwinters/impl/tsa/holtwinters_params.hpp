#pragma once
// Holt-Winters seasonal kind by name.
#include <string>

namespace deruzo::holtwinters::impl::tsa {

enum class Seasonal { additive, multiplicative };

// "additive"/"add" or "multiplicative"/"mul", compared exactly; any other text is refused.
Seasonal seasonal_from_name(const std::string& text);

}  // namespace deruzo::holtwinters::impl::tsa
