// The interpreters' op tables: every valid code is built, and records written through the
// named slots run as their units read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/refusal.hpp"
#include "sequence/adafactor.hpp"
#include "sequence/catalogue.hpp"
#include "sequence/croston.hpp"
#include "sequence/ets_team.hpp"
#include "sequence/garch.hpp"
#include "sequence/layernorm.hpp"
#include "sequence/mlp.hpp"
#include "sequence/moe.hpp"
#include "sequence/prophet.hpp"
#include "sequence/stl.hpp"
#include "sequence/theta.hpp"
#include "sequence/vecar.hpp"
#include "x_cluster/entries.hpp"
#include "x_metrics/colmax.hpp"
#include "x_metrics/host/program.hpp"
#include "x_metrics/op_table.hpp"
#include "x_metrics/plan.hpp"
#include "x_metrics/split.hpp"
#include "x_prep/host/power.hpp"
#include "x_prep/host/program.hpp"

namespace {

namespace xprep = deruzo::x_prep::host::program;
namespace xmetrics = deruzo::x_metrics;

enum class Interpreter { featurize, metrics, clustering };

struct Code {
  Interpreter in;
  std::int64_t code;
};

std::string label(const Code& c) {
  const char* names[] = {"featurize", "metrics", "clustering"};
  return std::string(names[static_cast<int>(c.in)]) + "_" + std::to_string(c.code);
}

// Every code each dispatcher accepts as valid: the featurize code ranges, the metric
// program ops and the clustering entries 0..12.
std::vector<Code> valid_codes() {
  std::vector<Code> out;
  for (std::int64_t k = -1; k <= 300; ++k)
    if (xprep::valid_code(k)) out.push_back({Interpreter::featurize, k});
  for (std::int64_t k = -1; k <= 300; ++k)
    if (xmetrics::plan::is_program_op(k)) out.push_back({Interpreter::metrics, k});
  for (std::int64_t k = 0; k <= 12; ++k) out.push_back({Interpreter::clustering, k});
  return out;
}

// The refusal one record (or entry call) of `code` with zero words meets, or nothing.
std::optional<std::string> refusal_of(const Code& c) {
  switch (c.in) {
    case Interpreter::featurize: {
      std::vector<std::int32_t> rec(16, 0);
      rec[0] = static_cast<std::int32_t>(c.code);
      return xprep::validate_program(rec.data(), 1);
    }
    case Interpreter::metrics: {
      std::vector<std::int32_t> rec(16, 0);
      rec[0] = static_cast<std::int32_t>(c.code);
      std::vector<float> arena(64, 0.0f);
      try {
        xmetrics::host::program::run_program_host_ptr(arena.data(), 64, rec.data(), 1, 0, 1);
      } catch (const deruzo::Refusal& r) {
        return r.what();
      }
      return std::nullopt;
    }
    case Interpreter::clustering: {
      deruzo::x_cluster::host::host_ops::HostOps ops;
      try {
        deruzo::x_cluster::entries::run_entry(ops, c.code, {}, {}, {}, {});
      } catch (const deruzo::Refusal& r) {
        return r.what();
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string unbuilt_text(const Code& c) {
  switch (c.in) {
    case Interpreter::featurize:
      return "x_prep: op " + std::to_string(c.code) + " is not built yet";
    case Interpreter::metrics:
      return "x_metrics: op " + std::to_string(c.code) + " is not built yet";
    case Interpreter::clustering:
      return "x_cluster: entry " + std::to_string(c.code) + " is not built yet";
  }
  return {};
}

class ValidCode : public ::testing::TestWithParam<Code> {};

TEST_P(ValidCode, IsNotRefusedAsUnbuilt) {
  const Code c = GetParam();
  const auto refusal = refusal_of(c);
  if (refusal) {
    EXPECT_NE(*refusal, unbuilt_text(c));
  }
  // The featurize and metric codes are found in their op tables.
  if (c.in == Interpreter::featurize) {
    const auto* row = xprep::find_op(c.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(xprep::find_op(row->name), row);
  }
  if (c.in == Interpreter::metrics) {
    const auto* row = xmetrics::find_op(c.code);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->checks, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(OpTables, ValidCode, ::testing::ValuesIn(valid_codes()),
                         [](const ::testing::TestParamInfo<Code>& info) { return label(info.param); });

// A metric row with checks is a program op, and only those: the planner's task ops have none.
TEST(OpTables, MetricRowsWithChecksAreTheProgramOps) {
  for (const auto& row : xmetrics::op_table())
    EXPECT_EQ(row.checks != nullptr, xmetrics::plan::is_program_op(row.code)) << row.code << " " << row.name;
}

// Every kernel in the sequence table has an item body (the launch would not compile).
template <std::size_t... I>
constexpr bool every_kernel_has_a_body(std::index_sequence<I...>) {
  using deruzo::sequence::catalogue::Kernel;
  using deruzo::sequence::catalogue::kKernels;
  return (requires { &Kernel<kKernels[I].code>::item; } && ...);
}
static_assert(every_kernel_has_a_body(std::make_index_sequence<std::size(deruzo::sequence::catalogue::kKernels)>{}));

// Op 44 written through its named slots: a constant column (variance 0) gets lambda 1 under
// method 0, a varying one the searched lambda inside the bracket; nothing else is written.
TEST(OpTables, PowerFitRecordThroughNamedSlots) {
  using deruzo::core::put_slots;
  using deruzo::x_prep::host::power::PtFitSlots;
  constexpr std::int32_t rows = 4, cols = 2;
  std::vector<float> arena(24, -7.0f);
  for (std::int32_t r = 0; r < rows; ++r) {
    arena[2 * r] = 3.0f;                                // column 0: constant
    arena[2 * r + 1] = static_cast<float>(r * r) + 0.5f;  // column 1: varying
  }
  const std::int32_t stats = 8;  // three statistics rows of `cols` values, variance row 2
  arena[stats + 2 * cols + 0] = 0.0f;
  arena[stats + 2 * cols + 1] = 1.0f;
  const std::int32_t lambdas = 16;
  std::vector<std::int32_t> rec(16, 0);
  rec[0] = 44;
  rec[1] = cols;
  put_slots(rec.data() + 2,
            PtFitSlots{.x = 0, .rows = rows, .stride = cols, .method = 0, .stats = stats, .lambdas_out = lambdas});
  const std::vector<float> before = arena;
  xprep::run_program_host_ptr(arena.data(), static_cast<std::int64_t>(arena.size()), rec.data(), 1);
  EXPECT_EQ(arena[lambdas], 1.0f);
  EXPECT_TRUE(std::isfinite(arena[lambdas + 1]));
  EXPECT_GT(arena[lambdas + 1], -8.0f);
  EXPECT_LT(arena[lambdas + 1], 8.0f);
  EXPECT_NE(arena[lambdas + 1], 1.0f);
  for (std::size_t k = 0; k < arena.size(); ++k) {
    if (k != lambdas && k != lambdas + 1) {
      EXPECT_EQ(arena[k], before[k]) << k;
    }
  }
}

// Metric op 6 written through its named slots, run direct (flags 1) and planned (flags 0,
// 512-row blocks and a fold): both give the column maxima of a plain loop.
TEST(OpTables, ColumnMaximaRecordThroughNamedSlots) {
  using deruzo::core::put_slots;
  using deruzo::x_metrics::colmax::ColmaxSlots;
  constexpr std::int32_t rows = 1500, cols = 3, out = rows * cols;
  std::vector<float> x(out + cols, 0.0f);
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < cols; ++c) x[r * cols + c] = static_cast<float>((r * 37 + c * 11) % 1009) - 500.0f;
  std::vector<float> want(cols);
  for (std::int32_t c = 0; c < cols; ++c) {
    want[c] = x[c];
    for (std::int32_t r = 1; r < rows; ++r) want[c] = std::max(want[c], x[r * cols + c]);
  }
  std::vector<std::int32_t> rec(16, 0);
  rec[0] = 6;
  rec[1] = cols;
  put_slots(rec.data() + 2, ColmaxSlots{.x = 0, .rows = rows, .stride = cols, .out = out});
  for (std::int64_t flags : {0, 1}) {
    std::vector<float> arena = x;
    xmetrics::host::program::run_program_host_ptr(arena.data(), static_cast<std::int64_t>(arena.size()), rec.data(),
                                                  1, flags, 3);
    for (std::int32_t c = 0; c < cols; ++c) EXPECT_EQ(arena[out + c], want[c]) << flags << " " << c;
  }
}

// Metric op 10 written through its named slots: direct and planned forms give the same
// permutation of 0..n-1, and another seed gives another one.
TEST(OpTables, PermutationRecordThroughNamedSlots) {
  using deruzo::core::put_slots;
  using deruzo::x_metrics::split::PermutationSlots;
  constexpr std::int32_t n = 300;
  const auto permute = [&](std::int64_t flags, std::int32_t seed) {
    std::vector<std::int32_t> rec(16, 0);
    rec[0] = 10;
    rec[1] = 1;
    put_slots(rec.data() + 2, PermutationSlots{.n = n, .out = 4, .seed_low = seed, .seed_high = 1});
    std::vector<float> arena(n + 8, 0.0f);
    xmetrics::host::program::run_program_host_ptr(arena.data(), static_cast<std::int64_t>(arena.size()), rec.data(),
                                                  1, flags, 3);
    std::vector<std::int32_t> perm(n);
    std::memcpy(perm.data(), arena.data() + 4, sizeof(std::int32_t) * n);
    return perm;
  };
  const auto direct = permute(1, 7), planned = permute(0, 7);
  EXPECT_EQ(direct, planned);
  std::vector<std::int32_t> sorted = direct, iota(n);
  std::sort(sorted.begin(), sorted.end());
  std::iota(iota.begin(), iota.end(), 0);
  EXPECT_EQ(sorted, iota);
  EXPECT_NE(direct, iota);
  EXPECT_NE(permute(1, 8), direct);
}

}  // namespace
