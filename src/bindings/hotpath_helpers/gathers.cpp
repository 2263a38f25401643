#include "bindings/hotpath_helpers/gathers.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include "common/refusal.hpp"
#include "runtime/runtime.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "core/span_split.hpp"

namespace deruzo::bindings::hotpath_helpers {

namespace {

// Two of the weight units the span runner counts per gathered element: a gather splits from
// 65536 codes, where two passes over two tasks first beat one pass on one (about 40 us).
constexpr std::int64_t kGatherWeight = 2;

std::int64_t gather_tasks(std::int64_t n) { return core::span_tasks(n, core::host_sat_mul(n, kGatherWeight)); }

template <class C>
bool code_in_range(C c, std::int64_t n_table) {
  const auto v = static_cast<std::int64_t>(c);
  return v >= 0 && v < n_table;
}

template <class C>
bool codes_in_range(const C* codes, std::int64_t begin, std::int64_t end, std::int64_t n_table) {
  for (std::int64_t i = begin; i < end; ++i)
    if (!code_in_range(codes[i], n_table)) return false;
  return true;
}

// Every code is checked before the first store, over `tasks`; the refusal names no index, so
// the codes may be checked in any order.
template <class C>
void check_codes_over(const C* codes, std::int64_t n, std::int64_t n_table, const char* range_message,
                      std::int64_t tasks) {
  if (tasks == 1) {
    if (!codes_in_range(codes, 0, n, n_table)) throw Refusal(range_message);
    return;
  }
  std::atomic<bool> bad{false};
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    if (!codes_in_range(codes, b, e, n_table)) bad.store(true, std::memory_order_relaxed);
  });
  if (bad.load(std::memory_order_relaxed)) throw Refusal(range_message);
}

}  // namespace

template <class T, class C>
void gather_codes(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                  const char* range_message) {
  const std::int64_t tasks = gather_tasks(n);
  check_codes_over(codes, n, n_table, range_message, tasks);
  // out[i] from codes[i] alone, read before it is stored: an output exactly over the codes
  // keeps its lanes at any split.
  const auto gather = [=](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) out[i] = table[codes[i]];
  };
  if (tasks == 1) return gather(0, n);
  core::parallel_split(n, tasks, gather);
}

template void gather_codes<double, std::int64_t>(const double*, std::int64_t, const std::int64_t*, std::int64_t,
                                                 double*, const char*);
template void gather_codes<std::int64_t, std::int64_t>(const std::int64_t*, std::int64_t, const std::int64_t*,
                                                       std::int64_t, std::int64_t*, const char*);
template void gather_codes<std::int32_t, std::int32_t>(const std::int32_t*, std::int64_t, const std::int32_t*,
                                                       std::int64_t, std::int32_t*, const char*);

namespace {

// The bytes of a V at `at` as step `step` of the in-order gather reads them: where steps
// 0 .. step - 1 have stored (`stored`, the first `step` elements bound for `out`), their
// bytes; elsewhere the caller's. Byte by byte only where a read straddles the stored edge.
template <class V, class T>
V live_read(const unsigned char* at, const T* out, const T* stored, std::int64_t step) {
  const auto a = reinterpret_cast<std::uintptr_t>(at);
  const auto lo = reinterpret_cast<std::uintptr_t>(out);
  const std::uintptr_t hi = lo + static_cast<std::uintptr_t>(step) * sizeof(T);
  const auto* kept = reinterpret_cast<const unsigned char*>(stored);
  unsigned char bytes[sizeof(V)];
  if (a + sizeof(V) <= lo || a >= hi) {
    std::memcpy(bytes, at, sizeof(V));
  } else if (a >= lo && a + sizeof(V) <= hi) {
    std::memcpy(bytes, kept + (a - lo), sizeof(V));
  } else {
    for (std::size_t k = 0; k < sizeof(V); ++k) bytes[k] = a + k >= lo && a + k < hi ? kept[a + k - lo] : at[k];
  }
  V v;
  std::memcpy(&v, bytes, sizeof(V));
  return v;
}

}  // namespace

