#pragma once
// Small helpers shared by the C++ tests: bit views, the flush written out, refusal texts, seeded
// data (plain and with special values), the worker-count loop and an independent long double
// Jacobi eigen-solver for checking spectra.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/isa.hpp"

namespace test_support {

// Values with NaN, both zeros, subnormals and repeats among normals.
inline float special_value(std::mt19937& g) {
  switch (g() % 10) {
    case 0: return NAN;
    case 1: return -0.0f;
    case 2: return 0.0f;
    case 3: return std::bit_cast<float>(0x00000003u);
    case 4: return std::bit_cast<float>(0x80000005u);
    case 5: return static_cast<float>(static_cast<int>(g() % 5)) - 2.0f;
    default: return std::uniform_real_distribution<float>(-4.0f, 4.0f)(g);
  }
}

// The message of the Refusal that f throws, or "" when it returns.
inline std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

inline float fl(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x7f800000u) == 0 ? std::bit_cast<float>(b & 0x80000000u) : x;
}
// The balanced tree over v[lo, hi) in its recursive form: the first h values against the
// rest, h the largest power of two below the count, each sum flushed.
inline float balanced_tree(const std::vector<float>& v, std::size_t lo, std::size_t hi) {
  if (hi - lo == 1) return fl(v[lo]);
  std::size_t h = 1;
  while (h * 2 < hi - lo) h *= 2;
  return fl(balanced_tree(v, lo, lo + h) + balanced_tree(v, lo + h, hi));
}
inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline std::vector<float> random_values(std::int64_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = u(g);
  return v;
}

// Bit-identical, except that any NaN matches any NaN: the payload that survives several
// NaN operands is not part of the contract.
inline bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

enum class Flavour { Plain, Specials, Tiny };

// Plain: uniform in [-1, 1). Specials: the same with sparse infinities, NaNs, subnormal
// inputs, signed zeros and huge values. Tiny: magnitudes 2^-67 to 2^-60 with random signs,
// so products lie around 2^-126 and the running sums keep crossing into and out of the
// subnormal range, where an unflushed intermediate would change the later steps.
inline std::vector<float> make_values(std::size_t count, Flavour f, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 999);
  std::vector<float> v(count);
  for (float& x : v) {
    x = u(rng);
    if (f == Flavour::Specials) {
      const int r = pick(rng);
      if (r == 0)
        x = std::numeric_limits<float>::infinity();
      else if (r == 1)
        x = -std::numeric_limits<float>::infinity();
      else if (r == 2)
        x = std::numeric_limits<float>::quiet_NaN();
      else if (r < 8)
        x = std::bit_cast<float>((static_cast<std::uint32_t>(rng()) & 0x807fffffu) | 1u);
      else if (r < 12)
        x = -0.0f;
      else if (r < 14)
        x = x * 1e30f;
    } else if (f == Flavour::Tiny) {
      x = std::ldexp(x, -67 + pick(rng) % 7);
    }
  }
  return v;
}

inline const char* flavour_name(Flavour f) {
  return f == Flavour::Plain ? "plain" : f == Flavour::Specials ? "specials" : "tiny";
}

// Arguments for a square root taken two ways: zero, subnormal, least-normal, large and
// special values, then a sweep of the bit patterns (about 65,000 values).
inline std::vector<float> root_sweep() {
  std::vector<float> v;
  for (const std::uint32_t b : {0x00000000u, 0x80000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x00800001u,
                                0x00FFFFFFu, 0x3F800000u, 0x3F800001u, 0x7F7FFFFEu, 0x7F7FFFFFu, 0x7F800000u,
                                0x7FC00000u, 0xBF800000u})
    v.push_back(std::bit_cast<float>(b));
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 31); b += 32771)
    v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  return v;
}

