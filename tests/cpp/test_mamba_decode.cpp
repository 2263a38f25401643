// The Mamba decode steps' own paths against the reference blocks at L = 1: the same output,
// output states and carried state to the bit for every open-chunk length, batch size,
// worker count and vector width; a step the general run must take writes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/host/mamba2_decode_host.hpp"
#include "mamba/host/mamba3_decode_host.hpp"
#include "runtime/one_worker.hpp"
#include "mamba_test_support.hpp"
#include "transformer_test_support.hpp"
#include "test_support.hpp"

namespace mc = deruzo::mamba::checks;
namespace m2d = deruzo::mamba::host::mamba2_decode_host;
namespace m3d = deruzo::mamba::host::mamba3_decode_host;
using mamba_test::rnd;
using mamba_test::same_bits;
using transformer_test::address_of;
using transformer_test::Threads;

namespace {

// ---- Mamba-2 ----------------------------------------------------------------------------

// Caller buffers of one Mamba-2 step: the state a prefill of `rows` positions leaves, a new x.
struct M2Buffers {
  // The step works through raw addresses into these vectors, so they must stay alive and keep
  // their size while a step built on them is in use.
  mc::Mamba2Weights w;
  std::vector<float> x, conv_win, h, buf_xbc, buf_dtraw, y, h_last;
  std::int64_t buf_len = 0;
};

// Everything is drawn from the seed in a fixed order, so two calls with the same arguments give
// the same bits. The tests rely on this to start the reference and the decode step from equal
// buffers.
M2Buffers m2_buffers(std::int64_t B, std::int64_t dm, std::int64_t rows, unsigned seed) {
  M2Buffers b;
  b.w = mamba_test::mamba2_weights(dm, seed);
  std::mt19937 g(seed + 1);
  mc::Mamba2State st(B, b.w.dims);
  // With no rows the state stays as its constructor leaves it, which is the very first step of a
  // sequence.
  if (rows > 0) {
    const auto xp = rnd(g, B * rows * dm, -1.0f, 1.0f);
    mc::mamba2_block_oracle(b.w, xp, B, rows, 1e-3f, 0.1f, st);
  }
  b.conv_win = st.conv_win;
  b.h = st.h;
  b.buf_xbc = st.buf_xbc;
  b.buf_dtraw = st.buf_dtraw;
  b.buf_len = st.buf_len;
  b.x = rnd(g, B * dm, -1.0f, 1.0f);
  // The outputs start at 13 so that an element the step fails to write shows up in the comparison.
  b.y.assign(B * dm, 13.0f);
  b.h_last.assign(b.h.size(), 13.0f);
  return b;
}

m2d::Mamba2DecodeStep m2_step(M2Buffers& b, std::int64_t B, float lo, float hi) {
  // The order is the contract: from_slots receives bare addresses and cannot tell two lists apart.
  // x comes first, then nine weights, four state lists and two outputs, 16 in all.
  std::vector<float>* l[16] = {&b.x,
                               &b.w.norm_weight, &b.w.in_proj_weight, &b.w.conv1d_weight, &b.w.conv1d_bias,
                               &b.w.dt_bias, &b.w.A_log, &b.w.D, &b.w.norm_gated_weight, &b.w.out_proj_weight,
                               &b.conv_win, &b.h, &b.buf_xbc, &b.buf_dtraw, &b.y, &b.h_last};
  std::vector<std::int64_t> a;
  for (std::vector<float>* v : l) a.push_back(address_of(*v));
  return m2d::Mamba2DecodeStep::from_slots(a, B, b.w.dims.d_model, b.buf_len, lo, hi);
}

// The general run of one step: the reference block on copies, every output and state list.
std::int64_t m2_general(M2Buffers& b, std::int64_t B, float lo, float hi) {
  // The reference works on its own state, filled from the buffers, so b changes only through the
  // assignments after the run.
  mc::Mamba2State st(B, b.w.dims);
  st.conv_win = b.conv_win;
  st.h = b.h;
  st.buf_xbc = b.buf_xbc;
  st.buf_dtraw = b.buf_dtraw;
  st.buf_len = b.buf_len;
  const mc::Mamba2Stages s = mc::mamba2_block_oracle(b.w, b.x, B, 1, lo, hi, st);
  // The working length is the open chunk's rows plus the new one: with buf_len 44 on entry, t_work
  // is 45.
  EXPECT_EQ(s.buf_len_in, b.buf_len) << "the stage record keeps the state's buf_len on entry";
  EXPECT_EQ(s.t_work, b.buf_len + 1);
  b.y = s.out;
  b.h_last = s.h_final;
  b.conv_win = st.conv_win;
  b.h = st.h;
  b.buf_xbc = st.buf_xbc;
  b.buf_dtraw = st.buf_dtraw;
  // The new open-chunk length is only returned; b.buf_len keeps its old value, so a caller that
  // takes another step must store it.
  return st.buf_len;
}

// prefill is the number of positions run before the step, and lo and hi are the step-size bounds
// passed to both runs.
struct M2Case {
  const char* name;
  std::int64_t B, dm, prefill;
  float lo, hi;
  bool subnormals = false;
};

// Subnormal values (both signs) through x, the convolution and projection weights and the
// carried state: every flush on the way must act as the reference's does.
void sprinkle_subnormals(M2Buffers& b) {
  // The sign alternates from one planted value to the next: with stride 5, v[0] is 1e-40, v[5] is
  // -3e-39 and v[10] is 1e-40 again. Both magnitudes lie below the smallest normal float, about
  // 1.18e-38.
  auto sprinkle = [](std::vector<float>& v, std::size_t stride) {
    for (std::size_t i = 0; i < v.size(); i += stride) v[i] = (i / stride) % 2 == 0 ? 1e-40f : -3e-39f;
  };
  sprinkle(b.x, 5);
  sprinkle(b.w.conv1d_weight, 7);
  sprinkle(b.w.conv1d_bias, 3);
  sprinkle(b.w.in_proj_weight, 11);
  sprinkle(b.w.out_proj_weight, 13);
  sprinkle(b.conv_win, 3);
  sprinkle(b.h, 9);
  sprinkle(b.buf_xbc, 5);
  // A subnormal tap input met by a huge weight, and a subnormal weight by a huge input: only
  // flushing both operands of every step gives the reference's zero product.
  const std::size_t cd = b.w.conv1d_bias.size(), rows = b.conv_win.size() / (cd * 4);
  // This runs after the sprinkling, which would otherwise overwrite some of these values. The
  // planted indices are one apart: weight 1 pairs with window slot 2 and weight 2 with slot 3.
  // Left unflushed, the products would be 1e30 · -2e-40 = -2e-10 and 3e-39 · 1e30 = 3e-9, far too
  // large to be lost in the comparison.
  for (std::size_t c = 0; c < cd; c += 3) {
    b.w.conv1d_weight[c * 4 + 1] = 1e30f;
    b.w.conv1d_weight[c * 4 + 2] = 3e-39f;
    for (std::size_t r = 0; r < rows; ++r) {
      b.conv_win[(r * cd + c) * 4 + 2] = -2e-40f;
      b.conv_win[(r * cd + c) * 4 + 3] = 1e30f;
    }
  }
}

// The prefills are placed around a chunk of 256 rows. 255 and 511 leave 255 rows open, so the step
// completes a chunk; 256 leaves none, so the step writes the first row of a new one; 300 leaves
// 44. The reversed clamp has lo above hi, where the result depends on the order in which the two
// bounds are applied.
const M2Case kM2Cases[] = {
    {"fresh", 1, 64, 0, 1e-3f, 0.1f},
    {"second_row", 2, 32, 1, 1e-3f, 0.1f},
    {"mid_chunk", 1, 64, 300, 1e-3f, 0.1f},
    {"chunk_completes", 3, 32, 255, 1e-3f, 0.1f},
    {"first_row_after_a_chunk", 1, 32, 256, 1e-3f, 0.1f},
    {"clamp_reversed", 2, 64, 77, 0.5f, 0.01f},
    {"subnormals_mid_chunk", 2, 64, 130, 1e-3f, 0.1f, true},
    {"subnormals_chunk_completes", 1, 32, 511, 1e-3f, 0.1f, true},
    {"eight_heads_late_in_chunk", 2, 128, 230, 1e-3f, 0.1f},
};

class Mamba2Decode : public ::testing::TestWithParam<M2Case> {};

// The reference runs once, before any width or worker setting is made, and every combination of
// the two must then reproduce its bits.
TEST_P(Mamba2Decode, SameBitsAsTheReferenceBlock) {
  const M2Case& c = GetParam();
  M2Buffers ref = m2_buffers(c.B, c.dm, c.prefill, 5);
  // The reference and each tested copy must get the same sprinkling, or the two runs would start
  // from different inputs.
  if (c.subnormals) sprinkle_subnormals(ref);
  const std::int64_t want = m2_general(ref, c.B, c.lo, c.hi);
  for (const bool narrow : {false, true}) {
    // The narrow setting holds for as long as this object lives, so it covers all three worker
    // counts below.
    const test_support::VectorWidth kernel_width(narrow);
    // A null entry stands for the worker setting left unset.
    for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads t(n);
      // The step updates the state lists in place, so each combination needs fresh buffers.
      M2Buffers b = m2_buffers(c.B, c.dm, c.prefill, 5);
      if (c.subnormals) sprinkle_subnormals(b);
      std::int64_t got = -1;
      // True means that the step's own path did the work. A false return would leave the outputs
      // at their fill, so the test stops here instead of reporting each list.
      ASSERT_TRUE(m2d::mamba2_decode_fast(m2_step(b, c.B, c.lo, c.hi), got)) << c.name;
      const std::string at = std::string(c.name) + ", workers " + (n ? n : "unset") + (narrow ? ", narrow" : "");
      EXPECT_EQ(got, want) << at;
      EXPECT_TRUE(same_bits(b.y, ref.y)) << at;
      EXPECT_TRUE(same_bits(b.h_last, ref.h_last)) << at;
      EXPECT_TRUE(same_bits(b.conv_win, ref.conv_win)) << at;
      EXPECT_TRUE(same_bits(b.h, ref.h)) << at;
      EXPECT_TRUE(same_bits(b.buf_xbc, ref.buf_xbc)) << at;
      EXPECT_TRUE(same_bits(b.buf_dtraw, ref.buf_dtraw)) << at;
    }
  }
}

