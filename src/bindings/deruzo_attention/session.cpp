/*
 * Keeps the tape of a forward pass inside a Python object until a backward call consumes it.
 * Forward drops the previous tape, builds a new one and returns owner, generation and a kept flag;
 * backward and discard take the first two back as a ticket. Dropping a tape raises the generation,
 * which makes earlier tickets stale. The tape work runs without the interpreter lock, and the busy
 * flag, set before the lock is released, makes other calls on the same session refuse meanwhile.
 * Closing is final, since nothing clears the closed flag.
 */
#include "bindings/deruzo_attention/session.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/deruzo_attention/backward.hpp"
#include "bindings/deruzo_attention/readers.hpp"
#include "bindings/handle_type.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "transformer/host/attention_tape.hpp"

namespace deruzo_attention {

namespace at = deruzo::transformer::host::attention_tape;
using deruzo::Refusal;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;

namespace {

constexpr const char* kIdentity = "deruzo_attention.HostTransformerSession";

// Owner identities come from this counter, never from an address: a freed session's
// address can come back, and its old tickets must not match the new session.
std::int64_t g_next_owner = 0;  // touched only under the interpreter lock

struct HostTransformerSession {
  std::optional<at::HostAttentionTape> tape;
  // Stamp written into tickets. It starts at 1 and forward drops before it builds, so the first
  // ticket of a new session carries 2.
  std::int64_t generation = 1;
  // Read and changed only with the interpreter lock held; it stays set across the unlocked work.
  bool busy = false;
  bool closed = false;
  std::int64_t owner = 0;

  // Raises the generation even when no tape is held, so a ticket issued before this call cannot
  // match afterwards.
  void drop_tape() {
    tape.reset();
    ++generation;
  }
};

// The session sits in raw bytes because tp_alloc returns zeroed memory and runs no C++
// constructor. Until the create call builds the session in place, `initialised` reads false and
// value() must not be used.
struct SessionObject {
  PyObject_HEAD
  alignas(HostTransformerSession) unsigned char storage[sizeof(HostTransformerSession)];
  bool initialised;
  HostTransformerSession& value() { return *std::launder(reinterpret_cast<HostTransformerSession*>(storage)); }
};

// Calling the type from Python ends here with a TypeError. The create call avoids it by going to
// tp_alloc directly.
int session_init(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create '_TransformerSession' instances; use transformer_session_create()");
  return -1;
}

void session_dealloc(PyObject* obj) {
  auto* s = reinterpret_cast<SessionObject*>(obj);
  // An object made through __new__ alone has no constructed session, so there is nothing to
  // destroy.
  if (s->initialised) s->value().~HostTransformerSession();
  // The type is fetched before tp_free because obj cannot be read afterwards. Instances of a heap
  // type hold a reference to it, released last.
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* session_repr(PyObject* obj) {
  auto* s = reinterpret_cast<SessionObject*>(obj);
  return deruzo::bindings::new_str(s->initialised ? "HostTransformerSession"
                                                  : "<uninitialized deruzo_attention.HostTransformerSession>");
}

HostTransformerSession& session_of(PyObject* obj, const char* call) {
  auto* s = reinterpret_cast<SessionObject*>(obj);
  // The order of the tests matters: `initialised` is read only once the type is known to match,
  // since another object's memory has no such field.
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != deruzo::bindings::recorded_type(kIdentity) || !s->initialised) {
    throw Refusal(std::string("TypeError: ") + call + "(): expected Dizu '" + kIdentity + "' type value, got '" +
                  deruzo::bindings::class_name(obj) + "'");
  }
  return s->value();
}

// Runs `work` without the interpreter lock; a refusal comes back as its text.
template <class Work>
std::optional<std::string> unlocked(Work&& work) {
  Unlocked nogil;
  try {
    work();
  } catch (const Refusal& r) {
    // Returned as text rather than rethrown, so the caller can drop the tape and clear `busy`
    // under the lock before it raises the refusal.
    return std::string(r.what());
  }
  return std::nullopt;
}

std::int64_t ticket_length(PyObject* ticket) { return static_cast<std::int64_t>(deruzo::bindings::seq_length(ticket)); }

}  // namespace

bool add_session_type(PyObject* module) {
  static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
                                {Py_tp_init, reinterpret_cast<void*>(&session_init)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(&session_repr)},
                                {0, nullptr}};
  // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, which agrees with the exact
  // type comparison in session_of.
  static PyType_Spec spec{"deruzo_attention._TransformerSession", static_cast<int>(sizeof(SessionObject)), 0,
                          Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  deruzo::bindings::record_type(kIdentity, type);
  return PyModule_AddObjectRef(module, "_TransformerSession", type) == 0;
}

PyObject* transformer_session_create_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 0);
    auto* type = reinterpret_cast<PyTypeObject*>(deruzo::bindings::recorded_type(kIdentity));
    PyObject* obj = type ? type->tp_alloc(type, 0) : nullptr;
    if (obj == nullptr) {
      // Clears any error left by tp_alloc, so that the refusal is what gets reported. A type that
      // was never recorded takes this path too.
      PyErr_Clear();
      throw Refusal("Allocation of Python object failed.");
    }
    auto* s = reinterpret_cast<SessionObject*>(obj);
    new (s->storage) HostTransformerSession();
    // Incremented before use: the first owner is 1, and the default 0 is never issued.
    s->value().owner = ++g_next_owner;
    // Set last, so the deallocator runs the destructor only on a session that was really
    // constructed.
    s->initialised = true;
    return obj;
  });
}

