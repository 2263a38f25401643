/*
 * Keeps packed indexes alive behind integer handles: prepare moves one into a shared const object
 * and maps it, find hands out a further reference, and release unmaps it. Map and counter are
 * touched only under the registry's mutex.
 */
#include "ivf/host/ivf_resident.hpp"

#include <limits>
#include <utility>

#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::ivf::host {

namespace {
const char* const kUnknown = "unknown or released resident IVF-Flat index handle";
}  // namespace

HostIvfRegistry& host_ivf_registry() { return named_global<HostIvfRegistry>("DizuIvfFlatHostResidentIdentical"); }

std::int64_t host_ivf_resident_prepare(HostIvfResident resident) {
  auto entry = std::make_shared<const HostIvfResident>(std::move(resident));
  HostIvfRegistry& reg = host_ivf_registry();
  std::lock_guard<std::mutex> lock(reg.guard);
  // Tested before the increment, so the signed counter cannot overflow and the highest handle ever
  // given out is 2^63 - 2.
  if (reg.next_handle == std::numeric_limits<std::int64_t>::max()) {
    throw Refusal("resident IVF-Flat index handle space exhausted");
  }
  const std::int64_t handle = reg.next_handle++;
  reg.entries.emplace(handle, std::move(entry));
  return handle;
}

std::shared_ptr<const HostIvfResident> host_ivf_resident_find(std::int64_t handle) {
  HostIvfRegistry& reg = host_ivf_registry();
  std::lock_guard<std::mutex> lock(reg.guard);
  const auto it = reg.entries.find(handle);
  if (it == reg.entries.end()) throw Refusal(kUnknown);
  return it->second;
}

void host_ivf_resident_release(std::int64_t handle) {
  std::shared_ptr<const HostIvfResident> last;
  HostIvfRegistry& reg = host_ivf_registry();
  {
    std::lock_guard<std::mutex> lock(reg.guard);
    const auto it = reg.entries.find(handle);
    if (it == reg.entries.end()) throw Refusal(kUnknown);
    // Leaves a null pointer in the map, so the erase below destroys no index while the mutex is
    // held.
    last = std::move(it->second);
    reg.entries.erase(it);
  }
  // The lists are freed here, outside the lock, when no search holds them.
}

}  // namespace deruzo::ivf::host
