#pragma once
// The metric triple (metric code, metric argument, weights code) of the k-NN entries.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace deruzo::bindings {

struct DistTriple {
  std::int64_t metric;  // distance code, not range-checked here
  float metric_arg;     // Minkowski p, rounded once from the Python float
  std::int64_t weights; // 0 uniform, 1 inverse distance; checked by the consumer
};

// Reads dist_params with the interpreter lock held: len() must be 3 ("knn: dist_params must
// hold 3 values (metric, metric_arg, weights), got N"), then item 0 by _index, item 1 by
// float() rounded to float32, item 2 by _index. A failing Python call passes its error on.
DistTriple _dist_triple(PyObject* dist_params);

}  // namespace deruzo::bindings