// The case names become part of the test names, which must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Mamba2Decode, ::testing::ValuesIn(kM2Cases),
                         [](const ::testing::TestParamInfo<M2Case>& i) { return std::string(i.param.name); });

TEST(Mamba2DecodeHandsBack, RefusalsAndOverlapsWriteNothing) {
  // A spoil changes either the buffers' contents, which the step sees through its addresses, or
  // the step's own fields. The lambdas capture nothing, so they convert to plain function
  // pointers.
  struct Spoil {
    const char* what;
    void (*apply)(M2Buffers&, m2d::Mamba2DecodeStep&);
  };
  // With five rows in the open chunk, the last elements of buf_xbc and buf_dtraw belong to rows
  // this step does not need. A NaN there must still hand the step back, so the scan covers the
  // whole lists and not just the open rows.
  const Spoil spoils[] = {
      {"NaN in x", [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.x[3] = std::nanf(""); }},
      {"infinity in out_proj", [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.w.out_proj_weight.back() = INFINITY; }},
      {"NaN in a stale open-chunk row",
       [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.buf_xbc.back() = std::nanf(""); }},
      {"NaN in a stale step size", [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.buf_dtraw.back() = std::nanf(""); }},
      {"infinity in h", [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.h[100] = -INFINITY; }},
      // The last pair's state, read while the other pairs' gate columns feed out_proj.
      {"NaN at the end of h", [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.h.back() = std::nanf(""); }},
      {"buf_len 256", [](M2Buffers&, m2d::Mamba2DecodeStep& s) { s.buf_len = 256; }},
      {"negative buf_len", [](M2Buffers&, m2d::Mamba2DecodeStep& s) { s.buf_len = -1; }},
      {"width not a multiple of 32", [](M2Buffers&, m2d::Mamba2DecodeStep& s) { s.d_model = 48; }},
      {"y inside h_last", [](M2Buffers& b, m2d::Mamba2DecodeStep& s) { s.y = b.h_last.data() + 8; }},
      {"h is buf_xbc", [](M2Buffers& b, m2d::Mamba2DecodeStep& s) { s.h = b.buf_xbc.data(); }},
  };
  // One pair, and eight (two sequences of four heads) over several workers.
  struct Shape {
    std::int64_t B, dm;
  };
  for (const Shape sh : {Shape{1, 32}, Shape{2, 128}}) {
    for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads t(n);
      for (const Spoil& sp : spoils) {
        M2Buffers b = m2_buffers(sh.B, sh.dm, 5, 9);
        // The step is built before the spoil is applied, because some spoils redirect its pointers
        // or change its sizes.
        m2d::Mamba2DecodeStep s = m2_step(b, sh.B, 1e-3f, 0.1f);
        sp.apply(b, s);
        // The copy is taken after the spoil, so the planted value does not count as a write. The
        // comparison is by bits, which lets a planted NaN equal itself.
        const M2Buffers before = b;
        std::int64_t got = -1;
        const std::string at = std::string(sp.what) + ", d_model " + std::to_string(sh.dm) + ", workers " +
                               (n ? n : "unset");
        EXPECT_FALSE(m2d::mamba2_decode_fast(s, got)) << at;
        // A step handed back must leave the new length alone as well, so got keeps the -1 it
        // started with.
        EXPECT_EQ(got, -1) << at;
        EXPECT_TRUE(same_bits(b.y, before.y) && same_bits(b.h_last, before.h_last) &&
                    same_bits(b.conv_win, before.conv_win) && same_bits(b.h, before.h) &&
                    same_bits(b.buf_xbc, before.buf_xbc) && same_bits(b.buf_dtraw, before.buf_dtraw))
            << at;
      }
    }
  }
}

