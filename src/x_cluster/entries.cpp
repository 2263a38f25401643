/*
 * Runs one numbered clustering operation on flat arrays, after checking that those arrays are long
 * enough for it. run_entry looks up the entry's row in a contract table, check_contract applies
 * it, and only then does a switch call the routine. That order matters because the routines here
 * index ints, floats and y by position without testing lengths again, apart from optional trailing
 * ints. Nearest centre, distance, mixture prediction and the Bayesian mixture are handled here,
 * the rest in their own modules. Results come back as lists whose meaning depends on their
 * position.
 */
#include "x_cluster/entries.hpp"

#include <string>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "x_cluster/bgmm.hpp"
#include "x_cluster/affinity.hpp"
#include "x_cluster/bisect.hpp"
#include "x_cluster/meanshift.hpp"
#include "x_cluster/minibatch.hpp"
#include "x_cluster/optics.hpp"
#include "x_cluster/post_bodies.hpp"
#include "x_cluster/embedding_labels.hpp"
#include "x_cluster/tree_cut.hpp"

namespace deruzo::x_cluster::entries {

using host::host_ops::HostOps;
using out::ClusterOut;

namespace {

std::string prefix(std::int64_t code) { return "x_cluster entry " + std::to_string(code) + ": "; }

// a * b, refused when it does not fit in int64.
std::int64_t mul(std::int64_t a, std::int64_t b, std::int64_t code) {
  std::int64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) throw Refusal(prefix(code) + "size product overflows int64");
  return p;
}

// Sums share the wording used for products, so either overflow reads the same to a caller.
std::int64_t add(std::int64_t a, std::int64_t b, std::int64_t code) {
  std::int64_t s = 0;
  if (__builtin_add_overflow(a, b, &s)) throw Refusal(prefix(code) + "size product overflows int64");
  return s;
}

// What an entry needs of its inputs: counts of `ints` and `floats`, the sizes it reads
// (name and position in ints, all non-negative), and the values x and y must hold; `need`
// also checks the entry's other size products.
struct Needs {
  // Both are minimum lengths: check_contract accepts longer arrays, and the surplus is not
  // reported.
  std::int64_t x;
  std::int64_t y;
};
using ints_t = std::vector<std::int64_t>;

// `need` is called only after the count and sign checks, so it may read the first min_ints values
// freely but must test the length before reading any later one. Sizes not listed in `sizes` can
// still be negative there.
struct Contract {
  std::int64_t code;
  std::size_t min_ints;
  std::size_t min_floats;
  std::vector<std::pair<const char*, int>> sizes;
  Needs (*need)(const ints_t&, std::int64_t code, std::int64_t y_len);
};

// A missing trailing value reads as off, so callers may pass a shorter `ints` that stops before
// the optional flags.
bool flag(const ints_t& v, std::size_t i) { return v.size() > i && v[i] != 0; }

// Built once, on the first call. The lambdas capture nothing, which is what lets them convert to
// the plain function pointer in Contract. Row order is irrelevant since rows are found by code.
const std::vector<Contract>& contracts() {
  static const std::vector<Contract> table = {
      {0, 3, 0, {{"n", 0}, {"k", 1}, {"d", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) { return Needs{mul(v[0], v[2], c), mul(v[1], v[2], c)}; }},
      {1, 3, 0, {{"n", 0}, {"k", 1}, {"d", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         // The result is dropped because no input has n × k values; the call is there to refuse an
         // overflow before distance_entry allocates its n × k matrix.
         mul(v[0], v[1], c);
         return Needs{mul(v[0], v[2], c), mul(v[1], v[2], c)};
       }},
      // Mini-batch fit: y holds the given centres (has_init) then one weight per row.
      {2, 10, 2, {{"n", 0}, {"d", 1}, {"k", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         mul(v[3], v[0], c);
         // For n = 100, d = 4 and k = 3 with both given centres and weights, y needs 12 + 100 =
         // 112 values. Without either it may be empty.
         const std::int64_t centres = v[8] != 0 ? mul(v[2], v[1], c) : 0;
         return Needs{mul(v[0], v[1], c), add(centres, flag(v, 11) ? v[0] : 0, c)};
       }},
      // Partial fit: y holds the centres (state, or given on a first step), the counts
      // (state), then one weight per row.
      {10, 11, 1, {{"n", 0}, {"d", 1}, {"k", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         const bool first = v[3] != 0;
         // A continuing step with d = 2, k = 3 and weights for n = 5 rows needs 6 + 3 + 5 = 14
         // values. A first step has no counts yet, and needs centres only when ints[4] is 2.
         const std::int64_t centres = !first || v[4] == 2 ? mul(v[2], v[1], c) : 0;
         const std::int64_t with_counts = add(centres, first ? 0 : v[2], c);
         return Needs{mul(v[0], v[1], c), add(with_counts, v[10] != 0 ? v[0] : 0, c)};
       }},
      // Bisecting fit: y is empty (unit weights) or holds one weight per row.
      {3, 8, 1, {{"n", 0}, {"d", 1}, {"k", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t y_len) {
         // The one rule that looks at the length of y itself: empty is accepted, but anything from
         // 1 to n - 1 values is refused.
         return Needs{mul(v[0], v[1], c), y_len == 0 ? 0 : v[0]};
       }},
      // Tree predict: ints[2..] is the tree, three values per node; y holds d values per node.
      {4, 2, 0, {{"n", 0}, {"d", 1}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         // min_ints is 2 for this entry, so the subtraction cannot go negative. A tree of 5 nodes
         // takes 15 values here, 17 ints in total, and 5 × d values in y.
         const std::int64_t len = static_cast<std::int64_t>(v.size()) - 2;
         if (len < 3 || len % 3 != 0) {
           throw Refusal(prefix(c) + "the tree array holds " + std::to_string(len) +
                         " values, not a positive multiple of 3");
         }
         return Needs{mul(v[0], v[1], c), mul(len / 3, v[1], c)};
       }},
      // Mean shift: y holds m × d seeds when m > 0.
      {5, 5, 1, {{"n", 0}, {"d", 1}, {"m", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) { return Needs{mul(v[0], v[1], c), mul(v[2], v[1], c)}; }},
      // OPTICS: x holds n × d rows, or n × n distances for metric 5.
      {6, 5, 1, {{"n", 0}, {"d", 1}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         // Computed whatever the metric, so an n whose square overflows is refused even when x
         // holds plain rows.
         const std::int64_t nn = mul(v[0], v[0], c);
         return Needs{v.size() >= 7 && v[6] == 5 ? nn : mul(v[0], v[1], c), 0};
       }},
      // Affinity propagation: x holds n × d rows (mode 0) or n × n similarities; y the
      // preferences in preference mode 2.
      {7, 7, 2, {{"n", 0}, {"d", 1}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         if (v[0] < 1) throw Refusal(prefix(c) + "n must be >= 1, got " + std::to_string(v[0]));
         if (v[5] < 1) throw Refusal(prefix(c) + "the convergence window must be >= 1, got " + std::to_string(v[5]));
         const std::int64_t nn = mul(v[0], v[0], c);
         // Kept only for its overflow refusal; the product is not a length of x or y.
         mul(v[5], v[0], c);
         return Needs{v[2] == 0 ? mul(v[0], v[1], c) : nn, v[3] == 2 ? v[0] : 0};
       }},
      // Agglomerative: x holds n × d rows or n × n distances (metric 5); y the connectivity
      // entries of the edge format. n below 2 is the clustering's own refusal.
      {11, 6, 1, {{"d", 1}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         // A negative n is treated as 0. Otherwise n = -3 would square to 9 and the caller would
         // be told x is too short, hiding the clustering's own refusal.
         const std::int64_t n = std::max<std::int64_t>(v[0], 0);
         const std::int64_t nn = mul(n, n, c);
         const std::int64_t edges = v[4], format = v.size() >= 7 ? v[6] : 0;
         // A negative edge count asks for nothing. Format 2 takes three values per edge, format 1
         // one, and any other two, so 10 edges in format 2 need 30 values.
         const std::int64_t y = edges < 0 ? 0 : mul(edges, format == 2 ? 3 : format == 1 ? 1 : 2, c);
         return Needs{v[3] == 5 ? nn : mul(n, v[1], c), y};
       }},
      // Bayesian mixture: y holds the blocks the flags announce.
      {8, 10, 5, {{"n", 0}, {"d", 1}, {"k", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         const std::int64_t d = v[1], K = v[2];
         const std::int64_t dd = mul(d, d, c), kd = mul(K, d, c), kdd = mul(K, dd, c);
         const std::int64_t form = v.size() > 15 ? v[15] : 0;
         if (form < 0 || form > 4) {
           throw Refusal(prefix(c) + "initial precisions form must be 0 to 4, got " + std::to_string(form));
         }
         // These additions must match the take() calls in bgmm_entry block for block. A block
         // added in one place but not the other would make that function read past the end of y.
         std::int64_t y = v[8] != 0 ? d : 0;
         y = add(y, v[9] == 0 ? 0 : v[9] == 3 ? 1 : v[9] == 2 ? d : dd, c);
         // The warm state is five lists of K, the means, and two sets of K full d × d matrices.
         // For K = 2 and d = 3 that is 10 + 6 + 36 = 52 values.
         if (flag(v, 11)) y = add(y, add(add(mul(5, K, c), kd, c), mul(2, kdd, c), c), c);
         if (flag(v, 13)) y = add(y, K, c);
         if (flag(v, 14)) y = add(y, kd, c);
         // Indexed directly by `form`, which is why the range is checked above. The order must
         // agree with the form numbers bgmm_entry expands.
         const std::int64_t precisions[5] = {0, kdd, dd, kd, K};
         return Needs{mul(v[0], d, c), add(y, precisions[form], c)};
       }},
      // Mixture prediction: y holds the means, the precision factors and the constants.
      {9, 3, 0, {{"n", 0}, {"d", 1}, {"k", 2}},
       [](const ints_t& v, std::int64_t c, std::int64_t) {
         // For K = 2 and d = 3, y needs 6 means, 18 factor values and 2 constants, 26 in all.
         const std::int64_t kd = mul(v[2], v[1], c), kdd = mul(kd, v[1], c);
         mul(v[0], v[2], c);
         return Needs{mul(v[0], v[1], c), add(add(kd, kdd, c), v[2], c)};
       }},
      // Spectral assignment: the entry checks the embedding's shape itself.
      {12, 3, 0, {}, [](const ints_t&, std::int64_t, std::int64_t) { return Needs{0, 0}; }},
  };
  return table;
}

// The steps depend on each other: lengths come before any indexing, signs before the size
// products, and the products before x and y are compared with them. The first failing step decides
// the message.
void check_contract(const Contract& c, const std::vector<float>& x, const std::vector<float>& y, const ints_t& ints,
                    const std::vector<double>& floats) {
  if (ints.size() < c.min_ints) {
    throw Refusal(prefix(c.code) + "ints must hold at least " + std::to_string(c.min_ints) + " values, got " +
                  std::to_string(ints.size()));
  }
  // A warm Bayesian mixture also reads the bound it continues from.
  const std::size_t min_floats = c.min_floats + (c.code == 8 && flag(ints, 11) ? 1 : 0);
  if (floats.size() < min_floats) {
    throw Refusal(prefix(c.code) + "floats must hold at least " + std::to_string(min_floats) + " values, got " +
                  std::to_string(floats.size()));
  }
  bool negative = false;
  std::string listed;
  for (const auto& [name, at] : c.sizes) {
    // The loop does not stop at the first negative size, so the refusal lists every one, as in
    // "n=5, k=-1, d=2".
    negative = negative || ints[at] < 0;
    listed += (listed.empty() ? "" : ", ") + std::string(name) + "=" + std::to_string(ints[at]);
  }
  if (negative) throw Refusal(prefix(c.code) + "sizes must be non-negative, got " + listed);
  // Runs ahead of the limit on n, so an overflowing product is reported first.
  const Needs need = c.need(ints, c.code, static_cast<std::int64_t>(y.size()));
  // Labels and row indices are int32.
  if (ints[0] >= (std::int64_t{1} << 31)) {
    throw Refusal(prefix(c.code) + "n must be below 2^31, got " + std::to_string(ints[0]));
  }
  if (static_cast<std::int64_t>(x.size()) < need.x) {
    throw Refusal(prefix(c.code) + "x holds " + std::to_string(x.size()) + " values, " + std::to_string(need.x) +
                  " needed");
  }
  if (static_cast<std::int64_t>(y.size()) < need.y) {
    throw Refusal(prefix(c.code) + "y holds " + std::to_string(y.size()) + " values, " + std::to_string(need.y) +
                  " needed");
  }
}

ClusterOut nearest_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                         const std::vector<std::int64_t>& ints) {
  const std::int64_t n = ints[0], k = ints[1], d = ints[2];
  // The fourth value is optional; without it there is no scalar in the result.
  const bool want_inertia = ints.size() >= 4 && ints[3] != 0;
  const std::int64_t xs = ops.put(x);
  const std::int64_t cs = ops.put(y);
  const std::int64_t labels = ops.zeros_i(n);
  const std::int64_t dist = ops.put(std::vector<float>(static_cast<std::size_t>(n), 0.0f));
  ops.nearest(xs, n, cs, k, d, labels, dist);
  ClusterOut out;
  out.f32_arrays.resize(1);
  out.i32_arrays.resize(1);
  if (want_inertia) {
    // Folds the values of the `dist` slot into a hi/lo pair, whose parts are added in double so
    // the low part is not lost to float rounding.
    const auto s = post_bodies::ff_fold_host(0, ops._fp(dist), nullptr, nullptr, n);
    out.scalars.push_back(static_cast<double>(s.hi) + static_cast<double>(s.lo));
    ops.get_if(labels, n, dist, n, out.i32_arrays[0], out.f32_arrays[0]);
  } else {
    out.i32_arrays[0] = ops.get_i(labels, n);
    out.f32_arrays[0] = ops.get(dist, n);
  }
  return out;
}

ClusterOut distance_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                          const std::vector<std::int64_t>& ints) {
  const std::int64_t n = ints[0], k = ints[1], d = ints[2];
  const std::int64_t xs = ops.put(x);
  const std::int64_t cs = ops.put(y);
  const std::int64_t dm = ops.put(std::vector<float>(static_cast<std::size_t>(n * k), 0.0f));
  ops.sqdist(xs, n, cs, k, d, dm);
  // Works in place, so the slot filled by sqdist is the one fetched below.
  ops.sqrt(dm, n * k);
  ClusterOut out;
  out.f32_arrays.push_back(ops.get(dm, n * k));
  return out;
}

// Entry 9: log-responsibilities, log-normalisers and labels of n rows under a fitted
// mixture; probabilities (flags bit 0) and the summed log-normaliser (bit 1) on request.
ClusterOut mixture_predict_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                                 const std::vector<std::int64_t>& ints) {
  const std::int64_t n = ints[0], d = ints[1], K = ints[2];
  const std::int64_t flags = ints.size() >= 4 ? ints[3] : 0;
  // The three blocks of y lie back to back: for K = 2 and d = 3, means at 0 to 5, factors at 6 to
  // 23 and constants at 24 to 25.
  const auto part = [&](std::int64_t from, std::int64_t count) {
    return std::vector<float>(y.begin() + from, y.begin() + from + count);
  };
  const std::int64_t xs = ops.put(x);
  const std::int64_t ms = ops.put(part(0, K * d));
  const std::int64_t ps = ops.put(part(K * d, K * d * d));
  const std::int64_t cs = ops.put(part(K * d + K * d * d, K));
  const std::int64_t q = ops.zeros(n * K), lg = ops.zeros(n);
  ops.gauss_q(xs, n, d, ms, ps, K, q);
  // The labels, the returned q and the probabilities all read q after this call, so it must stay
  // ahead of them.
  ops.resp(q, n, K, cs, lg);
  const std::int64_t labels = ops.zeros_i(n);
  // With no rows or no components there is nothing to compare, and the labels stay as the zeros
  // they were created with.
  if (n > 0 && K > 0) ops.argmax_rows(q, n, K, labels);
  ClusterOut out;
  out.f32_arrays.push_back(ops.get(q, n * K));
  out.f32_arrays.push_back(ops.get(lg, n));
  // Optional outputs change the list lengths: flags = 3 gives three float arrays and one scalar,
  // flags = 0 gives two and none. Callers need the flags they sent to read the result.
  if ((flags & 1) != 0) {
    const std::int64_t pr = ops.zeros(n * K);
    ops.exp(q, n * K, pr);
    out.f32_arrays.push_back(ops.get(pr, n * K));
  }
  out.i32_arrays.push_back(ops.get_i(labels, n));
  if ((flags & 2) != 0) {
    const auto s = post_bodies::ff_fold_host(0, ops._fp(lg), nullptr, nullptr, n);
    out.scalars.push_back(static_cast<double>(s.hi) + static_cast<double>(s.lo));
  }
  return out;
}

std::vector<float> to_f32(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// Entry 8: reads the parameters and the blocks of y, resolves and checks the priors, fits,
// and returns the fitted lists, the labels and six scalars.
ClusterOut bgmm_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                      const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const auto opt = [&](std::size_t i) { return ints.size() > i ? ints[i] : 0; };
  const std::int64_t n = ints[0], d = ints[1], K = ints[2], dd = d * d;
  const bool warm = opt(11) != 0;
  std::size_t p = 0;
  // Each call consumes the next `count` values of y, so the order of the calls below is the layout
  // of y. A block whose flag is off consumes nothing; reordering two calls silently swaps their
  // data.
  const auto take = [&](std::int64_t count) {
    std::vector<double> v(y.begin() + static_cast<std::ptrdiff_t>(p), y.begin() + static_cast<std::ptrdiff_t>(p + count));
    p += static_cast<std::size_t>(count);
    return v;
  };
  x_cluster::bgmm::BgmmPriors pr;
  pr.n_components = K;
  pr.n_features = d;
  pr.stick_breaking = ints[3] != 0;
  if (ints[8] != 0) pr.mean_prior = take(d);
  const std::int64_t cform = ints[9];
  if (cform != 0) {
    pr.covariance_prior.assign(static_cast<std::size_t>(dd), 0.0);
    // Form 3 repeats one value along the diagonal and form 2 gives d diagonal values; other
    // nonzero forms supply the full matrix. With d = 2, form 3 and the value 0.5, the prior is
    // {0.5, 0, 0, 0.5}.
    if (cform == 3 || cform == 2) {
      const std::vector<double> diag = take(cform == 3 ? 1 : d);
      for (std::int64_t j = 0; j < d; ++j) pr.covariance_prior[static_cast<std::size_t>(j * d + j)] = diag[cform == 3 ? 0 : j];
    } else {
      pr.covariance_prior = take(dd);
    }
  }
  pr.covariance_type = opt(10);
  pr.variational = opt(12) == 0;
  // A negative value, or NaN, means "use the default"; zero counts as given. With K = 4 the first
  // default is 0.25.
  const auto resolved = [](double v, double dflt) { return v >= 0.0 ? v : dflt; };
  pr.weight_concentration_prior = resolved(floats[0], 1.0 / static_cast<double>(K));
  pr.mean_precision_prior = resolved(floats[1], 1.0);
  pr.degrees_of_freedom_prior = resolved(floats[2], static_cast<double>(d));
  // Tested after the default is filled in, which passes since d exceeds d - 1. For d = 3, a given
  // 2.0 is refused and 2.5 accepted.
  if (static_cast<double>(d - 1) >= pr.degrees_of_freedom_prior) {
    throw Refusal("The parameter 'degrees_of_freedom_prior' should be greater than " + std::to_string(d - 1) +
                  ", but got " + fmt_f64(pr.degrees_of_freedom_prior) + ".");
  }
  x_cluster::bgmm::BgmmState state;
  double previous = 0.0;
  if (warm) {
    // One read covers the four lists of K values that lead the block. The degrees of freedom are a
    // fifth such list but come after the means, so they need their own take().
    const std::vector<double> head = take(4 * K);
    const auto slice = [&](std::int64_t i) { return std::vector<double>(head.begin() + i * K, head.begin() + (i + 1) * K); };
    state.counts = slice(0);
    state.weight_conc_a = slice(1);
    state.weight_conc_b = slice(2);
    state.mean_precision = slice(3);
    state.means = take(K * d);
    state.degrees_of_freedom = take(K);
    state.covariances = take(K * dd);
    state.precision_chol = take(K * dd);
    // check_contract asks for a sixth float when the warm flag is set, so this index exists.
    previous = floats[5];
  }
  const std::vector<double> weights_init = opt(13) != 0 ? take(K) : std::vector<double>{};
  const std::vector<double> means_init = opt(14) != 0 ? take(K * d) : std::vector<double>{};
  std::vector<double> precisions_init;
  if (const std::int64_t form = opt(15); form != 0) {
    precisions_init.assign(static_cast<std::size_t>(K * dd), 0.0);
    // Every form is expanded to K full d × d matrices, so the fit sees a single layout. With form
    // 4, d = 2 and values {2, 5}, the matrices are 2 and 5 times the identity.
    const std::vector<double> src = take(form == 1 ? K * dd : form == 2 ? dd : form == 3 ? K * d : K);
    for (std::int64_t k = 0; k < K; ++k) {
      for (std::int64_t r = 0; r < d; ++r) {
        for (std::int64_t c = 0; c < d; ++c) {
          double v = 0.0;
          if (form == 1) v = src[static_cast<std::size_t>(dd * k + d * r + c)];
          if (form == 2) v = src[static_cast<std::size_t>(d * r + c)];
          if (form == 3 && r == c) v = src[static_cast<std::size_t>(d * k + r)];
          if (form == 4 && r == c) v = src[static_cast<std::size_t>(k)];
          precisions_init[static_cast<std::size_t>(dd * k + d * r + c)] = v;
        }
      }
    }
  }
  // On a cold start `state` is still empty here; the lists returned below are what the fit leaves
  // in it.
  const auto fit = x_cluster::bgmm::bgmm_fit(ops, x, n, d, pr, static_cast<float>(floats[3]), floats[4], ints[4],
                                             ints[5], ints[6], static_cast<std::uint64_t>(ints[7]), state, warm,
                                             previous, weights_init, means_init, precisions_init);
  std::vector<float> log_det(static_cast<std::size_t>(K), 0.0f);
  // Sums the logs of each factor's diagonal, which for a triangular factor is the log of its
  // determinant. For k = 1, d = 2 and j = 1 the index is (2 + 1) * 2 + 1 = 7, the last value of
  // the second matrix.
  for (std::int64_t k = 0; k < K; ++k) {
    double s = 0.0;
    for (std::int64_t j = 0; j < d; ++j)
      s += checks::numerics::portable_log64(state.precision_chol[static_cast<std::size_t>((k * d + j) * d + j)]);
    log_det[static_cast<std::size_t>(k)] = static_cast<float>(s);
  }
  const std::int64_t ct = pr.covariance_type;
  ClusterOut out;
  // Callers find these by position, so new arrays belong at the end. Covariances, factors and
  // prior appear twice: first as the state holds them, then in the last three places reduced to
  // the covariance type. The prior is one matrix, hence K = 1 there.
  out.f32_arrays = {to_f32(state.weights), to_f32(state.means), to_f32(state.covariances),
                    to_f32(state.precision_chol), to_f32(state.weight_conc_a), to_f32(state.weight_conc_b),
                    to_f32(state.mean_precision), to_f32(state.degrees_of_freedom), state.log_prob_const,
                    to_f32(state.mean_prior), to_f32(state.covariance_prior), to_f32(state.counts), log_det,
                    _by_cov_type(state.covariances, K, d, ct), _by_cov_type(state.precision_chol, K, d, ct),
                    _by_cov_type(state.covariance_prior, 1, d, ct)};
  out.i32_arrays = {fit.labels};
  // The three priors are the resolved values, so a caller who asked for defaults learns what was
  // used.
  out.scalars = {fit.lower_bound, static_cast<double>(fit.n_iter), fit.converged ? 1.0 : 0.0,
                 pr.weight_concentration_prior, pr.mean_precision_prior, pr.degrees_of_freedom_prior};
  return out;
}

}  // namespace

// Reduces K full matrices to what the covariance type needs. For K = 2, d = 2 and values v0 to v7,
// type 0 returns all eight, type 1 the first matrix v0 to v3, type 2 the diagonals v0, v3, v4, v7,
// and any other type v0 and v4.
std::vector<float> _by_cov_type(const std::vector<double>& values, std::int64_t K, std::int64_t d,
                                std::int64_t covariance_type) {
  const std::int64_t dd = d * d;
  // A list too short to hold K full matrices is passed through unreduced, which also keeps the
  // reads below within bounds.
  if (covariance_type == 0 || static_cast<std::int64_t>(values.size()) < K * dd) return to_f32(values);
  if (covariance_type == 1) return std::vector<float>(values.begin(), values.begin() + dd);
  std::vector<float> out;
  for (std::int64_t k = 0; k < K; ++k) {
    // The min with 1 keeps d = 0 from reading a diagonal entry that does not exist.
    for (std::int64_t j = 0; j < (covariance_type == 2 ? d : std::min<std::int64_t>(d, 1)); ++j)
      out.push_back(static_cast<float>(values[static_cast<std::size_t>(k * dd + j * d + j)]));
  }
  return out;
}

ClusterOut run_entry(HostOps& ops, std::int64_t entry, const std::vector<float>& x, const std::vector<float>& y,
                     const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  // The cast turns a negative entry into a huge number, so one comparison refuses both ends: -1
  // becomes 2^64 - 1.
  if (static_cast<std::uint64_t>(entry) > 12) throw Refusal("x_cluster: unknown entry " + std::to_string(entry));
  for (const Contract& c : contracts()) {
    if (c.code == entry) check_contract(c, x, y, ints, floats);
  }
  switch (entry) {
    case 0:
      return nearest_entry(ops, x, y, ints);
    case 1:
      return distance_entry(ops, x, y, ints);
    case 2:
      return minibatch::minibatch_entry(ops, x, y, ints, floats);
    case 3:
      return bisect::bisect_entry(ops, x, y, ints, floats);
    case 4:
      return bisect::tree_predict_entry(ops, x, y, ints);
    case 5:
      return meanshift::meanshift_entry(ops, x, y, ints, floats);
    case 6:
      return optics::optics_entry(ops, x, ints, floats);
    case 7:
      return affinity::affinity_entry(ops, x, y, ints, floats);
    case 8:
      return bgmm_entry(ops, x, y, ints, floats);
    case 9:
      return mixture_predict_entry(ops, x, y, ints);
    case 10:
      return minibatch::minibatch_partial_entry(ops, x, y, ints, floats);
    case 11:
      return tree_cut::agglo_entry(ops, x, y, ints, floats);
    case 12:
      // The only call here without the slot store or y. Its contract row asks nothing of x,
      // because the shape is checked inside against the exact length and not a minimum.
      return embedding_labels::spectral_assign_entry(x, ints);
    default:
      throw Refusal("x_cluster: entry " + std::to_string(entry) + " is not built yet");
  }
}

}  // namespace deruzo::x_cluster::entries
