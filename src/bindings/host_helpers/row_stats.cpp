/*
 * Finds the arg-maximum of each row and checks rows of probabilities, splitting both jobs by whole
 * rows. The two arg-max entries share one template, whose tasks write separate elements of out. In
 * the probability check each task returns a set of flag bits, which are merged after the parallel
 * call and then reduced to one result code.
 */
#include "bindings/host_helpers/row_stats.hpp"

#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "core/span_split.hpp"

namespace deruzo::bindings::host_helpers {
namespace {

template <class T>
void argmax_rows(const T* src, std::int64_t n_rows, std::int64_t n_cols, std::int64_t* out) {
  // Row r's index from row r alone: split over the rows, weighed by their cells.
  core::span_split(n_rows, core::host_sat_mul(n_rows, n_cols), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      const T* row = src + r * n_cols;
      T best = row[0];
      std::int64_t index = 0;
      for (std::int64_t c = 1; c < n_cols; ++c) {
        // Strict comparison keeps the first of equal values: a row {2, 5, 5} gives 1.
        if (row[c] > best) {
          best = row[c];
          index = c;
        }
      }
      out[r] = index;
    }
  });
}

// Separate bits, so that OR merges rows and tasks without losing a kind of failure.
constexpr std::uint32_t kNotFinite = 1, kOutOfRange = 2, kBadSum = 4;

std::uint32_t check_rows(const float* src, float* out, std::int64_t begin, std::int64_t end, std::int64_t n_cols,
                         bool binary) {
  // sqrt(2^-23) rounded to float32, then widened.
  const double tolerance = static_cast<double>(3.452669770922512e-4f);
  std::uint32_t flags = 0;
  for (std::int64_t r = begin; r < end; ++r) {
    double sum = 0.0;
    for (std::int64_t j = 0; j < n_cols; ++j) {
      const float p = src[r * n_cols + j];
      // A NaN fails both range comparisons below, so only this test reports it; an infinity sets
      // both bits.
      if (nonfinite(p)) flags |= kNotFinite;
      if (p < 0.0f || p > 1.0f) flags |= kOutOfRange;
      if (binary) {
        out[2 * r] = 1.0f - p;
        out[2 * r + 1] = p;
      }
      sum = sum + static_cast<double>(p);
    }
    // With two columns, 0.5 + 0.4996 is off by about 0.0004 and sets the bit, while 0.5 + 0.4998
    // passes. A binary row holds a single p, which need not be 1.
    if (!binary && std::fabs(sum - 1.0) > tolerance) flags |= kBadSum;
  }
  return flags;
}

}  // namespace

void argmax_rows_f32(const float* src, std::int64_t n_rows, std::int64_t n_cols, std::int64_t* out) {
  argmax_rows(src, n_rows, n_cols, out);
}

void argmax_rows_f64(const double* src, std::int64_t n_rows, std::int64_t n_cols, std::int64_t* out) {
  argmax_rows(src, n_rows, n_cols, out);
}

int probability_rows_f32(const float* src, float* out, std::int64_t n_rows, std::int64_t n_cols, bool binary) {
  std::int64_t tasks = 1;
  if (n_rows > 1 && n_rows * n_cols >= 32768) tasks = core::host_task_count(n_rows, 1024);
  std::uint32_t flags = 0;
  if (tasks == 1) {
    flags = check_rows(src, out, 0, n_rows, n_cols, binary);
  } else {
    // One slot per task, so no two tasks write the same flag word.
    std::vector<std::uint32_t> task_flags(static_cast<std::size_t>(tasks), 0);
    core::host_parallelize(
        [&](std::int64_t t) {
          const auto [begin, end] = core::task_range(t, n_rows, tasks);
          task_flags[t] = check_rows(src, out, begin, end, n_cols, binary);
        },
        tasks);
    for (const std::uint32_t f : task_flags) flags |= f;
  }
  // Tested in order of precedence: flags 1 | 4 return 1, whichever row set them.
  if (flags & kNotFinite) return 1;
  if (flags & kOutOfRange) return 2;
  if (flags & kBadSum) return 3;
  return 0;
}

}  // namespace deruzo::bindings::host_helpers
