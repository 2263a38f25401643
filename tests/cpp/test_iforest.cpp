// Isolation forest units the entry reaches only in part: the generator's uniform mapping
// and skip digits, the small forests of the fit, the finiteness message and the percentile.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "isolation_forest/checks/if_oracle.hpp"
#include "isolation_forest/estimator.hpp"
#include "isolation_forest/impl/isolation_forest.hpp"
#include "isolation_forest/impl/rng/xorwow.hpp"

namespace {

namespace iso = deruzo::isolation_forest;
namespace rng = deruzo::isolation_forest::impl::rng;

TEST(Xorwow, UniformEndsAndSkipDigits) {
  rng::curandStateXORWOW s;  // an all-zero register outputs the Weyl counter
  s.d = 0xffffffffu - 362437u;
  EXPECT_EQ(rng::xorwow_uniform(s), 1.0f);
  rng::curandStateXORWOW z;
  z.d = 0u - 362437u;
  EXPECT_EQ(rng::xorwow_uniform(z), 0x1p-33f);

  const rng::XorwowTables& tables = rng::build_xorwow_tables();
  const rng::curandStateXORWOW base = rng::xorwow_seed(0);
  rng::curandStateXORWOW none = base;
  rng::xorwow_skip_sequences(none, 0, tables);
  EXPECT_EQ(none.v, base.v);
  // t = 5: matrix 0 once and matrix 1 once; matrix 1 is matrix 0 applied four times.
  rng::curandStateXORWOW five = base, ones = base;
  rng::xorwow_skip_sequences(five, 5, tables);
  for (int i = 0; i < 5; ++i) rng::xorwow_skip_sequences(ones, 1, tables);
  EXPECT_EQ(five.v, ones.v);
  EXPECT_EQ(five.d, base.d);
  // The jump of one subsequence is the step matrix squared 67 times.
  rng::JumpMatrix A = rng::xorwow_step_matrix();
  for (int i = 0; i < 67; ++i) A = rng::_matmat(A, A);
  EXPECT_TRUE(std::equal(A.begin(), A.end(), tables.matrices.begin()));
}

iso::impl::IF_params params(std::int64_t psi) {
  iso::impl::IF_params p;
  p.n_estimators = 3;
  p.max_samples = psi;
  p.max_features = 0;
  return p;
}

TEST(IsolationForestFit, SmallForests) {
  const rng::XorwowTables& tables = rng::build_xorwow_tables();
  const std::vector<float> rows{0.0f, 1.0f, 2.0f, 3.0f};
  const iso::checks::OracleForest one = iso::checks::oracle_fit(rows, 4, 1, params(1), tables);
  EXPECT_EQ(one.c_psi, 0.0);
  for (const auto& t : one.trees) {
    EXPECT_EQ(t.n_nodes, 1);
    EXPECT_EQ(t.height, 0);
    EXPECT_EQ(t.threshold[0], 0.0f);
  }
  const std::vector<float> two{0.0f, 1.0f};
  const iso::checks::OracleForest pair = iso::checks::oracle_fit(two, 2, 1, params(2), tables);
  EXPECT_EQ(pair.c_psi, 1.0);
  for (const auto& t : pair.trees) {
    EXPECT_EQ(t.n_nodes, 3);
    EXPECT_EQ(t.height, 1);
    EXPECT_EQ(t.threshold[1], 1.0f);
    EXPECT_EQ(t.threshold[2], 1.0f);
  }
  const std::vector<float> same(40, 2.5f);
  const iso::checks::OracleForest flat = iso::checks::oracle_fit(same, 20, 2, params(16), tables);
  for (const auto& t : flat.trees) {
    EXPECT_EQ(t.n_nodes, 1);
    EXPECT_EQ(t.leaf_size[0], 16);
    EXPECT_EQ(t.threshold[0], iso::checks::oracle_c_n(16));
  }
  // A depth limit of 30 or more sizes the nodes by the samples alone: 2 psi - 1 beyond int.
  iso::impl::IF_params deep = params(std::int64_t{1} << 31);
  deep.max_depth = 40;
  const std::vector<float> tiny{1.0f};
  EXPECT_THROW(iso::checks::oracle_fit(tiny, std::int64_t{1} << 31, 1, deep, tables), deruzo::Refusal);
}

TEST(IsolationForestChecks, MessagesAndPercentile) {
  std::vector<float> m{1, 2, 3, 4, INFINITY, 6};
  try {
    iso::impl::check_finite_by_name_host("X", m, 2, 3);
    ADD_FAILURE();
  } catch (const deruzo::Refusal& r) {
    EXPECT_EQ(std::string(r.what()),
              "Input X contains infinity at flat index 4 (row 1, column 1 row-major); Isolation Forest does not "
              "accept non-finite values (DEVIATION 680)");
  }
  try {
    iso::impl::check_finite_by_name_host("X_query", m, 3, 3);
    ADD_FAILURE();
  } catch (const deruzo::Refusal& r) {
    EXPECT_EQ(std::string(r.what()), "X_query holds 6 values, expected n_rows * n_cols = 9");
  }
  const std::vector<float> v{3, 1, 2};
  EXPECT_EQ(iso::percentile_linear_host(v, 50), 2.0);
  EXPECT_EQ(iso::percentile_linear_host(v, 100), 3.0);
  EXPECT_EQ(iso::percentile_linear_host(v, 0), 1.0);
  EXPECT_EQ(iso::percentile_linear_host(std::vector<float>{7.5f}, 30), 7.5);
  EXPECT_EQ(iso::percentile_linear_host(std::vector<float>{}, 30), 0.0);
}

}  // namespace