PyObject* transformer_session_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 1);
    HostTransformerSession& s = session_of(args[0], "transformer_session_close");
    // `closed` is not tested, so closing twice is accepted and returns 0 again.
    if (s.busy) throw Refusal("transformer tape: session is busy");
    s.drop_tape();
    s.closed = true;
    return PyLong_FromLong(0);
  });
}

PyObject* transformer_session_invalidate_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 1);
    HostTransformerSession& s = session_of(args[0], "transformer_session_invalidate_tape");
    if (s.busy || s.closed) throw Refusal("transformer tape: session is busy or closed");
    s.drop_tape();
    return PyLong_FromLong(0);
  });
}

PyObject* transformer_session_discard_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    HostTransformerSession& s = session_of(args[0], "transformer_session_discard_tape");
    if (s.busy) throw Refusal("transformer tape: session is busy");
    if (ticket_length(args[1]) != 2) throw Refusal("transformer tape: owner and epoch required");
    const std::int64_t owner = deruzo::bindings::int_truncating_item(args[1], 0);
    const std::int64_t epoch = deruzo::bindings::int_truncating_item(args[1], 1);
    if (owner != s.owner) throw Refusal("transformer tape: foreign session");
    // A stale epoch or a closed session is no error here. After forward issues generation 2 and
    // backward moves the session to 3, discarding the old ticket does nothing and returns 0;
    // without the comparison it would drop a newer tape.
    if (!s.closed && epoch == s.generation) s.drop_tape();
    return PyLong_FromLong(0);
  });
}

