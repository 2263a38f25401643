// Graph entries of deruzo_convnet: CSR build, self loops, GCN normalisation, SpMM and the
// SAGE max / L2 normalisation layers. The packed CSR is copied and proven well formed
// before any kernel sees it; edge lists are scanned for node ids outside the graph.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/graph_host.hpp"

namespace deruzo_convnet {
namespace {

namespace gh = deruzo::x_cnn::host::graph_host;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using hp::checked_count;

// Sizes below this bound keep node ids, row offsets and edge positions within int32.
constexpr std::int64_t kBound = std::int64_t{1} << 31;

// ints holds n + 1 row offsets, then nnz columns, then nnz rows. With n = 3 and nnz = 4 that is 12
// words: offsets at 0..3, columns at 4..7, rows at 8..11.
struct Csr {
  std::vector<std::int32_t> ints;
  std::int64_t n, F, nnz, mode;
};

// The packed CSR is read through `call`, copied, then checked.
Csr _csr_ints(Buffers& call, PyObject* csr, std::int64_t n, std::int64_t F, std::int64_t nnz, std::int64_t mode) {
  if (mode > 3 || n < 1 || F < 1 || nnz < 0 || mode < 0)
    throw Refusal("x_cnn spmm: positive n and F, nnz >= 0, mode in {0, 1, 2, 3}");
  // Comes before the size arithmetic, so that the sum 2 * nnz + n + 1 below cannot overflow.
  if (n >= kBound || F >= kBound || nnz >= kBound) throw Refusal("x_cnn spmm: n, F and nnz must be below 2^31");
  // Covers twice n * F because graph_op_binding keeps a saved buffer of that size for kinds 0 and
  // 1. Callers can then multiply n * F without checking again.
  checked_count(checked_count(n, F, "x_cnn spmm", 4), 2, "x_cnn spmm", 4);
  const std::int64_t len = checked_count(nnz, 2, "x_cnn spmm", 4) + n + 1;
  const std::int32_t* packed = call.read<std::int32_t>(csr, kBuffers.i32, len);
  // The checks below run on this copy, and so do the kernels; a later change to the caller's
  // buffer, even by an overlapping output, cannot undo what was proven.
  Csr c{std::vector<std::int32_t>(packed, packed + len), n, F, nnz, mode};
  const std::int32_t* v = c.ints.data();
  // Together with the non-decreasing test this puts all offsets inside 0..nnz, so a row's range
  // cannot leave the column array.
  if (v[0] != 0 || v[n] != nnz) throw Refusal("x_cnn spmm: rowptr must start at 0 and end at nnz");
  for (std::int64_t k = 0; k < n; ++k)
    if (v[k + 1] < v[k]) throw Refusal("x_cnn spmm: rowptr must be non-decreasing");
  for (std::int64_t e = 0; e < nnz; ++e) {
    const std::int32_t col = v[n + 1 + e], row = v[n + 1 + nnz + e];
    if (col < 0 || col >= n || row < 0 || row >= n) throw Refusal("x_cnn spmm: a column or row index is out of range");
  }
  return c;
}

// For params laid out as n, F, nnz, mode. graph_op_binding has its kind in the fourth slot and
// calls _csr_ints directly.
Csr _csr(Buffers& call, PyObject* csr, PyObject* params) {
  const std::int64_t n = int_truncating_item(params, 0);
  const std::int64_t F = int_truncating_item(params, 1);
  const std::int64_t nnz = int_truncating_item(params, 2);
  const std::int64_t mode = int_truncating_item(params, 3);
  return _csr_ints(call, csr, n, F, nnz, mode);
}

// A copy of `n` float32 values at the address in `obj`, read through `call`.
std::vector<float> copied(Buffers& call, PyObject* obj, std::int64_t n) {
  return hp::copy_f32(call.read<float>(obj, kBuffers.f32, n), n);
}

// Every id of the edge lists inside [0, n), before anything is written.
void check_ids(const std::int32_t* src, const std::int32_t* dst, std::int64_t nnz, std::int64_t n, const char* who) {
  // Stops at the first bad id, source before destination: with n = 3, an id of 3 on edge 2 reports
  // that edge 2 names node 3, outside 0..2.
  for (std::int64_t e = 0; e < nnz; ++e)
    for (std::int32_t id : {src[e], dst[e]})
      if (id < 0 || id >= n)
        throw Refusal(std::string("x_cnn ") + who + ": edge " + std::to_string(e) + " names node " +
                      std::to_string(id) + ", outside 0.." + std::to_string(n - 1));
}

}  // namespace

PyObject* csr_build_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_truncating_item(args[4], 0);
    const std::int64_t nnz = int_truncating_item(args[4], 1);
    if (n < 1 || nnz < 0) throw Refusal("x_cnn csr_build: positive n and nnz >= 0 required");
    if (n >= kBound || nnz >= kBound) throw Refusal("x_cnn csr_build: n and nnz must be below 2^31");
    // The packed layout that _csr_ints reads back: offsets, columns and rows in one int32 block.
    const std::int64_t len = checked_count(nnz, 2, "x_cnn csr_build", 4) + n + 1;
    Buffers call(kArgs, "x_cnn csr_build");
    std::int32_t* out = call.write<std::int32_t>(args[2], kBuffers.i32, len);
    // With no edges the other three addresses are not looked at, and these pointers keep pointing
    // into out so that the kernel is still given valid ones. The call still has the n + 1 offsets
    // to produce.
    const std::int32_t* src = out;
    const std::int32_t* dst = out;
    std::int32_t* perm = out;
    // The node ids index the counts: when out or perm lies over the edge list, the build
    // runs from a copy of it, the copy being what is checked.
    std::vector<std::int32_t> ids;
    if (nnz > 0) {
      src = call.read<std::int32_t>(args[0], kBuffers.i32, nnz);
      dst = call.read<std::int32_t>(args[1], kBuffers.i32, nnz);
      perm = call.write<std::int32_t>(args[3], kBuffers.i32, nnz);
      // Decided after all four buffers are registered, since an overlap can be seen only once perm
      // is known too.
      if (!call.apart()) {
        ids.assign(src, src + nnz);
        ids.insert(ids.end(), dst, dst + nnz);
        src = ids.data();
        dst = ids.data() + nnz;
      }
      // Runs on whichever pointers the kernel will use, and while the GIL is still held, as a
      // refusal becomes a Python exception.
      check_ids(src, dst, nnz, n, "csr_build");
    }
    {
      Unlocked nogil;
      gh::csr_build_host(src, dst, nnz, n, out, perm);
    }
    return PyLong_FromLongLong(len);
  });
}

