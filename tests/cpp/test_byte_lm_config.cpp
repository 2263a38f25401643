// The byte LM shape gate and parameter registry: every refusal in its order, the registry
// layout of a known shape, and the product tests at their int32 edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "training/byte_lm_config.hpp"

namespace {

using test_support::refusal_of;
namespace bc = deruzo::training::byte_lm_config;

// The fields are batch, length, d_model, heads, kv heads, head_dim, ffn width, layers, vocab and
// the chunked-head flag. The shape is valid because 4 heads · 8 = 32 = d_model, 4 is divisible by
// 2 and head_dim is even.
bc::ByteConfig base() { return {2, 32, 32, 4, 2, 8, 64, 2, 256, false}; }

const std::string DEVIATION =
    " (DEVIATION 812: the Cody-Waite domain of _cephes_sincosf_core, shared by portable_sinf and portable_cosf)";

// `name` becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct ShapeCase {
  const char* name;
  bc::ByteConfig cfg;
  std::string message;  // "" = accepted
};

class ValidateShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ValidateShape, RefusesInOrder) {
  const ShapeCase& c = GetParam();
  EXPECT_EQ(refusal_of([&] { bc::validate(c.cfg); }), c.message);
  // offsets runs the same gate and passes its refusal on unchanged.
  EXPECT_EQ(refusal_of([&] { bc::offsets(c.cfg); }), c.message);
}

// Both ends are inclusive: 1048576 passes this check and 1048577 does not.
const std::string RANGE = "byte LM: shape fields must be in [1,1048576]";
const std::string PRODUCT = "byte LM: shape product exceeds int32 indexing";

// The product rows land on or past 2^31, the first value an int32 cannot hold: 4096·512·1024 =
// 2^31 and 65536·65536 = 2^32. In registry_total the embedding holds 262144 values and a block
// 205522944, so ten blocks end at 2055491584. The eleventh adds 4196352 for norms and attention,
// then 67108864 per ffn matrix: the first still fits at 2126796800, the second passes the limit.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ValidateShape,
    ::testing::Values(
        ShapeCase{"base", base(), ""},
        ShapeCase{"kv_zero", {2, 32, 32, 4, 0, 8, 64, 2, 256, false}, RANGE},
        ShapeCase{"batch_negative", {-1, 32, 32, 4, 2, 8, 64, 2, 256, false}, RANGE},
        ShapeCase{"vocab_over", {2, 32, 32, 4, 2, 8, 64, 2, 1048577, false}, RANGE},
        // A range failure wins over every later check (odd head_dim, bad d_model).
        ShapeCase{"range_first", {2, 32, 33, 4, 3, 7, 0, 2, 256, false}, RANGE},
        ShapeCase{"vocab1_plain", {2, 32, 32, 4, 2, 8, 64, 2, 1, false}, ""},
        ShapeCase{"vocab1_chunked", {2, 32, 32, 4, 2, 8, 64, 2, 1, true},
                  "byte LM: chunked head v2 requires vocabulary size >= 2"},
        ShapeCase{"length_8192", {1, 8192, 32, 4, 2, 8, 64, 1, 256, false}, ""},
        ShapeCase{"length_8193", {1, 8193, 32, 4, 2, 8, 64, 1, 256, false},
                  "byte LM: length 8193 exceeds the absolute-position ceiling 8192" + DEVIATION},
        ShapeCase{"heads_product_before_dmodel", {1, 1, 32, 1048576, 1, 1048576, 1, 1, 2, false}, PRODUCT},
        ShapeCase{"dmodel_mismatch", {2, 32, 30, 4, 2, 8, 64, 2, 256, false},
                  "byte LM: d_model must equal n_heads*head_dim"},
        ShapeCase{"kv_not_divisor", {2, 32, 32, 4, 3, 8, 64, 2, 256, false},
                  "byte LM: n_heads must be divisible by n_kv"},
        ShapeCase{"odd_head_dim", {2, 32, 28, 4, 2, 7, 64, 2, 256, false}, "byte LM: head_dim must be even"},
        // 1048576·2047 fits, 1048576·2048 (the loss tokens) does not.
        ShapeCase{"tokens_product", {1048576, 2047, 2, 1, 1, 2, 1, 1, 1, false}, PRODUCT},
        ShapeCase{"logits_product", {4096, 512, 2, 1, 1, 2, 1, 1, 1024, false}, PRODUCT},
        ShapeCase{"scores_product", {64, 8192, 2, 1, 1, 2, 1, 1, 2, false}, PRODUCT},
        ShapeCase{"one_tensor_too_big", {1, 1, 65536, 1, 1, 65536, 1, 1, 2, false}, PRODUCT},
        // Every tensor fits; the running total passes the limit at the up_proj of block 10.
        ShapeCase{"registry_total", {1, 1, 1024, 8, 8, 128, 65536, 12, 256, false},
                  "byte LM: parameter registry exceeds int32 indexing"}),
    [](const ::testing::TestParamInfo<ShapeCase>& i) { return std::string(i.param.name); });

