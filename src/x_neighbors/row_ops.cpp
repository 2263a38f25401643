/*
 * Normalises, reduces and gathers the rows or columns of a dense row-major matrix. The item
 * functions handle one row, and the op functions spread rows, columns or output cells over _items.
 * Each sum stays inside one item or column range and folds in index order with a flush after every
 * addition, so the way ranges are divided does not alter it. The gathers test their indices before
 * writing.
 */
#include "x_neighbors/row_ops.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/host_ops.hpp"

namespace deruzo::x_neighbors::row_ops {

using checks::numerics::portable_expf;
using checks::numerics::portable_logf;
using host_ops::_items;

namespace {

// The first maximum of the row (a NaN in column 0 stays), flushed.
float row_max(const float* x, std::int64_t d) {
  // The strict > is false for NaN, so a NaN in a later column is passed over.
  float m = x[0];
  for (std::int64_t j = 1; j < d; ++j)
    if (x[j] > m) m = x[j];
  return flush(m);
}

template <class Item>
void rows(std::int64_t n, Item&& item) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) item(i);
  });
}

}  // namespace

void softmax_item(std::int64_t i, const float* X, float* Y, std::int64_t, std::int64_t d) {
  if (d < 1) return;
  const float* x = X + i * d;
  float* y = Y + i * d;
  const float m = row_max(x, d);
  float s = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) {
    // Subtracting the maximum makes the largest exponent 0 in a finite row, so the exponential
    // cannot overflow and s includes a term for exp(0). x[j] is read before y[j] is stored, and
    // the second loop needs y alone.
    const float e = portable_expf(flush(flush(x[j]) - m));
    y[j] = e;
    s = flush(s + flush(e));
  }
  for (std::int64_t j = 0; j < d; ++j) y[j] = flush(flush(y[j]) / s);
}

void log_softmax_item(std::int64_t i, const float* X, float* Y, std::int64_t, std::int64_t d) {
  if (d < 1) return;
  const float* x = X + i * d;
  float* y = Y + i * d;
  const float m = row_max(x, d);
  float s = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) {
    const float t = flush(flush(x[j]) - m);
    y[j] = t;
    s = flush(s + flush(portable_expf(t)));
  }
  // Subtracting log s from the shifted value avoids taking the log of each quotient: an entry 200
  // below the maximum stays near -200 although its exponential underflows to 0.
  const float L = flush(portable_logf(s));
  for (std::int64_t j = 0; j < d; ++j) y[j] = flush(y[j] - L);
}

void row_normalize_item(std::int64_t i, const float* X, float* Y, std::int64_t, std::int64_t d) {
  if (d < 1) return;
  const float* x = X + i * d;
  float* y = Y + i * d;
  float s = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) s = flush(s + flush(x[j]));
  // A zero sum divides by 1 instead, so an all-zero row stays zero and a cancelling row such as 2,
  // -2 comes out as it went in.
  if (s == 0.0f) s = 1.0f;
  for (std::int64_t j = 0; j < d; ++j) y[j] = flush(flush(x[j]) / s);
}

void op_softmax(const float* X, float* Y, std::int64_t n, std::int64_t d) {
  if (d < 1) return;
  rows(n, [&](std::int64_t i) { softmax_item(i, X, Y, n, d); });
}

void op_log_softmax(const float* X, float* Y, std::int64_t n, std::int64_t d) {
  if (d < 1) return;
  rows(n, [&](std::int64_t i) { log_softmax_item(i, X, Y, n, d); });
}

void op_row_normalize(const float* X, float* Y, std::int64_t n, std::int64_t d) {
  if (d < 1) return;
  rows(n, [&](std::int64_t i) { row_normalize_item(i, X, Y, n, d); });
}

void op_row_argmax(const float* X, std::int32_t* Y, std::int64_t n, std::int64_t d) {
  rows(n, [&](std::int64_t i) {
    std::int64_t best = 0;
    // With fewer than two columns the answer is 0 and X is not read. Otherwise the strict > keeps
    // the first of equal maxima, and a NaN in column 0 yields 0 because nothing compares above it.
    if (d >= 2) {
      const float* x = X + i * d;
      float m = x[0];
      for (std::int64_t j = 1; j < d; ++j)
        if (x[j] > m) {
          m = x[j];
          best = j;
        }
    }
    Y[i] = static_cast<std::int32_t>(best);
  });
}

void op_row_all_zero(const float* X, std::int32_t* Y, std::int64_t n, std::int64_t d) {
  rows(n, [&](std::int64_t i) {
    const float* x = X + i * d;
    std::int32_t zero = 1;
    for (std::int64_t j = 0; j < d; ++j)
      if ((std::bit_cast<std::uint32_t>(x[j]) & 0x7fffffffu) != 0) {
        zero = 0;
        break;
      }
    Y[i] = zero;
  });
}

void op_rowsum(const float* X, float* Y, std::int64_t n, std::int64_t d) {
  rows(n, [&](std::int64_t i) {
    const float* x = X + i * d;
    float s = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) s = flush(s + flush(x[j]));
    Y[i] = s;
  });
}

void op_colsum(const float* X, float* Y, std::int64_t n, std::int64_t d) {
  // Columns in ranges, each range's rows walked in order: every column still folds
  // sequentially in row order, with contiguous reads.
  _items(d, [&](std::int64_t c0, std::int64_t c1) {
    // Each range clears its own columns before adding, so n = 0 leaves zeros.
    std::fill(Y + c0, Y + c1, 0.0f);
    for (std::int64_t r = 0; r < n; ++r) {
      const float* x = X + r * d;
      for (std::int64_t c = c0; c < c1; ++c) Y[c] = flush(Y[c] + flush(x[c]));
    }
  });
}

void op_take_rows(const float* X, const std::int32_t* I, float* Y, std::int64_t m, std::int64_t d,
                  std::int64_t) {
  if (m * d < 1) return;
  // This pass completes before any row is copied, so a refusal leaves Y unwritten.
  for (std::int64_t r = 0; r < m; ++r)
    if (I[r] < 0)
      throw Refusal("xn_take_rows: I[" + std::to_string(r) + "] = " + std::to_string(I[r]) + " is negative");
  _items(m * d, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      // Ranges cut the output by cell, not by row: with d = 3, t = 7 is row 2, column 1.
      const std::int64_t r = t / d, c = t - r * d;
      Y[t] = X[static_cast<std::int64_t>(I[r]) * d + c];
    }
  });
}

void op_take_cols(const float* X, const std::int32_t* J, float* Y, std::int64_t n, std::int64_t d,
                  std::int64_t m) {
  if (n * m < 1) return;
  // J is shared by all rows, so one pass over its m entries covers every read below.
  for (std::int64_t c = 0; c < m; ++c)
    if (J[c] < 0 || J[c] >= d)
      throw Refusal("xn_take_cols: J[" + std::to_string(c) + "] = " + std::to_string(J[c]) + " is outside [0, " +
                    std::to_string(d) + ")");
  _items(n * m, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      const std::int64_t r = t / m, c = t - r * m;
      // With m = 2, t = 5 is row 2, c = 1 and reads X[2·d + J[1]]. Repeated entries in J simply
      // repeat the column.
      Y[t] = X[r * d + J[c]];
    }
  });
}

}  // namespace deruzo::x_neighbors::row_ops
