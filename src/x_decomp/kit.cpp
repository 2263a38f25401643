/*
 * Builds, copies and reshapes row-major float32 matrices inline, and wraps the executor calls
 * whose inputs need checking or whose results need reordering. Two kinds of failure are kept
 * apart: a bad index goes through need and aborts as an internal error, while unusable shapes or
 * sizes throw Refusal. Results start as zeros, so a path that skips its copy or executor call for
 * an empty shape still returns defined cells.
 */
#include "x_decomp/kit.hpp"
#include "x_decomp/svd_desc.hpp"

#include <bit>

#include "runtime/runtime.hpp"
#include "x_decomp/moves.hpp"

namespace deruzo::x_decomp::kit {

namespace {

void need(bool ok, const char* what) {
  if (!ok) DERUZO_ABORT(what);
}

}  // namespace

// At least one cell is allocated even for an empty shape, so Kit::word can read cell 0 without a
// test.
Mat::Mat(std::int64_t r, std::int64_t c)
    : data(static_cast<std::size_t>(r > 0 && c > 0 ? r * c : 1), 0.0f), rows(r), cols(c) {}

Mat mat_from(const float* src, std::int64_t rows, std::int64_t cols) {
  Mat m(rows, cols);
  // With no cells src is not read, so it may then be null.
  if (m.size() > 0) std::copy(src, src + m.size(), m.data.begin());
  return m;
}

Mat mat_const(double v, std::int64_t rows, std::int64_t cols) {
  Mat m(rows, cols);
  // The fill stops at size() rather than at the end of the storage, so the spare cell of an empty
  // matrix stays 0.0.
  if (m.size() > 0) std::fill(m.data.begin(), m.data.begin() + m.size(), static_cast<float>(v));
  return m;
}

Mat mat_rows(const Mat& m, std::int64_t r0, std::int64_t r1) {
  need(0 <= r0 && r0 <= r1 && r1 <= m.rows, "mat_rows: rows out of range");
  Mat out(r1 - r0, m.cols);
  if (out.size() > 0) std::copy(m.cells() + r0 * m.cols, m.cells() + r1 * m.cols, out.data.begin());
  return out;
}

Mat mat_t(const Mat& m) {
  // One row and one column have the same row-major cell order, so a 1 × 5 becomes 5 × 1 by
  // swapping the shape alone.
  if (m.rows == 1 || m.cols == 1) {
    Mat out = m;
    std::swap(out.rows, out.cols);
    return out;
  }
  Mat out(m.cols, m.rows);
  // Tiles of 64 × 64 keep both sides in cache; every cell is copied as it is.
  constexpr std::int64_t kTile = 64;
  for (std::int64_t i0 = 0; i0 < m.rows; i0 += kTile)
    for (std::int64_t j0 = 0; j0 < m.cols; j0 += kTile) {
      // The last tile is cut to the matrix: 100 rows give tiles 0..63 and 64..99.
      const std::int64_t i1 = std::min(i0 + kTile, m.rows), j1 = std::min(j0 + kTile, m.cols);
      for (std::int64_t i = i0; i < i1; ++i)
        for (std::int64_t j = j0; j < j1; ++j) out.data[j * m.rows + i] = m.data[i * m.cols + j];
    }
  return out;
}

Mat mat_eye(std::int64_t n) {
  Mat out(n, n);
  for (std::int64_t k = 0; k < n; ++k) out.data[k * n + k] = 1.0f;
  return out;
}

Mat take_rows(const Mat& m, std::span<const std::int64_t> idx) {
  Mat out(static_cast<std::int64_t>(idx.size()), m.cols);
  if (m.cols <= 0) return out;
  for (std::size_t c = 0; c < idx.size(); ++c) {
    need(idx[c] >= 0 && idx[c] < m.rows, "take_rows: row out of range");
    std::copy(m.cells() + idx[c] * m.cols, m.cells() + (idx[c] + 1) * m.cols, out.cells() + c * m.cols);
  }
  return out;
}

// The order of the tests decides ambiguous shapes. A 1 × 1 b is mode 0 against 1 × 1, mode 1
// against 5 × 1, mode 2 against 1 × 4 and mode 3 only when a has several rows and several columns.
std::int64_t broadcast_mode(const Mat& a, const Mat& b) {
  if (b.rows == a.rows && b.cols == a.cols) return 0;
  if (b.rows == 1 && b.cols == a.cols) return 1;
  if (b.rows == a.rows && b.cols == 1) return 2;
  if (b.rows == 1 && b.cols == 1) return 3;
  throw Refusal("x_decomp: cannot broadcast");
}

template <exec_trait::Exec E>
Mat Kit<E>::sqdist(const Mat& a, const Mat& b) const {
  // Unlike the inner dimensions in mm, a mismatch here aborts instead of refusing.
  need(b.cols == a.cols, "Kit::sqdist: operands of different row lengths");
  Mat out(a.rows, b.rows);
  if (a.rows > 0 && b.rows > 0 && a.cols > 0) ex.sqdist(a.data, b.data, out.data, a.rows, b.rows, a.cols, 0, 2.0f);
  return out;
}

template <exec_trait::Exec E>
std::pair<Mat, Mat> Kit<E>::svd(const Mat& a) const {
  const std::int64_t m = a.rows, n = a.cols;
  if (n < 1 || m < n) throw Refusal("x_decomp: svd needs m >= n >= 1 (a tall matrix)");
  // The executor writes its raw values and vectors here; svd_desc then puts both into the
  // descending order that callers receive.
  std::vector<float> sv(static_cast<std::size_t>(n), 0.0f), V(static_cast<std::size_t>(n * n), 0.0f);
  ex.svd(a.cells(), m, n, sv.data(), V.data());
  return svd_desc(sv, V, n);
}

// dst is taken by value, so a caller that moves its matrix in avoids a copy. src may span several
// rows: at r = 2 in a 3 × 4 dst, 4 cells end at 2·4 + 4 = 12 and just fit.
template <exec_trait::Exec E>
Mat Kit<E>::place_row(Mat dst, const Mat& src, std::int64_t r) {
  const std::int64_t len = std::max<std::int64_t>(src.size(), 0);
  need(r >= 0 && r * dst.cols + len <= std::max<std::int64_t>(dst.size(), 0), "place_row: cells out of range");
  std::copy(src.cells(), src.cells() + len, dst.cells() + r * dst.cols);
  return dst;
}

template <exec_trait::Exec E>
std::vector<std::int32_t> Kit<E>::order_small(const Mat& a) {
  const std::int64_t n = std::max<std::int64_t>(a.size(), 0);
  if (n > 65536) throw Refusal("x_decomp: order_small exceeds its bound");
  std::vector<float> order(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f);
  moves::order_small(a.cells(), n, order.data());
  // The order arrives as float32 positions; the 65,536 bound keeps them far below 2^24, so the
  // conversion to int32 is exact.
  return std::vector<std::int32_t>(order.begin(), order.end());
}

template <exec_trait::Exec E>
Mat Kit<E>::take_col(const Mat& a, std::int64_t c) {
  need(c >= 0 && c < a.cols, "take_col: column out of range");
  Mat out(a.rows, 1);
  for (std::int64_t i = 0; i < a.rows; ++i) out.data[i] = a.data[i * a.cols + c];
  return out;
}

template <exec_trait::Exec E>
Mat Kit<E>::cols(const Mat& a, std::int64_t c0, std::int64_t c1) {
  need(0 <= c0 && c0 <= c1 && c1 <= a.cols, "cols: columns out of range");
  const std::int64_t w = c1 - c0;
  Mat out(a.rows, w);
  for (std::int64_t i = 0; i < a.rows && w > 0; ++i)
    std::copy(a.cells() + i * a.cols + c0, a.cells() + i * a.cols + c1, out.cells() + i * w);
  return out;
}

// The header declares this instantiation extern, so the members defined above are emitted here;
// another executor would need its own line.
template struct Kit<host::HostExec>;

}  // namespace deruzo::x_decomp::kit