// ---- Mamba-3 ----------------------------------------------------------------------------

// Caller buffers of one Mamba-3 step: the ten state lists a prefill of `rows` tokens leaves
// (input states not pending), a new x, and the five outputs.
struct M3Buffers {
  // The order of state is that of state_lists below; out holds the last h, k, v and theta, in that
  // order.
  mc::Mamba3Weights w;
  std::vector<float> x, state[10], y, out[4];
  std::int64_t buf_len = 0;
};

// This order is shared by the builder, the slot list and the reference run, so the numbers used
// elsewhere depend on it: 0 is theta, 1 is h, 7 is buf_adt, 8 and 9 are the input states. The
// pointer leads into st, and i must be below 10.
std::vector<float>* state_lists(mc::Mamba3State& st, std::size_t i) {
  std::vector<float>* l[10] = {&st.theta,   &st.h,       &st.buf_qrot, &st.buf_krot,       &st.buf_v,
                               &st.buf_dt,  &st.buf_sig, &st.buf_adt,  &st.input_states_k, &st.input_states_v};
  return l[i];
}

M3Buffers m3_buffers(std::int64_t B, std::int64_t dm, std::int64_t rows, unsigned seed) {
  M3Buffers b;
  b.w = mamba_test::mamba3_weights(dm, seed);
  std::mt19937 g(seed + 1);
  mc::Mamba3State st(B, b.w.dims);
  if (rows > 0) {
    const auto xp = rnd(g, B * rows * dm, -1.0f, 1.0f);
    mc::mamba3_block_oracle(b.w, xp, B, rows, st);
  }
  for (std::size_t i = 0; i < 10; ++i) b.state[i] = *state_lists(st, i);
  // Not pending: the step neither reads nor changes them.
  b.state[8] = rnd(g, static_cast<std::int64_t>(b.state[8].size()), -1.0f, 1.0f);
  // Random contents make a stray write visible, which a list of zeros could hide if the write were
  // zero too.
  b.state[9] = rnd(g, static_cast<std::int64_t>(b.state[9].size()), -1.0f, 1.0f);
  b.buf_len = st.buf_len;
  b.x = rnd(g, B * dm, -1.0f, 1.0f);
  b.y.assign(B * dm, 13.0f);
  // Each output has the size of the state it reports, so the indices follow the order of out: h is
  // list 1, k is 8, v is 9 and theta is 0.
  const std::size_t n_out[4] = {b.state[1].size(), b.state[8].size(), b.state[9].size(), b.state[0].size()};
  for (int i = 0; i < 4; ++i) b.out[i].assign(n_out[i], 13.0f);
  return b;
}

