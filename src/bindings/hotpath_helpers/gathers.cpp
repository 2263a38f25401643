#include "bindings/hotpath_helpers/gathers.hpp"

#include "common/refusal.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"

namespace deruzo::bindings::hotpath_helpers {

template <class C>
void check_codes(const C* codes, std::int64_t n, std::int64_t n_table, const char* range_message) {
  for (std::int64_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::int64_t>(codes[i]);
    if (c < 0 || c >= n_table) throw Refusal(range_message);
  }
}

template void check_codes<std::int64_t>(const std::int64_t*, std::int64_t, std::int64_t, const char*);
template void check_codes<std::int32_t>(const std::int32_t*, std::int64_t, std::int64_t, const char*);

template <class T, class C>
void gather_codes(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                  const char* range_message) {
  check_codes(codes, n, n_table, range_message);
  for (std::int64_t i = 0; i < n; ++i) out[i] = table[codes[i]];
}

template void gather_codes<double, std::int64_t>(const double*, std::int64_t, const std::int64_t*, std::int64_t,
                                                 double*, const char*);
template void gather_codes<std::int64_t, std::int64_t>(const std::int64_t*, std::int64_t, const std::int64_t*,
                                                       std::int64_t, std::int64_t*, const char*);
template void gather_codes<std::int32_t, std::int32_t>(const std::int32_t*, std::int64_t, const std::int32_t*,
                                                       std::int64_t, std::int32_t*, const char*);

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
  const HeldInput<std::int32_t> held(caller_idx, n, !call.apart(),
                                       [&](const std::int32_t* v) { check_keep_neg(v, n, n_table); });
  const std::int32_t* idx = held.get();
  check_keep_neg(idx, n, n_table);
  bool reads_table = false;
  for (std::int64_t i = 0; i < n; ++i) reads_table |= idx[i] >= 0;
  if (reads_table && table == nullptr) throw Refusal("deruzo: null buffer address");
  for (std::int64_t i = 0; i < n; ++i) out[i] = idx[i] < 0 ? idx[i] : table[idx[i]];
}

}  // namespace deruzo::bindings::hotpath_helpers
