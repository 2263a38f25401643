#pragma once
// The host slot store of the clustering entries and the cells that compute on it. Slots
// are numbered float32 and int32 arrays, numbered apart, never removed, never empty (a
// slot made from nothing holds one 0). Cells read and write slots as flat row-major arrays
// and trust the sizes they are given; only the slot-store reads and writes refuse.
// The store and the cells several algorithms share are defined in host_ops.cpp; each
// algorithm's own cells beside its driver: x_cluster/affinity_cells.cpp (ap_*, sign_side),
// meanshift_cells.cpp (meanshift, ms_*), optics_cells.cpp, tree_cut_cells.cpp,
// common_cells.cpp (kpp_*), minibatch_cells.cpp (mb_*) and bgmm_cells.cpp (resp, gauss_q,
// moments, rand_resp).
#include <cstdint>
#include <utility>
#include <vector>

namespace deruzo::x_cluster::host::host_ops {

// Squared-distance sum of two rows of d values, features in order, every step flushed.
float sq_sum(const float* a, const float* b, std::int64_t d);

// Feature-major copy of a rows × d matrix: column j at j * (rows + 8), each followed by
// 8 zeros, values flushed; length d * (rows + 8), or 1 when d < 1.
std::vector<float> _feature_major(const float* data, std::int64_t rows, std::int64_t d);

// Moves each of k centres (k × d) towards its members among n rows (labels; weights w,
// or unit weights when w is null): s = sum of member weights; when s > 0 the centre becomes
// (count * centre + sum of w * row) / (s + count) and the count s + count, every step
// flushed, members in row order. Centres without positive mass stay as they are.
void centre_update(float* centres, float* counts, const float* rows, const std::int32_t* labels, const float* w,
                   std::int64_t n, std::int64_t k, std::int64_t d);

// For each of the n rows of s (n × n): the position in cols of the row's first largest
// value over the listed columns (cols is non-empty).
std::vector<std::int64_t> _ap_argmax_cols(const float* s, std::int64_t n, const std::vector<std::int64_t>& cols);

class HostOps {
 public:
  std::int64_t put(const std::vector<float>& values);
  std::int64_t put_i(const std::vector<std::int32_t>& values);
  std::int64_t zeros(std::int64_t n);
  std::int64_t zeros_i(std::int64_t n);
  // The first n values of a slot; refuses n past the slot's length
  // ("x_cluster host: get of 4 values from a slot of 3").
  std::vector<float> get(std::int64_t slot, std::int64_t n) const;
  std::vector<std::int32_t> get_i(std::int64_t islot, std::int64_t n) const;
  std::vector<std::vector<float>> gets(const std::vector<std::int64_t>& slots,
                                       const std::vector<std::int64_t>& counts) const;
  void get_if(std::int64_t islot, std::int64_t n_i, std::int64_t slot, std::int64_t n_f,
              std::vector<std::int32_t>& ints, std::vector<float>& floats) const;
  // Overwrites a prefix; refuses more values than the slot holds.
  void set(std::int64_t slot, const std::vector<float>& values);
  void set_i(std::int64_t islot, const std::vector<std::int32_t>& values);
  // dst[k*d + i] = src[idx[k]*d + i] for k < n, i < d.
  void gather_rows(std::int64_t src, std::int64_t d, std::int64_t idx, std::int64_t n, std::int64_t dst);
  // Releases a slot's memory; it then holds the single value 0.
  void shrink(std::int64_t slot);