PyObject* gcn_loops_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    const std::int64_t n = int_truncating_item(args[1], 0);
    const std::int64_t nnz = int_truncating_item(args[1], 1);
    const std::int64_t improved = int_truncating_item(args[1], 2);
    const char* text = "x_cnn gcn_loops: addrs [src, dst, w, src_out, dst_out, w_out], positive n and nnz >= 0 required";
    if (n < 1 || nnz < 0) throw Refusal(text);
    deruzo::bindings::require_count(addrs, {6, text, false});
    if (n >= kBound) throw Refusal("x_cnn gcn_loops: n must be below 2^31");
    // Written as a subtraction so that the test itself cannot overflow; it keeps the byte size 4 *
    // (nnz + n) within int64.
    if (nnz > INT64_MAX / 4 - n) throw Refusal("x_cnn gcn_loops: size product overflows int64");
    Buffers call(kArgs, "x_cnn gcn_loops");
    // Room for all edges plus one loop per node: n = 3 and nnz = 4 need 7 entries in each of the
    // three outputs.
    std::int32_t* src_out = call.write<std::int32_t>({addrs, 3}, kBuffers.i32, nnz + n);
    std::int32_t* dst_out = call.write<std::int32_t>({addrs, 4}, kBuffers.i32, nnz + n);
    float* w_out = call.write<float>({addrs, 5}, kBuffers.f32, nnz + n);
    // Stay null for an empty edge list, whose three input addresses are then not read; the kernel
    // gets nnz = 0 with them.
    const std::int32_t* src = nullptr;
    const std::int32_t* dst = nullptr;
    const float* w = nullptr;
    std::vector<std::int32_t> ids;
    if (nnz >= 1) {
      src = call.read<std::int32_t>({addrs, 0}, kBuffers.i32, nnz);
      dst = call.read<std::int32_t>({addrs, 1}, kBuffers.i32, nnz);
      w = call.read<float>({addrs, 2}, kBuffers.f32, nnz);
      // The self loops' ids index w_out: when an output lies over the edge list, the kernel
      // runs from a copy of it, the copy being what is checked.
      if (!call.apart()) {
        // One vector holds both lists, sources first, so dst starts nnz entries in. The pointers
        // are taken after the second insert, because growth may move the storage.
        ids.assign(src, src + nnz);
        ids.insert(ids.end(), dst, dst + nnz);
        src = ids.data();
        dst = ids.data() + nnz;
      }
      check_ids(src, dst, nnz, n, "gcn_loops");
    }
    std::int64_t kept = 0;
    {
      Unlocked nogil;
      // A nonzero improved selects 2 instead of 1 as the value handed to the kernel. The count it
      // returns goes back to the caller, as the outputs are sized for the largest case.
      kept = gh::gcn_loops_host(src, dst, w, nnz, n, src_out, improved != 0 ? 2.0f : 1.0f, dst_out, w_out);
    }
    return PyLong_FromLongLong(kept);
  });
}

