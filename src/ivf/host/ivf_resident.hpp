#pragma once
// Resident IVF-Flat indexes: copied and validated once, kept under process-wide integer
// handles that every IVF module of the process shares (one registry per process, in the
// runtime's named-global store).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ivf/host/ivf_host.hpp"

namespace deruzo::ivf::host {

// One resident index, in the packed form the list search scans.
struct HostIvfResident {
  IvfPackedIndex index;
  bool partial = false;
};

// Searches hold their own reference to a resident, so a release or a prepare on another
// thread (which may reorganise the map) never frees or moves the lists a search reads; the
// last reference frees them. The mutex guards only the map and the counter; nothing else
// is taken while it is held.
struct HostIvfRegistry {
  std::mutex guard;
  std::map<std::int64_t, std::shared_ptr<const HostIvfResident>> entries;
  std::int64_t next_handle = 1;
};

// The process-wide registry ("DizuIvfFlatHostResidentIdentical"), created on first use.
HostIvfRegistry& host_ivf_registry();

// Stores the resident under the next handle and returns it. Refuses "resident IVF-Flat
// index handle space exhausted" when that would be 2^63 - 1; a refusal uses no handle.
std::int64_t host_ivf_resident_prepare(HostIvfResident resident);

// The resident under `handle`; refuses "unknown or released resident IVF-Flat index
// handle" for a handle that is not live.
std::shared_ptr<const HostIvfResident> host_ivf_resident_find(std::int64_t handle);

// Removes the entry (its lists are freed when the last search using them ends); refuses a
// handle that is not live with the text of host_ivf_resident_find.
void host_ivf_resident_release(std::int64_t handle);

}  // namespace deruzo::ivf::host
