#include "extratrees/impl/decisiontree/batched_levelalgo/builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
#include "core/parallel.hpp"
#include "core/refusal.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/checks/fixed_point.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels_impl.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::builder {

namespace {

using ::deruzo::checks::numerics::portable_logf;
using core::fnv1a32_word;
using ensemble::host::host_pcg_next;
using ensemble::host::host_pcg_stream;

constexpr float kConstEps = 1e-7f;
constexpr float kLn2 = 0.6931471824645996f;
constexpr float kTenEps = 1.1920928955078125e-06f;
constexpr std::int64_t kSumBound = std::int64_t{1} << 30;
constexpr std::int64_t kParallelRows = 8192;

// A scored candidate: exact score num / den (den > 0 when valid) and the reported gain.
struct Candidate {
  bool valid = false;
  std::int32_t column = -1;
  float threshold = kLowestF32;
  float gain = kLowestF32;
  std::int32_t n_left = 0;
  std::int64_t num = 0;
  std::int64_t den = 0;
};

int sign_of(std::int64_t v) { return (v > 0) - (v < 0); }

unsigned __int128 magnitude(std::int64_t v) {
  return v < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(v)) : static_cast<unsigned __int128>(v);
}

// Orders like the float32 gain, with -0 == +0.
std::int64_t order_key(float g) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(g);
  const std::int64_t m = b & 0x7FFFFFFFu;
  return (b & 0x80000000u) ? -m : m;
}

bool better(const Candidate& c, const Candidate& b, std::uint32_t h_tie) {
  if (!c.valid) return false;
  if (!b.valid) return true;
  const int sc = sign_of(c.num), sb = sign_of(b.num);
  if (sc != sb) return sc > sb;
  if (sc != 0) {
    const unsigned __int128 mc = magnitude(c.num) * static_cast<unsigned __int128>(b.den);
    const unsigned __int128 mb = magnitude(b.num) * static_cast<unsigned __int128>(c.den);
    if (mc != mb) return sc > 0 ? mc > mb : mc < mb;
  }
  const std::uint32_t hc = core::fmix32(fnv1a32_word(h_tie, static_cast<std::uint32_t>(c.column)));
  const std::uint32_t hb = core::fmix32(fnv1a32_word(h_tie, static_cast<std::uint32_t>(b.column)));
  if (hc != hb) return hc > hb;
  if (c.column != b.column) return c.column > b.column;
  return c.threshold > b.threshold;
}

// NaN count and the min and max of the other values of column c over the item's rows, in
// range order (the first number sets both); the values are gathered into `vals` when given.
struct ColumnRange {
  std::int64_t nan = 0;
  float mn = 0.0f, mx = 0.0f;
  bool seen = false;
};

ColumnRange scan_column(const Dataset& ds, const NodeWorkItem& item, std::int32_t c, float* vals) {
  const float* col = ds.data + static_cast<std::int64_t>(c) * ds.n_rows;
  ColumnRange r;
  for (std::int64_t j = 0; j < item.rows.count; ++j) {
    const float v = col[ds.row_ids[item.rows.begin + j]];
    if (vals) vals[j] = v;
    if (std::isnan(v)) {
      ++r.nan;
    } else if (!r.seen) {
      r.mn = r.mx = v;
      r.seen = true;
    } else {
      r.mn = v < r.mn ? v : r.mn;
      r.mx = v > r.mx ? v : r.mx;
    }
  }
  return r;
}

float max0(float acc) { return acc > 0.0f ? acc : 0.0f; }

// Impurity decrease sum L^2/(n n_l) + R^2/(n n_r) - (T/n)^2 over the accumulators.
template <class Acc>
float gini_like_gain(std::int64_t n, std::int64_t n_left, std::int64_t n_right, std::int64_t n_acc,
                     const Acc* total, const Acc* left) {
  const float a = 1.0f / static_cast<float>(n), aL = 1.0f / static_cast<float>(n_left),
              aR = 1.0f / static_cast<float>(n_right);
  float acc = 0.0f;
  for (std::int64_t k = 0; k < n_acc; ++k) {
    const float L = static_cast<float>(left[k]), T = static_cast<float>(total[k]),
                R = static_cast<float>(total[k] - left[k]);
    acc = std::fma(a, (aL * L) * L, acc);
    acc = std::fma(a, (aR * R) * R, acc);
    const float q = a * T;
    acc = std::fma(-q, q, acc);
  }
  return max0(flush(acc));
}

