#include "bindings/hotpath_helpers/gathers.hpp"

#include "common/refusal.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings::hotpath_helpers {

template <class T, class C>
void gather_codes(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                  const char* range_message) {
  for (std::int64_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::int64_t>(codes[i]);
    if (c < 0 || c >= n_table) throw Refusal(range_message);
  }
  for (std::int64_t i = 0; i < n; ++i) out[i] = table[codes[i]];
}

template void gather_codes<double, std::int64_t>(const double*, std::int64_t, const std::int64_t*, std::int64_t,
                                                 double*, const char*);
template void gather_codes<std::int64_t, std::int64_t>(const std::int64_t*, std::int64_t, const std::int64_t*,
                                                       std::int64_t, std::int64_t*, const char*);
template void gather_codes<std::int32_t, std::int32_t>(const std::int32_t*, std::int64_t, const std::int32_t*,
                                                       std::int64_t, std::int32_t*, const char*);

void gather_keep_neg_i32(const std::int32_t* table, std::int64_t n_table, const std::int32_t* caller_idx,
                         std::int64_t n, std::int32_t* out) {
  core::Placement placed;
  placed.read(table, n_table).read(caller_idx, n).write(out, n);
  const core::HeldInput<std::int32_t> held(caller_idx, n, !placed.apart());
  const std::int32_t* idx = held.get();
  bool reads_table = false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (idx[i] >= n_table) throw Refusal("gather_keep_neg_i32: index out of range");
    reads_table |= idx[i] >= 0;
  }
  if (reads_table && table == nullptr) throw Refusal("deruzo: null buffer address");
  for (std::int64_t i = 0; i < n; ++i) out[i] = idx[i] < 0 ? idx[i] : table[idx[i]];
}

}  // namespace deruzo::bindings::hotpath_helpers
