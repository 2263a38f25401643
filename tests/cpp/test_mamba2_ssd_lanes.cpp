// The Mamba-2 scan backward stages for chunks of 256 run as lane loops per chunk; each must
// give, bit for bit, what the cell kernels give on the same inputs, whole and partial chunks,
// subnormal and signed-zero inputs included, at several worker counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mamba/host/gen/mamba2_ssd_backward.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"

namespace ds = deruzo::mamba::host::device_shim;
namespace mm = deruzo::mamba::host::gen::mamba2_ssd_backward;
using ds::DeviceBuffer;
using ds::DeviceContext;

namespace {

using I = std::int64_t;

// Uniform values in [-1, 1], every 37th a subnormal and every 41st a negative zero.
DeviceBuffer noise(I n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  DeviceBuffer b(n);
  // The subnormal test comes first, so it wins where both match, as at i = 745. 1e-40 lies below
  // the smallest normal float, so flushing it to zero in one path and not the other would show.
  // The generator advances only for ordinary values.
  for (I i = 0; i < n; ++i) b.data()[i] = i % 37 == 5 ? 1e-40f : i % 41 == 7 ? -0.0f : u(rng);
  return b;
}

// Copies the whole source, so dst must be at least as long.
void copy_into(DeviceBuffer& dst, const DeviceBuffer& src) { std::memcpy(dst.data(), src.data(), src.length() * 4); }

::testing::AssertionResult same_bits(const DeviceBuffer& a, const DeviceBuffer& b, I n, const char* name) {
  // Comparing bytes tells -0 from +0 and accepts equal NaN patterns, which a float comparison
  // would not do.
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n) * 4) == 0) return ::testing::AssertionSuccess();
  // Reached only after a mismatch, to find the first differing element for the message.
  for (I i = 0; i < n; ++i)
    if (std::memcmp(a.data() + i, b.data() + i, 4) != 0)
      return ::testing::AssertionFailure() << name << " differs at " << i << ": " << a.data()[i] << " vs "
                                           << b.data()[i];
  return ::testing::AssertionFailure();
}

// Calls the kernel for one index after another on the calling thread, so the reference side of the
// test does not depend on the worker count.
template <class Cell>
void cells(I n, Cell&& cell) {
  for (I g = 0; g < ds::grid_of(n); ++g) cell(g);
}

// The sizes of one run and its thread setting, where a null pointer leaves the variable unset.
struct Shape {
  I B, L, H;
  const char* threads;
};

class Mamba2SsdLanes : public ::testing::TestWithParam<Shape> {};