// The kernels' vector width for the object's life: narrow makes every kernel take its 8-lane
// AVX2 form, otherwise each takes the form the host chooses (16 lanes where it allows). The
// width before comes back when the scope ends, also when an assertion or an exception leaves
// it early, so no test leaves the next one on a width it did not choose.
class VectorWidth {
 public:
  explicit VectorWidth(bool narrow) : before_(deruzo::core::_force_avx2_kernels(narrow)) {}
  ~VectorWidth() { deruzo::core::_force_avx2_kernels(before_); }
  VectorWidth(const VectorWidth&) = delete;
  VectorWidth& operator=(const VectorWidth&) = delete;

 private:
  bool before_;
};

// Runs body once for each form of the kernels the host can run: the 8-lane AVX2 form, then
// the 16-lane AVX-512 form where supported; body receives "8-lane" or "16-lane".
template <class Body>
void for_each_vector_width(Body&& body) {
  for (bool narrow : {true, false}) {
    if (!narrow && !deruzo::core::wide_kernels_supported()) continue;
    const VectorWidth width(narrow);
    body(narrow ? "8-lane" : "16-lane");
  }
}

// Sets DERUZO_CPU_THREADS (unsets it for nullptr) for the object's life, then puts back what
// was there, also when the scope is left by an exception.
struct Threads {
  explicit Threads(const char* v) {
    const char* old = std::getenv("DERUZO_CPU_THREADS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (v) setenv("DERUZO_CPU_THREADS", v, 1); else unsetenv("DERUZO_CPU_THREADS");
  }
  ~Threads() {
    if (had_) setenv("DERUZO_CPU_THREADS", old_.c_str(), 1); else unsetenv("DERUZO_CPU_THREADS");
  }
  bool had_ = false;
  std::string old_;
};

// Runs body once for each worker setting the parallel code must be indifferent to.
template <class Body>
void for_each_worker_count(Body&& body) {
  for (const char* w : {"1", "3", ""}) {
    if (*w)
      setenv("DERUZO_CPU_THREADS", w, 1);
    else
      unsetenv("DERUZO_CPU_THREADS");
    body(std::string(*w ? w : "unset"));
  }
  unsetenv("DERUZO_CPU_THREADS");
}

// Cyclic Jacobi in long double on a symmetric n × n matrix `a` (row-major), run until the
// off-diagonal mass is negligible. On return the diagonal of `a` holds the eigenvalues and,
// when `v` is given, its column c (n × n, started as the identity) the eigenvector of a[c][c].
inline void ld_jacobi(std::vector<long double>& a, std::int64_t n, std::vector<long double>* v = nullptr) {
  if (v) {
    v->assign(static_cast<std::size_t>(n * n), 0.0L);
    for (std::int64_t i = 0; i < n; ++i) (*v)[i * n + i] = 1;
  }
  for (int sweep = 0; sweep < 100; ++sweep) {
    long double off = 0, all = 0;
    for (std::int64_t i = 0; i < n * n; ++i) all += a[i] * a[i];
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j)
        if (i != j) off += a[i * n + j] * a[i * n + j];
    if (off <= all * 1e-34L) break;
    for (std::int64_t p = 0; p < n; ++p)
      for (std::int64_t q = p + 1; q < n; ++q) {
        const long double apq = a[p * n + q];
        if (apq == 0) continue;
        const long double th = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const long double t = (th < 0 ? -1 : 1) / (std::fabs(th) + std::sqrt(th * th + 1));
        const long double c = 1 / std::sqrt(t * t + 1), s = t * c;
        auto rotate = [&](long double& x, long double& y) {
          const long double x0 = x, y0 = y;
          x = c * x0 - s * y0;
          y = s * x0 + c * y0;
        };
        for (std::int64_t k = 0; k < n; ++k) rotate(a[k * n + p], a[k * n + q]);
        for (std::int64_t k = 0; k < n; ++k) rotate(a[p * n + k], a[q * n + k]);
        if (v) {
          for (std::int64_t k = 0; k < n; ++k) rotate((*v)[k * n + p], (*v)[k * n + q]);
        }
      }
  }
}

}  // namespace test_support
