#pragma once
// The data services of svc_pair_epilogue (modes 6 to 10): the gather, the glue selection,
// the per-row bounds, the fold and the cross-validation assembly. Each lists its buffers as
// it reads them, in the order of the services' refusals, with the counts its kernel's
// footprint gives, and runs with the lock held, one step after another, under the
// placement's scope.
#include <Python.h>

#include <cstdint>

namespace deruzo_supportvec {

// Reads the output address (args[3], refused when 0 with "svc_pair_epilogue: null output"),
// then runs service `mode` (6 to 10) on args and params; returns its count.
std::int64_t svc_data_service(std::int64_t mode, PyObject* const* args, PyObject* params);

}  // namespace deruzo_supportvec
