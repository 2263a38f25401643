// iforest_run: fit an isolation forest and score rows with it in one call.
#include <cmath>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "isolation_forest/checks/if_oracle.hpp"
#include "isolation_forest/estimator.hpp"
#include "isolation_forest/impl/isolation_forest.hpp"

namespace deruzo_supportvec {

namespace hp = deruzo::bindings::hostptr;
namespace iso = deruzo::isolation_forest;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;

// Turns each row's mean path length v into the score 2^(-v / c_psi), written as exp(e * ln 2) with
// e = -v / c_psi. A row with v equal to c_psi gets e = -1 and a score of 0.5; shorter paths score
// nearer 1. The scores come back positive, and iforest_run_binding negates them where it needs the
// opposite sign. It is used for the query rows and, when a contamination is given, for the
// training rows too.
std::vector<float> _iforest_host_scores(const iso::checks::OracleForest& forest, const std::vector<float>& X,
                                        std::int64_t n_rows, std::int64_t n_features) {
  if (n_rows < 1) throw Refusal("Invalid n_rows " + std::to_string(n_rows));
  if (n_features != forest.n_features) {
    throw Refusal("X_query has " + std::to_string(n_features) + " features, the model was fitted with " +
                  std::to_string(forest.n_features));
  }
  iso::impl::check_finite_by_name_host("X_query", X, n_rows, n_features);
  std::vector<float> s = iso::checks::mean_path_lengths(forest, X.data(), n_rows);
  // 2^-150 is half the smallest positive float, so a c_psi at or below it would round to 0.0f in
  // the cast below and make the division meaningless. Such a forest gives 0.5 for each row
  // instead.
  if (forest.c_psi <= 0x1p-150) {
    std::fill(s.begin(), s.end(), 0.5f);
    return s;
  }
  const float cf = static_cast<float>(forest.c_psi);
  for (float& v : s) {
    const float e = deruzo::flush(-v / cf);
    // A zero path length gives e = -0.0f, which compares equal to 0.0f, so the score is exactly 1
    // without going through the exponential.
    v = e == 0.0f ? 1.0f : deruzo::flush(deruzo::checks::numerics::portable_expf(e * 0.6931472f));
  }
  return s;
}

namespace {

// The fields are grouped by type, not by slot; read_slots holds the slot order. A mode picks which
// partner field counts: ms_mode 0 is automatic, 1 uses ms_count, other values use ms_fraction;
// mf_mode 1 uses mf_count, other values mf_fraction; cont_mode 0 uses contamination, other values
// keep the fixed offset.
struct Slots {
  std::int64_t n_train, n_features, n_query, n_estimators, ms_mode, ms_count, max_depth, mf_mode, mf_count,
      bootstrap, random_state, cont_mode, want;
  double ms_fraction, mf_fraction, contamination;
};

// Reads Python objects, so it must run while the interpreter lock is held. Only conversion happens
// here; the binding checks the ranges afterwards.
Slots read_slots(PyObject* params) {
  auto i = [&](Py_ssize_t k) { return _index_item(params, k); };
  auto f = [&](Py_ssize_t k) { return deruzo::bindings::f64_item(params, k); };
  Slots s{};
  s.n_train = i(0);
  s.n_features = i(1);
  s.n_query = i(2);
  s.n_estimators = i(3);
  s.ms_mode = i(4);
  s.ms_count = i(5);
  s.ms_fraction = f(6);
  s.max_depth = i(7);
  s.mf_mode = i(8);
  s.mf_count = i(9);
  s.mf_fraction = f(10);
  s.bootstrap = i(11);
  s.random_state = i(12);
  s.cont_mode = i(13);
  s.contamination = f(14);
  s.want = i(15);
  return s;
}

// In (0, 1]; a NaN is outside too.
bool unit_fraction(double v) { return v > 0.0 && v <= 1.0; }

}  // namespace

// Addresses and slots are read and the buffers listed under the interpreter lock; settings checks,
// fit and scoring run without it on private copies; the results are stored after it is held again.
// A refusal in the unlocked block therefore leaves the outputs unwritten.
PyObject* iforest_run_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 6);
    PyObject* params = args[5];
    deruzo::bindings::require_count(params, {16, "iforest_run: params must contain 16 values, got "});
    const std::int64_t train = _index(args[0]), query = _index(args[1]),
                       info = _index(args[4]);
    hp::require_address(info, "float64");
    const Slots s = read_slots(params);
    if (s.n_train < 1 || s.n_features < 1 || s.n_query < 1) {
      throw Refusal("iforest_run: n_train, n_features and n_query must all be positive");
    }
    const std::int64_t train_count = hp::checked_count(s.n_train, s.n_features, "iforest_run");
    const std::int64_t query_count = hp::checked_count(s.n_query, s.n_features, "iforest_run");
    // A want outside 0 to 2 also takes args[2] here; it is refused further down, before the fit.
    const std::int64_t out = s.want == 2 ? _index(args[3]) : _index(args[2]);
    // Both matrices are copied before the fit, and the answers and the summary are stored at
    // the end. The output `want` does not choose is never read, not even its address.
    Buffers call(kArgs, "iforest_run");
    const float* train_x = call.at<const float>(As::read, train, train_count);
    const float* query_x = call.at<const float>(As::read, query, query_count);
    // int32 labels or float32 scores, by `want`.
    std::int32_t* labels = s.want == 2 ? call.at<std::int32_t>(As::write, out, s.n_query) : nullptr;
    float* scores = s.want == 2 ? nullptr : call.at<float>(As::write, out, s.n_query);
    double* inf = call.at<double>(As::write, info, 3);
    const bool shared = !call.reads_first().apart();
    std::vector<float> values;
    double offset = 0.0;
    std::int64_t ms = 0;
    {
      deruzo::bindings::Unlocked nogil;
      if (s.want < 0 || s.want > 2) {
        throw Refusal("iforest_run_host: want=" + std::to_string(s.want) +
                      " is not one of 0 (score_samples), 1 (decision_function), 2 (predict)");
      }
      std::vector<float> xt = hp::copy_f32(train_x, train_count);
      std::vector<float> xq = hp::copy_f32(query_x, query_count);
      // Both matrices get the same flush before the fit, so a value present in both is still equal
      // when trees built on one score the other.
      for (float& v : xt) v = deruzo::flush(v);
      for (float& v : xq) v = deruzo::flush(v);
      std::int64_t m = 0;
      if (s.mf_mode == 1) {
        if (s.mf_count < 1 || s.mf_count > s.n_features) {
          throw Refusal("max_features must be an int in [1, n_features] or a float in (0.0, 1.0].");
        }
        m = s.mf_count;
      } else {
        if (!unit_fraction(s.mf_fraction)) {
          throw Refusal("max_features must be an int in [1, n_features] or a float in (0.0, 1.0].");
        }
        // The product is truncated and then raised to at least 1: 0.3 of 2 features is 0.6, which
        // becomes 0 and then 1.
        m = std::max<std::int64_t>(1, static_cast<std::int64_t>(s.mf_fraction * static_cast<double>(s.n_features)));
      }
      // The negated test also refuses a NaN, for which both comparisons are false.
      if (s.cont_mode == 0 && !(s.contamination > 0.0 && s.contamination <= 0.5)) {
        throw Refusal("contamination must be 'auto' or a float in the range (0.0, 0.5].");
      }
      // Resolves the rows per tree. Automatic gives 256 for 1000 rows and 100 for 100 rows; a
      // count of 500 with 300 rows is cut to 300. A fraction is truncated, and unlike max_features
      // a result of 0 is refused: 0.001 of 500 rows is 0.5, so 0.
      if (s.ms_mode == 0) {
        ms = std::min<std::int64_t>(s.n_train, 256);
      } else if (s.ms_mode == 1) {
        if (s.ms_count < 1) throw Refusal("max_samples must be a positive integer.");
        ms = std::min(s.ms_count, s.n_train);
      } else {
        if (!unit_fraction(s.ms_fraction)) throw Refusal("float max_samples must be in (0.0, 1.0].");
        ms = static_cast<std::int64_t>(static_cast<double>(s.n_train) * s.ms_fraction);
        if (ms < 1) {
          throw Refusal("max_samples resolves to 0 samples; increase max_samples or the number of rows.");
        }
      }
      if (s.random_state < 0 || s.random_state > 4294967295ll) {
        throw Refusal("Expected `0 <= random_state <= 2**32 - 1`, got " + std::to_string(s.random_state));
      }
      if (s.n_estimators < 1) throw Refusal("n_estimators must be > 0, got " + std::to_string(s.n_estimators));
      // Every tree keeps its ms sample rows: a forest whose lists no memory could hold.
      hp::checked_count(s.n_estimators, ms, "iforest_run");
      iso::impl::check_finite_by_name_host("X", xt, s.n_train, s.n_features);
      iso::impl::IF_params p;
      p.n_estimators = s.n_estimators;
      p.max_samples = ms;
      // Zero and negative depths all reach the fit as -1.
      p.max_depth = s.max_depth > 0 ? s.max_depth : -1;
      p.max_features = m;
      p.bootstrap = s.bootstrap != 0;
      p.random_state = s.random_state;
      const iso::checks::OracleForest forest =
          iso::checks::oracle_fit(xt, s.n_train, s.n_features, p, iso::impl::rng::build_xorwow_tables());
      // The fixed offset stands unless a contamination is given. Then it is a percentile of the
      // negated training scores: 0.1 asks for the 10th, which leaves about a tenth of the training
      // rows below it.
      offset = -0.5;
      if (s.cont_mode == 0) {
        std::vector<float> train_scores = _iforest_host_scores(forest, xt, s.n_train, s.n_features);
        for (float& v : train_scores) v = -v;
        offset = iso::percentile_linear_host(train_scores, 100.0 * s.contamination);
      }
      values = _iforest_host_scores(forest, xq, s.n_query, s.n_features);
      // With offset -0.5, a score of 0.6 becomes -0.6 for want 0, about -0.1 for want 1 and -1 for
      // want 2. A score equal to -offset counts as +1.
      const float o32 = static_cast<float>(offset);
      for (float& v : values) {
        if (s.want == 0) {
          v = -v;
        } else if (s.want == 1) {
          v = (-v) - o32;
        } else {
          v = v <= -o32 ? 1.0f : -1.0f;
        }
      }
    }
    const deruzo::core::PlacedScope scope(shared);
    // A null output is refused only at this point, before the answers or the summary are stored.
    if (s.want == 2) {
      hp::require_address(out, "int32");
      for (std::int64_t r = 0; r < s.n_query; ++r) labels[r] = values[r] > 0.0f ? 1 : -1;
    } else {
      hp::require_address(out, "float32");
      for (std::int64_t r = 0; r < s.n_query; ++r) scores[r] = values[r];
    }
    // The summary keeps the offset in double, while the values above were computed with its float
    // rounding.
    inf[0] = offset;
    inf[1] = static_cast<double>(ms);
    inf[2] = static_cast<double>(s.n_features);
    return PyLong_FromLongLong(s.n_query);
  });
}

}  // namespace deruzo_supportvec
