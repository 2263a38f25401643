// Resident buffers of deruzo_convnet: zero-filled float32 blocks the caller holds by address.
// The module keeps the live addresses so that a double or foreign free is refused instead of
// corrupting the heap.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "runtime/runtime.hpp"

namespace deruzo_convnet {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Declared;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using hp::checked_count;

// Each live block by the address the caller holds, with the allocation it frees.
struct Live {
  std::mutex lock;
  std::unordered_map<std::int64_t, void*> blocks;
};

Live& live() {
  static Live* l = new Live();  // never destroyed: buffers may outlive the module
  return *l;
}

// Row by row in order; a row over its source is moved, not copied.
void copy_rows(float* d, const float* s, const std::int32_t* idx, std::int64_t n, std::int64_t row) {
  for (std::int64_t i = 0; i < n; ++i)
    std::memmove(d + i * row, s + static_cast<std::int64_t>(idx[i]) * row, static_cast<std::size_t>(row) * 4);
}

// The row indices as the call takes them: the caller's, or, once gathered rows lie over
// them, a copy made before any row is stored, so that each index is read as given. The
// source rows read are those up to the largest index (the caller vouches for the indices).
class GatherIndices {
 public:
  // `address`: the indices' address, read (and refused when null) in the entry's order.
  GatherIndices(std::int64_t address, std::int64_t n) : address_(address), n_(n) {}
  // One gather, in a placement of its own (`call`): the indices, the gathered rows `dst`
  // (n × row) and the source rows listed, then the rows copied from the indices it gives.
  void gather(Buffers& call, const Declared<float>& dst, const Declared<const float>& src, std::int64_t row) {
    const std::int32_t* caller = call.at<const std::int32_t>(As::read, address_, n_);
    if (idx_ == nullptr) idx_ = caller;
    if (source_rows_ < 0) {
      // Read when the first rows are about to be gathered, which read every index anyway.
      source_rows_ = 0;
      for (std::int64_t i = 0; i < n_; ++i) source_rows_ = std::max<std::int64_t>(source_rows_, idx_[i] + std::int64_t{1});
    }
    float* d = call.resolve(dst, n_ * row);
    // The rows an index names may lie past any real buffer: the extent saturates (and is cut).
    std::int64_t source = 0;
    if (__builtin_mul_overflow(source_rows_, row, &source)) source = INT64_MAX;
    const float* s = call.resolve(src, source);
    if (!call.apart() && copy_.empty()) {
      copy_.assign(idx_, idx_ + n_);
      idx_ = copy_.data();
    }
    copy_rows(d, s, idx_, n_, row);
  }

 private:
  std::int64_t address_;
  const std::int32_t* idx_ = nullptr;
  std::int64_t n_;
  std::int64_t source_rows_ = -1;
  std::vector<std::int32_t> copy_;
};

std::int64_t row_arg(PyObject* params, Py_ssize_t at, std::int64_t n, const char* name) {
  const std::int64_t row = int_truncating_item(params, at);
  if (n >= 1 && row < 0)
    throw Refusal(std::string("x_cnn res_gather: ") + name + " must be non-negative, got " + std::to_string(row));
  if (n >= 1) checked_count(n, row, "x_cnn res_gather", 4);
  return row;
}

}  // namespace

PyObject* res_alloc_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const std::int64_t n = std::max<std::int64_t>(int_truncating(args[0]), 1);
    const std::int64_t bytes = checked_count(n, 4, "x_cnn res_alloc", 1);
    void* p = deruzo::runtime::alloc_aligned(static_cast<std::size_t>(bytes), 64);
    std::memset(p, 0, static_cast<std::size_t>(bytes));
    const auto a = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p));
    {
      std::lock_guard<std::mutex> g(live().lock);
      live().blocks.emplace(a, p);
    }
    return PyLong_FromLongLong(a);
  });
}

