#pragma once
// Naive Bayes units of the preprocessing interpreter: the Gaussian variance smoothing,
// per-class parameters and incremental merge, class log priors, multinomial, Bernoulli,
// complement and categorical log-probabilities, and the Gaussian and categorical joint
// log-likelihoods. Every operand and intermediate is flushed; sums run in class or
// feature order from +0; logarithms and exponentials are the portable float32 ones.
// Class-by-feature tables: b + k·F + j. Categorical tables: b + (j·C + k)·K + c.
#include <cstdint>

namespace deruzo::naive_bayes::nb {

// Op 27, whole op: the largest of the p1 variances at p0 ("greater than" from 0, so NaN
// and negatives pass) times the smoothing factor at p3, to p2.
void gnb_eps_unit(float* a, const std::int32_t* p);
// Op 28, class i: variances (p1, F = p3) + epsilon (p5) in place (<= 0 becomes 1), prior
// count/p4 (or the given p9 + i when p8 != 0) to p6 + i, log prior - 0.5·Σ log(2π v) to p7 + i.
void gnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 91, item (class i div F, feature i mod F), F = p7: merges stored (p0, p1, p2) and new
// (p3, p4, p5) counts, means and variances into p8, p9, p10; p11 enables the exact-constant rule.
void gnb_merge_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 30, class i: log(count i) - log(Σ of the p1 counts at p0), to p2 + i.
void class_log_prior_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 31, class i: log(count + α) - log(Σ_j (count + α)) over the F = p2 counts of row i of
// p0 (α at p3), to table p4.
void mnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 32, class i: Bernoulli log-probabilities (p6), log-odds (p7) and class constant (p8 +
// i) from counts p0, class counts p1, F = p3, α at p4, log priors p5.
void bnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 33, class i: complement weights from counts p0 (C = p1, F = p2), α at p3, normalised
// when p4 != 0, into table p5 (also scratch).
void cnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 92, cell (j, k, c): rows (X p0, N p1, stride p2) of label k (p3) with code c in feature
// j, counted (or weights p7 >= 0 summed) into table p8; c >= n_j (p5 + j) writes nothing.
void cat_counts_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 93, cell (j, k, c): log(count + α) - log(total k + n_j·α) from table p0 (C p1, n_j at
// p2, K p3, totals p4, α p5) into table p6; c >= n_j writes nothing.
void cat_flp_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 34, cell (j, k, c): op 92's count (weights p10) and op 93's value (totals p7, α p8)
// into table p9.
void cat_params_unit(std::int64_t i, float* a, const std::int32_t* p);

// Op 29, item (row i div C, class i mod C), C = p6: const (p5 + k) - 0.5·Σ_j (x - mean)² /
// var over the F = p2 features of row r of X (p0), means p3, variances p4; to p7 + i.
void gnb_jll_unit(std::int64_t i, float* a, const std::int32_t* p);
// Items [begin, end) of op 29 with the bits of gnb_jll_unit item by item: the classes of a
// whole row side by side in eight-lane registers.
void gnb_jll_range(std::int64_t begin, std::int64_t end, float* a, const std::int32_t* p);
// Op 35, item (row, class), C = p4: Σ_j table (j, k, code) over features whose code lies
// in [0, K = p5), plus the log prior p6 + k; X at p0 (F = p2), table p3, out p7 + i.
void cat_jll_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 72, element i: the portable log of flush(p0 + i) to p1 + i.
void log_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::naive_bayes::nb
