#pragma once
// The guard harness of the footprint records: each buffer of a kernel call laid in a block of
// exactly its record's extent, with guard bytes before and after, the call run at one and at
// four workers (and at four with other guard bytes), and each lane of the record laid exactly
// over the input it is a lane of. A record that claims too little (a store past an extent,
// a read of a guard, a store into a buffer it states as read) or a lane the kernel does not
// keep then fails.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/footprint.hpp"
#include "test_support.hpp"
#include "core/placement.hpp"
#include "runtime/one_worker.hpp"

namespace footprint_guards {

namespace core = deruzo::core;

// One buffer of a call: its record extent, its element size and how its words start.
struct Buf {
  core::Extent e;
  std::size_t size = 4;
  std::function<void(unsigned char*, std::int64_t)> fill;
  // The buffer follows buffer `after`'s body in the same block (state halves of one array).
  int after = -1;
  std::size_t bytes() const { return e.n > 0 ? static_cast<std::size_t>(e.n) * size : 0; }
  bool written() const {
    return e.as == core::As::write || e.as == core::As::update || e.as == core::As::lane_write ||
           e.as == core::As::row_write;
  }
};

// The pointers of one run, in the order of the call's buffers.
struct Ptrs {
  std::vector<void*> p;
  float* f(int i) const { return static_cast<float*>(p[static_cast<std::size_t>(i)]); }
  double* d(int i) const { return static_cast<double*>(p[static_cast<std::size_t>(i)]); }
  std::int32_t* i32(int i) const { return static_cast<std::int32_t*>(p[static_cast<std::size_t>(i)]); }
  std::int64_t* i64(int i) const { return static_cast<std::int64_t*>(p[static_cast<std::size_t>(i)]); }
  void* v(int i) const { return p[static_cast<std::size_t>(i)]; }
};

struct Call {
  std::vector<Buf> bufs;
  std::function<void(const Ptrs&)> run;
  // Lane pairs (written, read) whose exact overlap gives the kernel's own step order rather
  // than the bits of the buffers apart: checked for the same bits at one and four workers.
  std::vector<std::pair<int, int>> in_order = {};
  // The fewest tasks the call runs at four workers (the sizes are chosen so that it splits).
  std::int64_t min_tasks = 2;
};

struct Case {
  const char* name;
  std::function<Call()> make;
};
inline std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

// Fillers: seeded values, float32 in [lo, hi), float64, int32 in [lo, hi).
inline Buf floats(const core::Extent& e, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  return {e, 4, [=](unsigned char* p, std::int64_t n) {
            std::mt19937 g(seed);
            std::uniform_real_distribution<float> u(lo, hi);
            for (std::int64_t i = 0; i < n; ++i) {
              const float v = u(g);
              std::memcpy(p + 4 * i, &v, 4);
            }
          }};
}
inline Buf doubles(const core::Extent& e, std::uint32_t seed, double lo = -2.0, double hi = 2.0) {
  return {e, 8, [=](unsigned char* p, std::int64_t n) {
            std::mt19937 g(seed);
            std::uniform_real_distribution<double> u(lo, hi);
            for (std::int64_t i = 0; i < n; ++i) {
              const double v = u(g);
              std::memcpy(p + 8 * i, &v, 8);
            }
          }};
}
inline Buf ints(const core::Extent& e, std::uint32_t seed, std::int32_t lo, std::int32_t hi) {
  return {e, 4, [=](unsigned char* p, std::int64_t n) {
            std::mt19937 g(seed);
            std::uniform_int_distribution<std::int32_t> u(lo, hi - 1);
            for (std::int64_t i = 0; i < n; ++i) {
              const std::int32_t v = u(g);
              std::memcpy(p + 4 * i, &v, 4);
            }
          }};
}
// A buffer of `size`-byte elements with float32 words of [lo, hi) (a byte-counted extent
// whose elements are words, or float64 values given as floats).
inline Buf bytes_of(const core::Extent& e, std::size_t size, Buf words) {
  const auto fill = words.fill;
  const std::size_t word = words.size;
  return {e, size, [=](unsigned char* p, std::int64_t n) {
            fill(p, static_cast<std::int64_t>(static_cast<std::size_t>(n) * size / word));
          }};
}
inline Buf following(Buf b, int after) {
  b.after = after;
  return b;
}

constexpr std::size_t kGuard = 64;

struct Outcome {
  std::vector<std::vector<unsigned char>> bodies;  // each buffer's bytes after the call
  std::int64_t tasks = 0;
};

// Runs the call with its buffers in guarded blocks. `over` >= 0 lays that buffer exactly over
// buffer `under` (its own block unused); `source[i]` names the buffer whose words buffer i
// starts with.
inline Outcome run_call(const Call& c, const char* workers, unsigned char guard, int over = -1, int under = -1,
                        const std::vector<int>& source = {}) {
  const std::size_t nb = c.bufs.size();
  std::vector<std::vector<unsigned char>> blocks(nb);
  std::vector<std::size_t> offset(nb, kGuard);
  std::vector<int> home(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    home[i] = static_cast<int>(i);
    if (c.bufs[i].after >= 0) {
      const auto j = static_cast<std::size_t>(c.bufs[i].after);
      home[i] = home[j];
      offset[i] = offset[j] + c.bufs[j].bytes();
    }
  }
  std::vector<std::size_t> used(nb, 0);
  for (std::size_t i = 0; i < nb; ++i) {
    const auto h = static_cast<std::size_t>(home[i]);
    used[h] = std::max(used[h], offset[i] + c.bufs[i].bytes());
  }
  for (std::size_t i = 0; i < nb; ++i) {
    if (home[i] == static_cast<int>(i)) blocks[i].assign(used[i] + kGuard, guard);
  }
  for (std::size_t i = 0; i < nb; ++i) {
    const auto s = source.empty() ? i : static_cast<std::size_t>(source[i]);
    unsigned char* at = blocks[static_cast<std::size_t>(home[i])].data() + offset[i];
    std::vector<unsigned char> words(c.bufs[s].bytes() + 8);
    c.bufs[s].fill(words.data(), c.bufs[s].e.n);
    std::memcpy(at, words.data(), c.bufs[i].bytes());
  }
  Ptrs ptrs;
  for (std::size_t i = 0; i < nb; ++i) ptrs.p.push_back(blocks[static_cast<std::size_t>(home[i])].data() + offset[i]);
  if (over >= 0) ptrs.p[static_cast<std::size_t>(over)] = ptrs.p[static_cast<std::size_t>(under)];
  std::vector<std::vector<unsigned char>> before;
  for (std::size_t i = 0; i < nb; ++i) {
    const auto* p = static_cast<const unsigned char*>(ptrs.p[i]);
    before.emplace_back(p, p + c.bufs[i].bytes());
  }
  Outcome out;
  {
    const test_support::Threads threads(workers);
    const std::int64_t t0 = deruzo_runtime_pool_tasks();
    c.run(ptrs);
    out.tasks = deruzo_runtime_pool_tasks() - t0;
  }
  for (std::size_t i = 0; i < nb; ++i) {
    if (home[i] != static_cast<int>(i) || (over >= 0 && static_cast<std::size_t>(over) == i)) continue;
    const std::vector<unsigned char>& b = blocks[i];
    for (std::size_t k = 0; k < kGuard; ++k) {
      if (b[k] != guard) {
        ADD_FAILURE() << "buffer " << i << ": guard byte " << (kGuard - k) << " before it changed";
        break;
      }
    }
    for (std::size_t k = used[i]; k < b.size(); ++k) {
      if (b[k] != guard) {
        ADD_FAILURE() << "buffer " << i << ": guard byte " << (k - used[i]) << " past its extent changed";
        break;
      }
    }
  }
  for (std::size_t i = 0; i < nb; ++i) {
    const auto* p = static_cast<const unsigned char*>(ptrs.p[i]);
    out.bodies.emplace_back(p, p + c.bufs[i].bytes());
    const bool shared = over >= 0 && (static_cast<int>(i) == over || static_cast<int>(i) == under);
    if (!c.bufs[i].written() && !shared && out.bodies[i] != before[i])
      ADD_FAILURE() << "buffer " << i << " is stated as read but the call stored into it";
  }
  return out;
}

// The verdict of the record for the pointers of a placement with `over` exactly on `under`.
inline bool record_apart(const Call& c, int over, int under) {
  core::Placement placed;
  std::vector<std::uintptr_t> at(c.bufs.size());
  std::uintptr_t next = 0x100000;
  for (std::size_t i = 0; i < c.bufs.size(); ++i) {
    at[i] = next;
    next += c.bufs[i].bytes() + 4096;
  }
  at[static_cast<std::size_t>(over)] = at[static_cast<std::size_t>(under)];
  for (std::size_t i = 0; i < c.bufs.size(); ++i) {
    const Buf& b = c.bufs[i];
    placed.list(reinterpret_cast<const void*>(at[i]), b.e.n, b.size, b.e.as, b.e.cols);
  }
  return placed.apart();
}

// The lane pairs of a record: a written buffer and a read one with the same lane and bytes,
// which the record lets lie exactly over each other with the workers kept (buffers that
// share a block with another move with it, and are left out).
inline std::vector<std::pair<int, int>> lane_pairs(const Call& c) {
  std::vector<bool> alone(c.bufs.size(), true);
  for (std::size_t i = 0; i < c.bufs.size(); ++i) {
    if (c.bufs[i].after < 0) continue;
    alone[i] = false;
    alone[static_cast<std::size_t>(c.bufs[i].after)] = false;
  }
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t w = 0; w < c.bufs.size(); ++w) {
    if (!c.bufs[w].written() || !alone[w] || c.bufs[w].bytes() == 0) continue;
    for (std::size_t r = 0; r < c.bufs.size(); ++r) {
      if (r == w || c.bufs[r].written() || !alone[r] || c.bufs[r].bytes() != c.bufs[w].bytes()) continue;
      if (record_apart(c, static_cast<int>(w), static_cast<int>(r))) pairs.emplace_back(int(w), int(r));
    }
  }
  return pairs;
}