float entropy_gain(std::int64_t n, std::int64_t n_left, std::int64_t n_right, std::int64_t n_acc,
                   const std::int64_t* total, const std::int64_t* left) {
  const float a = flush(1.0f / static_cast<float>(n)), aL = flush(1.0f / static_cast<float>(n_left)),
              aR = flush(1.0f / static_cast<float>(n_right));
  float acc = 0.0f;
  auto side = [&](float inv, float count) {
    const float p = flush(inv * count);
    const float bits = flush(flush(portable_logf(p)) / kLn2);
    acc = flush(acc + flush(a * flush(bits * count)));
  };
  for (std::int64_t k = 0; k < n_acc; ++k) {
    const std::int64_t r = total[k] - left[k];
    if (left[k] != 0) side(aL, static_cast<float>(left[k]));
    if (r != 0) side(aR, static_cast<float>(r));
    if (total[k] != 0) {
      const float q = flush(a * static_cast<float>(total[k]));
      acc = flush(acc - flush(flush(flush(portable_logf(q)) * q) / kLn2));
    }
  }
  return max0(acc);
}

float deviance_gain(std::int32_t criterion, std::int64_t n, std::int64_t n_left, std::int64_t n_right,
                    std::int64_t total, std::int64_t left) {
  const float T = flush(static_cast<float>(total)), L = flush(static_cast<float>(left)),
              R = flush(static_cast<float>(total - left));
  if (n_left <= 0 || n <= 0 || n_right <= 0 || !(L > kTenEps) || !(T > kTenEps) || !(R > kTenEps))
    return kLowestF32;
  const float nf = static_cast<float>(n), nL = static_cast<float>(n_left), nR = static_cast<float>(n_right);
  const float inv_n = flush(1.0f / nf);
  const float mean_p = flush(T * inv_n), mean_l = flush(L / nL), mean_r = flush(R / nR);
  auto lg = [](float v) { return flush(portable_logf(v)); };
  float parent, lv, rv;
  if (criterion == kPoisson) {
    parent = flush(-T * lg(mean_p));
    lv = flush(lg(mean_l) * -L);
    rv = flush(lg(mean_r) * -R);
  } else if (criterion == kGamma) {
    parent = flush(lg(mean_p) * nf);
    lv = flush(lg(mean_l) * nL);
    rv = flush(lg(mean_r) * nR);
  } else {
    parent = flush(flush(-nf * nf) / T);
    lv = flush(flush(-nL * nL) / L);
    rv = flush(flush(-nR * nR) / R);
  }
  const float diff = flush(parent - flush(lv + rv));
  if (criterion == kInverseGaussian) return flush(diff / flush(nf + nf));
  return flush(inv_n * diff);
}

