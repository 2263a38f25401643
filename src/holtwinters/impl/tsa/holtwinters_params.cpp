/*
 * Turns either accepted spelling of a seasonal kind into its enum value; case matters, so "Add" is
 * refused with the text quoted in the message.
 */
#include "holtwinters/impl/tsa/holtwinters_params.hpp"

#include "common/refusal.hpp"

namespace deruzo::holtwinters::impl::tsa {

Seasonal seasonal_from_name(const std::string& text) {
  if (text == "additive" || text == "add") return Seasonal::additive;
  if (text == "multiplicative" || text == "mul") return Seasonal::multiplicative;
  throw Refusal("seasonal='" + text +
                "': Seasonal must be either 'additive'/'add' or 'multiplicative'/'mul' (holtwinters.pyx:197)");
}

}  // namespace deruzo::holtwinters::impl::tsa
