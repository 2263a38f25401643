// The Mamba-3 prefill backward below the module: the entry's refusals and their order, the
// 32-bit count limits at their edges, and the stage driver handing back what it took over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "mamba/host/gen/identity_trace.hpp"
#include "mamba/host/gen/mamba3.hpp"
#include "mamba/host/gen/mamba3_prefill_backward.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba_test_support.hpp"

namespace pb = deruzo::mamba::host::gen::mamba3_prefill_backward;
namespace m3 = deruzo::mamba::host::gen::mamba3;
using deruzo::mamba::host::device_shim::DeviceContext;
using mamba_test::refusal_of;

namespace {

using I = std::int64_t;

// Both texts are compared whole, so a change of wording in the entry has to be made here too.
const std::string kPositive = "mamba3 backward: B and L must be positive";
const std::string kLengths = "mamba3 backward: input and grad_output lengths must equal B*L*d_model";

TEST(Mamba3PrefillBackward, RefusalsComeInOrderBeforeAnyWork) {
  const auto w = mamba_test::mamba3_weights(32, 1);
  struct Case { I B, L, nx, ng; std::string text; };
  // E is the one length that B = 2, L = 3 and d_model = 32 accept, 2·3·32 = 192. The first row
  // breaks both rules at once and must report the positivity text, which pins the order of the
  // checks.
  const I E = 2 * 3 * 32;
  const std::vector<Case> cases = {
      {0, 3, E + 1, E, kPositive},   // positivity before the lengths
      {2, -1, E, E, kPositive},
      {2, 3, E + 1, E + 1, kLengths},
      {2, 3, E, E - 1, kLengths},
      {I{1} << 40, I{1} << 40, E, E, kLengths},  // B·L·d_model saturates instead of wrapping
      {2, 3, E, E, "(no refusal)"},
  };
  for (const Case& c : cases) {
    // The lengths come from nx and ng, not from B and L, so the row with 2^40 allocates just 192
    // floats for each list.
    const std::vector<float> x(c.nx, 0.25f), g(c.ng, 0.5f);
    EXPECT_EQ(refusal_of([&] { pb::mamba3_prefill_backward(w, x, g, c.B, c.L, std::nullopt); }), c.text)
        << c.B << " " << c.L << " " << c.nx << " " << c.ng;
  }
}

TEST(Mamba3PrefillBackward, CountLimitsAtTheirEdges) {
  struct Case { I B, L, dm, H; std::string text; };
  const std::string at = "mamba3 backward: ";
  // L = 64 gives nc = 1 and L = 65 gives nc = 2: 2048·2·64·8192 is exactly 2^31 and refused, while
  // at L = 64 it is 2^30 and the keep count, 2048·64·64·323, is reported instead. At L = 129 the
  // chunk product is over as well, yet B*L*W is named, so that check comes first. The two huge
  // rows show a product held at the largest int64.
  const std::vector<Case> cases = {
      {262143, 1, 32, 1, "(no refusal)"},  // B·nc·H·8192 = 2^31 − 8192
      {262144, 1, 32, 1, at + "B*nc*nheads*8192 must be below 2^31, got 2147483648"},
      {2048, 65, 2048, 64, at + "B*nc*nheads*8192 must be below 2^31, got 2147483648"},
      {2048, 64, 2048, 64, at + "B*keep*nheads*323 must be below 2^31, got 2709520384"},
      {2048, 129, 2048, 64, at + "B*L*W must be below 2^31, got 2291073024"},
      {I{1} << 40, I{1} << 40, 32, 1, at + "B*L*W must be below 2^31, got 9223372036854775807"},
      {1, I{1} << 62, 32, 1, at + "B*L*W must be below 2^31, got 9223372036854775807"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of([&] { pb::mamba3_require_32bit_counts(c.B, c.L, c.dm, c.H); }), c.text)
        << c.B << " " << c.L << " " << c.dm;
}

// The driver with timing off: no line, the clock handed back as given, the weights, x and dy
// the very buffers it took, unchanged, and the gradient buffers at least their counts.
TEST(Mamba3PrefillBackward, DriverHandsBackWhatItTookOver) {
  namespace mm = deruzo::mamba::host::gen::modeling_mamba;
  // L = 65 is one row past a chunk of 64, so the backward runs over two chunks.
  const I B = 2, L = 65, dm = 64;
  const auto w = mamba_test::mamba3_weights(dm, 2);
  std::mt19937 gen(4);
  const std::vector<float> x = mamba_test::rnd(gen, B * L * dm, -1.0f, 1.0f);
  const std::vector<float> g = mamba_test::rnd(gen, B * L * dm, -1.0f, 1.0f);
  const DeviceContext ctx;
  m3::Mamba3DeviceWeights dw(ctx, w);
  m3::Mamba3DeviceState state(B, w.dims);
  m3::Mamba3DeviceStages stages(B, L, 0, w.dims);
  auto xd = mm::mamba_upload(ctx, x);
  // The forward has to run first: it fills the stages that the driver is handed below.
  m3::mamba3_block_forward(ctx, stages, state, dw, xd, B, L,
                           deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(), "t");
  // Both addresses are taken before the moves below, after which dw and xd no longer own these
  // buffers.
  const float* in_proj = dw.in_proj_weight.data();
  const float* xp = xd.data();
  testing::internal::CaptureStdout();
  // The false turns timing off, and 12345 is an arbitrary clock that must come back unchanged.
  pb::Mamba3BackwardResult r = pb::mamba3_prefill_backward_on(ctx, std::move(dw), stages, std::move(xd),
                                                              mm::mamba_upload(ctx, g), B, L, w.dims, false, 12345);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r.clock, 12345);
  EXPECT_EQ(r.weights.in_proj_weight.data(), in_proj);
  EXPECT_EQ(r.x.data(), xp);
  EXPECT_TRUE(mamba_test::same_bits(mm::mamba_download(ctx, r.x, B * L * dm), x));
  EXPECT_TRUE(mamba_test::same_bits(mm::mamba_download(ctx, r.dy, B * L * dm), g));
  EXPECT_TRUE(mamba_test::same_bits(mm::mamba_download(ctx, r.weights.in_proj_weight, w.in_proj_weight.size()),
                                    w.in_proj_weight));
  const I H = w.dims.nheads;
  // These two buffers may be longer than their counts, so only a lower bound holds; the three
  // below must match exactly.
  EXPECT_GE(r.dx.length(), B * L * dm);
  EXPECT_GE(r.d_in_proj_weight.length(), w.dims.in_proj_width() * dm);
  EXPECT_EQ(r.d_B_norm_weight.length(), 128);
  EXPECT_EQ(r.d_C_bias.length(), H * 128);
  EXPECT_EQ(r.d_out_proj_weight.length(), dm * w.dims.d_inner);
}

}  // namespace