// The best valid candidate of `columns`, taken in list order.
Candidate best_candidate(const Dataset& ds, const std::int32_t* labels_q, const NodeWorkItem& item,
                         std::span<const std::int32_t> columns, std::int64_t n_acc, bool is_classification,
                         std::int32_t criterion, std::int32_t msl, std::uint64_t seed, std::int32_t tree_id,
                         std::uint32_t h_tie) {
  const std::int64_t n = item.rows.count, b = item.rows.begin;
  const auto t = static_cast<std::uint32_t>(tree_id), node = static_cast<std::uint32_t>(item.node_id);
  Candidate best;

  // The node's labels and one column's values, gathered once so that the counting pass
  // reads them in sequence.
  std::vector<std::int32_t> lab(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) lab[j] = labels_q[ds.row_ids[b + j]];
  std::vector<float> vals(static_cast<std::size_t>(n));
  const std::int64_t width = is_classification ? n_acc : 1;
  std::vector<std::int64_t> total(static_cast<std::size_t>(width), 0), left(static_cast<std::size_t>(width), 0);
  bool totals_known = false;

  for (const std::int32_t c : columns) {
    const ColumnRange range = scan_column(ds, item, c, vals.data());
    if (range.nan > 0 || range.mx <= range.mn + kConstEps) continue;
    const float mn = range.mn, mx = range.mx;

    const std::uint32_t h = fnv1a32_word(fnv1a32_word(fnv1a32_word(0xABA55F42u, static_cast<std::uint32_t>(c)), t),
                                         node);
    auto pcg = host_pcg_stream(seed, h);
    const float u = static_cast<float>(host_pcg_next(pcg) >> 8) * 0x1p-24f;
    const float lo = flush(mn), hi = flush(mx);
    const float d = flush(hi - lo);
    float thr = flush(std::fma(u, d, lo));
    if (thr == hi) thr = lo;

    std::int64_t n_left = 0;
    std::fill(left.begin(), left.end(), 0);
    if (is_classification) {
      if (!totals_known) {
        for (std::int64_t j = 0; j < n; ++j)
          if (lab[j] >= 0 && lab[j] < n_acc) ++total[lab[j]];
        totals_known = true;
      }
      for (std::int64_t j = 0; j < n; ++j) {
        if (vals[j] <= thr) {
          ++n_left;
          if (lab[j] >= 0 && lab[j] < n_acc) ++left[lab[j]];
        }
      }
    } else {
      if (!totals_known) {
        for (std::int64_t j = 0; j < n; ++j) total[0] += lab[j];
        totals_known = true;
      }
      for (std::int64_t j = 0; j < n; ++j) {
        if (vals[j] <= thr) {
          ++n_left;
          left[0] += lab[j];
        }
      }
    }
    const std::int64_t n_right = n - n_left;
    if (n_left == 0 || n_right == 0 || n_left < msl || n_right < msl) continue;
    Candidate cand;
    cand.valid = true;
    cand.column = c;
    cand.threshold = thr;
    cand.n_left = static_cast<std::int32_t>(n_left);
    cand.den = n_left * n_right;
    if (is_classification) {
      bool pure = false;
      for (std::int64_t k = 0; k < n_acc; ++k) pure = pure || total[k] == n;
      if (pure) continue;
      std::int64_t sl = 0, sr = 0;
      for (std::int64_t k = 0; k < n_acc; ++k) {
        const std::int64_t r = total[k] - left[k];
        sl += left[k] * left[k];
        sr += r * r;
      }
      const std::int64_t s = std::max<std::int64_t>(0, 3 * checks::fixed_point::ceil_log2(n) - 64);
      cand.num = n_right * (sl >> s) + n_left * (sr >> s);
      if (criterion == kEntropy) {
        cand.gain = entropy_gain(n, n_left, n_right, n_acc, total.data(), left.data());
        cand.num = order_key(cand.gain);
        cand.den = 1;
      } else {
        cand.gain = gini_like_gain(n, n_left, n_right, n_acc, total.data(), left.data());
      }
    } else {
      const std::int64_t ls = left[0], rs = total[0] - left[0];
      if (ls < -kSumBound || ls > kSumBound || rs < -kSumBound || rs > kSumBound) continue;
      const std::int64_t dd = n_right * ls - n_left * rs;
      const std::int64_t s = checks::fixed_point::ceil_log2(n) - 1;
      const std::int64_t m = (dd < 0 ? -dd : dd) >> s;
      cand.num = m * m;
      if (criterion == kPoisson || criterion == kGamma || criterion == kInverseGaussian) {
        cand.gain = deviance_gain(criterion, n, n_left, n_right, total[0], left[0]);
        cand.num = order_key(cand.gain);
        cand.den = 1;
      } else {
        cand.gain = gini_like_gain(n, n_left, n_right, 1, total.data(), left.data());
      }
    }
    if (better(cand, best, h_tie)) best = cand;
  }
  return best;
}

}  // namespace