// The slots are x, nine weights, ten state lists, y and four outputs: 1 + 9 + 10 + 1 + 4 = 25. The
// closing 0 marks the input states as not pending.
m3d::Mamba3DecodeStep m3_step(M3Buffers& b, std::int64_t B) {
  std::vector<float>* w[9] = {&b.w.norm_weight, &b.w.in_proj_weight, &b.w.dt_bias, &b.w.B_norm_weight,
                              &b.w.C_norm_weight, &b.w.B_bias, &b.w.C_bias, &b.w.D, &b.w.out_proj_weight};
  std::vector<std::int64_t> a = {address_of(b.x)};
  for (std::vector<float>* v : w) a.push_back(address_of(*v));
  for (std::vector<float>& v : b.state) a.push_back(address_of(v));
  a.push_back(address_of(b.y));
  for (std::vector<float>& v : b.out) a.push_back(address_of(v));
  return m3d::Mamba3DecodeStep::from_slots(a, B, b.w.dims.d_model, b.buf_len, 0);
}

// As with Mamba-2, the reference runs on a state of its own, and the new length is returned
// without being stored in b.
std::int64_t m3_general(M3Buffers& b, std::int64_t B) {
  mc::Mamba3State st(B, b.w.dims);
  for (std::size_t i = 0; i < 10; ++i) *state_lists(st, i) = b.state[i];
  st.buf_len = b.buf_len;
  const mc::Mamba3Stages s = mc::mamba3_block_oracle(b.w, b.x, B, 1, st);
  b.y = s.y;
  b.out[0] = s.hlast;
  b.out[1] = s.k_last;
  b.out[2] = s.v_last;
  b.out[3] = s.thl;
  for (std::size_t i = 0; i < 10; ++i) b.state[i] = *state_lists(st, i);
  return st.buf_len;
}

