#pragma once
// Internal: the 16-lane forms of the slice QR's column-block kernels (slice_qr_block.hpp),
// for hosts where core::wide_kernels() holds.
#include <cstdint>

namespace deruzo::decomposition::host {

namespace slice_block {
struct Block;
}

void wide_block_pass(const slice_block::Block& b, std::int64_t u, std::int64_t p, bool flushed);
void wide_block_fold_top(const slice_block::Block& b, std::int64_t p, float tau);
void wide_residue_dot(float* first, std::int64_t count, std::int64_t step, float h0, std::int64_t cols, float* acc,
                      bool flushed);
float wide_residue_update(float* first, std::int64_t count, std::int64_t step, std::int64_t cols, const float* nr,
                          float norm, bool flushed);

}  // namespace deruzo::decomposition::host
