// The decode step's own path against the general host forward: same y and caches to the
// bit for every option family, cache layout, batch size, worker count and vector width; a
// step the general path must take (a refusal, overlapping outputs) writes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "transformer/block_options.hpp"
#include "transformer/host/transformer_block_host.hpp"
#include "transformer/host/transformer_decode_host.hpp"
#include "runtime/one_worker.hpp"
#include "transformer_test_support.hpp"
#include "test_support.hpp"

namespace bo = deruzo::transformer::block_options;
namespace tbh = deruzo::transformer::host::transformer_block_host;
namespace tdh = deruzo::transformer::host::transformer_decode_host;
using transformer_test::randn;
using transformer_test::address_of;
using transformer_test::Threads;

namespace {


struct Case {
  const char* name;
  std::int64_t B, d, h, kv, e, f, max_tokens, cached, window;
  int family;  // 0 defaults, 1 every bias with layernorm and geglu, 2 qk_norm, offset norm, softcap,
               // partial rope and llama3 scaling, 3 ungated gelu_tanh
};

bo::BlockOptions options_of(int family) {
  bo::BlockOptions o;
  if (family == 1) {
    o.qkv_bias = o.o_bias = o.norm_bias = o.mlp_bias = true;
    o.norm_kind = 1;
    o.mlp_kind = 3;
  } else if (family == 2) {
    o.qk_norm = true;
    o.norm_kind = 2;
    o.attn_softcap = 30.0f;
    o.rope_dim = 8;
    o.rope_scaling = 2;
    o.rope_factor = 8.0f;
    o.original_max_position_embeddings = 16;
    o.rope_theta = 500000.0f;
  } else if (family == 3) {
    o.mlp_kind = 2;
  }
  return o;
}

// Caller buffers of one step, filled from a seed.
struct Buffers {
  std::vector<float> x, w[9], tail[11], k, v, y;
};

Buffers make_buffers(const Case& c, const bo::BlockOptions& o, unsigned seed) {
  std::mt19937 g(seed);
  Buffers b;
  const std::size_t d = c.d, q = c.h * c.e, kv = c.kv * c.e, f = c.f;
  const float s = 1.0f / std::sqrt(static_cast<float>(d));
  b.x = randn(g, c.B * d, 1.0f);
  b.w[0] = randn(g, d, 0.1f);
  b.w[1] = randn(g, d, 0.1f);
  for (auto& v : b.w[0]) v += 1.0f;
  for (auto& v : b.w[1]) v += 1.0f;
  b.w[2] = randn(g, q * d, s);
  b.w[3] = randn(g, kv * d, s);
  b.w[4] = randn(g, kv * d, s);
  b.w[5] = randn(g, q * d, s);
  if (o.gated()) b.w[6] = randn(g, f * d, s);
  b.w[7] = randn(g, f * d, s);
  b.w[8] = randn(g, f * d, s);
  const std::size_t n_tail[11] = {q, kv, kv, d, d, d, f, d, f, static_cast<std::size_t>(c.e),
                                  static_cast<std::size_t>(c.e)};
  const bool on[11] = {o.qkv_bias, o.qkv_bias, o.qkv_bias, o.o_bias, o.norm_bias, o.norm_bias, o.mlp_bias,
                       o.mlp_bias, o.mlp_bias && o.gated(), o.qk_norm, o.qk_norm};
  for (int i = 0; i < 11; ++i)
    if (on[i]) b.tail[i] = randn(g, n_tail[i], 0.2f);
  const std::int64_t cap = c.window > 0 ? c.window : c.max_tokens;
  const std::size_t n_cache = c.B * c.kv * cap * c.e;
  b.k = randn(g, n_cache, 0.5f);
  b.v = randn(g, n_cache, 0.5f);
  if (c.window == 0) {
    // Past the carried positions: mostly zeros, with stray values and a -0.0 the step must clear.
    const std::size_t used = c.B * c.kv * c.cached * c.e;
    for (std::size_t i = used; i < n_cache; ++i) b.k[i] = b.v[i] = 0.0f;
    for (const std::size_t at : {used + 1, used + 37, (used + n_cache) / 2, n_cache - 1}) {
      if (at >= n_cache) continue;
      b.k[at] = 7.0f;
      b.v[at] = -0.0f;
    }
  }
  b.k[0] = 1e-40f;  // a subnormal carried position keeps its bits
  b.y.assign(c.B * d, 13.0f);
  return b;
}

tdh::DecodeStep step_of(const Case& c, const bo::BlockOptions& o, Buffers& b) {
  std::vector<std::int64_t> a = {address_of(b.x)};
  for (auto& w : b.w) a.push_back(address_of(w));
  for (auto* v : {&b.k, &b.v, &b.y}) a.push_back(address_of(*v));
  for (auto& t : b.tail) a.push_back(address_of(t));
  return tdh::DecodeStep::from_slots(a, c.B, c.d, c.h, c.kv, c.e, c.f, c.max_tokens, c.cached, c.window, o);
}

// The general path: weights assembled from copies, the host forward, the caches packed back.
void general_step(const Case& c, const bo::BlockOptions& o, Buffers& b) {
  tbh::WeightLists l;
  deruzo::core::F32List* req[9] = {&l.input_layernorm_weight, &l.post_attention_layernorm_weight, &l.q_proj_weight,
                                   &l.k_proj_weight, &l.v_proj_weight, &l.o_proj_weight, &l.gate_proj_weight,
                                   &l.up_proj_weight, &l.down_proj_weight};
  deruzo::core::F32List* opt[11] = {&l.q_proj_bias, &l.k_proj_bias, &l.v_proj_bias, &l.o_proj_bias,
                                    &l.input_layernorm_bias, &l.post_attention_layernorm_bias, &l.up_proj_bias,
                                    &l.down_proj_bias, &l.gate_proj_bias, &l.q_norm_weight, &l.k_norm_weight};
  for (int i = 0; i < 9; ++i) *req[i] = std::vector<float>(b.w[i]);
  for (int i = 0; i < 11; ++i) *opt[i] = std::vector<float>(b.tail[i]);
  const auto w = tbh::transformer_host_weights_opts(c.d, c.h, c.kv, c.e, c.f, c.max_tokens, o, std::move(l));
  const tbh::HostForwardResult r =
      tbh::transformer_host_forward(w, b.x, c.B, 1, c.max_tokens, c.cached, c.window, b.k, b.v, true, false);
  std::memcpy(b.y.data(), r.y.data(), r.y.size() * 4);
  tbh::write_caches(r, b.k.data(), b.v.data());
}

bool same(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

const Case kCases[] = {
    {"defaults_gqa", 1, 64, 4, 2, 16, 96, 40, 23, 0, 0},
    {"first_position", 1, 64, 4, 2, 16, 96, 8, 0, 0, 0},
    {"last_position", 2, 64, 4, 1, 16, 96, 12, 11, 0, 0},
    {"biases_layernorm_geglu", 3, 32, 2, 2, 16, 40, 20, 9, 0, 1},
    {"qk_norm_softcap_llama3", 2, 64, 4, 2, 16, 48, 30, 17, 0, 2},
    {"ungated_gelu_tanh", 1, 32, 4, 4, 8, 72, 16, 5, 0, 3},
    {"ring_not_full", 2, 64, 4, 2, 16, 96, 40, 3, 8, 0},
    {"ring_wrapping", 1, 64, 4, 2, 16, 96, 40, 21, 8, 1},
    {"ring_wider_than_tokens", 1, 32, 2, 1, 16, 40, 10, 6, 64, 2},
    {"batch_of_six", 6, 64, 8, 2, 8, 64, 24, 13, 0, 0},
    {"long_cache_wide_rows", 1, 256, 4, 2, 64, 512, 600, 520, 0, 0},
};

class TransformerDecode : public ::testing::TestWithParam<Case> {};

TEST_P(TransformerDecode, SameBitsAsTheGeneralPath) {
  const Case& c = GetParam();
  const bo::BlockOptions o = options_of(c.family);
  Buffers ref = make_buffers(c, o, 17);
  {
    Threads t("1");
    general_step(c, o, ref);
  }
  for (const bool narrow : {false, true}) {
    const test_support::VectorWidth kernel_width(narrow);
    for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads t(n);
      Buffers b = make_buffers(c, o, 17);
      std::int64_t filled = -1;
      ASSERT_TRUE(tdh::transformer_decode_fast(step_of(c, o, b), filled)) << c.name;
      EXPECT_EQ(filled, c.cached + 1);
      EXPECT_TRUE(same(b.y, ref.y)) << c.name << " y, workers " << (n ? n : "unset") << ", narrow " << narrow;
      EXPECT_TRUE(same(b.k, ref.k)) << c.name << " K, workers " << (n ? n : "unset") << ", narrow " << narrow;
      EXPECT_TRUE(same(b.v, ref.v)) << c.name << " V, workers " << (n ? n : "unset") << ", narrow " << narrow;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransformerDecode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Where two caches first differ, or -1.
std::int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return static_cast<std::int64_t>(i);
  return a.size() == b.size() ? -1 : static_cast<std::int64_t>(std::min(a.size(), b.size()));
}

// The compact write-back moves row g (batch row × KV head, `cached` positions) on by
// g·head_dim in place, in runs of at least 16384 values (a piece), each run's head put
// aside first. The layouts: rows of exactly one piece; rows of two pieces and a short run
// whose head is all of it, with a head_dim that starts odd rows and shifts off the 32-byte
// vectors; shifts under, at and past a piece (a run then one shift long, all head); one
// carried position under 48 rows, each new position landing on a later row's head; rows of
// one piece and one head.
const Case kMoves[] = {
    {"rows_of_one_piece", 2, 256, 4, 4, 64, 32, 300, 256, 0, 0},
    {"rows_of_pieces_odd_head", 1, 180, 5, 5, 36, 32, 1000, 911, 0, 0},
    {"shifts_past_a_piece", 36, 512, 2, 2, 256, 32, 72, 70, 0, 0},
    {"one_position_many_rows", 6, 128, 8, 8, 16, 32, 4, 1, 0, 0},
    {"rows_one_head_past_a_piece", 2, 512, 4, 2, 128, 32, 160, 129, 0, 0},
};

// Against a serial memmove of the same layout, the last row first, at 1, 2, 3 and 32
// tasks: the pieces then fall to the tasks in every way from all on one to one or two
// each, and any head taken late or stored early shows.
TEST(TransformerDecodeWriteBack, MovesTheRowsAsASerialMemmoveAtEveryTaskCount) {
  for (const Case& c : kMoves) {
    const bo::BlockOptions o = options_of(c.family);
    Buffers ref = make_buffers(c, o, 29);
    const Buffers before = ref;
    {
      Threads t("1");
      general_step(c, o, ref);
    }
    const std::int64_t rows = c.B * c.kv, hd = c.e, row = c.cached * hd;
    // The carried rows moved, the new positions (the general path's) after them, zeros past.
    auto serial = [&](std::vector<float> cache, const std::vector<float>& stepped) {
      for (std::int64_t g = rows - 1; g >= 0; --g)
        std::memmove(cache.data() + g * (row + hd), cache.data() + g * row, static_cast<std::size_t>(row) * 4);
      for (std::int64_t g = 0; g < rows; ++g) {
        const std::int64_t at = g * (row + hd) + row;
        std::memcpy(cache.data() + at, stepped.data() + at, static_cast<std::size_t>(hd) * 4);
      }
      std::fill(cache.begin() + rows * (row + hd), cache.end(), 0.0f);
      return cache;
    };
    const std::vector<float> want_k = serial(before.k, ref.k), want_v = serial(before.v, ref.v);
    EXPECT_EQ(first_difference(ref.k, want_k), -1) << c.name << " K, the general path";
    EXPECT_EQ(first_difference(ref.v, want_v), -1) << c.name << " V, the general path";
    for (const char* n : {"1", "2", "3", "32"}) {
      Threads t(n);
      Buffers b = make_buffers(c, o, 29);
      std::int64_t filled = -1;
      ASSERT_TRUE(tdh::transformer_decode_fast(step_of(c, o, b), filled)) << c.name;
      EXPECT_EQ(first_difference(b.k, want_k), -1) << c.name << " K, tasks " << n;
      EXPECT_EQ(first_difference(b.v, want_v), -1) << c.name << " V, tasks " << n;
      EXPECT_TRUE(same(b.y, ref.y)) << c.name << " y, tasks " << n;
    }
  }
}

// Steps the general path must take come back untouched: each leaves every buffer as it was.
TEST(TransformerDecodeHandsBack, RefusalsAndOverlapsWriteNothing) {
  const Case c{"", 1, 32, 2, 2, 16, 40, 12, 5, 0, 0};
  const bo::BlockOptions o = options_of(0);
  struct Spoil {
    const char* what;
    void (*apply)(Buffers&, tdh::DecodeStep&);
  };
  const Spoil spoils[] = {
      {"NaN in x", [](Buffers& b, tdh::DecodeStep&) { b.x[7] = std::nanf(""); }},
      {"infinity in down_proj", [](Buffers& b, tdh::DecodeStep&) { b.w[8].back() = INFINITY; }},
      {"NaN in a carried key", [](Buffers& b, tdh::DecodeStep&) { b.k[2 * 16 + 3] = std::nanf(""); }},
      {"NaN in a carried value", [](Buffers& b, tdh::DecodeStep&) { b.v[5 * 16 * 2 - 1] = std::nanf(""); }},
      {"cache full", [](Buffers&, tdh::DecodeStep& s) { s.cached_tokens = 12; }},
      {"negative count", [](Buffers&, tdh::DecodeStep& s) { s.cached_tokens = -1; }},
      {"count at the int64 limit", [](Buffers&, tdh::DecodeStep& s) { s.cached_tokens = INT64_MAX; }},
      {"position past max_positions", [](Buffers&, tdh::DecodeStep& s) { s.options.max_positions = 5; }},
      {"bias without its option", [](Buffers& b, tdh::DecodeStep& s) { s.o_proj_bias = b.x.data(); }},
      {"gate missing", [](Buffers&, tdh::DecodeStep& s) { s.gate_proj_weight = nullptr; }},
      {"bad options", [](Buffers&, tdh::DecodeStep& s) { s.options.norm_kind = 5; }},
      {"odd head_dim", [](Buffers&, tdh::DecodeStep& s) { s.head_dim = 15; }},
      {"y inside the K cache", [](Buffers& b, tdh::DecodeStep& s) { s.y = b.k.data() + 64; }},
      {"caches overlap", [](Buffers& b, tdh::DecodeStep& s) { s.v_cache = b.k.data() + 8; }},
  };
  for (const Spoil& sp : spoils) {
    Buffers b = make_buffers(c, o, 3);
    tdh::DecodeStep s = step_of(c, o, b);
    sp.apply(b, s);
    const Buffers before = b;
    std::int64_t filled = -1;
    EXPECT_FALSE(tdh::transformer_decode_fast(s, filled)) << sp.what;
    EXPECT_EQ(filled, -1) << sp.what;
    EXPECT_TRUE(same(b.y, before.y) && same(b.k, before.k) && same(b.v, before.v)) << sp.what;
  }
}

// A slot list of another length is the caller's broken promise: the builder ends the
// process with the abort line of its own unit.
TEST(TransformerDecodeDeathTest, ASlotListOfAnotherLengthIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::int64_t> a(23, 0);
  EXPECT_DEATH(
      {
        // The abort line goes to standard output; the child sends it where the check reads.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        tdh::DecodeStep::from_slots(a, 1, 32, 2, 2, 16, 40, 12, 5, 0, options_of(0));
      },
      "ABORT: .*transformer_decode_host.cpp:[0-9]+: decode step: the slot list must hold 24 addresses");
}

// An output over an input (an optional tensor too) is apart: the step reads every input
// before its first store, so its own path runs with its workers; written buffers over each
// other hand it back, shared; a refusal hands it back, the placement unjudged.
TEST(TransformerDecodeHandsBack, SharedPlacements) {
  const Case c{"", 1, 32, 2, 2, 16, 40, 12, 5, 0, 1};
  const bo::BlockOptions o = options_of(c.family);
  struct Placed {
    const char* what;
    void (*apply)(Buffers&, tdh::DecodeStep&);
    bool runs, shared;
  };
  const Placed placed[] = {
      {"buffers apart", [](Buffers&, tdh::DecodeStep&) {}, true, false},
      {"y over the first norm weight", [](Buffers& b, tdh::DecodeStep& s) { s.y = b.w[0].data(); }, true, false},
      {"y over o_proj's bias", [](Buffers& b, tdh::DecodeStep& s) { s.y = b.tail[3].data(); }, true, false},
      {"y over down_proj", [](Buffers& b, tdh::DecodeStep& s) { s.y = b.w[8].data(); }, true, false},
      {"x inside the K cache", [](Buffers& b, tdh::DecodeStep& s) { s.x = b.k.data() + 3; }, true, false},
      {"y inside the V cache", [](Buffers& b, tdh::DecodeStep& s) { s.y = b.v.data() + 5; }, false, true},
      {"V cache over the K cache", [](Buffers& b, tdh::DecodeStep& s) { s.v_cache = b.k.data(); }, false, true},
      {"y over x with the cache full",
       [](Buffers& b, tdh::DecodeStep& s) {
         s.y = b.x.data();
         s.cached_tokens = 12;
       },
       false, false},
      {"NaN in x, buffers apart", [](Buffers& b, tdh::DecodeStep&) { b.x[7] = std::nanf(""); }, false, false},
  };
  for (const Placed& p : placed) {
    Buffers b = make_buffers(c, o, 5);
    tdh::DecodeStep s = step_of(c, o, b);
    p.apply(b, s);
    std::int64_t filled = -1;
    bool shared = !p.shared;
    EXPECT_EQ(tdh::transformer_decode_fast(s, filled, shared), p.runs) << p.what;
    EXPECT_EQ(shared, p.shared) << p.what;
  }
}

// y laid over x, as a caller stepping its residual stream in place: the step's own path
// keeps its workers (no one-worker scope) and gives the general path's y and caches at
// every worker count.
TEST(TransformerDecodeHandsBack, YOverXGivesTheGeneralBits) {
  const Case c{"", 2, 64, 4, 2, 16, 96, 40, 23, 0, 0};
  const bo::BlockOptions o = options_of(c.family);
  Buffers ref = make_buffers(c, o, 21);
  {
    Threads t("1");
    general_step(c, o, ref);
  }
  for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
    Threads t(n);
    Buffers b = make_buffers(c, o, 21);
    tdh::DecodeStep s = step_of(c, o, b);
    s.y = b.x.data();
    std::int64_t filled = -1;
    bool shared = true;
    const std::int64_t scopes = deruzo_runtime_scopes_entered();
    ASSERT_TRUE(tdh::transformer_decode_fast(s, filled, shared));
    EXPECT_FALSE(shared);
    EXPECT_EQ(deruzo_runtime_scopes_entered(), scopes) << "workers " << (n ? n : "unset");
    EXPECT_TRUE(same(b.x, ref.y)) << "workers " << (n ? n : "unset");
    EXPECT_TRUE(same(b.k, ref.k) && same(b.v, ref.v)) << "workers " << (n ? n : "unset");
  }
}

}  // namespace