PyObject* res_free_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const std::int64_t a = kArgs.address(args[0], kBuffers.f32);
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> g(live().lock);
      const auto found = live().blocks.find(a);
      if (found == live().blocks.end())
        throw Refusal("x_cnn res_free: " + std::to_string(a) + " is not a live resident buffer address");
      p = found->second;
      live().blocks.erase(found);
    }
    deruzo::runtime::free_aligned(p);
    return PyLong_FromLong(0);
  });
}

namespace {

PyObject* copy_entry(PyObject* const* args, Py_ssize_t nargs, bool upload) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_truncating(args[2]);
    if (n < 1) return PyLong_FromLongLong(n);
    // One move, which reads the source before it stores.
    Buffers call(kArgs, upload ? "x_cnn res_upload" : "x_cnn res_download");
    call.reads_first();
    float* dst = call.write<float>(args[upload ? 0 : 1], kBuffers.f32, n, 1);
    const float* src = call.read<float>(args[upload ? 1 : 0], kBuffers.f32, n);
    const PlacedScope scope(call.placement());
    std::memmove(dst, src, static_cast<std::size_t>(n) * 4);
    return PyLong_FromLongLong(n);
  });
}

}  // namespace

PyObject* res_upload_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return copy_entry(args, nargs, true);
}

PyObject* res_download_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return copy_entry(args, nargs, false);
}

PyObject* res_argmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t rows = int_truncating_item(args[2], 0);
    const std::int64_t cols = int_truncating_item(args[2], 1);
    if (rows < 1 || cols < 1) return PyLong_FromLongLong(rows);
    // Row by row in order, each row's index stored after the row is read.
    Buffers call(kArgs, "x_cnn res_argmax");
    const float* x = call.read<float>(args[0], kBuffers.f32, rows, cols);
    std::int32_t* out = call.write<std::int32_t>(args[1], kBuffers.i32, rows);
    const PlacedScope scope(call.placement());
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* row = x + r * cols;
      std::int64_t best_j = 0;
      float best = row[0];
      for (std::int64_t j = 1; j < cols && best == best; ++j) {
        if (row[j] > best || row[j] != row[j]) {
          best = row[j];
          best_j = j;
        }
      }
      out[r] = static_cast<std::int32_t>(best_j);
    }
    return PyLong_FromLongLong(rows);
  });
}

PyObject* res_gather_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    const std::int64_t n = int_truncating_item(params, 0);
    if (!_is_list(args[0])) {
      const std::int64_t row = row_arg(params, 1, n, "row");
      Buffers call(kArgs, "x_cnn res_gather");
      const auto dst = call.declare<float>(As::write, args[0], kBuffers.f32);
      const auto src = call.declare<const float>(As::read, args[1], kBuffers.f32);
      const std::int64_t idx = kArgs.address(args[2], kBuffers.i32);
      if (n >= 1 && row != 0) GatherIndices(idx, n).gather(call, dst, src, row);
      return PyLong_FromLongLong(n);
    }
    const char* lengths = "x_cnn res_gather: the pair form is [dst, dst2], [src, src2], [n, row, row2]";
    deruzo::bindings::require_count(args[0], {2, lengths, false});
    deruzo::bindings::require_count(args[1], {2, lengths, false});
    deruzo::bindings::require_count(params, {3, lengths, false});
    GatherIndices indices(kArgs.address(args[2], kBuffers.i32), n);
    for (Py_ssize_t k = 0; k < 2; ++k) {
      Buffers call(kArgs, "x_cnn res_gather");
      const auto dst = call.declare<float>(As::write, {args[0], k}, kBuffers.f32);
      const auto src = call.declare<const float>(As::read, {args[1], k}, kBuffers.f32);
      const std::int64_t row = row_arg(params, 1 + k, n, k == 0 ? "row" : "row2");
      if (n >= 1 && row != 0) indices.gather(call, dst, src, row);
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo_convnet
