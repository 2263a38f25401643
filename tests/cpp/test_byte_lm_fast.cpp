// The byte LM's fast forward: the fast tensor set's layout and refusals, the token-split
// block pipeline against the single-task forward for every chunk count, the threaded logits
// and next byte across worker counts and both splits, and the fast logits against the
// reference forward.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "training/byte_lm_config.hpp"
#include "training/byte_lm_host.hpp"
#include "training/byte_lm_host_fast.hpp"
#include "training/byte_lm_host_kernels.hpp"

namespace bc = deruzo::training::byte_lm_config;
namespace bh = deruzo::training::byte_lm_host;
namespace kn = deruzo::training::byte_lm_host_kernels;
using test_support::bits;
using test_support::refusal_of;
using i64 = std::int64_t;
using Vec = std::vector<float>;
using Ids = std::vector<std::int32_t>;

namespace {

// batch, length, d_model, heads, kv, head_dim, ffn, layers, vocab
bc::ByteConfig config(i64 heads = 4, i64 kv = 2, i64 layers = 2, i64 length = 40, i64 ffn = 40, i64 vocab = 48) {
  // d_model is derived as heads · 8 to match the fixed head_dim of 8, so changing the head count
  // keeps that rule of the shape gate satisfied.
  return {2, length, heads * 8, heads, kv, 8, ffn, layers, vocab, false};
}

// Weights of a trained-looking scale: matrices ~ 1/sqrt(fan-in), norm weights near 1.
Vec model(const bc::ByteConfig& c, unsigned seed) {
  // The offsets have one entry more than there are tensors; tensor t covers off[t] up to off[t +
  // 1], and the last entry is the parameter count.
  const std::vector<i64> off = bc::offsets(c);
  Vec p(static_cast<std::size_t>(off.back()));
  std::mt19937 g(seed);
  for (i64 t = 0; t + 1 < static_cast<i64>(off.size()); ++t) {
    const i64 n = off[t + 1] - off[t];
    // The embedding and the head lie outside the blocks of nine and must be excluded first. In a
    // two-layer shape the head is tensor 19, and (19 - 1) % 9 = 0 would make it look like an input
    // norm.
    const bool norm = t != 0 && t != bc::head_tensor(c) &&
                      ((t - 1) % 9 == bc::INPUT_LAYERNORM || (t - 1) % 9 == bc::POST_ATTENTION_LAYERNORM);
    // Norm weights fall between 0.8 and 1.2. For a matrix, n / d_model is its row count: a 40 × 32
    // matrix gives 1280 / 32 = 40 and a spread of 1.5 / √40, about 0.24.
    const float s = norm ? 0.2f : 1.5f / std::sqrt(static_cast<float>(n / std::max<i64>(c.d_model, 1)));
    std::uniform_real_distribution<float> u(-s, s);
    for (i64 i = 0; i < n; ++i) p[off[t] + i] = (norm ? 1.0f : 0.0f) + u(g);
  }
  return p;
}

// The modulo keeps the ids in [0, vocab), so they can index the embedding rows directly.
Ids tokens(i64 n, i64 vocab, unsigned seed) {
  std::mt19937 g(seed);
  Ids ids(static_cast<std::size_t>(n));
  for (auto& v : ids) v = static_cast<std::int32_t>(g() % vocab);
  return ids;
}

void expect_bits(const Vec& a, const Vec& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << what << " at " << i;
}

// The one-element list the pipeline takes its set in.
std::vector<bh::FastTensors> hold(bh::FastTensors set) {
  // An initializer list would copy the set, so the element is created empty and the set is moved
  // into it.
  std::vector<bh::FastTensors> held(1);
  held[0] = std::move(set);
  return held;
}

// Holds an environment variable for one scope. Only the pointer to the name is kept, so the string
// must outlive the object; the callers pass literals. The destructor removes the variable and does
// not bring back an earlier value.
struct EnvVar {
  const char* name;
  explicit EnvVar(const char* n, const char* value) : name(n) {
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~EnvVar() { unsetenv(name); }
};

}  // namespace

// ---- fast tensor set ------------------------------------------------------------------------

TEST(ByteLmFastTensors, LayoutFlushAndTheLmHeadLeftUnchecked) {
  const bc::ByteConfig c = config(4, 2, 3, 8, 40);
  Vec p = model(c, 1);
  const std::vector<i64> off = bc::offsets(c);
  // Block 1's gate matrix has 40 rows, which is not a multiple of the panel width 32, so it shows
  // the padding.
  const i64 gate = bc::block_tensor(1, bc::GATE_PROJ), emb_at = 5, d = c.d_model;
  p[emb_at] = std::bit_cast<float>(0x80000007u);  // a negative subnormal
  p[off[bc::head_tensor(c)] + 3] = NAN;            // the head alone is never scanned
  test_support::for_each_worker_count([&](const std::string& w) {
    const bh::FastTensors set = bh::byte_host_fast_tensors(p, c);
    ASSERT_EQ(set.size(), static_cast<std::size_t>(bc::tensor_count(c))) << w;
    // The flush keeps the sign, hence -0. The next line checks that the caller's vector still
    // holds the subnormal: the flush happens in the set's own storage.
    EXPECT_EQ(bits(set[0][emb_at]), bits(-0.0f)) << w;
    EXPECT_EQ(bits(p[emb_at]), 0x80000007u) << w;
    // ffn 40 rows: two panels, the second holding rows 32 … 39 and 24 zero rows.
    const auto g = set[static_cast<std::size_t>(gate)];
    // The 40 rows are padded to two full panels, so 64 · d values are stored.
    ASSERT_EQ(g.size(), static_cast<std::size_t>(2 * 32 * d)) << w;
    for (i64 pnl = 0; pnl < 2; ++pnl)
      for (i64 k = 0; k < d; ++k)
        for (i64 col = 0; col < 32; ++col) {
          // Within a panel the values are grouped by input k, with 32 neighbouring rows side by
          // side. Row 35 at input 2 is panel 1, column 3, and with d = 32 sits at 1024 + 2·32 + 3
          // = 1091.
          const i64 row = 32 * pnl + col;
          const float want = row < c.ffn ? test_support::fl(p[off[gate] + row * d + k]) : 0.0f;
          ASSERT_EQ(bits(g[pnl * 32 * d + k * 32 + col]), bits(want)) << w << " " << row << " " << k;
        }
    const auto head = set[static_cast<std::size_t>(bc::head_tensor(c))];
    // The NaN was written at flat index 3 of the head, which is row 0, input 3 in the source
    // order. In the panel order used for the gate above that is k·32 + col = 3·32 + 0 = 96.
    EXPECT_TRUE(std::isnan(head[3 * 32]));  // row 3, input 0
    // Norm weights are stored in plain order without panels. The test model keeps them near 1, so
    // no flush is needed on the expected side.
    const auto norm = set[static_cast<std::size_t>(bc::block_tensor(2, bc::INPUT_LAYERNORM))];
    for (i64 i = 0; i < d; ++i) ASSERT_EQ(bits(norm[i]), bits(p[off[bc::block_tensor(2, 0)] + i]));
  });
}

// The index in the text counts from the start of the named tensor and not of the parameter vector:
// a value at v2 + 17 is reported as 17. The block number is not part of the text.
TEST(ByteLmFastTensors, NonFiniteParametersAreNamedByTheReferenceRefusals) {
  const bc::ByteConfig c = config(4, 2, 3, 8, 40);
  const Vec p = model(c, 2);
  const std::vector<i64> off = bc::offsets(c);
  struct Case {
    std::vector<std::pair<i64, float>> set;
    std::string message;
  };
  const i64 v2 = off[bc::block_tensor(2, bc::V_PROJ)];
  // The second case lists the query matrix first, yet the embedding's NaN at 9 is the one
  // reported, so the parameter order decides and not the order of writing.
  const Case cases[] = {
      {{{v2 + 17, INFINITY}}, "transformer: infinity in v_proj.weight at flat index 17 REFUSED (row 39)"},
      {{{off[bc::block_tensor(0, bc::Q_PROJ)] + 1, NAN}, {9, NAN}},
       "embedding: NaN in W at flat index 9 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"},
      {{{off[bc::block_tensor(1, bc::POST_ATTENTION_LAYERNORM)] + 2, -INFINITY}},
       "transformer: infinity in post_attention_layernorm.weight at flat index 2 REFUSED (row 39)"},
  };
  for (const Case& k : cases) {
    Vec q = p;
    for (auto [at, v] : k.set) q[at] = v;
    EXPECT_EQ(refusal_of([&] { bh::byte_host_fast_tensors(q, c); }), k.message);
  }
  const Vec shorter(p.begin(), p.end() - 1);
  EXPECT_EQ(refusal_of([&] { bh::byte_host_fast_tensors(shorter, c); }),
            "byte LM host: expected " + std::to_string(p.size()) + " parameters, got " + std::to_string(p.size() - 1));
  // With offsets 0, 4, 10 tensor 1 covers 4 up to 10, six values. `_span` returns its start, 4,
  // when the expected size matches and refuses otherwise.
  const std::vector<i64> offs = {0, 4, 10};
  EXPECT_EQ(bh::_span(offs, 1, 6), 4);
  EXPECT_EQ(refusal_of([&] { bh::_span(offs, 1, 5); }), "byte LM host: tensor 1 holds 6 values, expected 5");
}

// ---- block pipeline -------------------------------------------------------------------------

struct PipeCase {
  // `T` is the number of tokens run, which may be smaller than the length of 40 the configuration
  // allows.
  i64 heads, kv, T;
};

class ByteLmPipeline : public ::testing::TestWithParam<PipeCase> {};

TEST_P(ByteLmPipeline, EveryChunkCountGivesTheSingleTaskBits) {
  const auto [heads, kv, T] = GetParam();
  const bc::ByteConfig c = config(heads, kv, 2, 40);
  const Vec p = model(c, 3);
  const std::vector<bh::FastTensors> held = hold(bh::byte_host_fast_tensors(p, c));
  const std::vector<bh::RopeTable> ropes{bh::byte_host_rope(c)};
  const bh::TransformerDims dims = bh::byte_host_dims(c);
  const Ids ids = tokens(T, c.vocab, 4);
  // The single-task forward gives the reference bits. The pipeline must reproduce them however the
  // tokens are cut, so no chunk may change the order of a rounding step.
  const Vec want = kn::hidden_fast(held[0], ropes[0], ids, T, dims, c.layers);
  // The counts include ones larger than the token count: with T = 1, every count but the first
  // exceeds the tokens there are to share.
  for (i64 workers : {1, 2, 3, 7, 16}) {
    expect_bits(bh::hidden_par(held, ropes, ids, T, dims, c.layers, workers), want,
                "workers " + std::to_string(workers));
  }
}

// The shapes cover two heads per kv head, one kv head for each head, and a single kv head shared
// by four; the lengths go from a lone token to 33.
INSTANTIATE_TEST_SUITE_P(Shapes, ByteLmPipeline,
                         ::testing::Values(PipeCase{4, 2, 1}, PipeCase{4, 2, 10}, PipeCase{4, 2, 33},
                                           PipeCase{2, 2, 10}, PipeCase{4, 1, 33}));

TEST(ByteLmPipeline, RefusalsNameTheBlockInputOrTheLowestChunk) {
  const bc::ByteConfig c = config(4, 2, 2, 40);
  const Vec p = model(c, 5);
  std::vector<bh::FastTensors> held = hold(bh::byte_host_fast_tensors(p, c));
  const bh::TransformerDims dims = bh::byte_host_dims(c);
  const Ids ids = tokens(10, c.vocab, 6);
  // A rotary table of 5 positions: chunks of 2 (workers 6) fail from chunk 2 on.
  bc::ByteConfig shortc = c;
  // Positions 0 to 4 exist in this table. Chunks of 2 cover 0-1, 2-3 and 4-5, so chunk 2 is the
  // first to need position 5. The later chunks fail as well, but the lowest is the one named.
  shortc.length = 5;
  const std::vector<bh::RopeTable> shortr{bh::byte_host_rope(shortc)};
  EXPECT_EQ(refusal_of([&] { bh::hidden_par(held, shortr, ids, 10, dims, c.layers, 6); }),
            "byte LM host: token chunk 2 raised in the projections");
  EXPECT_EQ(refusal_of([&] { kn::hidden_fast(held[0], shortr[0], ids, 10, dims, c.layers); }),
            "byte LM host kernels: length exceeds the rotary table");
  // A non-finite block input: the pipeline's own text, the kernels' the transformer contract's.
  const std::vector<bh::RopeTable> ropes{bh::byte_host_rope(c)};
  // The NaN is written after the set was built, past the parameter scan, so it surfaces only at
  // the first block's input. The expected index 3 · d_model + 1 = 97 holds only while the first
  // three tokens differ from the fourth; another seed for `ids` can break that.
  held[0][0][ids[3] * c.d_model + 1] = NAN;
  EXPECT_EQ(refusal_of([&] { bh::hidden_par(held, ropes, ids, 10, dims, c.layers, 3); }),
            "byte LM host: non-finite block input x");
  EXPECT_EQ(refusal_of([&] { kn::hidden_fast(held[0], ropes[0], ids, 10, dims, c.layers); }),
            "transformer: NaN in x at flat index " + std::to_string(3 * c.d_model + 1) +
                " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)");
  // No blocks: the embedding rows come back unchecked.
  const Vec rows = kn::hidden_fast(held[0], ropes[0], ids, 10, dims, 0);
  // With zero layers no block looks at its input, so the NaN passes through at position 3,
  // component 1.
  EXPECT_TRUE(std::isnan(rows[3 * c.d_model + 1]));
  EXPECT_EQ(bits(rows[5]), bits(held[0][0][ids[0] * c.d_model + 5]));
}

// ---- threaded rows and next byte ------------------------------------------------------------

TEST(ByteLmThreaded, LogitsAndNextByteDoNotDependOnWorkersOrSplit) {
  const bc::ByteConfig c = config(4, 2, 2, 24);
  Vec p = model(c, 7);
  const i64 length = 17;
  for (i64 batch : {1, 3}) {
    const Ids ids = tokens(batch * length, c.vocab, 8);
    // Declared outside the split loop, so the first run, one worker with the split off, becomes
    // the reference for the runs with the split on too.
    Vec want;
    std::vector<std::int32_t> next_want;
    for (const char* split : std::initializer_list<const char*>{"0", nullptr}) {
      // The variable is read inside the calls below, so the guard has to live for the whole round;
      // nullptr removes it, which leaves the split on.
      EnvVar env("DERUZO_BYTE_LM_HOST_TOKEN_SPLIT", split);
      for (i64 workers : {1, 2, 8}) {
        const Vec z = bh::_threaded_rows(p, ids, batch, length, c, workers);
        const std::vector<std::int32_t> nb = bh::byte_host_next_threaded(p, ids, batch, length, c, workers);
        if (want.empty()) {
          want = z;
          next_want = nb;
        }
        const std::string tag = std::string(split ? "split off" : "split on") + " workers " + std::to_string(workers);
        expect_bits(z, want, tag);
        EXPECT_EQ(nb, next_want) << tag;
      }
    }
    // The next byte is the first maximum of the last position's logits.
    for (i64 b = 0; b < batch; ++b) {
      // Points at the last position of sequence b: for b = 1 and 17 tokens that is row 2·17 - 1 =
      // 33.
      const float* row = want.data() + ((b + 1) * length - 1) * c.vocab;
      i64 best = 0;
      // The strict comparison keeps the first of several equal maxima, the same tie rule the
      // next-byte call has to follow.
      for (i64 v = 1; v < c.vocab; ++v)
        if (row[v] > row[best]) best = v;
      EXPECT_EQ(next_want[b], best) << b;
    }
  }
}

TEST(ByteLmThreaded, FastLogitsAgreeWithTheReferenceForward) {
  for (auto [heads, kv, layers] : {std::tuple<i64, i64, i64>{4, 2, 1}, {2, 2, 2}, {4, 1, 2}}) {
    const bc::ByteConfig c = config(heads, kv, layers, 32);
    const Vec p = model(c, 9);
    for (i64 length : {1, 7, 32}) {
      const Ids ids = tokens(2 * length, c.vocab, 10);
      const Vec ref = bh::byte_host_logits(p, ids, 2, length, c);
      const Vec fast = bh::_threaded_rows(p, ids, 2, length, c, 3);
      ASSERT_EQ(ref.size(), fast.size());
      for (i64 r = 0; r < 2 * length; ++r) {
        // The tolerance is relative to the largest absolute logit of the row, as the two forwards
        // are only expected to agree closely and not bit for bit. A fixed bound would be too tight
        // for large rows or too loose for small ones.
        double scale = 0;
        for (i64 v = 0; v < c.vocab; ++v) scale = std::max(scale, std::fabs(double(ref[r * c.vocab + v])));
        for (i64 v = 0; v < c.vocab; ++v)
          ASSERT_NEAR(fast[r * c.vocab + v], ref[r * c.vocab + v], 1e-4 * scale) << heads << "/" << kv << " " << r;
      }
    }
  }
}

TEST(ByteLmThreaded, TiesGoToTheSmallestByte) {
  const bc::ByteConfig c = config(2, 2, 1, 8, 16, 6);
  Vec p = model(c, 11);
  const std::vector<i64> off = bc::offsets(c);
  const i64 h = off[bc::head_tensor(c)], d = c.d_model;
  // Head rows 1 and 2 equal, the others zero: logits z1 = z2 and 0 elsewhere.
  for (float sign : {1.0f, -1.0f}) {
    // Only the head changes between the two signs, so the hidden state stays the same and z1 = z2
    // flips its sign. One run therefore has the tied pair on top and the other has the zero rows
    // on top, unless z1 is itself 0.
    for (i64 v = 0; v < c.vocab; ++v)
      for (i64 k = 0; k < d; ++k) p[h + v * d + k] = (v == 1 || v == 2) ? sign * (0.5f + 0.01f * k) : 0.0f;
    const Ids ids = tokens(2 * 5, c.vocab, 12);
    const Vec z = bh::_threaded_rows(p, ids, 2, 5, c, 1);
    const std::vector<std::int32_t> nb = bh::byte_host_next_threaded(p, ids, 2, 5, c, 4);
    for (i64 b = 0; b < 2; ++b) {
      const float z1 = z[(b * 5 + 4) * c.vocab + 1];
      ASSERT_EQ(bits(z1), bits(z[(b * 5 + 4) * c.vocab + 2]));
      // With a positive z1 bytes 1 and 2 tie and 1 wins. Otherwise the zero logits are the
      // maximum, shared by bytes 0, 3, 4 and 5, and 0 wins.
      EXPECT_EQ(nb[b], z1 > 0.0f ? 1 : 0) << sign;
    }
  }
}

// The range is inclusive: 1024 is accepted as given, and 0 leaves the choice to the function,
// which must return at least 1.
TEST(ByteLmThreaded, WorkerCountSplitSwitchAndFailedTasks) {
  EXPECT_EQ(refusal_of([] { bh::byte_host_worker_count(-1); }), "byte LM host: threads must be in [0, 1024]");
  EXPECT_EQ(refusal_of([] { bh::byte_host_worker_count(1025); }), "byte LM host: threads must be in [0, 1024]");
  EXPECT_EQ(bh::byte_host_worker_count(1024), 1024);
  EXPECT_GE(bh::byte_host_worker_count(0), 1);
  for (const char* value : std::initializer_list<const char*>{nullptr, "00", "0"}) {
    EnvVar env("DERUZO_BYTE_LM_HOST_TOKEN_SPLIT", value);
    // Only the exact string "0" turns the split off. The last guard removes the variable, so the
    // calls below run with the split on.
    EXPECT_EQ(bh::byte_host_token_split_enabled(), !(value && value[0] == '0' && !value[1]));
  }
  // A post-attention norm weight of 1e30 overflows block 0's MLP: block 1's input is infinite
  // for every sequence, so every row task fails and the lowest is named.
  const bc::ByteConfig c = config(2, 2, 2, 8);
  Vec p = model(c, 13);
  const std::vector<i64> off = bc::offsets(c);
  for (i64 i = 0; i < c.d_model; ++i) p[off[bc::block_tensor(0, bc::POST_ATTENTION_LAYERNORM)] + i] = 1e30f;
  const Ids ids = tokens(3 * 8, c.vocab, 14);
  // Three workers for three sequences run as row tasks, and a failing task is reported by its
  // chunk number and not by the text it raised.
  EXPECT_EQ(refusal_of([&] { bh::_threaded_rows(p, ids, 3, 8, c, 3); }), "byte LM host: threaded row chunk 0 raised");
  EXPECT_EQ(refusal_of([&] { bh::byte_host_next_threaded(p, ids, 3, 8, c, 2); }),
            "byte LM host: threaded next-byte chunk 0 raised");
  // With four workers for three sequences the text is the block pipeline's own, which shows that
  // the tokens were split here and not the rows.
  EXPECT_EQ(refusal_of([&] { bh::_threaded_rows(p, ids, 3, 8, c, 4); }), "byte LM host: non-finite block input x");
  // A bad worker count is refused with the text of `byte_host_worker_count`, unchanged, although
  // the parameters would also make the tasks fail.
  EXPECT_EQ(refusal_of([&] { bh::byte_host_next_threaded(p, ids, 3, 8, c, -1); }),
            "byte LM host: threads must be in [0, 1024]");
}
