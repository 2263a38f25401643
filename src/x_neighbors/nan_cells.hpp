#pragma once
// The missing cells of a float32 matrix, listed for the imputation entries.
#include <cstdint>

namespace deruzo::x_neighbors::nan_cells {

// X (rows × cols): cells gets the flat index r·cols + c of every NaN in row-major order (room
// for rows·cols entries; rows·cols < 2^31), counts (cols) the NaNs of each column, total[0]
// their number. cols = 0 writes total = 0 alone. Serial.
void nan_cells_host(const float* X, std::int32_t* cells, std::int32_t* counts, std::int32_t* total,
                    std::int64_t rows, std::int64_t cols);

}  // namespace deruzo::x_neighbors::nan_cells