struct M3Case {
  const char* name;
  std::int64_t B, dm, prefill;
};

// The chunk here is 64 rows, and unlike Mamba-2 a full one is a valid starting point: the step
// after 63 rows fills the chunk, and the step after 64 opens the next. The accepted buf_len
// therefore reaches 64, and the refusal test uses 65.
const M3Case kM3Cases[] = {
    {"fresh", 1, 64, 0},
    {"second_token", 2, 32, 1},
    {"mid_chunk", 1, 64, 30},
    {"chunk_fills", 3, 32, 63},
    {"chunk_full_so_a_new_one_opens", 1, 64, 64},
    {"again_after_two_chunks", 2, 32, 128},
    {"one_row_into_a_chunk", 1, 32, 65},
};

class Mamba3Decode : public ::testing::TestWithParam<M3Case> {};

TEST_P(Mamba3Decode, SameBitsAsTheReferenceBlock) {
  const M3Case& c = GetParam();
  M3Buffers ref = m3_buffers(c.B, c.dm, c.prefill, 7);
  const std::int64_t want = m3_general(ref, c.B);
  for (const bool narrow : {false, true}) {
    const test_support::VectorWidth kernel_width(narrow);
    for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads t(n);
      // Fresh buffers again, since the step advances the state lists in place.
      M3Buffers b = m3_buffers(c.B, c.dm, c.prefill, 7);
      std::int64_t got = -1;
      ASSERT_TRUE(m3d::mamba3_decode_fast(m3_step(b, c.B), got)) << c.name;
      const std::string at = std::string(c.name) + ", workers " + (n ? n : "unset") + (narrow ? ", narrow" : "");
      EXPECT_EQ(got, want) << at;
      EXPECT_TRUE(same_bits(b.y, ref.y)) << at;
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(b.out[i], ref.out[i])) << at << ", output state " << i;
      // All ten lists are compared, so the input states must come through with the bits they had
      // before the step.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(same_bits(b.state[i], ref.state[i])) << at << ", state list " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Mamba3Decode, ::testing::ValuesIn(kM3Cases),
                         [](const ::testing::TestParamInfo<M3Case>& i) { return std::string(i.param.name); });

