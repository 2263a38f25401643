// epoch_schedule: shuffled epoch orders and their batch tables, written straight into the
// caller's int32 buffers.
#include <cstdlib>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "core/placement.hpp"
#include "core/splitmix64.hpp"
#include "sequence/exec.hpp"
#include "sequence/schedule.hpp"

namespace deruzo_seqmodel {

namespace bd = deruzo::bindings;
namespace seq = deruzo::sequence;
using deruzo::Refusal;
using seq::pyapi::ival;

PyObject* epoch_schedule_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const char* lengths = "epoch_schedule: requires 2 addresses and 6 integer parameters";
    bd::require_count(addrs, {2, lengths, false});
    bd::require_count(ints, {6, lengths, false});
    const std::int64_t n = ival(ints, 0), epochs = ival(ints, 1), bs = ival(ints, 2), shuffle = ival(ints, 3);
    const std::int64_t hi = ival(ints, 5), lo = ival(ints, 4);
    std::int64_t total = 0;
    // A product past int64 is past the limit too.
    if (n < 1 || epochs < 0 || bs < 1 || __builtin_mul_overflow(epochs, n, &total) || total >= 2147483647) {
      throw Refusal("epoch_schedule: needs n >= 1, epochs >= 0, bs >= 1, epochs * n < 2^31 - 1");
    }
    const bd::Item a0(addrs, 0), a1(addrs, 1);
    const std::int64_t order_at = seq::pyapi::kArgs.address(a0.get(), DERUZO_SEQ_F32("order"));
    const std::int64_t batches_at = seq::pyapi::kArgs.address(a1.get(), DERUZO_SEQ_F32("batches"));
    const std::uint64_t seed = static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << 32);
    const std::int64_t nb = (n - 1) / bs + 1;  // ceil(n / bs) without forming n + bs - 1
    // Both buffers are written (the shuffle also reads its epoch's order back). epochs * n
    // is below 2^31 and nb at most n, so neither count overflows.
    bd::Buffers call(seq::pyapi::kArgs, "epoch_schedule");
    std::int32_t* order = call.at<std::int32_t>(bd::As::write, order_at, epochs * n);
    std::int32_t* batches = call.at<std::int32_t>(bd::As::write, batches_at, 2 * epochs * nb);
    const bool mix = shuffle != 0;
    // Epoch e starts from the state e·(n − 1) draws past the seed, so epochs run apart.
    auto epoch = [&](std::int64_t e) {
      const std::uint64_t draws = mix && n >= 2 ? static_cast<std::uint64_t>(e) * static_cast<std::uint64_t>(n - 1) : 0;
      seq::schedule::fill_epoch_order(order + e * n, n, mix, seed + draws * deruzo::core::kSplitMix64Gamma);
      std::int32_t* pair = batches + 2 * e * nb;
      for (std::int64_t b = 0; b < nb; ++b) {
        const std::int64_t len = n - b * bs < bs ? n - b * bs : bs;
        pair[2 * b] = static_cast<std::int32_t>(e * n + b * bs);
        pair[2 * b + 1] = static_cast<std::int32_t>(len);
      }
    };
    // One buffer over the other: the epochs run one after another, each epoch's order and
    // then its batches, so every store lands in the one order there is.
    const deruzo::core::PlacedScope scope(call.placement());
    const std::int64_t threads = seq::exec::executor_threads(std::getenv("DERUZO_CPU_THREADS"));
    const seq::exec::LaunchPlan plan = seq::exec::launch_plan(epochs, n < 2 ? 2 : n, threads);
    seq::exec::run_items(plan, epochs, epoch);
    return PyLong_FromLongLong(epochs * nb);
  });
}

}  // namespace deruzo_seqmodel
