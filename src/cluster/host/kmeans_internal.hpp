#pragma once
// Internal to the k-means units: index conversion, the internal-error check and the task
// cap they share. Not a public interface.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/runtime.hpp"

namespace deruzo::cluster::host {

inline std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

inline void require(bool ok, const char* what) {
  if (!ok) DERUZO_ABORT(what);
}

// Task cap so that small problems stay on the calling thread.
inline std::int64_t work_cap(std::int64_t rows, std::int64_t per_row) {
  const double work = static_cast<double>(rows) * static_cast<double>(std::max<std::int64_t>(per_row, 1));
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(work / 131072.0, 1024.0)));
}

}  // namespace deruzo::cluster::host
