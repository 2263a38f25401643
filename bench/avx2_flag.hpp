#pragma once
// The C++ drivers' shared first argument: --avx2 forces the 8-lane kernels, so one host
// times both widths.
#include <string>

#include "core/isa.hpp"

// The index of the first argument after the flag (1, or 2 when argv[1] is --avx2).
inline int take_avx2_flag(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--avx2") {
    deruzo::core::_force_avx2_kernels(true);
    return 2;
  }
  return 1;
}
