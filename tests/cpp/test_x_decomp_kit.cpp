// The matrix toolkit: shapes, broadcasting, empty matrices and refusals, and the SVD's
// ordering, against the rules stated for each method.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/refusal.hpp"
#include "test_support.hpp"
#include "x_decomp/kit.hpp"

namespace {

namespace kit = deruzo::x_decomp::kit;
using Kit = kit::Kit<>;
using kit::Mat;
using test_support::refusal_of;

// Small literal matrices go through the toolkit and come back as plain vectors: of builds a matrix
// from row-major values, and cells reads back the ones that belong to its shape. Most inputs are
// small integers whose results are exact in float, so plain equality is enough. Refusals are
// checked by their full message, which makes the wording part of what these tests fix.
Mat of(std::int64_t r, std::int64_t c, std::vector<float> v) { return kit::mat_from(v.data(), r, c); }
// Takes size() cells rather than the whole of data, because an empty matrix still stores one cell
// that is not part of its shape.
std::vector<float> cells(const Mat& m) { return {m.data.begin(), m.data.begin() + std::max<std::int64_t>(m.size(), 0)}; }

TEST(XDecompKit, EmptyMatricesHoldOneCell) {
  const Kit k;
  const Mat e(0, 4);
  EXPECT_EQ(e.data.size(), 1u);
  EXPECT_EQ(Kit::word(e), 0.0);
  EXPECT_EQ(Kit::order_small(e), std::vector<std::int32_t>{0});
  EXPECT_EQ(k.count_gt(e, 0.5), 0.0);
  // The column range is half-open, so 2 to 2 selects nothing but keeps both rows.
  const Mat c = Kit::cols(of(2, 3, {1, 2, 3, 4, 5, 6}), 2, 2);
  EXPECT_EQ(c.rows, 2);
  EXPECT_EQ(c.cols, 0);
  EXPECT_EQ(c.data.size(), 1u);
  // Points without coordinates still have distances: 5 × 3 of them, each an empty sum of 0.
  const Mat d = k.sqdist(Mat(5, 0), Mat(3, 0));
  EXPECT_EQ(d.rows * d.cols, 15);
  EXPECT_EQ(cells(d), std::vector<float>(15, 0.0f));
}

TEST(XDecompKit, BroadcastModes) {
  const Kit k;
  const Mat a = of(3, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // Op 0 adds (the table's first code); the b operand by its mode.
  const Mat row = k.ew2(0, a, of(1, 4, {100, 200, 300, 400}));
  EXPECT_EQ(row.data[5], 205.0f);
  const Mat col = k.ew2(0, a, of(3, 1, {100, 200, 300}));
  EXPECT_EQ(col.data[5], 205.0f);
  // Cell 11 is row 2, column 3, so the column operand gives 11 + 300. Cell 5 lies at row 1, column
  // 1 and would be 205 under either mode; this one would be 411 if b were spread by rows of four.
  EXPECT_EQ(col.data[11], 311.0f);
  EXPECT_EQ(refusal_of([&] { k.ew2(0, a, Mat(4, 1)); }), "x_decomp: cannot broadcast");
  EXPECT_EQ(refusal_of([&] { k.ew3(0, a, Mat(1, 4), Mat(2, 2), 0.0); }), "x_decomp: cannot broadcast");
  // Equal shapes are recognised before the scalar case: 1 × 1 with 1 × 1 gives mode 0, though the
  // second operand would also qualify as a scalar.
  EXPECT_EQ(kit::broadcast_mode(Mat(1, 1), Mat(1, 1)), 0);
  EXPECT_EQ(kit::broadcast_mode(a, Mat(1, 1)), 3);
  // Op 15 (x·y + z) with b by rows and c a scalar; op 14 (x·s) takes the narrowed scalar.
  const Mat f = k.ew3(15, a, of(3, 1, {2, 3, 4}), of(1, 1, {0.5f}), 0.0);
  // Cell 4 is row 1, column 0: 4 · 3 + 0.5 = 12.5.
  EXPECT_EQ(cells(f)[4], 12.5f);
  EXPECT_EQ(cells(k.ew1(14, of(1, 1, {1}), 0.1))[0], 0.1f);
  EXPECT_EQ(k.ew2(0, Mat(0, 4), Mat(1, 4)).rows, 0);
}

TEST(XDecompKit, CountsSignsProductsAndOrders) {
  const Kit k;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN is not greater than anything, so just 1 and 2 are counted.
  EXPECT_EQ(k.count_gt(of(1, 4, {0, 1, nan, 2}), 0.5), 2.0);
  const Mat s = of(2, 2, {-3, 3, 0, -0.0f});
  // With false there is one sign per row. In the first row -3 and 3 tie in size and the earlier
  // one decides, giving -1; a row of zeros gives 1.
  EXPECT_EQ(cells(k.absmax_signs(s, false)), (std::vector<float>{-1, 1}));
  EXPECT_EQ(cells(k.absmax_signs(s, true)), (std::vector<float>{-1, 1}));
  EXPECT_EQ(cells(k.absmax_signs(of(1, 2, {nan, nan}), false)), std::vector<float>{1});
  const Mat p = k.mm(Mat(2, 3), Mat(2, 4), true, false);
  EXPECT_EQ(p.rows, 3);
  EXPECT_EQ(p.cols, 4);
  EXPECT_EQ(refusal_of([&] { k.mm(Mat(2, 3), Mat(2, 4), false, false); }), "x_decomp: gemm inner dimensions differ");
  // The result lists positions in ascending order of value, with NaNs last in their original
  // order: 0 is at position 3, 1 at position 1, then the NaNs at 0 and 2.
  EXPECT_EQ(Kit::order_small(of(1, 4, {nan, 1, nan, 0})), (std::vector<std::int32_t>{3, 1, 0, 2}));
  // The bound is inclusive: 65536 cells are accepted, and one more is refused.
  EXPECT_EQ(refusal_of([&] { Kit::order_small(Mat(1, 65537)); }), "x_decomp: order_small exceeds its bound");
  EXPECT_EQ(Kit::order_small(Mat(1, 65536)).size(), 65536u);
}

TEST(XDecompKit, SumsAndDrawsMatchTheExecutor) {
  const Kit k;
  const Mat a = of(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(cells(k.rowsum(a)), (std::vector<float>{6, 15}));
  EXPECT_EQ(cells(k.colsum(a)), (std::vector<float>{5, 7, 9}));
  // A sum over no rows is 0 for each of the three columns.
  EXPECT_EQ(cells(k.colsum(Mat(0, 3))), std::vector<float>(3, 0.0f));
  EXPECT_EQ(cells(k.mm(a, a, false, true)), (std::vector<float>{14, 32, 32, 77}));
  EXPECT_EQ(k.mm(Mat(0, 3), a, false, true).data.size(), 1u);
  const Mat d = k.sqdist(a, of(1, 3, {1, 2, 4}));
  // The second row gives 3² + 3² + 2² = 22, as distances stay squared.
  EXPECT_EQ(cells(d), (std::vector<float>{1, 22}));
  // Draws are fixed by (seed, stream, counter): the toolkit's cells are the executor's, and
  // seeds and streams count by their low 32 bits.
  std::vector<float> ref(12);
  deruzo::x_decomp::host::HostExec::rand(ref, 12, 7, 40, 1);
  EXPECT_EQ(cells(k.rand(3, 4, 7 + (std::int64_t{1} << 32), 40, 1)), ref);
  std::vector<float> first;
  test_support::for_each_worker_count([&](const std::string&) {
    const Mat big = k.rand(300, 200, 3, 1, 1);
    const std::vector<float> got = cells(k.mm(big, big, true, false));
    // The first worker count supplies the reference, and the later ones must reproduce it.
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  });
}

TEST(XDecompKit, CopiesAndTransposes) {
  const Mat v = kit::mat_t(of(1, 5, {1, 2, 3, 4, 5}));
  EXPECT_EQ(v.rows, 5);
  EXPECT_EQ(cells(v), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(cells(kit::mat_t(of(2, 3, {1, 2, 3, 4, 5, 6}))), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // A shape past one 64 × 64 tile in both directions, with partial tiles.
  const Mat big = of(70, 130, test_support::random_values(70 * 130, 4));
  const Mat bt = kit::mat_t(big);
  ASSERT_EQ(bt.rows, 130);
  for (std::int64_t i = 0; i < 70; ++i)
    for (std::int64_t j = 0; j < 130; ++j) ASSERT_EQ(bt.data[j * 70 + i], big.data[i * 130 + j]);
  const Mat d = Kit::place_row(Mat(4, 3), of(1, 3, {7, 8, 9}), 2);
  EXPECT_EQ(cells(d), (std::vector<float>{0, 0, 0, 0, 0, 0, 7, 8, 9, 0, 0, 0}));
  // Row indices may repeat and come in any order.
  EXPECT_EQ(cells(kit::take_rows(of(3, 1, {1, 2, 3}), std::vector<std::int64_t>{2, 0, 2})), (std::vector<float>{3, 1, 3}));
  EXPECT_EQ(cells(Kit::take_col(of(2, 2, {1, 2, 3, 4}), 1)), (std::vector<float>{2, 4}));
  EXPECT_EQ(cells(kit::mat_eye(2)), (std::vector<float>{1, 0, 0, 1}));
  // Row ranges are half-open like column ranges: 1 to 3 takes rows 1 and 2.
  EXPECT_EQ(cells(kit::mat_rows(of(3, 2, {1, 2, 3, 4, 5, 6}), 1, 3)), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(cells(Kit::cols(of(2, 3, {1, 2, 3, 4, 5, 6}), 1, 3)), (std::vector<float>{2, 3, 5, 6}));
  EXPECT_EQ(cells(kit::mat_const(0.1, 1, 2)), (std::vector<float>{0.1f, 0.1f}));
  // mat_from copies bits unchanged, a subnormal included.
  const float sub = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(cells(kit::mat_from(&sub, 1, 1))[0], sub);
}

TEST(XDecompKit, SvdOrdersByDescendingValue) {
  const Kit k;
  // Both a wide matrix and one without columns are refused, with the same message.
  EXPECT_EQ(refusal_of([&] { k.svd(Mat(2, 3)); }), "x_decomp: svd needs m >= n >= 1 (a tall matrix)");
  EXPECT_EQ(refusal_of([&] { k.svd(Mat(3, 0)); }), "x_decomp: svd needs m >= n >= 1 (a tall matrix)");
  // diag(1, 3, 3): the executor leaves the values in column order; equal values keep it.
  auto [s, vt] = k.svd(of(3, 3, {1, 0, 0, 0, 3, 0, 0, 0, 3}));
  EXPECT_EQ(s.rows, 1);
  EXPECT_EQ(vt.rows, 3);
  EXPECT_EQ(cells(s), (std::vector<float>{3, 3, 1}));
  // Rows of vt move together with their values. Column order 1, 3, 3 becomes positions 1, 2, 0, so
  // the unit rows appear in that order, and the two equal values keep their places relative to
  // each other.
  EXPECT_EQ(cells(vt), (std::vector<float>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
}

}  // namespace