// The in-order gather of both entries. With `keep_negative` a negative code is stored as it
// was read and the table is not read for it (the table may then be null: a code that would
// read it refuses with the null-address message).
template <class T, class C>
void gather_in_order(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                     const char* range_message, bool keep_negative) {
  // The buffers share bytes under different types and at any offset: every access goes
  // through the byte copies, in the loop's order.
  const auto* code_bytes = reinterpret_cast<const unsigned char*>(codes);
  const auto* table_bytes = reinterpret_cast<const unsigned char*>(table);
  auto* out_bytes = reinterpret_cast<unsigned char*>(out);
  const auto code_at = [&](std::int64_t i) {
    C c;
    std::memcpy(&c, code_bytes + i * sizeof(C), sizeof(C));
    return c;
  };
  const auto passes = [&](C c) { return keep_negative && c < 0; };
  const auto refuse_unless_readable = [&](C c) {
    if (!code_in_range(c, n_table)) throw Refusal(range_message);
    if (table == nullptr) throw Refusal("deruzo: null buffer address");
  };
  // Every code as the caller holds it, then every code as its step will read it.
  for (std::int64_t i = 0; i < n; ++i)
    if (!passes(code_at(i)) && !code_in_range(code_at(i), n_table)) throw Refusal(range_message);
  {
    // The stores are made on a private list first, so that every code a step reads after
    // them is known, and checked, before the caller's memory is touched.
    std::vector<T> stored = core::large_zeros_of<T>(n);
    for (std::int64_t i = 0; i < n; ++i) {
      const C c = live_read<C>(code_bytes + i * sizeof(C), out, stored.data(), i);
      if (passes(c)) {
        stored[i] = static_cast<T>(c);
        continue;
      }
      refuse_unless_readable(c);
      stored[i] = live_read<T>(table_bytes + static_cast<std::int64_t>(c) * sizeof(T), out, stored.data(), i);
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const C c = code_at(i);
    if (passes(c)) {
      const T v = static_cast<T>(c);
      std::memcpy(out_bytes + i * sizeof(T), &v, sizeof(T));
      continue;
    }
    if (!code_in_range(c, n_table) || table == nullptr)
      DERUZO_ABORT("gather_codes_in_order: a code outside the table that the first pass let through");
    std::memmove(out_bytes + i * sizeof(T), table_bytes + static_cast<std::int64_t>(c) * sizeof(T), sizeof(T));
  }
}

template <class T, class C>
void gather_codes_in_order(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                           const char* range_message) {
  gather_in_order(table, n_table, codes, n, out, range_message, false);
}

template void gather_codes_in_order<double, std::int64_t>(const double*, std::int64_t, const std::int64_t*,
                                                          std::int64_t, double*, const char*);
template void gather_codes_in_order<std::int64_t, std::int64_t>(const std::int64_t*, std::int64_t,
                                                                const std::int64_t*, std::int64_t, std::int64_t*,
                                                                const char*);
template void gather_codes_in_order<std::int32_t, std::int32_t>(const std::int32_t*, std::int64_t,
                                                                const std::int32_t*, std::int64_t, std::int32_t*,
                                                                const char*);

namespace {

void check_keep_neg(const std::int32_t* idx, std::int64_t n, std::int64_t n_table) {
  for (std::int64_t i = 0; i < n; ++i)
    if (idx[i] >= n_table) throw Refusal("gather_keep_neg_i32: index out of range");
}

}  // namespace

void gather_keep_neg_i32(Buffers& call, const Declared<const std::int32_t>& table_at, std::int64_t n_table,
                         const Declared<const std::int32_t>& idx_at, std::int64_t n, const Declared<std::int32_t>& out_at) {
  const GatherFootprint f = gather_footprint(n_table, n);
  const std::int32_t* table = call.resolve(table_at, f.table);
  const std::int32_t* caller_idx = call.resolve(idx_at, f.idx);
  std::int32_t* out = call.resolve(out_at, f.out);
  // An output that meets the indices or the table: each step reads its index as the earlier
  // steps left it, on the calling thread.
  if (!call.apart()) {
    const core::PlacedScope scope(true);
    return gather_in_order(table, n_table, caller_idx, n, out, "gather_keep_neg_i32: index out of range", true);
  }
  const std::int32_t* idx = caller_idx;
  check_keep_neg(idx, n, n_table);
  bool reads_table = false;
  for (std::int64_t i = 0; i < n; ++i) reads_table |= idx[i] >= 0;
  if (reads_table && table == nullptr) throw Refusal("deruzo: null buffer address");
  for (std::int64_t i = 0; i < n; ++i) out[i] = idx[i] < 0 ? idx[i] : table[idx[i]];
}

}  // namespace deruzo::bindings::hotpath_helpers
