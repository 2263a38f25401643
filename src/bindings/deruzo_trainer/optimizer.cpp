// optimizer_step and clip_grad_norm: argument conversion in the module's order, copies of
// the caller's flat buffers, the reference step, and the write-back after every check.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/optimizer_hyperparameters.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "training/checks/optimizer_contract.hpp"
#include "training/checks/optimizer_oracle.hpp"
#include "training/optimizer_host_rows.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
namespace oc = deruzo::training::checks::optimizer_contract;
namespace oo = deruzo::training::checks::optimizer_oracle;
using deruzo::Refusal;
using deruzo::bindings::_host_refuse_hyperparameters;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::f64_item;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

namespace {

constexpr deruzo::bindings::BufferRules kBuffers = deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);

inline float flip(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

// With `in_order` (the call's buffers meet), slots 0, 2 and 3 receive element i in that
// order, element after element, so buffers the caller aliases end as that order leaves
// them; buffers apart take parallel block copies.
void write_step(float* P, float* M, float* V, const std::vector<float>& p, const std::vector<float>& m,
                const std::vector<float>& v, bool in_order) {
  const auto n = static_cast<std::int64_t>(p.size());
  if (in_order) {
    for (std::int64_t i = 0; i < n; ++i) P[i] = p[i], M[i] = m[i], V[i] = v[i];
    return;
  }
  const std::int64_t tasks = oo::element_tasks(n);
  deruzo::core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    const auto len = static_cast<std::size_t>(e - b) * sizeof(float);
    std::memcpy(P + b, p.data() + b, len);
    std::memcpy(M + b, m.data() + b, len);
    std::memcpy(V + b, v.data() + b, len);
  });
}

}  // namespace

PyObject* optimizer_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    PyObject* params = args[7];
    const Py_ssize_t len = deruzo::bindings::require_count(
        params, {12, "optimizer_step: params must contain 12 or 13 values, got ", true, 13});
    bool maximize = false;
    if (len == 13) {
      Item it(params, 12);
      maximize = _index(it.get()) != 0;
    }
    // The addresses come before the sizes: each is listed once its count is known.
    // The parameters and the moments are listed as written rather than as lanes, so that
    // any two of them that share memory (laid exactly over each other too) take the
    // copies, as they always have; the gradient is written when the clip rewrites it.
    Buffers call(kArgs, "optimizer_step");
    const auto param_at = call.declare<float>(As::write, args[0], kBuffers.f32);
    const auto grad_at = call.declare<float>(As::read, args[1], kBuffers.f32);
    const auto moment1_at = call.declare<float>(As::write, args[2], kBuffers.f32);
    const auto moment2_at = call.declare<float>(As::write, args[3], kBuffers.f32);
    const auto offsets_at = call.declare<const std::int32_t>(As::read, args[4], kBuffers.i32);
    const auto flags_at = call.declare<std::int32_t>(As::write, args[5], kBuffers.i32);
    const auto report_at = call.declare<float>(As::write, args[6], kBuffers.f32);
    std::int64_t ints[4];
    for (int i = 0; i < 4; ++i) {
      Item it(params, i);
      ints[i] = _index(it.get());
    }
    double floats[8];
    for (int i = 0; i < 8; ++i) floats[i] = f64_item(params, 4 + i);
    const std::int64_t n_tensors = ints[0], kind = ints[1], t = ints[2];
    std::int64_t n = 0;
    {
      Unlocked nogil;
      if (kind < 0 || kind > 2)
        throw Refusal("deruzo training: kind must be 0 (SGD), 1 (Adam) or 2 (AdamW), got " + std::to_string(kind));
      if (t < 1)
        throw Refusal("deruzo training: t is ONE-BASED and the first step of a run is t = 1, got " +
                      std::to_string(t) +
                      " (at t = 0 the bias correction 1 - beta^0 is exactly 0 and step_scalars divides by it)");
      _host_tensor_count(n_tensors, "optimizer_step");
      const std::int32_t* offsets_in = call.resolve(offsets_at, n_tensors + 1);
      std::int32_t* flags_out = call.resolve(flags_at, n_tensors);
      float* report_out = call.resolve(report_at, 3);
      const std::vector<std::int64_t> offsets = _host_offsets(offsets_in, n_tensors);
      std::vector<float> clip_totals;
      n = offsets.back();
      oc::OptimizerConfig cfg;
      cfg.kind = kind;
      cfg.lr = static_cast<float>(floats[0]);
      cfg.beta1 = static_cast<float>(floats[1]);
      cfg.beta2 = static_cast<float>(floats[2]);
      cfg.eps = static_cast<float>(floats[3]);
      cfg.weight_decay = static_cast<float>(floats[4]);
      cfg.momentum = static_cast<float>(floats[5]);
      cfg.dampening = static_cast<float>(floats[6]);
      cfg.nesterov = ints[3] != 0;
      cfg.max_norm = static_cast<float>(floats[7]);
      _host_refuse_hyperparameters(cfg);
      const std::vector<std::int32_t> raw_flags = hp::copy_i32(flags_out, n_tensors);
      std::vector<std::uint8_t> flags(raw_flags.size());
      for (std::size_t k = 0; k < flags.size(); ++k) flags[k] = raw_flags[k] != 0;
      const bool clipped = cfg.max_norm > 0.0f;
      const bool adam_rows = cfg.kind != oc::KIND_SGD && !clipped;
      float* param = call.resolve(param_at, n);
      float* grad = call.resolve(grad_at, clipped ? As::write : As::read, n);
      float* moment1 = call.resolve(moment1_at, n);
      float* moment2 = call.resolve(moment2_at, n);
      const deruzo::core::PlacedScope scope(call.placement());
      std::vector<float> p, g, m, v;
      if (adam_rows && !maximize && !scope.shared()) {
        // Adam and AdamW without clipping take the row-parallel step: the reference's bits
        // element for element and its refusals in the same order. Each element reads all
        // four inputs before it writes its own three outputs, every check (inputs, then the
        // non-finite results of a first pass) comes before the first write, and the buffers
        // are apart: working on the caller's memory gives the copies' result.
        deruzo::training::optimizer_host_rows::adam_host_rows(std::span<float>(param, static_cast<std::size_t>(n)),
                                                              std::span<const float>(grad, static_cast<std::size_t>(n)),
                                                              std::span<float>(moment1, static_cast<std::size_t>(n)),
                                                              std::span<float>(moment2, static_cast<std::size_t>(n)),
                                                              cfg, t);
      } else {
        p = hp::copy_f32(param, n);
        g = hp::copy_f32(grad, n);
        m = hp::copy_f32(moment1, n);
        v = hp::copy_f32(moment2, n);
        if (maximize)
          for (float& x : g) x = flip(x);
        oo::OptimizerStages st;
        if (adam_rows) {
          deruzo::training::optimizer_host_rows::adam_host_rows(p, g, m, v, cfg, t);
        } else {
          oo::optimizer_step_oracle(p, g, m, v, flags, offsets, cfg, t, st);
          if (cfg.max_norm > 0.0f) clip_totals.assign(st.clip_totals.begin(), st.clip_totals.end());
        }
        write_step(param, moment1, moment2, p, m, v, scope.shared());
      }
      if (clipped) {
        if (maximize)
          for (float& x : g) x = flip(x);
        _write_f32(g, grad);
      }
      for (std::size_t k = 0; k < flags.size(); ++k) flags_out[k] = flags[k] ? 1 : 0;
      float report[3] = {0.0f, 0.0f, 0.0f};
      if (clipped) report[0] = 1.0f, report[1] = clip_totals[1], report[2] = clip_totals[2];
      _write_f32(report, report_out);
    }
    return PyLong_FromLongLong(n);
  });
}