PyObject* transformer_session_forward_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    HostTransformerSession& s = session_of(args[0], "transformer_session_forward_tape");
    if (s.busy || s.closed) throw Refusal("transformer tape: session is busy or closed");
    deruzo::bindings::require_count(args[2], {10, "transformer tape: IDENTICAL and ten scalars required", false});
    // Python values are converted before `busy` is set and before the old tape is dropped, so a
    // bad address or scalar leaves the previous ticket usable.
    const std::vector<std::int64_t> a = _addrs(args[1], 11, "transformer tape");
    std::int64_t p[10];
    for (Py_ssize_t i = 0; i < 10; ++i) p[i] = deruzo::bindings::int_truncating_item(args[2], i);
    const std::int64_t B = p[0], L = p[1], d = p[2], H = p[3], K = p[4], hd = p[5], I = p[6], window = p[7],
                       budget = p[8], cost = p[9];
    // Only these five are checked here; the remaining shape values go on to the weights reader.
    // Zero is accepted for window, budget and cost.
    if (B < 1 || L < 1 || window < 0 || budget < 0 || cost < 0) {
      throw Refusal("transformer tape: invalid shape/window/activation budget/cost");
    }
    s.busy = true;
    const auto failure = unlocked([&] {
      // Must come before create, which is given the generation that the ticket will carry.
      s.drop_tape();
      // The weights and x are copied before the block runs, the output written after it.
      deruzo::bindings::Buffers call(kArgs, "transformer tape");
      auto w = _default_weights_from(a, 1, d, H, K, hd, I, L, "transformer tape", call);
      // The product B * L * d is checked once and serves as the length of both the input at a[0]
      // and the output at a[10].
      const std::int64_t n_x = deruzo::bindings::hostptr::checked_count(B, L, d, "transformer tape");
      auto x = listed_copy_f32(call, a[0], n_x);
      float* const y = call.at<float>(deruzo::bindings::As::write, a[10], n_x);
      // Opened after the buffers are listed in `call`, and alive to the end of the lambda, so it
      // covers create, the output write and seal.
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      s.tape = at::HostAttentionTape::create(std::move(w), std::move(x), B, L, window, s.generation);
      _write(y, s.tape->stages->residual2_out);
      at::HostAttentionTape::seal(*s.tape, budget, cost);
    });
    // A failure may leave a partly processed tape behind. Dropping it raises the generation again:
    // a failed first forward ends at 3, and no ticket for 2 was handed out.
    if (failure) s.drop_tape();
    s.busy = false;
    if (failure) throw Refusal(*failure);
    deruzo::bindings::Owned ticket(PyList_New(3));
    // PyList_SET_ITEM takes over the new reference, so the items are not released here. The third
    // entry is information only: backward wants a ticket of exactly two values.
    PyList_SET_ITEM(ticket.get(), 0, PyLong_FromLongLong(s.owner));
    PyList_SET_ITEM(ticket.get(), 1, PyLong_FromLongLong(s.generation));
    PyList_SET_ITEM(ticket.get(), 2, PyLong_FromLong(s.tape->kept ? 1 : 0));
    return ticket.release();
  });
}

PyObject* transformer_session_backward_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    HostTransformerSession& s = session_of(args[0], "transformer_session_backward_tape");
    if (s.busy || s.closed) throw Refusal("transformer tape: session is busy or closed");
    if (ticket_length(args[2]) != 2) throw Refusal("transformer tape: owner and generation required");
    const std::int64_t owner = deruzo::bindings::int_truncating_item(args[2], 0);
    const std::int64_t generation = deruzo::bindings::int_truncating_item(args[2], 1);
    // The tape test is needed besides the numbers: a new session with owner 1 and generation 1
    // would match the pair (1, 1) without having a tape. A refusal here keeps the tape.
    if (owner != s.owner || generation != s.generation || !s.tape) {
      throw Refusal("transformer tape: stale, foreign or already consumed ticket");
    }
    const std::vector<std::int64_t> a = _addrs(args[1], 11, "transformer tape backward");
    s.busy = true;
    const auto failure = unlocked([&] {
      at::HostAttentionTape& t = *s.tape;
      deruzo::bindings::Buffers call(kArgs, "transformer tape backward");
      // The element count comes from the tape, not from the caller's arguments.
      const auto d_out = listed_copy_f32(call, a[0], t.B * t.L * t.weights.dims.d_model);
      const auto grads = at::HostAttentionTape::backward(t, d_out, generation);
      write_gradients(call, a, 1, grads);
    });
    // Runs on success and on failure alike, so a backward that got as far as the unlocked work
    // uses up its ticket.
    s.drop_tape();
    s.busy = false;
    if (failure) throw Refusal(*failure);
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_attention
