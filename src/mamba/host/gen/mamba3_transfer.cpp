#include "mamba/host/gen/mamba3_transfer.hpp"

#include "mamba/host/gen/modeling_mamba.hpp"

namespace deruzo::mamba::host::gen::mamba3_transfer {

device_shim::DeviceBuffer m3_upload(const device_shim::DeviceContext& ctx, std::span<const float> values) {
  // The shared upload keeps an empty list's length 0; the Mamba-3 records always hold an element.
  static constexpr float kZero[1] = {0.0f};
  return modeling_mamba::mamba_upload(ctx, values.empty() ? std::span<const float>(kZero) : values);
}

std::vector<float> m3_download(const device_shim::DeviceContext& ctx, const device_shim::DeviceBuffer& buf,
                               std::int64_t n) {
  if (n < 0) (void)device_shim::create_sub_buffer(buf, 0, n);  // the sub-buffer refusal
  return modeling_mamba::mamba_download(ctx, buf, n);
}

}  // namespace deruzo::mamba::host::gen::mamba3_transfer
