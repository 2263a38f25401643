// The byte LM below the bindings: the forward entries' input checks in their order, the
// training step's refusals in their order,
// the optimizer path the step-rows switch selects (the row step refuses what only the
// reference optimizer serves, and both give the same bits for AdamW), and the loss paths'
// use of the thread request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "training/byte_lm_config.hpp"
#include "training/byte_lm_host.hpp"
#include "training/byte_lm_host_backward.hpp"

namespace {

namespace bc = deruzo::training::byte_lm_config;
namespace bh = deruzo::training::byte_lm_host;
namespace bb = deruzo::training::byte_lm_host_backward;
namespace oc = deruzo::training::checks::optimizer_contract;
using test_support::refusal_of;
using Vec = std::vector<float>;
using Ids = std::vector<std::int32_t>;

// The expected messages below depend on this shape: 848 parameters, a configured length of 5 and a
// vocabulary of 16. Changing it means changing them too.
bc::ByteConfig shape(bool chunked = false) { return {2, 5, 8, 2, 1, 4, 16, 1, 16, chunked}; }

Vec params_of(const bc::ByteConfig& c, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> z(0.0f, 0.3f);
  Vec p(static_cast<std::size_t>(bc::n_total(c)));
  for (float& x : p) x = z(g);
  return p;
}

// Each row has length + 1 ids, one more than the inputs, as the loss and the training step
// require. The remainder keeps every id inside the vocabulary.
Ids tokens(const bc::ByteConfig& c, unsigned seed) {
  std::mt19937 g(seed);
  Ids t(static_cast<std::size_t>(c.batch * (c.length + 1)));
  for (auto& x : t) x = static_cast<std::int32_t>(g() % static_cast<unsigned>(c.vocab));
  return t;
}

// A base configuration: StepRowsSwitch overrides its kind, max_norm and momentum for each case.
oc::OptimizerConfig adamw() {
  oc::OptimizerConfig o;
  o.kind = oc::KIND_ADAMW;
  o.lr = 1e-2f;
  o.beta1 = 0.9f;
  o.beta2 = 0.999f;
  o.eps = 1e-8f;
  o.weight_decay = 0.01f;
  return o;
}

// The deltas are added to the correct sizes, so 0 means well formed and -1 means one element
// short.
struct StepCase {
  const char* name;
  std::int64_t params_delta, m_delta, v_delta, ids_delta, completed;
  std::string message;
};

class TrainStepRefusals : public ::testing::TestWithParam<StepCase> {};

TEST_P(TrainStepRefusals, InOrder) {
  const StepCase& k = GetParam();
  const bc::ByteConfig c = shape();
  const std::size_t n = static_cast<std::size_t>(bc::n_total(c));
  Ids ids = tokens(c, 1);
  // A negative delta converts to a huge unsigned value, and the sum wraps round to one element
  // less.
  ids.resize(ids.size() + k.ids_delta);
  ids[3] = 99;  // an id outside the vocabulary: reached only after the step's own checks
  EXPECT_EQ(refusal_of([&] {
              // The moments are zero-filled and the parameters constant, because these cases are
              // meant to stop before any result matters.
              bb::byte_host_train_step(Vec(n + k.params_delta, 0.1f), Vec(n + k.m_delta), Vec(n + k.v_delta), ids, c,
                                       adamw(), k.completed);
            }),
            k.message);
}

const std::string LENGTHS = "byte LM host step: parameters and moments must be n_total";

// Some cases break two rules to fix the order. A short v with negative steps reports the lengths,
// and negative steps with too few ids report the steps. The id count comes next, and the bad id,
// present in all cases, surfaces only when everything else is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrainStepRefusals,
    ::testing::Values(StepCase{"params_short", -1, 0, 0, 0, 0, LENGTHS},
                      StepCase{"m_long", 0, 1, 0, 0, 0, LENGTHS},
                      StepCase{"v_short_before_steps", 0, 0, -1, 0, -1, LENGTHS},
                      StepCase{"negative_steps", 0, 0, 0, -1, -1, "byte LM host step: completed_steps must not be negative"},
                      StepCase{"ids_short", 0, 0, 0, -1, 0, "byte LM host step: ids must be [batch, length + 1]"},
                      StepCase{"bad_input_id", 0, 0, 0, 0, 0,
                               "embedding: id 99 at position 3 is outside [0, 16) REFUSED (contract 8; never clamped)"}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

// An empty row_message means that the row step must accept the configuration.
struct OptCase {
  const char* name;
  std::int64_t kind;
  float max_norm;
  std::string row_message;
};

class StepRowsSwitch : public ::testing::TestWithParam<OptCase> {};

// The row step serves AdamW and Adam without clipping; SGD and clipping are refused after the
// gradient and succeed through the reference optimizer with the switch at "0".
TEST_P(StepRowsSwitch, RowStepRefusesWhatOnlyTheReferenceServes) {
  const OptCase& k = GetParam();
  const bc::ByteConfig c = shape();
  const Vec p = params_of(c, 3);
  const Ids ids = tokens(c, 4);
  oc::OptimizerConfig o = adamw();
  o.kind = k.kind;
  o.max_norm = k.max_norm;
  // Momentum is set for SGD alone and stays at zero for the Adam kinds.
  o.momentum = k.kind == oc::KIND_SGD ? 0.9f : 0.0f;
  const std::size_t n = p.size();
  // Declared outside the lambdas so that both results outlive the calls. When the row step
  // refuses, a is never assigned.
  bb::TrainStepResult a, b;
  // With the variable unset the row step is chosen. Clearing it first keeps a value inherited from
  // the environment from changing the path.
  unsetenv("DERUZO_BYTE_LM_HOST_STEP_ROWS");
  const std::string refused = refusal_of([&] { a = bb::byte_host_train_step(p, Vec(n, 0.01f), Vec(n, 0.02f), ids, c, o, 4); });
  EXPECT_EQ(refused, k.row_message);
  setenv("DERUZO_BYTE_LM_HOST_STEP_ROWS", "0", 1);
  // Same parameters, moments, ids and step count as the first call, so any difference in bits
  // comes from the path taken.
  EXPECT_EQ(refusal_of([&] { b = bb::byte_host_train_step(p, Vec(n, 0.01f), Vec(n, 0.02f), ids, c, o, 4); }), "");
  // The environment belongs to the whole process, so the switch is removed before other tests run.
  // The checks above use EXPECT, which lets a failure still reach this line.
  unsetenv("DERUZO_BYTE_LM_HOST_STEP_ROWS");
  // There is something to compare only if the row step ran.
  if (refused.empty()) {
    EXPECT_EQ(test_support::bits(a.loss), test_support::bits(b.loss));
    // Pairs of pointers let one loop compare gradient, parameters and both moments without copying
    // them.
    for (auto [x, y] : {std::pair{&a.grad, &b.grad}, {&a.params, &b.params}, {&a.m, &b.m}, {&a.v, &b.v}})
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(test_support::bits((*x)[i]), test_support::bits((*y)[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Optimizers, StepRowsSwitch,
    ::testing::Values(OptCase{"adamw", oc::KIND_ADAMW, 0.0f, ""}, OptCase{"adam", oc::KIND_ADAM, 0.0f, ""},
                      OptCase{"sgd", oc::KIND_SGD, 0.0f, "adam_host_rows: SGD takes the oracle path"},
                      OptCase{"adamw_clipped", oc::KIND_ADAMW, 1.0f,
                              "adam_host_rows: gradient clipping takes the oracle path"}),
    [](const ::testing::TestParamInfo<OptCase>& i) { return std::string(i.param.name); });

TEST(ByteLmStep, PlaceRefusesATensorOfAnotherSize) {
  // Offsets mark where each tensor starts, with the total at the end: tensor 1 covers [4, 10),
  // which is 6 floats.
  const std::vector<std::int64_t> off = {0, 4, 10};
  Vec grad(10, -1.0f);
  EXPECT_EQ(refusal_of([&] { bb::_place(grad, off, 1, Vec(5)); }),
            "byte LM host step: gradient tensor 1 holds 5 floats, the registry says 6");
  // The return value equals the tensor's size, 10 - 4 = 6.
  EXPECT_EQ(bb::_place(grad, off, 1, Vec(6, 2.0f)), 6);
  // Index 3 is the last float of tensor 0 and must keep its fill, while index 4 is the first one
  // written.
  EXPECT_EQ(grad[3], -1.0f);
  EXPECT_EQ(grad[4], 2.0f);
}

TEST(ByteLmLoss, ThreadRequestIsReadOnTheThreadedPathOnly) {
  for (const bool chunked : {false, true}) {
    const bc::ByteConfig c = shape(chunked);
    const Vec p = params_of(c, 5);
    Ids ids = tokens(c, 6);
    const std::string threads = "byte LM host: threads must be in [0, 1024]";
    // The chunked head ignores both flags; the reference path ignores the thread request.
    EXPECT_EQ(refusal_of([&] { bh::byte_host_loss(p, ids, c, true, 5000); }), chunked ? "" : threads);
    // The fourth argument is false here, so even a thread request of -1 passes.
    EXPECT_EQ(refusal_of([&] { bh::byte_host_loss(p, ids, c, false, -1); }), "");
    // One id too few. The thread request of -1 below is invalid as well, but the id count must be
    // reported first, on both head forms.
    ids.pop_back();
    EXPECT_EQ(refusal_of([&] { bh::byte_host_loss(p, ids, c, true, -1); }),
              "byte LM host: loss ids must be [batch, length + 1]");
    // Rebuilt because the previous check removed an id, and a wrong count would hide the bad one.
    ids = tokens(c, 6);
    ids[1] = -3;  // an input: refused before the thread request
    EXPECT_EQ(refusal_of([&] { bh::byte_host_loss(p, ids, c, true, -1); }),
              "byte LM host: token id outside [0, vocab) at 1");
  }
}

// The params and ids deltas are added to the correct sizes, and bad_id_at is the index that gets
// an invalid id, or -1 for none.
struct InputCase {
  const char* name;
  std::int64_t batch, length, params_delta, ids_delta, bad_id_at;
  std::string message;
};

class LogitsInputChecks : public ::testing::TestWithParam<InputCase> {};

TEST_P(LogitsInputChecks, InOrder) {
  const InputCase& k = GetParam();
  const bc::ByteConfig c = shape();
  const Vec p(static_cast<std::size_t>(bc::n_total(c) + k.params_delta), 0.1f);
  // The product is formed only for small positive sizes, since 2^62 * 4 would overflow in the test
  // itself. Other cases get 6 ids, a count that plays no part in their expected message unless it
  // is the mismatch being tested.
  const std::int64_t n = k.batch > 0 && k.batch < 64 && k.length > 0 ? k.batch * k.length : 6;
  Ids ids(static_cast<std::size_t>(n + k.ids_delta), 1);
  // Other ids are 1, which is valid, so the refusal can point only at this index.
  if (k.bad_id_at >= 0) ids[static_cast<std::size_t>(k.bad_id_at)] = -100;
  EXPECT_EQ(refusal_of([&] { bh::_validate_logits_inputs(p, ids, k.batch, k.length, c); }), k.message);
}

const std::string POSITIVE = "byte LM host: batch and length must be positive";
const std::string ID_COUNT = "byte LM host: ids must hold batch * length tokens";

// Cases with several faults fix the order. A zero batch wins over missing parameters, and a wrong
// parameter count wins over a short id list with a bad id in it. A list of 9 ids instead of 10 is
// reported before the bad id at 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogitsInputChecks,
    ::testing::Values(
        InputCase{"configured_length", 3, 5, 0, 0, -1, ""},
        InputCase{"past_the_rope_table", 3, 6, 0, 0, -1,
                  "byte LM host: length exceeds the configured length the RoPE table is sized for"},
        InputCase{"batch_zero_with_no_params", 0, 5, -848, 0, -1, POSITIVE},
        InputCase{"length_zero", 2, 0, 0, 0, -1, POSITIVE},
        InputCase{"params_long", 2, 5, 1, -1, 0, "byte LM host: expected 848 parameters, got 849"},
        InputCase{"id_count_before_ids", 2, 5, 0, -1, 5, ID_COUNT},
        // A batch whose product with the length passes int64 is a count mismatch, not a wrap.
        InputCase{"huge_batch", std::int64_t{1} << 62, 4, 0, 0, -1, ID_COUNT},
        InputCase{"bad_id", 2, 5, 0, 0, 5, "byte LM host: token id outside [0, vocab) at 5"}),
    [](const ::testing::TestParamInfo<InputCase>& i) { return std::string(i.param.name); });

}  // namespace
