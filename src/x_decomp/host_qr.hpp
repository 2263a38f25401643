#pragma once
// Householder QR of one row slice of a tall matrix, written as an n × n R block.
#include <cstdint>
#include <span>

namespace deruzo::x_decomp::host_qr {

// Rows floor(m·j / slices) .. floor(m·(j+1) / slices) - 1 of a (m × n, in place: the
// reflectors are left below the slice's diagonal); R into block j of work (n × n cells
// from n·n·j). Touches nothing else, so slices run in parallel. Short spans abort. tasks > 1
// factors the slice's columns in that many tasks (same bits).
void qr_slice(std::span<float> a, std::span<float> work, std::int64_t m, std::int64_t n, std::int64_t slices,
              std::int64_t j, std::int64_t tasks = 1);

}  // namespace deruzo::x_decomp::host_qr
