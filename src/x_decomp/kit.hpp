#pragma once
// The matrix toolkit the decomposition estimators are written against: Mat, a row-major
// float32 matrix owning its cells, and Kit, matrix operations over an executor. Every heavy
// operation is one executor call (fixed bits for any worker count); copies, slices and
// transposes run inline on the calling thread. Refusals are deruzo::Refusal with the texts
// given below, all decided before a result is built (svd's passed-on failures excepted).
// Index misuse of the inline operations can only come from our own code: an internal error.
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/refusal.hpp"
#include "x_decomp/exec_trait.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::kit {

// rows × cols cells, row-major, all 0.0 on creation; storage holds max(rows·cols, 1) cells,
// so an empty shape still owns one cell (0.0) that is not part of the matrix.
struct Mat {
  std::vector<float> data;
  std::int64_t rows = 0, cols = 0;

  Mat() : Mat(0, 0) {}
  Mat(std::int64_t r, std::int64_t c);
  // rows·cols, the matrix cells (may be 0; never negative for shapes the toolkit makes).
  std::int64_t size() const { return rows * cols; }
  float* cells() { return data.data(); }
  const float* cells() const { return data.data(); }
};

// rows × cols; cell k = src[k] for k < rows·cols, bits unchanged (no flushing).
Mat mat_from(const float* src, std::int64_t rows, std::int64_t cols);
// rows × cols, every cell v narrowed to float32 (round to nearest).
Mat mat_const(double v, std::int64_t rows, std::int64_t cols);
// (r1 − r0) × m.cols: rows r0 .. r1 − 1 of m; needs 0 <= r0 <= r1 <= m.rows.
Mat mat_rows(const Mat& m, std::int64_t r0, std::int64_t r1);
// m.cols × m.rows, the transpose; a vector (one row or one column) keeps its cell list whole.
Mat mat_t(const Mat& m);
// n × n identity.
Mat mat_eye(std::int64_t n);
// idx.size() × m.cols: row c is row idx[c] of m (repeats allowed), each in [0, m.rows).
Mat take_rows(const Mat& m, std::span<const std::int64_t> idx);

// Broadcast mode of b against a, testing 0 (same shape), 1 (one row of a.cols), 2 (one
// column of a.rows), 3 (1 × 1) in this order; any other shape refuses
// "x_decomp: cannot broadcast".
std::int64_t broadcast_mode(const Mat& a, const Mat& b);

template <exec_trait::Exec E = host::HostExec>
struct Kit {
  E ex{};
  // The operand given in place of an absent second or third elementwise operand (mode 3).
  Mat scratch{1, 1};

  // a.rows × a.cols, cell i = op(a[i], 0, 0, s32) with s32 = s narrowed to float32.
  Mat ew1(std::int64_t op, const Mat& a, double s) const { return ew(op, a, scratch, scratch, s); }
  // cell i = op(a[i], b[by its mode], 0, 0); refuses "x_decomp: cannot broadcast".
  Mat ew2(std::int64_t op, const Mat& a, const Mat& b) const { return ew(op, a, b, scratch, 0.0); }
  // As ew2 with the scalar s32.
  Mat ew2s(std::int64_t op, const Mat& a, const Mat& b, double s) const { return ew(op, a, b, scratch, s); }
  // cell i = op(a[i], b[·], c[·], s32); b's shape is tested first, then c's.
  Mat ew3(std::int64_t op, const Mat& a, const Mat& b, const Mat& c, double s) const { return ew(op, a, b, c, s); }

