#pragma once
// The bitonic sorting network shared by the class medians, the median of spreads and the
// sparse row sort: which positions meet depends only on the width and the step count, never
// on the data, so a partial run (fewer steps) is reproducible too.
#include <cstdint>
#include <utility>

namespace deruzo::x_neighbors::bitonic {

// Steps 0 .. steps-1 on buf[0 .. P) (P = 2^h, steps <= h(h+1)/2, trusted). Step t belongs to
// phase p (the largest p with p(p+1)/2 <= t), stage s = t - p(p+1)/2, distance 2^(p-s); pair
// j joins a = ((j >> e) << (e+1)) | (j & (2^e - 1)) and a + 2^e, e = p - s. A pair is put in
// ascending order unless bit p+1 of a is set. out_of_order(u, v) tells whether u before v
// breaks the ascending order; a descending pair asks out_of_order(v, u). Equal keys never
// swap, so a total order sorts the same as any correct sort.
template <class T, class OutOfOrder>
void run(T* buf, std::int64_t P, std::int64_t steps, OutOfOrder&& out_of_order) {
  std::int64_t p = 0, s = 0;
  for (std::int64_t t = 0; t < steps; ++t) {
    const std::int64_t e = p - s;
    const std::int64_t dist = std::int64_t{1} << e;
    for (std::int64_t j = 0; j < P / 2; ++j) {
      const std::int64_t a = ((j >> e) << (e + 1)) | (j & (dist - 1));
      T& u = buf[a];
      T& v = buf[a + dist];
      const bool descending = ((a >> (p + 1)) & 1) != 0;
      if (descending ? out_of_order(v, u) : out_of_order(u, v)) std::swap(u, v);
    }
    if (++s > p) {
      ++p;
      s = 0;
    }
  }
}

// h(h+1)/2 for P = 2^h: the step count that sorts completely.
inline std::int64_t full_steps(std::int64_t P) {
  std::int64_t h = 0;
  while ((std::int64_t{1} << h) < P) ++h;
  return h * (h + 1) / 2;
}

inline bool power_of_two(std::int64_t P) { return P > 0 && (P & (P - 1)) == 0; }

}  // namespace deruzo::x_neighbors::bitonic
