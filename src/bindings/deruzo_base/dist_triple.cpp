/*
 * Checks that dist_params has length 3, then converts its items in the order 0, 1, 2 into a
 * DistTriple, so the first bad item decides which error is raised.
 */
#include "bindings/deruzo_base/dist_triple.hpp"

#include <string>

#include "bindings/args.hpp"

namespace deruzo::bindings {

DistTriple _dist_triple(PyObject* dist_params) {
  deruzo::bindings::require_count(dist_params,
                                  {3, "knn: dist_params must hold 3 values (metric, metric_arg, weights), got "});
  DistTriple t{};
  {
    Item it(dist_params, 0);
    t.metric = int_no_bool(it.get());
  }
  {
    Item it(dist_params, 1);
    t.metric_arg = static_cast<float>(float_arg(it.get()));
  }
  {
    Item it(dist_params, 2);
    t.weights = int_no_bool(it.get());
  }
  return t;
}

}  // namespace deruzo::bindings
