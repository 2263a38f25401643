#pragma once
// What the approximate-neighbour search tests share: the results of one search and their
// bytes, for bit-for-bit comparison of two forms.
#include <cstdint>
#include <string>
#include <vector>

#include "x_ann/host/ivf_pq_host.hpp"

namespace x_ann_test {

inline std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

template <class T>
std::string bytes_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

struct Results {
  std::vector<float> dist;
  std::vector<std::int32_t> idx, count;
  deruzo::x_ann::host::SearchOut out(std::int64_t m, std::int64_t k) {
    dist.assign(sz(m * k), 0.0f);
    idx.assign(sz(m * k), 0);
    count.assign(sz(m), 0);
    return deruzo::x_ann::host::SearchOut{dist.data(), idx.data(), count.data()};
  }
  std::string all() const { return bytes_of(dist) + bytes_of(idx) + bytes_of(count); }
};

}  // namespace x_ann_test