  // The number of cells of a above t narrowed to float32 (a NaN never counts), as the float32
  // total of row sums then their column sum, widened: exact below 2^24.
  double count_gt(const Mat& a, double t) const {
    if (a.size() <= 0) return 0.0;
    return total(ew1(23, a, t));
  }
  // The float32 total of a's cells: row sums, then their column sum, widened (+0 without cells).
  double total(const Mat& a) const { return word(colsum(rowsum(a))); }
  // Per row (a.rows × 1) or per column (1 × a.cols): −1.0 when the first entry of largest
  // magnitude is below 0, else +1.0 (zeros, NaN-only items and a matrix without cells give +1).
  Mat absmax_signs(const Mat& a, bool per_column) const {
    const std::int64_t k = per_column ? a.cols : a.rows;
    Mat out = per_column ? Mat(1, k) : Mat(k, 1);
    if (k <= 0) return out;
    if (a.size() <= 0)
      std::fill(out.data.begin(), out.data.end(), 1.0f);
    else
      ex.absmax_sign(a.data, out.data, a.rows, a.cols, per_column);
    return out;
  }
  // rows × cols draws of (seed, stream) low 32 bits each, cell i drawn with counter i;
  // mode 0 uniform [0, 1), 2 a random sign, otherwise a standard normal.
  Mat rand(std::int64_t rows, std::int64_t cols, std::int64_t seed, std::int64_t stream, std::int64_t mode) const {
    Mat out(rows, cols);
    if (out.size() > 0)
      ex.rand(out.data, out.size(), static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(stream), mode);
    return out;
  }
  // a.rows × 1 row sums / 1 × a.cols column sums in the executor's fixed order (an empty
  // line sums to +0).
  Mat rowsum(const Mat& a) const {
    Mat out(a.rows, 1);
    if (a.size() > 0) ex.rowsum(a.data, out.data, a.rows, a.cols);
    return out;
  }
  Mat colsum(const Mat& a) const {
    Mat out(1, a.cols);
    if (a.size() > 0) ex.colsum(a.data, out.data, a.rows, a.cols);
    return out;
  }
  // op(a) · op(b) (op transposes when its flag is set) in the GEMM's fixed order; refuses
  // "x_decomp: gemm inner dimensions differ". An empty result runs no GEMM.
  Mat mm(const Mat& a, const Mat& b, bool ta, bool tb) const {
    const std::int64_t ka = ta ? a.rows : a.cols, kb = tb ? b.cols : b.rows;
    if (ka != kb) throw Refusal("x_decomp: gemm inner dimensions differ");
    Mat out(ta ? a.cols : a.rows, tb ? b.rows : b.cols);
    if (out.rows > 0 && out.cols > 0) ex.gemm(a.data, b.data, out.data, out.rows, ka, out.cols, ta, tb);
    return out;
  }
  // op(x) packed once for many products with it (x unchanged while the pack lives):
  // mm(pack(x, tx), b, tb) has the bits of mm(x, b, tx, tb), and mm(a, pack(x, tx), ta) those
  // of mm(a, x, ta, !tx) (op(x) taken as the right factor's transpose).
  using Pack = typename E::GemmPack;
  Pack pack(const Mat& x, bool tx) const { return Pack(x.data, tx ? x.cols : x.rows, tx ? x.rows : x.cols, tx); }
  Mat mm(const Pack& p, const Mat& b, bool tb) const {
    if (p.depth() != (tb ? b.cols : b.rows)) throw Refusal("x_decomp: gemm inner dimensions differ");
    Mat out(p.rows(), tb ? b.rows : b.cols);
    if (out.rows > 0 && out.cols > 0) p.left(b.data, out.data, out.cols, tb);
    return out;
  }
  Mat mm(const Mat& a, const Pack& p, bool ta) const {
    if ((ta ? a.rows : a.cols) != p.depth()) throw Refusal("x_decomp: gemm inner dimensions differ");
    Mat out(ta ? a.cols : a.rows, p.rows());
    if (out.rows > 0 && out.cols > 0) p.right(a.data, out.data, out.rows, ta);
    return out;
  }
  // a.rows × b.rows squared Euclidean distances between rows (b.cols must equal a.cols);
  // empty shapes and rows of no columns leave every cell 0.0.
  Mat sqdist(const Mat& a, const Mat& b) const;
  // The LDA E-step of every document row of x (D × V counts) against b (K × V): gamma and e
  // (D × K) consumed, updated and handed back; alpha and tol used as float32.
  std::pair<Mat, Mat> lda_rows(const Mat& x, const Mat& b, Mat gamma, Mat e, double alpha, std::int64_t max_iter,
                               double tol) const {
    std::vector<float> steps(static_cast<std::size_t>(std::max<std::int64_t>(x.rows, 1)), 0.0f);
    if (x.rows > 0)
      ex.lda_rows(x.cells(), b.cells(), gamma.cells(), e.cells(), steps.data(), x.rows, b.rows, x.cols,
                  static_cast<float>(alpha), max_iter, static_cast<float>(tol));
    return {std::move(gamma), std::move(e)};
  }
  // (s 1 × n, vt n × n) of a (m × n): singular values by descending value (equal values by
  // column), row k of vt the right singular vector of s[k]. Refuses "x_decomp: svd needs
  // m >= n >= 1 (a tall matrix)" first, then passes on the SVD's own refusals and
  // "x_decomp: a NaN has no order (refused)".
  std::pair<Mat, Mat> svd(const Mat& a) const;

  // Cell 0 of a widened to float64 (every Mat holds one cell).
  static double word(const Mat& a) { return static_cast<double>(a.data[0]); }
  // dst with src's cells written from row r on (bits unchanged); needs
  // r·dst.cols + src cells <= dst cells.
  static Mat place_row(Mat dst, const Mat& src, std::int64_t r);
  // max(cells, 1) int32: the stable ascending order of a's cells, every NaN after every number
  // in index order, −0 equal to +0; an empty Mat gives [0]. Refuses more than 65,536 cells
  // with "x_decomp: order_small exceeds its bound".
  static std::vector<std::int32_t> order_small(const Mat& a);
  // a.rows × 1: column c of a (0 <= c < a.cols).
  static Mat take_col(const Mat& a, std::int64_t c);
  // a.rows × (c1 − c0): columns c0 .. c1 − 1 of a (0 <= c0 <= c1 <= a.cols).
  static Mat cols(const Mat& a, std::int64_t c0, std::int64_t c1);

 private:
  Mat ew(std::int64_t op, const Mat& a, const Mat& b, const Mat& c, double s) const {
    const std::int64_t bm = &b == &scratch ? 3 : broadcast_mode(a, b);
    const std::int64_t cm = &c == &scratch ? 3 : broadcast_mode(a, c);
    Mat out(a.rows, a.cols);
    if (out.size() > 0)
      ex.ew(op, a.cells(), b.cells(), bm, c.cells(), cm, out.cells(), out.size(), a.cols, static_cast<float>(s));
    return out;
  }
};

extern template struct Kit<host::HostExec>;

}  // namespace deruzo::x_decomp::kit
