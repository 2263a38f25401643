#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"

#include <string>

#include "bindings/args.hpp"
#include "core/refusal.hpp"
#include "sequence/exec.hpp"
#include "sequence/prophet.hpp"

namespace deruzo::sequence::pyapi {

float* fptr(PyObject* obj, const char* name) {
  const std::int64_t v = bindings::int_arg(obj);
  if (v == 0) throw Refusal(std::string("sequence: null float32 buffer for ") + name);
  return reinterpret_cast<float*>(static_cast<std::intptr_t>(v));
}

float* fptr_at(PyObject* seq, Py_ssize_t i, const char* name) {
  bindings::Item it(seq, i);
  return fptr(it.get(), name);
}

std::int64_t ival(PyObject* seq, std::int64_t i) { return bindings::int_item(seq, static_cast<Py_ssize_t>(i)); }

float fval(PyObject* seq, std::int64_t i) { return bindings::f32_item(seq, static_cast<Py_ssize_t>(i)); }

}  // namespace deruzo::sequence::pyapi

namespace deruzo::sequence::pyapi {

float* _prophet_X(exec::HostExec& exec, PyObject* frac, PyObject* orders, PyObject* holidays, std::int64_t n,
                  std::int64_t ns, std::int64_t H, std::int64_t C, const char* entry) {
  const std::int64_t ns1 = ns > 1 ? ns : 1, H1 = H > 1 ? H : 1;
  float* X = exec.alloc(n * C);
  float* fr = exec.alloc(n * ns1);
  float* ord = exec.alloc(ns1);
  float* hol = exec.alloc(n * H1);
  if (ns >= 1) {
    exec.upload(fr, fptr(frac, "frac"), n * ns);
    exec.upload(ord, fptr(orders, "orders"), ns);
  }
  // Orders past the columns would make the rows write past X.
  const std::int64_t need = prophet::design_columns(ord, ns, H);
  if (C < need)
    throw Refusal(std::string(entry) + ": C must be at least 2 * sum(orders) + H = " + std::to_string(need) +
                  ", got " + std::to_string(C));
  if (H >= 1) exec.upload(hol, fptr(holidays, "holidays"), n * H);
  if (C >= 1) {
    ops::Args a{};
    a.p0 = fr;
    a.p1 = ord;
    a.p2 = hol;
    a.p3 = X;
    a.i0 = ns;
    a.i1 = H;
    a.i2 = C;
    exec.launch<50>(a, n);
  }
  return X;
}

}  // namespace deruzo::sequence::pyapi

namespace deruzo::sequence::prophet_prep {

namespace {
std::int64_t address(PyObject* obj, const char* name) {
  const std::int64_t v = bindings::int_arg(obj);
  if (v == 0) throw Refusal(std::string("prophet_prep: null buffer for ") + name);
  return v;
}
}  // namespace

double* _f64p(PyObject* obj, const char* name) {
  return reinterpret_cast<double*>(static_cast<std::intptr_t>(address(obj, name)));
}

float* _f32p(PyObject* obj, const char* name) {
  return reinterpret_cast<float*>(static_cast<std::intptr_t>(address(obj, name)));
}

}  // namespace deruzo::sequence::prophet_prep