  // Nearest of k centres (c: k × d) for each of n rows of x (n × d): label (first minimum)
  // and squared distance; label 0 and distance 0 when k or d < 1.
  void nearest(std::int64_t x, std::int64_t n, std::int64_t c, std::int64_t k, std::int64_t d,
               std::int64_t labels, std::int64_t dist);
  // out[i*k + j] = squared distance of row i of a (n × d) and row j of b (k × d).
  void sqdist(std::int64_t a, std::int64_t n, std::int64_t b, std::int64_t k, std::int64_t d, std::int64_t out);
  // s[i] = portable_sqrtf(max(s[i], 0)) for i < n (NaN and negatives give +0).
  void sqrt(std::int64_t s, std::int64_t n);
  // k-th smallest magnitude (bit order of |v|, capped at +inf) of each row of src (n × m).
  void kth(std::int64_t src, std::int64_t n, std::int64_t m, std::int64_t k, std::int64_t dst);
  // kth over the first n values of slot s as one row, into a new slot; returns the value.
  float kth_flat(std::int64_t s, std::int64_t n, std::int64_t k);
  // First-maximum column of each row of s (n × cols); 0 when cols < 2.
  void argmax_rows(std::int64_t s, std::int64_t n, std::int64_t cols, std::int64_t labels);
  // dst[i] = flush(portable_expf(src[i])).
  void exp(std::int64_t src, std::int64_t n, std::int64_t dst);
  // out[i * nb + j] = distance of row i of a (na × d) and row j of b (nb × d), features
  // flushed: metric 0 Euclidean, 1 Manhattan, 2 Chebyshev, 3 Minkowski with exponent p,
  // anything else cosine (1 when a row is all zero); NaN and non-positive results give +0.
  void pdist(std::int64_t a, std::int64_t na, std::int64_t b, std::int64_t nb, std::int64_t d, float p,
             std::int64_t metric, std::int64_t out);
  // Log-responsibilities of n rows of q (n × k, in place) from half squared Mahalanobis
  // terms and the k log-weights c: q = c - q / 2 minus the row's log-sum-exp, which goes to
  // l (n values); with k < 1, l = -inf and q stays.
  void resp(std::int64_t q, std::int64_t n, std::int64_t k, std::int64_t c, std::int64_t l);
  // e[i] = 1 when A[i][i] + R[i][i] > 0, else 0 (A, R: n × n; e: int32).
  void ap_e(std::int64_t a, std::int64_t r, std::int64_t n, std::int64_t e);
  // Damped responsibility update of R (n × n, in place) from similarities S and
  // availabilities A: R = damping * R + (1 - damping) * (S - the best other A + S of the row).
  void ap_r(std::int64_t s, std::int64_t a, std::int64_t r, std::int64_t n, float damping);
  // Flat-kernel mean shift of m seeds (m × d, in place) over n rows of x (n × d): each seed
  // moves to the mean of the rows within `bandwidth` (rows summed in blocks of 256) until it
  // moves by at most `threshold` or after limit + 1 updates. scratch holds 2 * d values per
  // seed; counts gets the rows of the last mean (0: the seed stayed), iters the completed
  // updates before the last one.
  void meanshift(std::int64_t x, std::int64_t n, std::int64_t d, float bandwidth, float threshold,
                 std::int64_t seeds, std::int64_t m, std::int64_t limit, std::int64_t scratch, std::int64_t counts,
                 std::int64_t iters);
  // Merges the converged seeds (m × d) that found rows (counts != 0) and end on the same
  // point, and writes the C distinct centres to out in decreasing order of intensity (the
  // count of the last seed ending there), then of coordinates, first feature first.
  // Returns {C, largest iters value (at least 0)}.
  std::pair<std::int64_t, std::int64_t> ms_unique(std::int64_t seeds, std::int64_t counts, std::int64_t iters,
                                                  std::int64_t m, std::int64_t d, std::int64_t out);
  // Keeps, in order, each of C ranked centres (C × d) unless a stronger kept centre lies
  // within `bandwidth` (dist: the C × C distances); writes the kept ones to out, returns
  // their number.
  std::int64_t ms_suppress(std::int64_t centres, std::int64_t dist, float bandwidth, std::int64_t c, std::int64_t d,
                           std::int64_t out);

  // Damped availability update of A (n × n, in place) from the responsibilities R: column
  // c's sum of R[c][c] and the positive R[j][c], less row k's own term, capped at 0 off the
  // diagonal. Columns run in blocks of 8, each column in row order.
  void ap_a(std::int64_t r, std::int64_t a, std::int64_t n, float damping);
  // Records the exemplar flags E (n) of 0-based iteration `it` in column it % window of the
  // history H (n × window, window >= 1); true once `window` iterations are recorded, some
  // flag is set and no point's flag changed within them.
  bool ap_conv(std::int64_t e, std::int64_t h, std::int64_t n, std::int64_t window, std::int64_t it);
  // Exemplars of the flagged points E over the similarities S (n × n): each cluster's
  // exemplar becomes the member with the largest similarity sum from its members, then every
  // point joins its most similar exemplar. Writes the K used exemplars, increasing, to
  // `centres` and each point's rank among them to `labels` (all -1 when none is flagged);
  // returns K.
  std::int64_t ap_exemplars(std::int64_t s, std::int64_t e, std::int64_t n, std::int64_t centres,
                            std::int64_t labels);
  // The diagonal of the n × n slot s, unchanged; refuses a slot of fewer than n * n values
  // ("x_cluster host: get_diag of 3 from a slot of 8").
  std::vector<float> get_diag(std::int64_t s, std::int64_t n) const;

  // out[i] for each of the n leaves: climbing parent links (int slot; a root links to
  // itself) to the first node whose label (int slot) is nonzero, that label - 1; -1 when a
  // root is reached first. The links must lead to a root without a cycle.
  void tree_leaf_label(std::int64_t parent, std::int64_t label, std::int64_t n, std::int64_t out);