// Steps one after another on one carried state across a chunk's end: a step with a short
// open chunk follows long ones on the same threads, whose working lists then hold rows the
// short step must not read.
TEST(MambaDecodeSteps, CarriedAcrossAChunkEndMatchTheReferenceBlock) {
  struct Run {
    int family;
    std::int64_t B, dm, prefill, steps;
  };
  // Each run fills a chunk partway and goes on. From 252 rows, the step with i = 3 reaches 256 and
  // three more follow in the new chunk; from 254, i = 1 completes it and two follow. For Mamba-3,
  // 60 rows reach 64 at i = 3 and 62 rows at i = 1, with four and three steps after that.
  const Run runs[] = {{2, 1, 128, 252, 7}, {2, 2, 64, 254, 4}, {3, 1, 128, 60, 8}, {3, 2, 64, 62, 5}};
  for (const Run& r : runs) {
    for (const char* n : {"3", static_cast<const char*>(nullptr)}) {
      Threads t(n);
      M2Buffers a2, b2;
      M3Buffers a3, b3;
      // The a buffers go through the reference and the b buffers through the decode step; both
      // start as copies of one another.
      if (r.family == 2) a2 = b2 = m2_buffers(r.B, r.dm, r.prefill, 9);
      if (r.family == 3) a3 = b3 = m3_buffers(r.B, r.dm, r.prefill, 9);
      // The generator lives across the steps, so each step gets a new x, and it is seeded again
      // for each worker count, so those see the same sequence.
      std::mt19937 g(21);
      for (std::int64_t i = 0; i < r.steps; ++i) {
        const std::string at = "Mamba-" + std::to_string(r.family) + ", B " + std::to_string(r.B) + ", step " +
                               std::to_string(i) + ", workers " + (n ? n : "unset");
        std::int64_t got = -1;
        if (r.family == 2) {
          a2.x = b2.x = rnd(g, r.B * r.dm, -1.0f, 1.0f);
          const std::int64_t want = m2_general(a2, r.B, 1e-3f, 0.1f);
          ASSERT_TRUE(m2d::mamba2_decode_fast(m2_step(b2, r.B, 1e-3f, 0.1f), got)) << at;
          // Both sides must carry their new length into the next step, since neither run stores it
          // in the buffers; the next m2_step call reads it from b2.
          b2.buf_len = got;
          a2.buf_len = want;
          // These checks stop the test at the first difference, because the state is carried on
          // and each later step would only repeat it.
          ASSERT_EQ(got, want) << at;
          ASSERT_TRUE(same_bits(b2.y, a2.y)) << at;
          ASSERT_TRUE(same_bits(b2.h_last, a2.h_last)) << at;
          ASSERT_TRUE(same_bits(b2.h, a2.h)) << at;
          ASSERT_TRUE(same_bits(b2.buf_xbc, a2.buf_xbc)) << at;
        } else {
          a3.x = b3.x = rnd(g, r.B * r.dm, -1.0f, 1.0f);
          const std::int64_t want = m3_general(a3, r.B);
          ASSERT_TRUE(m3d::mamba3_decode_fast(m3_step(b3, r.B), got)) << at;
          b3.buf_len = got;
          a3.buf_len = want;
          ASSERT_EQ(got, want) << at;
          ASSERT_TRUE(same_bits(b3.y, a3.y)) << at;
          for (int o = 0; o < 4; ++o) ASSERT_TRUE(same_bits(b3.out[o], a3.out[o])) << at << ", output state " << o;
          // Lists 8 and 9 are left out here: they are the input states that are not pending, and
          // the single-step test compares them.
          for (int o = 0; o < 8; ++o) ASSERT_TRUE(same_bits(b3.state[o], a3.state[o])) << at << ", state list " << o;
        }
      }
    }
  }
}

TEST(Mamba3DecodeHandsBack, RefusalsPendingAndOverlapsWriteNothing) {
  struct Spoil {
    const char* what;
    void (*apply)(M3Buffers&, m3d::Mamba3DecodeStep&);
  };
  // With five rows buffered, the end of list 7 is a stale row, and a NaN there is enough to hand
  // the step back. The pending spoil changes only the flag, so the contents alone would have been
  // accepted.
  const Spoil spoils[] = {
      {"NaN in x", [](M3Buffers& b, m3d::Mamba3DecodeStep&) { b.x[3] = std::nanf(""); }},
      {"infinity in C_bias", [](M3Buffers& b, m3d::Mamba3DecodeStep&) { b.w.C_bias[5] = INFINITY; }},
      {"NaN in out_proj", [](M3Buffers& b, m3d::Mamba3DecodeStep&) { b.w.out_proj_weight.back() = std::nanf(""); }},
      {"NaN in a stale buffer row", [](M3Buffers& b, m3d::Mamba3DecodeStep&) { b.state[7].back() = std::nanf(""); }},
      {"infinity in theta", [](M3Buffers& b, m3d::Mamba3DecodeStep&) { b.state[0][1] = INFINITY; }},
      {"input states pending", [](M3Buffers&, m3d::Mamba3DecodeStep& s) { s.pending = 1; }},
      {"buf_len 65", [](M3Buffers&, m3d::Mamba3DecodeStep& s) { s.buf_len = 65; }},
      {"width not a multiple of 32", [](M3Buffers&, m3d::Mamba3DecodeStep& s) { s.d_model = 40; }},
      {"y inside input_states.k", [](M3Buffers& b, m3d::Mamba3DecodeStep& s) { s.y = b.state[8].data() + 4; }},
      {"output h is state h", [](M3Buffers& b, m3d::Mamba3DecodeStep& s) { s.h_last = b.state[1].data(); }},
  };
  for (const Spoil& sp : spoils) {
    M3Buffers b = m3_buffers(1, 32, 5, 11);
    m3d::Mamba3DecodeStep s = m3_step(b, 1);
    sp.apply(b, s);
    // Taken after the spoil, so that only writes made by the call itself can differ.
    const M3Buffers before = b;
    std::int64_t got = -1;
    EXPECT_FALSE(m3d::mamba3_decode_fast(s, got)) << sp.what;
    EXPECT_EQ(got, -1) << sp.what;
    bool untouched = same_bits(b.y, before.y);
    for (int i = 0; i < 4; ++i) untouched = untouched && same_bits(b.out[i], before.out[i]);
    for (int i = 0; i < 10; ++i) untouched = untouched && same_bits(b.state[i], before.state[i]);
    EXPECT_TRUE(untouched) << sp.what;
  }
}

