#pragma once
// Host-to-device and device-to-host copies of the Mamba-3 records: bit copies, no
// conversion, no flushing, NaN payloads kept.
#include <cstdint>
#include <span>
#include <vector>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba3_transfer {

// A new owned buffer of max(len, 1) elements holding the values; an empty list gives one +0.
device_shim::DeviceBuffer m3_upload(const device_shim::DeviceContext& ctx, std::span<const float> values);

// The first n elements of buf. Refuses n < 0 or n past the buffer's length with the
// sub-buffer text of create_sub_buffer; n = 0 gives an empty list.
std::vector<float> m3_download(const device_shim::DeviceContext& ctx, const device_shim::DeviceBuffer& buf,
                               std::int64_t n);

}  // namespace deruzo::mamba::host::gen::mamba3_transfer