Split _exact_node_split(const Dataset& ds, const std::int32_t* labels_q, const NodeWorkItem& item,
                        std::span<const std::int32_t> columns, std::int64_t n_acc, bool is_classification,
                        std::int32_t criterion, std::int32_t msl, std::uint64_t seed, std::int32_t tree_id,
                        std::int64_t column_tasks) {
  if (columns.empty() || item.rows.count == 0) return Split{};
  const std::uint32_t h_tie = fnv1a32_word(fnv1a32_word(0x46DCA2B2u, static_cast<std::uint32_t>(tree_id)),
                                           static_cast<std::uint32_t>(item.node_id));
  const auto n_cols = static_cast<std::int64_t>(columns.size());
  const std::int64_t tasks = std::clamp<std::int64_t>(column_tasks, 1, n_cols);
  std::vector<Candidate> bests(static_cast<std::size_t>(tasks));
  auto run = [&](std::int64_t i) {
    const auto [cb, ce] = core::task_range(i, n_cols, tasks);
    bests[i] = best_candidate(ds, labels_q, item, columns.subspan(cb, ce - cb), n_acc, is_classification, criterion,
                              msl, seed, tree_id, h_tie);
  };
  if (tasks == 1) run(0);
  else core::host_parallelize(run, tasks);
  // `better` orders valid candidates strictly (ties fall to the column hash, then the
  // column), so the best of the chunk bests is the best of the whole list.
  Candidate best = bests[0];
  for (std::int64_t i = 1; i < tasks; ++i)
    if (better(bests[i], best, h_tie)) best = bests[i];
  if (!best.valid) return Split{};
  return Split{best.threshold, best.column, best.gain, best.n_left};
}

namespace {

// Constant over the item: all NaN, or no NaN and max <= min + 1e-7f.
bool column_constant(const Dataset& ds, const NodeWorkItem& item, std::int32_t c) {
  const ColumnRange r = scan_column(ds, item, c, nullptr);
  if (!r.seen) return true;
  return r.nan == 0 && r.mx <= r.mn + kConstEps;
}

}  // namespace

bool _exact_all_constant_host(const Dataset& ds, const NodeWorkItem& item, std::span<const std::int32_t> columns) {
  for (const std::int32_t c : columns)
    if (!column_constant(ds, item, c)) return false;
  return true;
}

std::vector<std::int32_t> _exact_rescue_columns_host(const Dataset& ds, const NodeWorkItem& item) {
  std::vector<std::int32_t> out;
  for (std::int32_t c = 0; c < ds.n_cols; ++c)
    if (!column_constant(ds, item, c)) out.push_back(c);
  return out;
}

void set_leaf_predictions_exact_host(const Dataset& ds, const std::int32_t* labels_q, TreeMetaDataNode& tree,
                                     std::span<const InstanceRange> node_ranges, float inv_label_scale,
                                     bool is_classification) {
  if (tree.nodes.size() != node_ranges.size())
    throw Refusal("set_leaf_predictions_exact: " + std::to_string(tree.nodes.size()) + " nodes but " +
                  std::to_string(node_ranges.size()) + " instance ranges");
  const std::int64_t k_out = tree.num_outputs;
  tree.leaf_values.assign(tree.nodes.size() * static_cast<std::size_t>(k_out), 0.0f);
  std::vector<std::int32_t> count(static_cast<std::size_t>(k_out));
  for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
    if (tree.nodes[v].left_child != -1) continue;
    const InstanceRange r = node_ranges[v];
    float* out = tree.leaf_values.data() + v * static_cast<std::size_t>(k_out);
    if (is_classification) {
      std::fill(count.begin(), count.end(), 0);
      std::int32_t total = 0;
      for (std::int64_t j = 0; j < r.count; ++j) {
        const std::int32_t y = labels_q[ds.row_ids[r.begin + j]];
        if (y >= 0 && y < k_out) ++count[y];
      }
      for (std::int64_t k = 0; k < k_out; ++k) total += count[k];
      for (std::int64_t k = 0; k < k_out; ++k) out[k] = static_cast<float>(count[k]) / static_cast<float>(total);
    } else {
      std::int64_t sum = 0;
      for (std::int64_t j = 0; j < r.count; ++j) sum += labels_q[ds.row_ids[r.begin + j]];
      const float rows = static_cast<float>(r.count);
      out[0] = flush(inv_label_scale * (static_cast<float>(sum) / rows));
      for (std::int64_t k = 1; k < k_out; ++k) out[k] = flush(inv_label_scale * (0.0f / rows));
    }
  }
}

