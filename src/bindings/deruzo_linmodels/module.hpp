#pragma once
// Entry functions of deruzo_linmodels. Each is defined in the deruzo_linmodels_*.cpp unit
// of its family (or a shared binding helper); the init registers, in table order, every
// entry that this build links.
#include "bindings/args.hpp"
#include "bindings/py2dizu_rows_binding.hpp"

#define DERUZO_LINMODELS_ENTRIES(X)                                                                \
  X(x_linear_host_numeric_mode) X(x_linear_host_vendor) X(x_linear_host_column)                    \
  X(x_linear_host_sabotage) X(x_linear_fit) X(x_linear_best_alpha) X(x_linear_glm_ydom)            \
  X(x_linear_class_prep) X(x_linear_spearman_sign) X(x_linear_decision) X(x_linear_decision_codes) \
  X(x_linear_numeric_mode) X(x_linear_vendor)

namespace deruzo_linmodels {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_LINMODELS_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// Addresses are read by int(); 0 is refused with "x_linear: null float32 buffer address".
inline constexpr deruzo::bindings::Readers kArgs{"x_linear"};
inline constexpr deruzo::bindings::AddressRule kF32{"x_linear: null float32 buffer address",
                                                    deruzo::bindings::IntRule::truncating};
}  // namespace deruzo_linmodels
