#pragma once
// Naive Bayes units of the preprocessing interpreter: the Gaussian variance smoothing,
// per-class parameters and incremental merge, class log priors, multinomial, Bernoulli,
// complement and categorical log-probabilities, and the Gaussian and categorical joint
// log-likelihoods. Every operand and intermediate is flushed; sums run in class or
// feature order from +0; logarithms and exponentials are the portable float32 ones.
// Class-by-feature tables: b + k·F + j. Categorical tables: b + (j·C + k)·K + c.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::naive_bayes::nb {

// The slots of an op 27 record, p0 first.
struct GnbEpsSlots {
  std::int32_t variances;  // count cells
  std::int32_t count;
  std::int32_t out;        // one cell
  std::int32_t factor;     // the smoothing factor, one cell
};

// Op 27, whole op (slots: GnbEpsSlots): the largest of the variances ("greater than" from
// 0, so NaN and negatives pass) times the smoothing factor.
void gnb_eps_unit(float* a, const std::int32_t* p);

// The slots of an op 28 record, p0 first.
struct GnbParamsSlots {
  std::int32_t counts;        // class i's count at counts + i
  std::int32_t variances;     // class-by-feature, smoothed in place
  std::int32_t unused;        // not read
  std::int32_t features;      // F
  std::int32_t rows;          // the divisor of the counts
  std::int32_t epsilon;       // one cell
  std::int32_t priors_out;    // class i's prior at priors_out + i
  std::int32_t consts_out;    // class i's constant at consts_out + i
  std::int32_t given;         // != 0: the priors are given
  std::int32_t given_priors;  // class i's given prior at given_priors + i
};

// Op 28, class i (slots: GnbParamsSlots): variances + epsilon in place (<= 0 becomes 1),
// prior count / rows (or the given prior), log prior - 0.5·Σ log(2π v).
void gnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 91 record, p0 first.
struct GnbMergeSlots {
  std::int32_t counts;          // stored class counts
  std::int32_t means;           // stored class-by-feature means
  std::int32_t variances;       // stored class-by-feature variances
  std::int32_t new_counts;      // the new data's
  std::int32_t new_means;
  std::int32_t new_variances;
  std::int32_t unused;          // not read
  std::int32_t features;        // F
  std::int32_t counts_out;      // class k's merged count at counts_out + k
  std::int32_t means_out;       // class-by-feature
  std::int32_t variances_out;   // class-by-feature
  std::int32_t exact_constant;  // != 0 enables the exact-constant rule
};

// Op 91, item (class i div F, feature i mod F) (slots: GnbMergeSlots): merges the stored
// and new counts, means and variances.
void gnb_merge_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 30 record, p0 first.
struct ClassLogPriorSlots {
  std::int32_t counts;   // class k's count at counts + k
  std::int32_t classes;  // the number of counts
  std::int32_t out;      // class i's log prior at out + i
};

// Op 30, class i (slots: ClassLogPriorSlots): log(count i) - log(Σ of the counts).
void class_log_prior_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 31 record, p0 first.
struct MnbParamsSlots {
  std::int32_t counts;    // class-by-feature
  std::int32_t unused;    // not read
  std::int32_t features;  // F
  std::int32_t alpha;     // one cell
  std::int32_t out;       // class-by-feature
};

// Op 31, class i (slots: MnbParamsSlots): log(count + α) - log(Σ_j (count + α)) over the F
// counts of row i.
void mnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 32 record, p0 first.
struct BnbParamsSlots {
  std::int32_t counts;        // class-by-feature
  std::int32_t class_counts;  // class i's count at class_counts + i
  std::int32_t unused;        // not read
  std::int32_t features;      // F
  std::int32_t alpha;         // one cell
  std::int32_t log_priors;    // class i's at log_priors + i
  std::int32_t log_probs;     // class-by-feature output
  std::int32_t log_odds;      // class-by-feature output
  std::int32_t consts_out;    // class i's constant at consts_out + i
};

