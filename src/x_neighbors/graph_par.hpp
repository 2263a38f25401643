#pragma once
// Graph programs as numbered kernels over one arena: the arena layout, the kernel argument
// record, the executor contract and the PageRank drivers, generic over the executor.
#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

namespace deruzo::x_neighbors::graph_par {

// Layout under construction: off[slot] = element offset of the slot's array in its region;
// nf, ni, nl the next free element of the float32, int32 and int64 regions. Every array
// takes at least one element.
struct Lay {
  std::vector<std::int64_t> off;
  std::int64_t nf = 0, ni = 0, nl = 0;
  explicit Lay(std::int64_t slots) : off(static_cast<std::size_t>(slots), 0) {}
  Lay& f(std::int64_t slot, std::int64_t size) { return put(slot, size, nf); }
  Lay& i(std::int64_t slot, std::int64_t size) { return put(slot, size, ni); }
  Lay& l(std::int64_t slot, std::int64_t size) { return put(slot, size, nl); }

 private:
  Lay& put(std::int64_t slot, std::int64_t size, std::int64_t& next) {
    off.at(static_cast<std::size_t>(slot)) = next;
    next += size > 1 ? size : 1;
    return *this;
  }
};

// Kernel arguments, passed by value to every launch.
struct GA {
  float* f = nullptr;
  std::int32_t* i = nullptr;
  std::int64_t* l = nullptr;
  const std::int64_t* off = nullptr;
  const float* mat = nullptr;
  float x = 0.0f;
  std::int64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
};

// ga with the integer arguments a0, a1, ... of one launch (the rest 0) and the scalar x.
struct Args {
  std::int64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
  float x = 0.0f;
};
inline GA launch(GA ga, const Args& a) {
  ga.a0 = a.a0, ga.a1 = a.a1, ga.a2 = a.a2, ga.a3 = a.a3, ga.a4 = a.a4, ga.a5 = a.a5, ga.a6 = a.a6, ga.a7 = a.a7;
  ga.x = a.x;
  return ga;
}

// What a program asks of an executor.
template <class E>
concept GExec = requires(E& e, GA ga, std::int64_t s, std::int64_t j, float* fp, std::int32_t* ip) {
  e.run(s, j, ga);
  { e.get_i(s, j) } -> std::same_as<std::int32_t>;
  { e.get_f(s, j) } -> std::same_as<float>;
  { e.get_fs(s, j) } -> std::same_as<std::vector<float>>;
  e.up_f(s, static_cast<const float*>(fp), j);
  e.down_i(s, ip, j);
};

// Slots 6 (start), 8 (personalisation) and 9 (dangling distribution): 1/n (float64,
// rounded to float32) where the flag asks for it, else the caller's n values.
template <GExec E>
void _pr_vectors(E& ex, GA ga, std::int64_t n, const float* start, const float* pers, const float* dang,
                 std::int64_t uniform_start, std::int64_t uniform_pers, std::int64_t uniform_dang) {
  const float u = static_cast<float>(1.0 / static_cast<double>(n));
  const std::pair<std::int64_t, std::pair<std::int64_t, const float*>> v[3] = {
      {6, {uniform_start, start}}, {8, {uniform_pers, pers}}, {9, {uniform_dang, dang}}};
  for (const auto& [slot, src] : v) {
    if (src.first != 0) {
      ex.run(44, n, launch(ga, {.a4 = slot, .x = u}));
    } else {
      ex.up_f(slot, src.second, n);
    }
  }
}

// Power iteration from slot 6; the result goes to ranks (n), [updates, converged] to info.
template <GExec E>
void _pr_iterate(E& ex, GA ga, std::int64_t n, std::int64_t max_iter, double tol, float alpha, float* ranks,
                 std::int32_t* info) {
  const std::int64_t B = (n + 2047) / 2048;
  ex.run(10, B, launch(ga, {.a0 = n, .a4 = 6}));
  ex.run(6, 1, launch(ga, {.a1 = B, .a5 = 10, .a6 = 11, .a7 = 0}));
  std::int64_t cur = 6, next = 7, result = 6, updates = 0;
  std::int32_t converged = 0;
  for (std::int64_t it = 1; it <= max_iter; ++it) {
    ex.run(11, n, launch(ga, {.a0 = n, .a4 = cur, .a5 = next, .x = alpha}));
    ex.run(48, B, launch(ga, {.a0 = n, .a4 = cur, .a5 = next}));
    ex.run(43, 1, launch(ga, {.a1 = B, .a2 = 0, .a4 = 18, .a5 = 10, .a6 = 11, .a7 = 1}));
    const double err = static_cast<double>(ex.get_f(11, 1));
    result = next;
    updates = it;
    if (tol > err) {
      converged = 1;
      break;
    }
    std::swap(cur, next);
  }
  const std::vector<float> r = ex.get_fs(result, n);
  for (std::int64_t j = 0; j < n; ++j) ranks[j] = r[static_cast<std::size_t>(j)];
  info[0] = static_cast<std::int32_t>(updates);
  info[1] = converged;
}

}  // namespace deruzo::x_neighbors::graph_par