// A slot list of another length is the caller's broken promise: each builder ends the
// process with the abort line of its own unit.
TEST(MambaDecodeDeathTest, ASlotListOfAnotherLengthIsAnInternalError) {
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // fork, which matters in a process that may already have worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Twenty matches neither 16 nor 25, so one list serves both builders. Its addresses are all
  // null, so the length has to be checked before any of them is used.
  const std::vector<std::int64_t> a(20, 0);
  // The abort line goes to standard output; each child sends it where the check reads.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        m2d::Mamba2DecodeStep::from_slots(a, 1, 32, 0, 1e-3f, 0.1f);
      },
      "ABORT: .*mamba2_decode_host.cpp:[0-9]+: mamba2 decode step: the slot list must hold 16 addresses");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        m3d::Mamba3DecodeStep::from_slots(a, 1, 32, 0, 0);
      },
      "ABORT: .*mamba3_decode_host.cpp:[0-9]+: mamba3 decode step: the slot list must hold 25 addresses");
}

// An output over an input is apart: the step reads every input before its first store, so
// its own path runs with its workers; written buffers over each other hand it back,
// shared; a refusal hands it back unjudged.
TEST(MambaDecodeHandsBack, SharedPlacements) {
  // runs is the expected return value, and shared is what the call must report through its third
  // argument. Only overlapping written buffers give shared; a refusal gives false for both.
  struct Placed2 {
    const char* what;
    void (*apply)(M2Buffers&, m2d::Mamba2DecodeStep&);
    bool runs, shared;
  };
  // y over out_proj runs because out_proj is only read, while y inside h_last does not, as both
  // are written.
  const Placed2 placed2[] = {
      {"buffers apart", [](M2Buffers&, m2d::Mamba2DecodeStep&) {}, true, false},
      {"h_last inside in_proj",
       [](M2Buffers& b, m2d::Mamba2DecodeStep& s) { s.h_last = b.w.in_proj_weight.data() + 3; }, true, false},
      {"y over out_proj", [](M2Buffers& b, m2d::Mamba2DecodeStep& s) { s.y = b.w.out_proj_weight.data(); }, true,
       false},
      {"y inside h_last", [](M2Buffers& b, m2d::Mamba2DecodeStep& s) { s.y = b.h_last.data() + 8; }, false, true},
      {"y over x with buf_len 256",
       [](M2Buffers& b, m2d::Mamba2DecodeStep& s) {
         s.y = b.x.data();
         s.buf_len = 256;
       },
       false, false},
      {"NaN in x, buffers apart", [](M2Buffers& b, m2d::Mamba2DecodeStep&) { b.x[3] = std::nanf(""); }, false, false},
  };
  for (const Placed2& p : placed2) {
    M2Buffers b = m2_buffers(1, 32, 5, 9);
    m2d::Mamba2DecodeStep s = m2_step(b, 1, 1e-3f, 0.1f);
    p.apply(b, s);
    std::int64_t got = -1;
    // The flag starts at the opposite of the expected value, so the check fails if the call leaves
    // it unset.
    bool shared = !p.shared;
    EXPECT_EQ(m2d::mamba2_decode_fast(s, got, shared), p.runs) << p.what;
    EXPECT_EQ(shared, p.shared) << p.what;
  }
  struct Placed3 {
    const char* what;
    void (*apply)(M3Buffers&, m3d::Mamba3DecodeStep&);
    bool runs, shared;
  };
  // theta is itself written by the step, yet it may lie over x, which is only read. With
  // theta_last over theta two written buffers meet, so the step is handed back.
  const Placed3 placed3[] = {
      {"buffers apart", [](M3Buffers&, m3d::Mamba3DecodeStep&) {}, true, false},
      {"k_last over B_bias", [](M3Buffers& b, m3d::Mamba3DecodeStep& s) { s.k_last = b.w.B_bias.data(); }, true,
       false},
      {"theta over x", [](M3Buffers& b, m3d::Mamba3DecodeStep& s) { s.theta = b.x.data(); }, true, false},
      {"y over out_proj", [](M3Buffers& b, m3d::Mamba3DecodeStep& s) { s.y = b.w.out_proj_weight.data(); }, true,
       false},
      {"theta_last over theta", [](M3Buffers&, m3d::Mamba3DecodeStep& s) { s.theta_last = s.theta; }, false,
       true},
      {"output h is state h", [](M3Buffers& b, m3d::Mamba3DecodeStep& s) { s.h_last = b.state[1].data(); }, false,
       true},
      {"y over x with input states pending",
       [](M3Buffers& b, m3d::Mamba3DecodeStep& s) {
         s.y = b.x.data();
         s.pending = 1;
       },
       false, false},
  };
  for (const Placed3& p : placed3) {
    M3Buffers b = m3_buffers(1, 32, 5, 11);
    m3d::Mamba3DecodeStep s = m3_step(b, 1);
    p.apply(b, s);
    std::int64_t got = -1;
    bool shared = !p.shared;
    EXPECT_EQ(m3d::mamba3_decode_fast(s, got, shared), p.runs) << p.what;
    EXPECT_EQ(shared, p.shared) << p.what;
  }
}

