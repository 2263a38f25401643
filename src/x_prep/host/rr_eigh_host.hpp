#pragma once
// Op 18: eigen-decomposition of a batch of small symmetric float32 matrices, eigenvalues
// from the largest down, eigenvectors as columns with a fixed sign rule. Orders above 23
// go through the decomposition package's round-robin Jacobi (power-of-two prescaling,
// tolerance 1e-7, 32 sweeps); smaller orders, or all when cyclic != 0, through a cyclic
// Jacobi of this unit's own.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::host::rr_eigh_host {

// The slots of an op 18 record, p0 first.
struct EighRrSlots {
  std::int32_t x;        // the matrices (working storage)
  std::int32_t order;    // n
  std::int32_t stride;   // matrix i at x + i·stride
  std::int32_t values;   // eigenvalues out
  std::int32_t vectors;  // eigenvectors out
  std::int32_t cyclic;   // non-zero: every order through the cyclic Jacobi
};

// Item i = matrix i (slots: EighRrSlots): n = order, input at x + i·stride (working
// storage: zeros after the round-robin solver, the rotated matrix after the cyclic one),
// eigenvalues to values + i·n, eigenvectors (row-major, column c for eigenvalue c) to
// vectors + i·n·n.
void eigh_rr_host_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::rr_eigh_host