// Op 32, class i (slots: BnbParamsSlots): Bernoulli log-probabilities, log-odds and class
// constant.
void bnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 33 record, p0 first.
struct CnbParamsSlots {
  std::int32_t counts;     // class-by-feature
  std::int32_t classes;    // C
  std::int32_t features;   // F
  std::int32_t alpha;      // one cell
  std::int32_t normalise;  // != 0: the weights are normalised
  std::int32_t out;        // class-by-feature (also scratch)
};

// Op 33, class i (slots: CnbParamsSlots): complement weights from the counts.
void cnb_params_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 92 record, p0 first.
struct CatCountsSlots {
  std::int32_t x;           // N rows of codes
  std::int32_t rows;        // N
  std::int32_t stride;      // X's row stride
  std::int32_t labels;      // one class code per row
  std::int32_t classes;     // C
  std::int32_t categories;  // feature j's n_j at categories + j
  std::int32_t max_cats;    // K
  std::int32_t weights;     // row r's weight at weights + r, or negative: counts
  std::int32_t out;         // the categorical table
};

// Op 92, cell (j, k, c) (slots: CatCountsSlots): rows of label k with code c in feature j,
// counted (or their weights summed); c >= n_j writes nothing.
void cat_counts_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 93 record, p0 first.
struct CatFlpSlots {
  std::int32_t counts;      // the categorical table of op 92
  std::int32_t classes;     // C
  std::int32_t categories;  // feature j's n_j at categories + j
  std::int32_t max_cats;    // K
  std::int32_t totals;      // class k's total at totals + k
  std::int32_t alpha;       // one cell
  std::int32_t out;         // the categorical table
};

// Op 93, cell (j, k, c) (slots: CatFlpSlots): log(count + α) - log(total k + n_j·α); c >=
// n_j writes nothing.
void cat_flp_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 34 record, p0 first: op 92's first seven, then these.
struct CatParamsSlots {
  std::int32_t x;           // N rows of codes
  std::int32_t rows;        // N
  std::int32_t stride;      // X's row stride
  std::int32_t labels;      // one class code per row
  std::int32_t classes;     // C
  std::int32_t categories;  // feature j's n_j at categories + j
  std::int32_t max_cats;    // K
  std::int32_t totals;      // class k's total at totals + k
  std::int32_t alpha;       // one cell
  std::int32_t out;         // the categorical table
  std::int32_t weights;     // row r's weight at weights + r, or negative: counts
};

// Op 34, cell (j, k, c) (slots: CatParamsSlots): op 92's count and op 93's value.
void cat_params_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 29 record, p0 first.
struct GnbJllSlots {
  std::int32_t x;          // rows × F
  std::int32_t unused;     // not read
  std::int32_t features;   // F
  std::int32_t means;      // class-by-feature
  std::int32_t variances;  // class-by-feature
  std::int32_t consts;     // class k's constant at consts + k
  std::int32_t classes;    // C
  std::int32_t out;        // item i at out + i
};

// Op 29, item (row i div C, class i mod C) (slots: GnbJllSlots): const k - 0.5·Σ_j (x -
// mean)² / var over the F features of row r.
void gnb_jll_unit(std::int64_t i, float* a, const std::int32_t* p);
// Items [begin, end) of op 29 with the bits of gnb_jll_unit item by item: the classes of a
// whole row side by side in eight-lane registers.
void gnb_jll_range(std::int64_t begin, std::int64_t end, float* a, const std::int32_t* p);

// The slots of an op 35 record, p0 first.
struct CatJllSlots {
  std::int32_t x;           // rows × F codes
  std::int32_t unused;      // not read
  std::int32_t features;    // F
  std::int32_t table;       // the categorical table
  std::int32_t classes;     // C
  std::int32_t max_cats;    // K
  std::int32_t log_priors;  // class k's at log_priors + k
  std::int32_t out;         // item i at out + i
};

// Op 35, item (row, class) (slots: CatJllSlots): Σ_j table (j, k, code) over features whose
// code lies in [0, K), plus the log prior of k.
void cat_jll_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 72 record, p0 first.
struct NbLogSlots {
  std::int32_t in;   // element i at in + i
  std::int32_t out;  // element i at out + i
};

// Op 72, element i (slots: NbLogSlots): the portable log of the flushed input.
void log_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::naive_bayes::nb