// y laid over x, as a caller stepping its residual stream in place: the step's own paths
// keep their workers (no one-worker scope) and give the general runs' bits at every worker
// count.
TEST(MambaDecodeHandsBack, YOverXGivesTheGeneralBits) {
  M2Buffers ref2 = m2_buffers(2, 64, 7, 13);
  M3Buffers ref3 = m3_buffers(2, 64, 7, 15);
  std::int64_t want2 = 0, want3 = 0;
  {
    // The inner block ends the one-worker setting before the loop makes its own.
    Threads t("1");
    want2 = m2_general(ref2, 2, 1e-3f, 0.1f);
    want3 = m3_general(ref3, 2);
  }
  for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
    Threads t(n);
    const std::string at = std::string("workers ") + (n ? n : "unset");
    M2Buffers b2 = m2_buffers(2, 64, 7, 13);
    m2d::Mamba2DecodeStep s2 = m2_step(b2, 2, 1e-3f, 0.1f);
    // The output now lands in b2.x, so that list is compared with the reference's y below, and
    // b2.y takes no part.
    s2.y = b2.x.data();
    std::int64_t got = -1;
    bool shared = true;
    // The counter is read just before the call; an unchanged value afterwards shows that no
    // one-worker scope was entered on the way.
    std::int64_t scopes = deruzo_runtime_scopes_entered();
    ASSERT_TRUE(m2d::mamba2_decode_fast(s2, got, shared)) << at;
    EXPECT_FALSE(shared) << at;
    EXPECT_EQ(deruzo_runtime_scopes_entered(), scopes) << at;
    EXPECT_EQ(got, want2) << at;
    EXPECT_TRUE(same_bits(b2.x, ref2.y) && same_bits(b2.h_last, ref2.h_last) &&
                same_bits(b2.conv_win, ref2.conv_win) && same_bits(b2.h, ref2.h) &&
                same_bits(b2.buf_xbc, ref2.buf_xbc) && same_bits(b2.buf_dtraw, ref2.buf_dtraw))
        << "Mamba-2, " << at;
    M3Buffers b3 = m3_buffers(2, 64, 7, 15);
    m3d::Mamba3DecodeStep s3 = m3_step(b3, 2);
    s3.y = b3.x.data();
    // got, shared and the scope count are set again, so that nothing left by the Mamba-2 half can
    // satisfy the checks on this one.
    got = -1;
    shared = true;
    scopes = deruzo_runtime_scopes_entered();
    ASSERT_TRUE(m3d::mamba3_decode_fast(s3, got, shared)) << at;
    EXPECT_FALSE(shared) << at;
    EXPECT_EQ(deruzo_runtime_scopes_entered(), scopes) << at;
    EXPECT_EQ(got, want3) << at;
    bool same3 = same_bits(b3.x, ref3.y);
    for (int o = 0; o < 4; ++o) same3 = same3 && same_bits(b3.out[o], ref3.out[o]);
    for (int o = 0; o < 10; ++o) same3 = same3 && same_bits(b3.state[o], ref3.state[o]);
    EXPECT_TRUE(same3) << "Mamba-3, " << at;
  }
}

}  // namespace