namespace {

struct FrontierRecord {
  NodeWorkItem item;
  Split split;
  float priority;
  std::int32_t tree_id;
};

// Growth state of one tree.
struct NodeQueue {
  DecisionTreeParams params;
  TreeMetaDataNode tree;
  std::vector<InstanceRange> node_ranges;
  std::vector<NodeWorkItem> work_items;
  std::size_t head = 0;
  std::vector<FrontierRecord> frontier;
  std::int32_t root_rows = 0;
  std::int32_t order_mode = 0;

  NodeQueue(const DecisionTreeParams& p, std::int32_t rows, std::int32_t num_outputs, std::int32_t tree_id,
            std::int32_t first_row)
      : params(p), root_rows(rows) {
    tree.tree_id = tree_id;
    tree.depth = 0;
    tree.leaf_count = 1;
    tree.num_outputs = num_outputs;
    tree.nodes.push_back({0, 0.0f, 0.0f, -1, rows});
    node_ranges.push_back({first_row, rows});
    if (p.max_depth > 0 && rows >= p.min_samples_split && (p.max_leaves == -1 || p.max_leaves >= 2))
      work_items.push_back({0, 0, {first_row, rows}});
  }

  bool child_can_grow(std::int32_t depth, std::int32_t rows) const {
    return depth < params.max_depth && rows >= params.min_samples_split &&
           (params.max_leaves == -1 || tree.leaf_count < params.max_leaves);
  }

  bool usable(const NodeWorkItem& item, const Split& s) const {
    return !(params.min_impurity_decrease > s.gain) && s.n_left >= params.min_samples_leaf &&
           item.rows.count - s.n_left >= params.min_samples_leaf;
  }

  // Turns node item.node_id into a split node and appends its two leaf children.
  void split_node(const NodeWorkItem& item, const Split& s) {
    const auto left = static_cast<std::int32_t>(tree.nodes.size());
    SparseTreeNode& p = tree.nodes[item.node_id];
    p.column = s.column;
    p.threshold = s.threshold;
    p.gain = s.gain;
    p.left_child = left;
    const std::int32_t n_right = item.rows.count - s.n_left;
    tree.nodes.push_back({0, 0.0f, 0.0f, -1, s.n_left});
    tree.nodes.push_back({0, 0.0f, 0.0f, -1, n_right});
    node_ranges.push_back({item.rows.begin, s.n_left});
    node_ranges.push_back({item.rows.begin + s.n_left, n_right});
    tree.leaf_count += 1;
  }

  TreeMetaDataNode get_tree() const { return tree; }

  void _heap_swap(std::size_t i, std::size_t j) { std::swap(frontier[i], frontier[j]); }

  static bool heap_better(const FrontierRecord& a, const FrontierRecord& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.tree_id != b.tree_id) return a.tree_id < b.tree_id;
    return a.item.node_id < b.item.node_id;
  }

  void push(FrontierRecord r) {
    frontier.push_back(r);
    std::size_t s = frontier.size() - 1;
    while (s > 0) {
      const std::size_t parent = (s - 1) / 2;
      if (!heap_better(frontier[s], frontier[parent])) break;
      _heap_swap(s, parent);
      s = parent;
    }
  }

  FrontierRecord pop() {
    if (frontier.empty()) throw Refusal("bestfirst_pop on an empty frontier");
    if (tree.leaf_count >= params.max_leaf_nodes)
      throw Refusal("bestfirst_pop with the leaf budget spent: " + std::to_string(tree.leaf_count) +
                    " leaves against max_leaf_nodes " + std::to_string(params.max_leaf_nodes));
    FrontierRecord top = frontier[0];
    frontier[0] = frontier.back();
    frontier.pop_back();
    std::size_t s = 0;
    for (;;) {
      const std::size_t l = 2 * s + 1, r = l + 1;
      if (l >= frontier.size()) break;
      std::size_t c = l;
      if (r < frontier.size() && heap_better(frontier[r], frontier[l])) c = r;
      if (!heap_better(frontier[c], frontier[s])) break;
      _heap_swap(s, c);
      s = c;
    }
    return top;
  }
};

// Everything the split search of one node reads.
struct SearchInputs {
  const Dataset* ds;
  const std::int32_t* labels_q;
  const DecisionTreeParams* params;
  std::int32_t tree_id;
  std::uint64_t seed;
  bool is_classification;
  std::int64_t n_acc;
  std::uint32_t h_tree;
};