PyObject* clip_grad_norm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    deruzo::bindings::require_count(params, {2, "clip_grad_norm: params must contain 2 values, got "});
    // Every input is copied before the first store: only the two outputs can meet.
    Buffers call(kArgs, "clip_grad_norm");
    call.reads_first();
    const auto grad_at = call.declare<float>(As::write, args[0], kBuffers.f32);
    const auto offsets_at = call.declare<const std::int32_t>(As::read, args[1], kBuffers.i32);
    const auto totals_at = call.declare<float>(As::write, args[2], kBuffers.f32);
    std::int64_t n_tensors = 0;
    {
      Item it(params, 0);
      n_tensors = _index(it.get());
    }
    const float max_norm = static_cast<float>(f64_item(params, 1));
    std::int64_t n = 0;
    {
      Unlocked nogil;
      if (!(max_norm > 0.0f) && max_norm == max_norm)
        throw Refusal("deruzo training: max_norm must be > 0, got " + deruzo::fmt_f32(max_norm) +
                      "; this entry point IS the clip, and 'no clipping' is spelled by not calling it (the optimizer"
                      " step takes max_norm <= 0 as OFF because it has another job)");
      oc::refuse_nonfinite_scalar("max_norm", max_norm);
      _host_tensor_count(n_tensors, "clip_grad_norm");
      const std::int32_t* offsets_in = call.resolve(offsets_at, n_tensors + 1);
      const std::vector<std::int64_t> offsets = _host_offsets(offsets_in, n_tensors);
      n = offsets.back();
      float* grad = call.resolve(grad_at, n);
      float* totals_out = call.resolve(totals_at, 2);
      const deruzo::core::PlacedScope scope(call.placement());
      std::vector<float> g = hp::copy_f32(grad, n);
      std::vector<float> sumsq, norms, totals;
      oo::clip_grad_norm_oracle(g, offsets, max_norm, sumsq, norms, totals);
      _write_f32(g, grad);
      const float result[2] = {totals[1], totals[2]};
      _write_f32(result, totals_out);
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo_trainer