// There are 20 tensors, the embedding, two blocks of nine and the head, and one closing offset,
// hence 21 entries.
TEST(ByteLmRegistry, OffsetsOfThePinnedShape) {
  const auto off = bc::offsets(base());
  ASSERT_EQ(off.size(), 21u);
  // Norms hold 32 values, the query and output matrices 32·32 = 1024, key and value 2·8·32 = 512
  // and the ffn matrices 64·32 = 2048. A block adds up to 9280, so the head starts at 8192 +
  // 2·9280 = 26752 and the total is 26752 + 8192 = 34944.
  const std::vector<std::int64_t> block = {32, 1024, 512, 512, 1024, 32, 2048, 2048, 2048};
  EXPECT_EQ(off[1], 8192);
  for (int l = 0; l < 2; ++l)
    for (int j = 0; j < 9; ++j) {
      const std::int64_t i = bc::block_tensor(l, j);
      EXPECT_EQ(off[i + 1] - off[i], block[j]) << "tensor " << i;
    }
  EXPECT_EQ(off[bc::head_tensor(base())], 26752);
  EXPECT_EQ(off.back(), 34944);
  EXPECT_EQ(bc::n_total(base()), 34944);
}

// Index 19 is the head, the last tensor, with the embedding's size of 256·32; 20 is the first
// index past it.
TEST(ByteLmRegistry, ParamCountIndexBounds) {
  const auto c = base();
  EXPECT_EQ(refusal_of([&] { bc::_param_count(c, -1); }), "byte LM: parameter index out of range");
  EXPECT_EQ(refusal_of([&] { bc::_param_count(c, 20); }), "byte LM: parameter index out of range");
  EXPECT_EQ(bc::_param_count(c, 19), bc::_param_count(c, 0));
  EXPECT_EQ(bc::_param_count(c, 19), 8192);
  // _param_count does not validate: a shape the gate refuses still has sizes.
  bc::ByteConfig odd = c;
  // An odd head_dim of 7 fails `validate`. Tensor 3, the third of block 0, still gets its size of
  // 2·7·32 = 448.
  odd.head_dim = 7;
  EXPECT_EQ(bc::_param_count(odd, 3), 2 * 7 * 32);
}

TEST(ByteLmRegistry, SuffixIsEmpty) { EXPECT_EQ(bc::byte_lm_arithmetic_suffix(), ""); }

}  // namespace

namespace {

// `on` is the state expected after the variable has been set to `value`, or removed for nullptr.
struct SwitchCase {
  const char* value;  // nullptr: unset
  bool on;
};

class ByteLmSwitch : public ::testing::TestWithParam<SwitchCase> {};

// The comparison is with the whole string: "00", " 0" and "false" all leave the switch on, as do
// an empty and an unset variable.
TEST_P(ByteLmSwitch, OffOnlyForExactlyZero) {
  const char* name = "DERUZO_BYTE_LM_TEST_SWITCH";
  if (GetParam().value == nullptr)
    unsetenv(name);
  else
    setenv(name, GetParam().value, 1);
  EXPECT_EQ(bc::byte_lm_switch_on(name), GetParam().on);
  // The environment belongs to the whole process, so the variable is removed again before the next
  // case runs.
  unsetenv(name);
}

INSTANTIATE_TEST_SUITE_P(Values, ByteLmSwitch,
                         ::testing::Values(SwitchCase{nullptr, true}, SwitchCase{"", true}, SwitchCase{"0", false},
                                           SwitchCase{"00", true}, SwitchCase{" 0", true}, SwitchCase{"1", true},
                                           SwitchCase{"false", true}));

}  // namespace