TEST_P(Mamba2SsdLanes, StagesEqualTheCellKernels) {
  const Shape sh = GetParam();
  if (sh.threads) setenv("DERUZO_CPU_THREADS", sh.threads, 1);
  else unsetenv("DERUZO_CPU_THREADS");
  // For L = 300 this gives two chunks with 44 rows in the last, and for L = 261 two with 5. R
  // counts the real rows, without padding.
  const I B = sh.B, L = sh.L, H = sh.H, T = 256, nc = (L + T - 1) / T, di = 64 * H, cd = di + 256, R = B * L;
  // The kernels take 32-bit sizes, while the test computes in 64 bits.
  const auto i32 = [](I v) { return static_cast<std::int32_t>(v); };
  std::mt19937 rng(7 + static_cast<unsigned>(L));
  const DeviceContext ctx;
  // All inputs come from one generator, so their order here fixes their values; moving or adding
  // one changes those after it.
  const DeviceBuffer dy = noise(R * di, rng), xbc = noise(R * cd, rng), pass = noise(B * nc * H * 8192, rng),
                     dacs = noise(B * H * nc * T, rng), xd = noise(R * di, rng), cb_G = noise(B * nc * T * T, rng),
                     seg = noise(B * nc * H * T * T, rng), dt = noise(R * H, rng), A = noise(H, rng),
                     dt_raw = noise(R * H, rng), dt_bias = noise(H, rng), decay = noise(B * H * nc * T, rng),
                     dcstate = noise(B * nc * H * 8192, rng), dcum = noise(R * H, rng);

  // Passed-state and decay terms.
  mm::Mamba2SSDBackwardState st(ctx, B, nc, H), rf(ctx, B, nc, H);
  // The ddecay stage has no argument for this gradient and takes it from the record, so it must be
  // in st before the call. The kernel below gets it as a pointer.
  copy_into(st.dcstate, dcstate);
  copy_into(rf.dcstate, dcstate);
  mm::mamba2_s18_direct_dpass_into(ctx, st, dy, xbc, pass, dacs, B, L, H, di, cd, nc, T);
  mm::mamba2_cstate_ddecay_into(ctx, st, xd, xbc, B, L, H, di, cd, nc, T);
  cells(B * nc * H * 8192, [&](I g) {
    mm::mamba2_s18_direct_dpass_kernel(g, rf.dpass_direct.data(), dy.data(), xbc.data(), dacs.data(), i32(B), i32(L),
                                       i32(H), i32(di), i32(cd), i32(nc), i32(T));
  });
  // One kernel fills two outputs of different lengths, so the range is the longer of the two. For
  // B = 1, L = 77, H = 1 that is 77 * 128 = 9856 against 256.
  cells(std::max(B * H * nc * T, R * 128), [&](I g) {
    mm::mamba2_s18_dc_ddacs_kernel(g, rf.dc_off.data(), rf.ddacs_off.data(), dy.data(), xbc.data(), pass.data(),
                                   dacs.data(), i32(B), i32(L), i32(H), i32(di), i32(cd), i32(nc), i32(T));
  });
  cells(B * H * nc * T, [&](I g) {
    mm::mamba2_cstate_ddecay_kernel(g, rf.ddecay.data(), dcstate.data(), xd.data(), xbc.data(), i32(B), i32(L), i32(H),
                                    i32(di), i32(cd), i32(nc), i32(T));
  });
  EXPECT_TRUE(same_bits(st.dpass_direct, rf.dpass_direct, B * nc * H * 8192, "dpass_direct"));
  // Only the R * 128 values of real rows are compared; the buffer is allocated for whole chunks
  // and is longer.
  EXPECT_TRUE(same_bits(st.dc_off, rf.dc_off, R * 128, "dc_off"));
  EXPECT_TRUE(same_bits(st.ddacs_off, rf.ddacs_off, B * H * nc * T, "ddacs_off"));
  EXPECT_TRUE(same_bits(st.ddecay, rf.ddecay, B * H * nc * T, "ddecay"));

  // Diagonal blocks, chunk-state gradients and the partial dt.
  mm::Mamba2SSDDiscretizeBackward z(ctx, B, L, H), y(ctx, B, L, H);
  // Both records need the same cumulative gradient, because the segment kernel reads it from its
  // record when it forms dadt.
  copy_into(z.dadt_cumsum, dcum);
  copy_into(y.dadt_cumsum, dcum);
  // This one call does the work of all the kernels below. dt_raw, dt_bias and the two bounds go to
  // this call alone; none of the kernels takes them.
  mm::mamba2_ydiag_xd_and_partial_dt_into(ctx, z, dy, cb_G, seg, xd, xbc, dt, A, dt_raw, dt_bias, dcstate, decay, B, L,
                                          H, di, cd, nc, T, 1e-3f, 0.1f);
  // The kernels must run in this order, since each reads what earlier ones left in y: dcb_G feeds
  // the cb kernel, db_diag the chunk-state kernel, dseg_L the segment kernel, and dxd_state the
  // last one.
  cells(B * nc * T * T, [&](I g) {
    mm::mamba2_ydiag_matrix_backward_kernel(g, y.dcb_G.data(), y.dseg_L.data(), dy.data(), xd.data(), cb_G.data(),
                                            seg.data(), i32(B), i32(L), i32(H), i32(nc), i32(T));
  });
  cells(R * 128, [&](I g) {
    mm::mamba2_cb_backward_kernel(g, y.db_diag.data(), y.dc_diag.data(), y.dcb_G.data(), xbc.data(), i32(B), i32(L),
                                  i32(di), i32(cd), i32(nc), i32(T));
  });
  // The outputs are di and 128 columns wide. With H = 1, di is 64, so a range of R * di alone
  // would leave half of db unwritten.
  cells(std::max(R * di, R * 128), [&](I g) {
    mm::mamba2_cstate_dxd_db_kernel(g, y.dxd_state.data(), y.db_state.data(), y.db.data(), y.db_diag.data(),
                                    dcstate.data(), xd.data(), xbc.data(), decay.data(), i32(B), i32(L), i32(H),
                                    i32(di), i32(cd), i32(nc), i32(T));
  });
  cells(R * H, [&](I g) {
    mm::mamba2_seg_backward_kernel(g, y.dadt_seg.data(), y.dadt.data(), y.dseg_L.data(), seg.data(),
                                   y.dadt_cumsum.data(), i32(B), i32(L), i32(H), i32(nc), i32(T));
  });
  // Runs through the library function on y and not through a cell kernel. It has to stay between
  // the segment kernel and the last kernel, which work on the same record.
  mm::_m2_da_product_into(ctx, y, dt, A, R, H);
  // One item per row and head, although dxd and dx_ssd have di columns, so an item has to fill the
  // 64 columns of its head.
  cells(R * H, [&](I g) {
    mm::mamba2_ydiag_xd_backward_kernel(g, y.dxd_diag.data(), y.dx_ssd.data(), y.ddt_x.data(), y.ddt.data(), dy.data(),
                                        cb_G.data(), seg.data(), xbc.data(), dt.data(), y.ddt_adt.data(),
                                        y.dxd_state.data(), y.dxd.data(), i32(B), i32(L), i32(H), i32(cd), i32(nc),
                                        i32(T));
  });
  // Compared in the order in which the kernels produced them. A difference early in the list can
  // carry into the fields after it, so the first failure is the one to look at.
  EXPECT_TRUE(same_bits(z.dcb_G, y.dcb_G, B * nc * T * T, "dcb_G"));
  EXPECT_TRUE(same_bits(z.dseg_L, y.dseg_L, B * nc * H * T * T, "dseg_L"));
  EXPECT_TRUE(same_bits(z.db_diag, y.db_diag, R * 128, "db_diag"));
  EXPECT_TRUE(same_bits(z.dc_diag, y.dc_diag, R * 128, "dc_diag"));
  EXPECT_TRUE(same_bits(z.dxd_state, y.dxd_state, R * di, "dxd_state"));
  EXPECT_TRUE(same_bits(z.db_state, y.db_state, R * 128, "db_state"));
  EXPECT_TRUE(same_bits(z.db, y.db, R * 128, "db"));
  EXPECT_TRUE(same_bits(z.dadt_seg, y.dadt_seg, R * H, "dadt_seg"));
  EXPECT_TRUE(same_bits(z.dadt, y.dadt, R * H, "dadt"));
  EXPECT_TRUE(same_bits(z.dxd_diag, y.dxd_diag, R * di, "dxd_diag"));
  EXPECT_TRUE(same_bits(z.dxd, y.dxd, R * di, "dxd"));
  EXPECT_TRUE(same_bits(z.dx_ssd, y.dx_ssd, R * di, "dx_ssd"));
  EXPECT_TRUE(same_bits(z.ddt_x, y.ddt_x, R * H, "ddt_x"));
  EXPECT_TRUE(same_bits(z.ddt, y.ddt, R * H, "ddt"));
  // Clears the setting so that it does not carry over into later tests in the same process.
  unsetenv("DERUZO_CPU_THREADS");
}

// A partial chunk alone, whole chunks with a partial last one, and a chunk shorter than a
// lane block's reach, at one, three and all workers.
INSTANTIATE_TEST_SUITE_P(Shapes, Mamba2SsdLanes,
                         ::testing::Values(Shape{1, 77, 1, "1"}, Shape{2, 300, 2, "3"}, Shape{1, 512, 1, nullptr},
                                           Shape{2, 261, 1, nullptr}, Shape{1, 9, 2, "3"}));

}  // namespace