// The rescue column of node i: a keyed draw over the usable columns.
std::int32_t rescue_pick(const SearchInputs& in, std::int32_t node, const std::vector<std::int32_t>& usable) {
  if (usable.empty())
    throw Refusal(
        "rescue_pick needs at least one non-constant column; a node with none is a leaf and must not reach here");
  auto pcg = host_pcg_stream(in.seed, fnv1a32_word(in.h_tree, static_cast<std::uint32_t>(node)));
  const auto m = static_cast<std::uint32_t>(usable.size());
  std::uint64_t p = std::uint64_t{host_pcg_next(pcg)} * m;
  if (static_cast<std::uint32_t>(p) < m) {
    const std::uint32_t r = (0u - m) % m;
    while (static_cast<std::uint32_t>(p) < r) p = std::uint64_t{host_pcg_next(pcg)} * m;
  }
  return usable[p >> 32];
}

Split search_one(const SearchInputs& in, const NodeWorkItem& item, std::span<const std::int32_t> cols,
                 std::int64_t column_tasks) {
  const DecisionTreeParams& p = *in.params;
  Split s = _exact_node_split(*in.ds, in.labels_q, item, cols, in.n_acc, in.is_classification, p.split_criterion,
                              p.min_samples_leaf, in.seed, in.tree_id, column_tasks);
  if (item.rows.count >= 1 && _exact_all_constant_host(*in.ds, item, cols)) {
    const std::vector<std::int32_t> usable = _exact_rescue_columns_host(*in.ds, item);
    if (!usable.empty()) {
      const std::int32_t picked = rescue_pick(in, item.node_id, usable);
      s = _exact_node_split(*in.ds, in.labels_q, item, std::span<const std::int32_t>(&picked, 1), in.n_acc,
                            in.is_classification, p.split_criterion, p.min_samples_leaf, in.seed, in.tree_id);
    }
  }
  return s;
}

// Splits of a batch, in batch order; the columns of all its nodes are sampled first.
std::vector<Split> search_batch(const SearchInputs& in, std::span<const NodeWorkItem> batch, std::int64_t k,
                                std::int64_t inner_tasks) {
  std::vector<std::int32_t> cols(batch.size() * static_cast<std::size_t>(k), 0);
  const std::vector<std::int32_t> ids(batch.size(), in.tree_id);
  kernels::builder_kernels::sample_features_pertree_host(cols, batch, ids, in.seed, in.ds->n_cols, k);
  std::vector<Split> splits(batch.size());
  const auto items = static_cast<std::int64_t>(batch.size());
  std::int64_t rows = 0;
  for (const NodeWorkItem& item : batch) rows += item.rows.count;
  // Below a few thousand rows a batch costs less than starting tasks for it.
  const std::int64_t workers = rows < kParallelRows ? 1 : inner_tasks;
  const std::int64_t tasks = std::min(workers, items);
  // Workers left over by a small batch search a node's columns.
  const std::int64_t column_tasks = std::max<std::int64_t>(1, workers / std::max<std::int64_t>(items, 1));
  auto run = [&](std::int64_t j) {
    splits[j] = search_one(in, batch[j], std::span<const std::int32_t>(cols.data() + j * k, k), column_tasks);
  };
  // Each node's search is pure, so tasks may take any share of the batch.
  if (tasks <= 1) {
    for (std::int64_t j = 0; j < items; ++j) run(j);
  } else {
    core::host_parallelize(
        [&](std::int64_t i) {
          const auto [b, e] = core::task_range(i, items, tasks);
          for (std::int64_t j = b; j < e; ++j) run(j);
        },
        tasks);
  }
  return splits;
}

}  // namespace

