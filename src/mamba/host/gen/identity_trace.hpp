#pragma once
// The tagged-tensor trace of the Mamba device code. Every trace of this build is switched
// off: recording calls return at once and no file is written.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::identity_trace {

struct IdentityTrace {
  bool enabled = false;
  std::string path;         // DERUZO_IDENTITY_TRACE, unused while switched off
  std::string dump_filter;  // DERUZO_IDENTITY_TRACE_DUMP, likewise
  std::int64_t seq = 0;
  std::vector<std::string> tags;

  static IdentityTrace disabled();

  // Switched off: success without looking at the arguments.
  void record_device(const device_shim::DeviceContext&, const std::string&, const device_shim::DeviceBuffer&,
                     std::int64_t) const {}
  void record_list_f32(const std::string&, std::span<const float>) const {}
};

}  // namespace deruzo::mamba::host::gen::identity_trace