  // The OPTICS ordering of n points from their distances (n × n) and core distances (n;
  // those above max_eps become +inf): each step takes the unprocessed point of least
  // reachability (lowest index among equals) and, when it is a core point, lowers the
  // reachability of the unprocessed points within max_eps to max(distance, its core
  // distance), recording it as their predecessor (-1 for none).
  void optics_order(std::int64_t dist, std::int64_t core, std::int64_t n, float max_eps, std::int64_t order,
                    std::int64_t reach, std::int64_t pred);

  // out[i] = squared distance of row i of x to centre labels[i] when sel < 0 or labels[i] == sel, else 0.
  void dist_sel(std::int64_t x, std::int64_t n, std::int64_t c, std::int64_t d, std::int64_t labels,
                std::int64_t sel, std::int64_t out);
  // Negative side: |v| of negatives, +inf elsewhere; else +inf for negatives, v elsewhere.
  void sign_side(std::int64_t src, std::int64_t n, bool negative, std::int64_t dst);

  // For each target (float64, split into a float32 pair), the first row whose running
  // float-float mass (closest, or closest * weight; weight_slot -1 = unit) reaches it,
  // found by 1024-row block sums then rows; n - 1 when none does. Written as int32.
  void kpp_search(std::int64_t closest, std::int64_t weight_slot, std::int64_t n, const std::vector<double>& targets,
                  std::int64_t out);
  // Potential of each of m candidate rows of dist (m × n): ordered sum of min(dist, closest)
  // (times the weight when weighted), as hi + lo in float64.
  std::vector<double> kpp_pots(std::int64_t dist, std::int64_t closest, std::int64_t weight_slot, std::int64_t m,
                               std::int64_t n);
  // Mini-batch update of the k centres (k × d) and counts from b batch rows and labels:
  // a centre with c members becomes (count * centre + sum of members) / (count + c).
  void mb_update(std::int64_t rows, std::int64_t b, std::int64_t labels, std::int64_t centres, std::int64_t counts,
                 std::int64_t k, std::int64_t d);
  // count SplitMix64 draws from `state` (by value), each modulo n (0 when n = 0).
  void mb_draw(std::int64_t islot, std::int64_t count, std::int64_t n, std::uint64_t state);

  // The shared k-means fit (squared Euclidean, oversampling 2) of n rows of d values into
  // k centres; weights empty or n values. Replaces centres (k × d) and, on success, labels
  // (n); returns the inertia. Refusals of the fit pass through. Touches no slot.
  double kmeans(const std::vector<float>& x, std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t max_iter,
                double tol, std::uint64_t seed, std::int64_t n_init, std::int64_t init, std::vector<float>& centres,
                std::vector<std::int32_t>& labels, const std::vector<float>& weights);

  // Mixture support. Squared norms of (x_i − mean_k)·U_k for n rows of x (n × d), K means
  // (K × d) and upper precision factors U (K × d × d, strictly lower entries never read) into
  // q (n × K); every product and partial sum flushed, columns of U in order. Rows in blocks
  // of 8 lanes, the rest one by one, with the same per-row arithmetic.
  void gauss_q(std::int64_t x, std::int64_t n, std::int64_t d, std::int64_t means, std::int64_t factors,
               std::int64_t K, std::int64_t q);
  // From responsibilities r (n × K) and rows x (n × d): the masses nk (K; ordered level sums
  // plus 10 · 2^-23), means (K × d) and covariances (K × d × d, reg added to the diagonal
  // after the division by the mass).
  void moments(std::int64_t r, std::int64_t x, std::int64_t n, std::int64_t d, std::int64_t K, float reg,
               std::int64_t nk, std::int64_t means, std::int64_t covs);
  // Random responsibilities (n × K): value (i, k) from SplitMix64 output i·K + k + 1 after
  // `seed` as a 53-bit uniform in float-float, each row divided by its float-float total and
  // rounded once to float32. `seed` itself is not advanced.
  void rand_resp(std::int64_t out, std::int64_t n, std::int64_t K, std::uint64_t seed);

  // Slot data; a slot number outside the store is an internal error (the process ends).
  float* _fp(std::int64_t slot);
  std::int32_t* _ip(std::int64_t islot);
  const float* _fp(std::int64_t slot) const;
  const std::int32_t* _ip(std::int64_t islot) const;
  std::int64_t float_slot_count() const { return static_cast<std::int64_t>(f_.size()); }
  std::int64_t size_of(std::int64_t slot) const;

 private:
  std::vector<std::vector<float>> f_;
  std::vector<std::vector<std::int32_t>> i_;
};

}  // namespace deruzo::x_cluster::host::host_ops