TreeMetaDataNode train_tree_exact_host(const Dataset& ds, const std::int32_t* labels_q,
                                       const DecisionTreeParams& params, std::int32_t tree_id, std::uint64_t seed,
                                       bool is_classification, std::int64_t n_acc, float inv_label_scale,
                                       std::int64_t inner_tasks) {
  validity_check(params);
  const bool best_first = params.max_leaf_nodes != -1;
  if (ds.num_outputs != n_acc)
    throw Refusal(std::string(best_first ? "train_tree_exact_bestfirst" : "train_tree_exact") +
                  ": dataset.num_outputs is " + std::to_string(ds.num_outputs) + " but n_acc is " +
                  std::to_string(n_acc));
  if (best_first && params.max_batch_size < 2)
    throw Refusal(
        "max_leaf_nodes needs max_batch_size >= 2: a best-first cycle searches both children of the node it "
        "expands, and a batch of one cannot hold them (DEVIATION 469). Got max_batch_size " +
        std::to_string(params.max_batch_size));
  const std::int64_t k =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<float>(ds.n_cols) * params.max_features));
  NodeQueue q(params, ds.n_sampled_rows, static_cast<std::int32_t>(n_acc), tree_id, 0);
  const SearchInputs in{&ds, labels_q, &params, tree_id, seed, is_classification, n_acc,
                        fnv1a32_word(0x7A7D57FEu, static_cast<std::uint32_t>(tree_id))};
  using kernels::builder_kernels_impl::partition_samples;

  if (!best_first) {
    while (q.head < q.work_items.size()) {
      const std::size_t cnt =
          std::min<std::size_t>(static_cast<std::size_t>(params.max_batch_size), q.work_items.size() - q.head);
      const std::vector<NodeWorkItem> batch(q.work_items.begin() + static_cast<std::ptrdiff_t>(q.head),
                                            q.work_items.begin() + static_cast<std::ptrdiff_t>(q.head + cnt));
      q.head += cnt;
      const std::vector<Split> splits = search_batch(in, batch, k, inner_tasks);
      for (std::size_t j = 0; j < cnt; ++j)
        if (q.usable(batch[j], splits[j])) partition_samples(ds, splits[j], batch[j], 128);
      for (std::size_t j = 0; j < cnt; ++j) {
        if (!q.usable(batch[j], splits[j])) continue;
        if (params.max_leaves != -1 && q.tree.leaf_count >= params.max_leaves) break;
        const NodeWorkItem& item = batch[j];
        q.split_node(item, splits[j]);
        const std::int32_t left = q.tree.nodes[item.node_id].left_child;
        for (int side = 0; side < 2; ++side) {
          const InstanceRange r = q.node_ranges[left + side];
          if (q.child_can_grow(item.depth + 1, r.count)) q.work_items.push_back({left + side, item.depth + 1, r});
        }
        q.tree.depth = std::max(q.tree.depth, item.depth + 1);
      }
    }
  } else {
    std::vector<NodeWorkItem> batch(q.work_items.begin(), q.work_items.end());
    for (;;) {
      if (!batch.empty()) {
        const std::vector<Split> splits = search_batch(in, batch, k, inner_tasks);
        for (std::size_t j = 0; j < batch.size(); ++j) {
          if (!q.usable(batch[j], splits[j])) continue;
          const float count = static_cast<float>(batch[j].rows.count), root = static_cast<float>(q.root_rows);
          const float priority = batch[j].rows.count > 0 && q.root_rows > 0
                                     ? flush(splits[j].gain * flush(count / root))
                                     : 0.0f;
          q.push({batch[j], splits[j], priority, tree_id});
        }
      }
      if (q.frontier.empty() || q.tree.leaf_count >= params.max_leaf_nodes) break;
      const FrontierRecord rec = q.pop();
      partition_samples(ds, rec.split, rec.item, 128);
      q.split_node(rec.item, rec.split);
      q.tree.depth = std::max(q.tree.depth, rec.item.depth + 1);
      batch.clear();
      const std::int32_t left = q.tree.nodes[rec.item.node_id].left_child;
      for (int side = 0; side < 2; ++side) {
        const InstanceRange r = q.node_ranges[left + side];
        if (q.child_can_grow(rec.item.depth + 1, r.count) && q.tree.leaf_count < params.max_leaf_nodes)
          batch.push_back({left + side, rec.item.depth + 1, r});
      }
    }
  }
  TreeMetaDataNode tree = q.get_tree();
  set_leaf_predictions_exact_host(ds, labels_q, tree, q.node_ranges, inv_label_scale, is_classification);
  return tree;
}

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::builder