PyObject* spmm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    // The product runs on copies of its inputs, taken before anything is stored.
    Buffers call(kArgs, "x_cnn spmm");
    // Set before any buffer is registered, and true to the code below: the inputs are copied in
    // full before out is stored to.
    call.reads_first();
    // Comes first because it validates n, F and nnz, which size the reads and the write that
    // follow.
    Csr c = _csr(call, args[3], args[4]);
    // Without edges the weight address is not read, and a single zero keeps the vector non-empty.
    std::vector<float> w = c.nnz >= 1 ? copied(call, args[0], c.nnz) : std::vector<float>(1, 0.0f);
    std::vector<float> x = copied(call, args[1], c.n * c.F);
    float* out = call.write<float>(args[2], kBuffers.f32, c.n * c.F);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      // The product lands in its own vector and is copied out at the end, so a kernel that throws
      // leaves out untouched.
      const std::vector<float> r = gh::spmm_host(w, x, c.ints, c.n, c.F, c.mode);
      std::copy(r.begin(), r.end(), out);
    }
    return PyLong_FromLongLong(c.n * c.F);
  });
}

PyObject* gcn_norm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    Buffers call(kArgs, "x_cnn gcn_norm");
    call.reads_first();
    // Shares the spmm parameter layout, so F and mode must be in range here too, although the
    // result has one value per edge and uses neither.
    Csr c = _csr(call, args[2], args[3]);
    // Tested before the weights are read, so the copy and the output below have at least one
    // element.
    if (c.nnz < 1) throw Refusal("x_cnn gcn_norm: at least one edge (the self loops) is required");
    std::vector<float> w = copied(call, args[0], c.nnz);
    float* out = call.write<float>(args[1], kBuffers.f32, c.nnz);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      const std::vector<float> r = gh::gcn_norm_host(w, c.ints, c.n, c.nnz);
      std::copy(r.begin(), r.end(), out);
    }
    return PyLong_FromLongLong(c.nnz);
  });
}

PyObject* graph_op_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    PyObject* params = args[5];
    // Read from the slot where spmm has its mode, which is why the CSR check below is given a
    // fixed mode of 0.
    const std::int64_t kind = int_truncating_item(params, 3);
    if (kind < 0 || kind > 3) throw Refusal("x_cnn graph op: kind in 0..3");
    const std::int64_t n = int_truncating_item(params, 0);
    const std::int64_t F = int_truncating_item(params, 1);
    const std::int64_t nnz = int_truncating_item(params, 2);
    // The layer runs on copies of its inputs, the saved values among them, taken before
    // anything is stored; the saved buffer is then written again.
    Buffers call(kArgs, "x_cnn graph op");
    call.reads_first();
    Csr c = _csr_ints(call, args[4], n, F, nnz, 0);
    const std::int64_t nf = n * F;
    std::vector<float> X = copied(call, args[0], nf);
    // Kinds 1 and 3 read a second input. For kinds 0 and 2 its address is left alone and a copy of
    // X fills the argument.
    std::vector<float> G = (kind == 1 || kind == 3) ? copied(call, args[1], nf) : X;
    // The saved buffer has two sizes: with n = 3 and F = 2, nf is 6, so kinds 0 and 1 use 12
    // floats and kinds 2 and 3 use 3.
    const std::int64_t s = kind <= 1 ? 2 * nf : n;
    float* saved = call.write<float>(args[2], kBuffers.f32, s);
    // The old contents are read for all four kinds, so the caller's buffer must be readable at
    // full size even where the layer is about to replace it.
    std::vector<float> S(saved, saved + s);
    float* out = call.write<float>(args[3], kBuffers.f32, nf);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      const std::vector<float> r = gh::graph_op_host(X, G, std::move(S), c.ints, n, F, kind);
      // The kernel returns one vector, the nf outputs followed by the new saved values. The second
      // copy runs to its end, so that tail must be no longer than s.
      std::copy(r.begin(), r.begin() + nf, out);
      std::copy(r.begin() + nf, r.end(), saved);
    }
    return PyLong_FromLongLong(nf);
  });
}

}  // namespace deruzo_convnet
