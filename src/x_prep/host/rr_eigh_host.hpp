#pragma once
// Op 18: eigen-decomposition of a batch of small symmetric float32 matrices, eigenvalues
// from the largest down, eigenvectors as columns with a fixed sign rule. Orders above 23
// go through the decomposition package's round-robin Jacobi (power-of-two prescaling,
// tolerance 1e-7, 32 sweeps); smaller orders, or all when p5 != 0, through a cyclic
// Jacobi of this unit's own.
#include <cstdint>

namespace deruzo::x_prep::host::rr_eigh_host {

// Item i = matrix i: n = p1, input at p0 + i·p2 (working storage: zeros after the
// round-robin solver, the rotated matrix after the cyclic one), eigenvalues to p3 + i·n,
// eigenvectors (row-major, column c for eigenvalue c) to p4 + i·n·n.
void eigh_rr_host_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::rr_eigh_host
