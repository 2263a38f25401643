#pragma once
// Stable least-significant-digit radix sort of unsigned keys with a payload carried along:
// one pass per key byte, lowest byte first, each a 256-bucket count, exclusive prefix sum
// and in-order scatter, so equal keys keep their input order.
#include <array>
#include <cstddef>
#include <vector>

namespace deruzo::core {

template <class Key, class Payload>
void stable_radix_sort(std::vector<Key>& keys, std::vector<Payload>& payload) {
  const std::size_t n = keys.size();
  std::vector<Key> keys_tmp(n);
  std::vector<Payload> payload_tmp(n);
  for (unsigned pass = 0; pass < sizeof(Key); ++pass) {
    const unsigned shift = pass * 8;
    std::array<std::size_t, 256> start{};
    for (std::size_t p = 0; p < n; ++p) ++start[(keys[p] >> shift) & 0xFF];
    std::size_t sum = 0;
    for (std::size_t& c : start) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t dst = start[(keys[p] >> shift) & 0xFF]++;
      keys_tmp[dst] = keys[p];
      payload_tmp[dst] = payload[p];
    }
    keys.swap(keys_tmp);
    payload.swap(payload_tmp);
  }
}

// The same sort of keys alone (no payload to carry).
template <class Key>
void stable_radix_sort(std::vector<Key>& keys) {
  const std::size_t n = keys.size();
  std::vector<Key> keys_tmp(n);
  for (unsigned pass = 0; pass < sizeof(Key); ++pass) {
    const unsigned shift = pass * 8;
    std::array<std::size_t, 256> start{};
    for (std::size_t p = 0; p < n; ++p) ++start[(keys[p] >> shift) & 0xFF];
    // A byte shared by every key leaves the order as it is.
    if (start[(n ? (keys[0] >> shift) & 0xFF : 0)] == n) continue;
    std::size_t sum = 0;
    for (std::size_t& c : start) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t p = 0; p < n; ++p) keys_tmp[start[(keys[p] >> shift) & 0xFF]++] = keys[p];
    keys.swap(keys_tmp);
  }
}

}  // namespace deruzo::core