inline void check_form(const Call& c) {
  const Outcome one = run_call(c, "1", 0xA5);
  const Outcome four = run_call(c, "4", 0xA5);
  const Outcome other = run_call(c, "4", 0x5A);
  EXPECT_GE(four.tasks, c.min_tasks) << "the call did not split at four workers";
  for (std::size_t i = 0; i < c.bufs.size(); ++i) {
    EXPECT_EQ(one.bodies[i], four.bodies[i]) << "buffer " << i << ": four workers differ from one";
    EXPECT_EQ(four.bodies[i], other.bodies[i]) << "buffer " << i << ": the result depends on guard bytes";
  }
  for (const auto& [w, r] : lane_pairs(c)) {
    std::vector<int> source(c.bufs.size());
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int>(i);
    source[static_cast<std::size_t>(w)] = r;
    const Outcome placed = run_call(c, "4", 0xA5, w, r);
    bool own_order = false;
    for (const auto& p : c.in_order) own_order = own_order || (p.first == w && p.second == r);
    const Outcome want = own_order ? run_call(c, "1", 0xA5, w, r) : run_call(c, "4", 0xA5, -1, -1, source);
    for (std::size_t i = 0; i < c.bufs.size(); ++i) {
      if (static_cast<int>(i) == r) continue;
      EXPECT_EQ(placed.bodies[i], want.bodies[i])
          << "buffer " << w << " exactly over buffer " << r << ": buffer " << i
          << (own_order ? " differs from one worker" : " differs from the buffers apart");
    }
  }
}

// Every check in each vector form the host runs (8 lanes, and 16 where supported).
inline void check_case(const Case& k) {
  const Call c = k.make();
  test_support::for_each_vector_width([&](const char* form) {
    SCOPED_TRACE(form);
    check_form(c);
  });
}

}  // namespace footprint_guards
