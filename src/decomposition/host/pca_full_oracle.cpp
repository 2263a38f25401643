#include "decomposition/host/pca_full_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/float_buffer.hpp"
#include "core/host_tile_fold.hpp"
#include "core/large_floats.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "core/vec_lanes.hpp"
#include "decomposition/host/slice_qr_block.hpp"
#include "decomposition/host/slice_qr_block_wide.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/column_lookahead.hpp"
#include "x_decomp/eigh_scale.hpp"

namespace deruzo::decomposition::host {

namespace {

inline float psqrt(float x) { return flush(checks::numerics::portable_sqrtf(x)); }
inline float fmul(float x, float y) { return flush(x * y); }

// A 32-lane flushed fused sum: lane l takes items l, l + 32, ... of the sequence, each
// value produced by term(i) (already flushed operands), then the halving sum.
template <class Term>
float lanes32(std::int64_t count, Term&& term) {
  std::array<float, 32> lanes{};
  for (std::int64_t i = 0; i < count; ++i) lanes[i % 32] = term(i, lanes[i % 32]);
  return host_halving_sum(lanes);
}

constexpr std::int64_t kSvdSweeps = 15;

// Column i's reflector from the 32 lane sums of its squares (folded here in the halving
// order, in place) and its pivot x0 (flushed): skip when the norm is zero.
struct Reflector {
  bool skip;
  float tau, alpha, h0;
};
Reflector reflector_of(float* lanes, float x0) {
  for (int h = 16; h > 0; h /= 2)
    for (int l = 0; l < h; ++l) lanes[l] = lanes[l] + lanes[l + h];
  const float norm = psqrt(lanes[0]);
  const float e = x0 >= 0.0f ? -1.0f : 1.0f;
  const float alpha = fmul(norm, e);
  const float h0 = flush(x0 - alpha);
  if (norm == 0.0f) return {true, 0.0f, 0.0f, 0.0f};
  return {false, flush(fmul(-e, h0) / norm), alpha, h0};
}

}  // namespace

void host_pca_full_validate(std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_components) {
  host_pca_validate(n_rows, n_cols, n_components);
  if (n_rows < n_cols && n_components > n_rows)
    throw Refusal("full SVD n_components cannot exceed min(n_samples, n_features)");
  if (n_rows < n_cols)
    throw Refusal(
        "pca_fit_full on the CPU: the wide route (n_rows < n_cols, the transposed QR of DEVIATION 593) has no "
        "host restatement, so a " +
        std::to_string(n_rows) + " x " + std::to_string(n_cols) +
        " fit is refused by name on a CPU-only install rather than computed by an arithmetic the CPU identity "
        "gate never measured. decomposition/host/pca_full_oracle carries the tall route only; "
        "svd_solver='covariance_eigh' handles this shape on the CPU");
}

namespace {

// The slice QR as the two kernels of the look-ahead driver. Column i's reflector comes
// from the 32-lane norm of rows i .. g-1; applying it to a block of later columns takes
// their 32-lane sums (lane l holds the rows i+1+l, i+33+l, ..), the plain halving fold
// and the row updates, eight columns per vector with the flushes of the column rule.
// With several tasks every reflector's vector is also kept in a row of its own: the
// blocks then read it contiguously, instead of one cache line of column i per row, lines
// that the owner of column i's block keeps rewriting as it updates its other columns.
// (At most g·nc more floats, the size of the slice, as the factorize module's QR keeps.)
class SliceStep {
 public:
  static constexpr std::int64_t kMaxWidth = 32;  // widest block kept unrolled

  // Rows of `stride` floats, of which the first nc are the slice's columns.
  SliceStep(float* base, std::int64_t g, std::int64_t nc, std::int64_t stride, std::int64_t tasks,
            std::int64_t width)
      : base_(base), g_(g), stride_(stride), ld_(std::max<std::int64_t>(kMaxWidth, (width + 7) / 8 * 8)),
        diag_(static_cast<std::size_t>(nc), 0.0f), tau_(static_cast<std::size_t>(nc), 0.0f),
        skip_(static_cast<std::size_t>(nc), 0), stored_(static_cast<std::size_t>(nc), 0),
        lanes_(core::alloc_zeroed_floats(tasks * 33 * ld_)) {
    if (tasks > 1) vecs_ = core::large_zeros(vec_offset(std::min(nc, g)));
  }

  const std::vector<float>& diag() const { return diag_; }

  // One task: panels of kPanel columns. A panel's own columns take each of its reflectors
  // as it is formed; then each block of kPanel later columns takes all the panel's
  // reflectors in order while it sits in cache, one pass over its rows per reflector
  // (reflector p's update and reflector p+1's lane sums in the same pass). Every column
  // still receives reflectors 0, 1, .. in order with the same operations.
  static constexpr std::int64_t kPanel = slice_block::kMaxCols;
  // With several tasks the panels run on the look-ahead driver, a panel's block taken as
  // one column: the blocks right of a panel take its reflectors in parallel, and whoever
  // holds the next panel's block factors that panel as soon as the block has them.
  static_assert(slice_block::kLd == kMaxWidth, "the block kernels read lane rows of kMaxWidth floats");
  void factor_blocked(std::int64_t nc, std::int64_t tasks = 1) {
    const std::int64_t panels = (nc + kPanel - 1) / kPanel;
    if (tasks <= 1 || panels <= 2) {
      for (std::int64_t k0 = 0; k0 < nc; k0 += kPanel) {
        const std::int64_t k1 = std::min(nc, k0 + kPanel);
        factor_panel(k0, k1, lanes_.get());
        for (std::int64_t c0 = k1; c0 < nc; c0 += kPanel)
          apply_panel(k0, k1, c0, std::min(nc, c0 + kPanel), lanes_.get());
      }
      return;
    }
    PanelSteps steps(*this, nc, tasks);
    x_decomp::ColumnLookahead<PanelSteps>(steps, panels, panels, 1, tasks).run();
  }

  void form(std::int64_t i) {
    const std::int64_t below = g_ - i > 0 ? g_ - i : 0;
    float lanes[32] = {};
    for (std::int64_t l = 0; l < below; ++l) {
      const float x = flush(at(i + l, i));
      lanes[l % 32] = flush(std::fma(x, x, lanes[l % 32]));
    }
    const Reflector f = reflector_of(lanes, i < g_ ? flush(at(i, i)) : 0.0f);
    if (f.skip) {
      skip_[i] = 1;
      return;
    }
    tau_[i] = f.tau;
    diag_[i] = f.alpha;
    const float h0 = f.h0;
    float* w = vecs_.empty() ? nullptr : vecs_.data() + vec_offset(i);
    for (std::int64_t j = i + 1; j < g_; ++j) {
      at(j, i) = flush(flush(at(j, i)) / h0);
      if (w != nullptr) w[j - i - 1] = at(j, i);
    }
  }

  void apply(std::int64_t i, std::int64_t j0, std::int64_t j1, std::int64_t task) {
    if (skip_[i]) return;
    // Once an update has stored the block's rows below the pivot they are flushed, and are
    // read as they are.
    const bool stored = stored_[j0] != 0;
    auto groups = [&](auto g) {
      if (stored) apply_groups<decltype(g)::value, true>(i, j0, j1, task);
      else apply_groups<decltype(g)::value, false>(i, j0, j1, task);
    };
    if (!x_decomp::with_column_groups(j1 - j0, groups)) DERUZO_ABORT("SliceStep::apply: block wider than kMaxWidth");
    std::fill(stored_.begin() + j0, stored_.begin() + j1, 1);
  }

 private:
  float& at(std::int64_t r, std::int64_t c) { return base_[r * stride_ + c]; }
  // Where reflector p's vector (rows p+1 .. g-1) starts in vecs_.
  std::int64_t vec_offset(std::int64_t p) const { return p * (g_ - 1) - p * (p - 1) / 2; }
  // Row j's value of reflector i's vector (flushed when it was formed).
  float reflector(const float* w, std::int64_t i, std::int64_t j) {
    return w != nullptr ? w[j - i - 1] : flush(at(j, i));
  }

  // G groups of eight columns; Flushed: the rows below the pivot hold flushed values.
  template <int G, bool Flushed>
  void apply_groups(std::int64_t i, std::int64_t j0, std::int64_t j1, std::int64_t task) {
    constexpr std::int64_t groups = G;
    float* lanes = lanes_.get() + task * 33 * ld_;  // lane l at l * ld_, then -r at 32 * ld_
    float* nr = lanes + 32 * ld_;
    const x_decomp::ColumnGroups cg(j1 - j0);
    for (int l = 0; l < 32; ++l) std::fill(lanes + l * ld_, lanes + l * ld_ + 8 * groups, 0.0f);
    const float* w = vecs_.empty() ? nullptr : vecs_.data() + vec_offset(i);
    for (std::int64_t j = i + 1; j < g_; ++j) {
      const __m256 vv = _mm256_set1_ps(reflector(w, i, j));
      float* acc = lanes + ((j - (i + 1)) % 32) * ld_;
      const float* row = &at(j, j0);
      for (std::int64_t g = 0; g < groups; ++g) {
        const __m256 x = Flushed ? cg.load(row, g) : flush8(cg.load(row, g));
        _mm256_storeu_ps(acc + 8 * g, flush8(_mm256_fmadd_ps(vv, x, _mm256_loadu_ps(acc + 8 * g))));
      }
    }
    for (int h = 16; h > 0; h /= 2)
      for (int l = 0; l < h; ++l)
        for (std::int64_t g = 0; g < groups; ++g) {
          float* dst = lanes + l * ld_ + 8 * g;
          _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_loadu_ps(dst), _mm256_loadu_ps(dst + h * ld_)));
        }
    const __m256 tau = _mm256_set1_ps(tau_[i]), sign = _mm256_set1_ps(-0.0f);
    float* top = &at(i, j0);
    for (std::int64_t g = 0; g < groups; ++g) {
      const __m256 y = flush8(cg.load(top, g));
      const __m256 r = flush8(_mm256_mul_ps(flush8(_mm256_add_ps(_mm256_loadu_ps(lanes + 8 * g), y)), tau));
      cg.store(top, g, flush8(_mm256_sub_ps(y, r)));
      _mm256_storeu_ps(nr + 8 * g, _mm256_xor_ps(r, sign));
    }
    for (std::int64_t j = i + 1; j < g_; ++j) {
      const __m256 vv = _mm256_set1_ps(reflector(w, i, j));
      float* row = &at(j, j0);
      for (std::int64_t g = 0; g < groups; ++g) {
        const __m256 x = Flushed ? cg.load(row, g) : flush8(cg.load(row, g));
        cg.store(row, g, flush8(_mm256_fmadd_ps(_mm256_loadu_ps(nr + 8 * g), vv, x)));
      }
    }
  }

  // The first reflector in [from, to) that is not skipped (to when none).
  std::int64_t live_from(std::int64_t from, std::int64_t to) const {
    while (from < to && skip_[from]) ++from;
    return from;
  }

  // A task's lane sums for the block kernels: 32 rows and the row of -r.
  static constexpr std::int64_t kScratch = 33 * slice_block::kLd;
  // The reflectors of columns k0 .. k1-1, each formed and applied to the rest of them.
  void factor_panel(std::int64_t k0, std::int64_t k1, float* lanes) {
    for (std::int64_t i = k0; i < k1; ++i) {
      form(i);
      if (i + 1 < k1) apply_panel(i, i + 1, i + 1, k1, lanes);
    }
  }

  // Reflectors k0 .. k1-1 (all formed) on columns c0 .. c1-1 (at most kPanel), in order.
  void apply_panel(std::int64_t k0, std::int64_t k1, std::int64_t c0, std::int64_t c1, float* lanes) {
    std::int64_t p = live_from(k0, k1);
    if (p == k1) return;
    const slice_block::Block b{base_, stride_, g_, c0, c1 - c0, lanes};
    const bool wide = core::wide_kernels();
    auto pass = [&](std::int64_t u, std::int64_t q, bool flushed) {
      if (wide) wide_block_pass(b, u, q, flushed);
      else slice_block::block_pass<core::Lanes8>(b, u, q, flushed);
    };
    // The rows below the pivot hold flushed values once an update has stored them.
    pass(-1, p, stored_[c0] != 0);
    bool flushed = stored_[c0] != 0;
    for (;;) {
      if (wide) wide_block_fold_top(b, p, tau_[p]);
      else slice_block::block_fold_top<core::Lanes8>(b, p, tau_[p]);
      const std::int64_t q = live_from(p + 1, k1);
      pass(p, q == k1 ? g_ : q, flushed);
      flushed = true;
      if (q == k1) break;
      p = q;
    }
    std::fill(stored_.begin() + c0, stored_.begin() + c1, 1);
  }

  // Panels as the look-ahead driver's columns: reflector p is panel p's reflectors.
  class PanelSteps {
   public:
    PanelSteps(SliceStep& step, std::int64_t nc, std::int64_t tasks)
        : step_(step), nc_(nc), tasks_(tasks), lanes_(core::alloc_zeroed_floats((tasks + 1) * kScratch)) {}
    // Panels are formed one after another, never beside another form: one scratch of their own.
    void form(std::int64_t p) {
      step_.factor_panel(p * kPanel, std::min(nc_, (p + 1) * kPanel), lanes_.get() + tasks_ * kScratch);
    }
    void apply(std::int64_t p, std::int64_t b0, std::int64_t b1, std::int64_t task) {
      for (std::int64_t b = b0; b < b1; ++b)
        step_.apply_panel(p * kPanel, (p + 1) * kPanel, b * kPanel, std::min(nc_, (b + 1) * kPanel),
                          lanes_.get() + task * kScratch);
    }
    bool help_late_blocks() const { return true; }

   private:
    SliceStep& step_;
    std::int64_t nc_, tasks_;
    core::FloatBuffer lanes_;  // on lines, as the one-task form's
  };

  float* base_;
  std::int64_t g_, stride_, ld_;  // ld_: row length of the lane sums
  std::vector<float> diag_, tau_;
  std::vector<char> skip_;    // columns with a zero norm: no reflector
  std::vector<char> stored_;  // columns an update has stored below the pivot (flushed)
  // Per task: 32 rows of lane sums and the row of -r. On 64-byte lines: every row of the
  // slice loads and stores a vector of each lane row, which straddled two lines each from a
  // plain list (1000 x 1000 on one task: 41 ms against 34).
  core::FloatBuffer lanes_;
  std::vector<float> vecs_;   // with several tasks: every reflector's vector, at vec_offset
};

// The same factorisation with the rows, not the columns, dealt to the tasks, for slices
// several times taller than wide, where column blocks leave most tasks idle as the blocks
// on the left finish. The lane sums already split the rows by residue mod 32 (lane l of
// reflector i holds the rows i+1+l, i+33+l, ..): each part owns some residues for the
// whole factorisation and runs the complete chains of the lanes that fall on its rows, in
// row order, so every lane sum is the one of the column rule. Per reflector two steps:
//   dot:    its rows' entries of the reflector (the division by h0), then its lanes of the
//           sums of the reflector with every later column; the tail folds the 32 lanes
//           (the halving order), takes r and writes the pivot row;
//   update: its rows' updates by -r, then its lanes of the next column's norm; the tail
//           folds them and forms the next reflector's scalars.
// A step's items touch their own rows and their own lane rows only.
// The slice is factored in a copy laid out by residue (the rows of residue c one after
// another), which each part fills from its rows at the first step and writes back after
// the last: in the slice's own layout a part's rows lie 32 rows apart, a stride that maps
// them onto a few sets of every cache level, so a part's rows did not stay in its cache
// from one step to the next.
class LaneRowsStep {
 public:
  static constexpr std::int64_t kLanes = 32;

  LaneRowsStep(float* base, std::int64_t g, std::int64_t nc, std::int64_t parts)
      : base_(base), g_(g), nc_(nc), parts_(parts), ld_((nc + 15) / 16 * 16), per_((g + kLanes - 1) / kLanes),
        lay_(core::large_unset_of<float>(kLanes * per_ * nc)),
        diag_(static_cast<std::size_t>(nc), 0.0f), tau_(static_cast<std::size_t>(nc), 0.0f),
        h0_(static_cast<std::size_t>(nc), 0.0f), skip_(static_cast<std::size_t>(nc), 0),
        lanes_(static_cast<std::size_t>((kLanes + 1) * ld_), 0.0f),
        norms_(static_cast<std::size_t>(kLanes * 16), 0.0f) {}

  const std::vector<float>& diag() const { return diag_; }

  // Steps: 0 the copy in and the norm of column 0; 2i+1 the dot of reflector i; 2i+2 its
  // update (with the norm of column i+1); 2nc the copy back.
  bool plan(std::int64_t s) const { return s <= 2 * nc_; }
  std::int64_t items(std::int64_t) const { return parts_; }
  std::int64_t owner(std::int64_t, std::int64_t item) const { return item; }
  std::pair<std::int64_t, std::int64_t> own_items(std::int64_t, std::int64_t t) const { return {t, t + 1}; }

  void run(std::int64_t s, std::int64_t part, std::int64_t) {
    if (s == 0) {
      copy_rows(part, true);
      norm_lanes(0, part);
    } else if (s == 2 * nc_) {
      copy_rows(part, false);
    } else if (s % 2 == 1) dot(s / 2, part);
    else update(s / 2 - 1, part);
  }

  void tail(std::int64_t s) {
    if (s == 2 * nc_) return;
    if (s % 2 == 0) {
      const std::int64_t i = s / 2;
      if (i > 0 && !skip_[i - 1]) stored_ = true;  // reflector i-1's update stored every row below it
      if (i < nc_) form(i);
    } else {
      fold_dot(s / 2);
    }
  }

 private:
  // Row r of the residue layout.
  float* row(std::int64_t r) { return lay_.data() + ((r % kLanes) * per_ + r / kLanes) * nc_; }
  float& at(std::int64_t r, std::int64_t c) { return row(r)[c]; }

  // The part's rows between the slice and the residue layout (in: into the layout).
  void copy_rows(std::int64_t part, bool in) {
    own_residues(part, 0, [&](std::int64_t j, std::int64_t count) {
      for (std::int64_t k = 0; k < count; ++k) {
        float* lay = row(j) + k * nc_;
        float* own = base_ + (j + k * kLanes) * nc_;
        if (in) std::copy(own, own + nc_, lay);
        else std::copy(lay, lay + nc_, own);
      }
    });
  }
  // Residue c mod 32 belongs to part c·parts/32: contiguous runs of residues.
  bool owns(std::int64_t part, std::int64_t c) const { return c * parts_ / kLanes == part; }

  // Calls run(j, count) for each residue the part owns: its rows j, j + 32, .. (count of
  // them) at or after row `from`. Rows of different residues feed different lane chains, so
  // a residue's rows can run apart from the others'.
  template <class Run>
  void own_residues(std::int64_t part, std::int64_t from, Run&& run) {
    for (std::int64_t c = 0; c < kLanes; ++c) {
      if (!owns(part, c)) continue;
      std::int64_t j = from - from % kLanes + c;
      if (j < from) j += kLanes;
      if (j < g_) run(j, (g_ - 1 - j) / kLanes + 1);
    }
  }

  // The part's lanes of the squared norm of column i over rows i .. g-1.
  void norm_lanes(std::int64_t i, std::int64_t part) {
    float acc[kLanes] = {};
    own_residues(part, i, [&](std::int64_t j, std::int64_t count) {
      float& a = acc[(j - i) % kLanes];
      for (std::int64_t k = 0; k < count; ++k) {
        const float x = flush(row(j)[k * nc_ + i]);
        a = flush(std::fma(x, x, a));
      }
    });
    for (std::int64_t l = 0; l < kLanes; ++l)
      if (owns(part, (i + l) % kLanes)) norms_[l * 16] = acc[l];
  }

  void form(std::int64_t i) {
    float lanes[kLanes];
    for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] = norms_[l * 16];
    const Reflector f = reflector_of(lanes, flush(at(i, i)));
    if (f.skip) {
      skip_[i] = 1;
      return;
    }
    tau_[i] = f.tau;
    diag_[i] = f.alpha;
    h0_[i] = f.h0;
  }

  // Reflector i's entries in the part's rows below the pivot, then the part's lanes of its
  // sums with the columns i+1 .. nc-1.
  void dot(std::int64_t i, std::int64_t part) {
    if (skip_[i]) return;
    const float h0 = h0_[i];
    const std::int64_t j0 = i + 1, cols = nc_ - j0;
    if (cols == 0) {
      own_residues(part, j0, [&](std::int64_t j, std::int64_t count) {
        for (std::int64_t k = 0; k < count; ++k) {
          float& x = row(j)[k * nc_ + i];
          x = flush(flush(x) / h0);
        }
      });
      return;
    }
    const std::int64_t groups = (cols + 7) / 8;
    for (std::int64_t l = 0; l < kLanes; ++l)
      if (owns(part, (j0 + l) % kLanes)) std::fill(lane(l), lane(l) + 8 * groups, 0.0f);
    const bool wide = core::wide_kernels();
    own_residues(part, j0, [&](std::int64_t j, std::int64_t count) {
      float* acc = lane((j - j0) % kLanes);
      if (wide) wide_residue_dot(&at(j, i), count, nc_, h0, cols, acc, stored_);
      else slice_block::residue_dot<core::Lanes8>(&at(j, i), count, nc_, h0, cols, acc, stored_);
    });
  }

  // The halving fold of the dot lanes, r and the pivot row; -r kept for the update.
  void fold_dot(std::int64_t i) {
    if (skip_[i]) return;
    const std::int64_t j0 = i + 1, cols = nc_ - j0;
    if (cols == 0) return;
    const x_decomp::ColumnGroups cg(cols);
    const std::int64_t groups = (cols + 7) / 8;
    for (int h = 16; h > 0; h /= 2)
      for (int l = 0; l < h; ++l)
        for (std::int64_t g = 0; g < groups; ++g) {
          float* dst = lane(l) + 8 * g;
          _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_loadu_ps(dst), _mm256_loadu_ps(lane(l + h) + 8 * g)));
        }
    const __m256 tau = _mm256_set1_ps(tau_[i]), sign = _mm256_set1_ps(-0.0f);
    float* top = &at(i, j0);
    float* nr = lane(kLanes);
    for (std::int64_t g = 0; g < groups; ++g) {
      const __m256 y = flush8(cg.load(top, g));
      const __m256 r = flush8(_mm256_mul_ps(flush8(_mm256_add_ps(_mm256_loadu_ps(lane(0) + 8 * g), y)), tau));
      cg.store(top, g, flush8(_mm256_sub_ps(y, r)));
      _mm256_storeu_ps(nr + 8 * g, _mm256_xor_ps(r, sign));
    }
  }

  // Reflector i on the part's rows below the pivot, then its lanes of column i+1's norm.
  void update(std::int64_t i, std::int64_t part) {
    const std::int64_t j0 = i + 1, cols = nc_ - j0;
    if (cols == 0) return;
    if (skip_[i]) {
      norm_lanes(j0, part);
      return;
    }
    const float* nr = lane(kLanes);
    float acc[kLanes] = {};
    const bool wide = core::wide_kernels();
    own_residues(part, j0, [&](std::int64_t j, std::int64_t count) {
      float& a = acc[(j - j0) % kLanes];
      a = wide ? wide_residue_update(&at(j, i), count, nc_, cols, nr, a, stored_)
               : slice_block::residue_update<core::Lanes8>(&at(j, i), count, nc_, cols, nr, a, stored_);
    });
    for (std::int64_t l = 0; l < kLanes; ++l)
      if (owns(part, (j0 + l) % kLanes)) norms_[l * 16] = acc[l];
  }

  float* lane(std::int64_t l) { return lanes_.data() + l * ld_; }

  float* base_;
  std::int64_t g_, nc_, parts_, ld_;
  std::int64_t per_;  // rows a residue holds in the layout
  std::vector<float, core::UninitAlloc<float>> lay_;
  std::vector<float> diag_, tau_, h0_;
  std::vector<char> skip_;
  std::vector<float> lanes_;  // 32 rows of dot lanes, then the row of -r
  std::vector<float> norms_;  // the norm lanes, a cache line apart
  // An update has stored the rows below the pivot, in every later column: they hold
  // flushed values, and are read as they are.
  bool stored_ = false;
};

// Slices at least this many times taller than wide factor by rows, over up to
// kLaneRowsParts parts of at least kLaneRowsPart rows each. Every reflector ends two steps
// at a barrier: on smaller slices (a tall matrix of one slice, the stacked factors of a
// few) the steps are too short for that, and a busy machine, where one task off its core
// holds up a step, made them several times slower than the column blocks. For the same
// reason the parts stop at 16: with 32, on a host where other processes keep some cores
// busy, some part is nearly always off its core and every step waits for it (the stacked
// factors of 100000 x 256, 32 workers, other load: 150 ms on 32 parts, 8-9 ms on 16).
constexpr std::int64_t kLaneRowsTall = 16;
constexpr std::int64_t kLaneRowsPart = 256;
constexpr std::int64_t kLaneRowsParts = 16;
// Below these the column blocks of a slice lose to its one-task panel form (see
// host_qr_slice_tasks).
constexpr std::int64_t kColumnsTall = 4, kColumnsFrom = 8, kColumnsWide = 512;
// Slices wider than this, and not of the row parts, run the one-task form's panels over
// several tasks (the blocks right of a panel in parallel, the next panel formed ahead):
// 1000 x 1000 on 4 workers 18 ms against 43 on the one-task form, 700 x 700 6.8 against
// 13, 2000 x 300 9.1 against 16.5 on the look-ahead column blocks; 32 workers 9 ms
// against 21 at 1000 x 1000. Two tasks pay from about kPanelsTwoFrom multiply-adds.
constexpr std::int64_t kPanelsFrom = 256, kPanelsTwoFrom = std::int64_t{1} << 29;
// SpinWait ticks after which a part done with a step takes the item of a part that has not
// reached it, and of any part. A step lasts about 10-30 microseconds; an owner that has not
// reached the step a step's time after the others is likely off its processor, and an item
// run on another core (its rows fetched from the owner's cache) costs less than waiting for
// the owner to be scheduled again.
constexpr core::StealAfter kLaneRowsSteal{60000, 600000};

// The one-task panel form factors slices whose rows are a multiple of kPadEvery floats, from
// kPadFrom columns on, in rows of kLineFloats more (the copies cost a few percent of such a
// slice; narrower ones do not thrash).
constexpr std::int64_t kPadEvery = 64, kPadFrom = 128, kLineFloats = 16;

// The nc x nc R of a factored slice of g rows (rows of `stride` floats at base).
void write_r(float* blk, const std::vector<float>& diag, const float* base, std::int64_t stride, std::int64_t nc,
             std::int64_t g) {
  for (std::int64_t a = 0; a < nc; ++a)
    for (std::int64_t b = 0; b < nc; ++b) {
      if (a == b) blk[a * nc + b] = diag[a];
      else if (a < b) blk[a * nc + b] = a < g ? flush(base[a * stride + b]) : 0.0f;
      else blk[a * nc + b] = 0.0f;
    }
}

}  // namespace

std::int64_t host_qr_slice_tasks(std::int64_t rows, std::int64_t n_cols) {
  // Below about 4M multiply-adds the calling thread finishes before the workers wake.
  if (core::host_sat_mul(core::host_sat_mul(rows, n_cols), n_cols) < (std::int64_t{1} << 22)) return 1;
  if (rows >= kLaneRowsTall * n_cols) return core::host_task_count(std::min(kLaneRowsParts, rows / kLaneRowsPart));
  const std::int64_t tasks = core::host_task_count((n_cols + 15) / 16);
  // The column blocks take one reflector at a time, at about 0.4 of the one-task panel
  // form's rate a core: on slices under kColumnsTall times taller than wide they pay only
  // from kColumnsFrom tasks and above kColumnsWide columns (1000 x 1000: 42 ms on one task,
  // 53 and 63 ms on 2 and 4, 22 ms on 8; 500 x 500: 5.3 ms on one, 6.2 ms and more split).
  if (rows < kColumnsTall * n_cols && (tasks < kColumnsFrom || n_cols <= kColumnsWide)) return 1;
  return tasks;
}

void host_qr_panel_slice(std::span<float> A, std::span<float> T, std::int64_t n_rows, std::int64_t n_cols,
                         std::int64_t P, std::int64_t f, std::int64_t tasks) {
  const std::int64_t nc = n_cols;
  const std::int64_t r0 = n_rows * f / P;
  const std::int64_t g = n_rows * (f + 1) / P - r0;
  if (static_cast<std::int64_t>(A.size()) < n_rows * nc || static_cast<std::int64_t>(T.size()) < (f + 1) * nc * nc)
    DERUZO_ABORT("host_qr_panel_slice: list shorter than its shape");
  float* slice = A.data() + r0 * nc;
  tasks = std::max<std::int64_t>(tasks, 1);
  float* blk = T.data() + f * nc * nc;
  const std::int64_t parts = std::min({tasks, g / kLaneRowsPart, kLaneRowsParts});
  if (parts > 1 && g >= kLaneRowsTall * nc) {
    LaneRowsStep step(slice, g, nc, parts);
    core::host_steps(parts, parts, step, kLaneRowsSteal);
    write_r(blk, step.diag(), slice, nc, nc, g);
    return;
  }
  if (tasks == 1 && nc > SliceStep::kPanel) {
    auto factor = [&](float* base, std::int64_t stride) {
      SliceStep step(base, g, nc, stride, 1, SliceStep::kPanel);
      step.factor_blocked(nc);
      write_r(blk, step.diag(), base, stride, nc, g);
    };
    if (nc < kPadFrom || (nc % kPadEvery != 0 && nc % kLineFloats == 0 && x_decomp::line_shift(slice) == 0)) {
      factor(slice, nc);
      return;
    }
    // Rows of a multiple of 64 floats map a column block's rows onto a few sets of the
    // caches (at 256 columns, a 1562-row block's 200 KB thrashes the 1 MB L2), so the slice
    // is factored in rows one cache line longer and copied back. Rows not on lines are
    // factored so too, in whole lines from a line: each row's vectors straddled two lines
    // (1000 x 1000 on one task: 34 ms in place, 27 with the copies).
    std::int64_t stride = (nc + kLineFloats - 1) / kLineFloats * kLineFloats;
    if (stride % kPadEvery == 0 && stride >= kPadFrom) stride += kLineFloats;
    std::vector<float, core::UninitAlloc<float>> pad = core::large_unset_of<float>(g * stride + kLineFloats);
    float* pd = pad.data() + (kLineFloats - x_decomp::line_shift(pad.data())) % kLineFloats;
    for (std::int64_t r = 0; r < g; ++r) std::copy(slice + r * nc, slice + (r + 1) * nc, pd + r * stride);
    factor(pd, stride);
    for (std::int64_t r = 0; r < g; ++r)
      std::copy(pd + r * stride, pd + r * stride + nc, slice + r * nc);
    return;
  }
  // One task (at most kMaxWidth columns) takes them all as one block, so each row is read
  // once per pass; several take blocks of 16 columns, 32 when there are enough to keep four
  // per task.
  const std::int64_t width =
      tasks == 1 ? nc : std::clamp<std::int64_t>(nc / (4 * tasks) / 16 * 16, 16, SliceStep::kMaxWidth);
  // With several tasks the block edges go on cache lines, so that no two tasks write one
  // line: rows of whole lines (the slice copied into padded rows when its own are not, at
  // the cost of a second copy of the slice while it is factored), the edges shifted onto
  // the lines of row 0.
  std::int64_t stride = nc, shift = 0;
  std::vector<float> padded;
  float* base = slice;
  if (tasks > 1) {
    stride = (nc + 15) / 16 * 16;
    if (stride != nc) {
      padded = core::large_zeros(g * stride);
      core::parallel_work(g, nc, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r)
          std::copy(slice + r * nc, slice + (r + 1) * nc, padded.data() + r * stride);
      });
      base = padded.data();
    }
    shift = x_decomp::line_shift(base);
  }
  SliceStep step(base, g, nc, stride, tasks, width);
  x_decomp::ColumnLookahead<SliceStep>(step, nc, nc, width, tasks, shift).run();
  write_r(blk, step.diag(), base, stride, nc, g);
  if (!padded.empty())  // the rows back into the caller's slice: R above the diagonal, the reflectors below
    core::parallel_work(g, nc, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = b; r < e; ++r)
        std::copy(padded.data() + r * stride, padded.data() + r * stride + nc, slice + r * nc);
    });
}

void host_qr_whole_slice(std::span<float> A, std::span<float> T, std::int64_t n_rows, std::int64_t n_cols) {
  const std::int64_t nc = n_cols, g = n_rows;
  if (static_cast<std::int64_t>(A.size()) < g * nc || static_cast<std::int64_t>(T.size()) < nc * nc)
    DERUZO_ABORT("host_qr_whole_slice: list shorter than its shape");
  const std::int64_t tasks = host_qr_slice_tasks(g, nc);
  const bool split = nc > kPanelsFrom && g < kLaneRowsTall * nc &&
                     core::host_sat_mul(core::host_sat_mul(g, nc), nc) >= (std::int64_t{1} << 22);
  std::int64_t panel_tasks = split ? core::host_task_count((nc - 1) / SliceStep::kPanel) : 1;
  // Two tasks beat the one-task form only on large slices (700 x 700: 12.2 ms against
  // 11.3; 1000 x 1000: 32 against 38); they always beat two look-ahead tasks.
  if (panel_tasks == 2 && tasks == 1 && core::host_sat_mul(core::host_sat_mul(g, nc), nc) < kPanelsTwoFrom)
    panel_tasks = 1;
  if (panel_tasks == 1) {
    host_qr_panel_slice(A, T, g, nc, 1, 0, tasks);
    return;
  }
  // The panels' blocks go on whole cache lines (rows of whole lines from a line boundary,
  // one line longer at a multiple of 64 floats, as the one-task form's), so no two tasks
  // write one line. The caller's rows stay as they were until the factor is known good.
  std::int64_t stride = (nc + kLineFloats - 1) / kLineFloats * kLineFloats;
  if (stride % kPadEvery == 0 && stride >= kPadFrom) stride += kLineFloats;
  std::vector<float, core::UninitAlloc<float>> pad = core::large_unset_of<float>(g * stride + kLineFloats);
  float* base = pad.data() + (kLineFloats - x_decomp::line_shift(pad.data())) % kLineFloats;
  float* slice = A.data();
  core::parallel_work(g, nc, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) std::copy(slice + r * nc, slice + (r + 1) * nc, base + r * stride);
  });
  SliceStep step(base, g, nc, stride, 1, SliceStep::kPanel);
  step.factor_blocked(nc, panel_tasks);
  write_r(T.data(), step.diag(), base, stride, nc, g);
  // Which of two NaN operands an instruction passes on (its sign and payload) follows the
  // kernels' operand order, which the routes do not share: a factor with a NaN is taken
  // again on the route of the worker count, for the NaNs it always gave.
  std::atomic<bool> nan{false};
  core::parallel_work(g, nc, [&](std::int64_t b, std::int64_t e) {
    bool any = false;
    for (std::int64_t r = b; r < e; ++r)
      for (std::int64_t c = 0; c < nc; ++c) any |= std::isnan(base[r * stride + c]);
    if (any) nan.store(true, std::memory_order_relaxed);
  });
  // R above its diagonal is read from those rows.
  for (const float d : step.diag())
    if (std::isnan(d)) nan.store(true, std::memory_order_relaxed);
  if (nan.load()) {
    host_qr_panel_slice(A, T, g, nc, 1, 0, tasks);
    return;
  }
  core::parallel_work(g, nc, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) std::copy(base + r * stride, base + r * stride + nc, slice + r * nc);
  });
}

PcaFit host_pca_fit_full(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols,
                         std::int64_t k) {
  host_pca_full_validate(n_rows, n_cols, k);
  const std::int64_t nc = n_cols;
  std::vector<float> mean = core::host_column_mean_tiled(X, n_rows, n_cols);
  std::vector<float> Xc = host_shift_columns(X, mean, -1.0f, n_rows, n_cols);
  const x_decomp::EsScale scale = x_decomp::host_es_scale(Xc, n_rows * n_cols);
  std::int64_t P = 64;
  while (P >= 2 && n_rows < 4 * nc * P) P /= 2;
  std::vector<float> R(static_cast<std::size_t>(nc * nc), 0.0f);
  if (P == 1) {
    host_qr_whole_slice(Xc, R, n_rows, nc);
  } else {
    std::vector<float> T = core::large_zeros(P * nc * nc);
    // Slices touch disjoint rows of Xc and disjoint blocks of T: large ones run in tasks
    // that claim them one at a time, so a worker whose core is shared takes fewer.
    const std::int64_t tasks = n_rows * nc * nc < (std::int64_t{1} << 22) ? 1 : core::host_task_count(P);
    core::parallel_claimed(P, tasks, [&](std::int64_t, std::int64_t f) { host_qr_panel_slice(Xc, T, n_rows, nc, P, f); });
    host_qr_whole_slice(T, R, P * nc, nc);
  }
  Xc = {};

  // One-sided Jacobi on the columns of R, row-cyclic pair order, rotations applied at once.
  std::vector<float> V(static_cast<std::size_t>(nc * nc), 0.0f);
  for (std::int64_t i = 0; i < nc; ++i) V[i * nc + i] = 1.0f;
  auto col_sum = [&](std::int64_t a, std::int64_t b) {
    return lanes32(nc, [&](std::int64_t r, float acc) {
      return flush(std::fma(flush(R[r * nc + b]), flush(R[r * nc + a]), acc));
    });
  };
  auto rotate = [&](std::vector<float>& M, std::int64_t i, std::int64_t j, float c, float s) {
    for (std::int64_t r = 0; r < nc; ++r) {
      const float xi = flush(M[r * nc + i]), xj = flush(M[r * nc + j]);
      M[r * nc + i] = flush(std::fma(c, xi, -fmul(s, xj)));
      M[r * nc + j] = flush(std::fma(s, xi, fmul(c, xj)));
    }
  };
  bool converged = false;
  std::int64_t rotations = 0;
  for (std::int64_t sweep = 0; sweep < kSvdSweeps && !converged; ++sweep) {
    rotations = 0;
    for (std::int64_t i = 0; i < nc; ++i)
      for (std::int64_t j = i + 1; j < nc; ++j) {
        const float alpha = col_sum(i, i), beta = col_sum(j, j), gamma = col_sum(i, j);
        const float thr = fmul(fmul(psqrt(alpha), psqrt(beta)), 1e-7f);
        if (!(std::fabs(gamma) > thr)) continue;
        ++rotations;
        float c = 1.0f, s = 0.0f;
        if (flush(gamma) != 0.0f) {
          const float zeta = flush(flush(flush(beta) - flush(alpha)) / flush(flush(gamma) + flush(gamma)));
          const float w = flush(std::fma(zeta, zeta, 1.0f));
          const float den = flush(psqrt(w) + std::fabs(zeta));
          const float t = flush((zeta < 0.0f ? -1.0f : 1.0f) / den);
          c = flush(1.0f / psqrt(flush(std::fma(t, t, 1.0f))));
          s = fmul(t, c);
        }
        rotate(R, i, j, c, s);
        rotate(V, i, j, c, s);
      }
    converged = rotations == 0;
  }
  std::vector<float> sv(static_cast<std::size_t>(nc));
  for (std::int64_t j = 0; j < nc; ++j) sv[j] = psqrt(col_sum(j, j));
  R = {};
  x_decomp::host_es_unscale(sv, scale);
  if (!converged)
    throw Refusal("the one-sided Jacobi SVD did not converge in 15 sweeps at n_cols = " + std::to_string(nc) +
                  ": the last sweep still performed " + fmt_f32(static_cast<float>(rotations)) +
                  " rotations against a tolerance of " + fmt_f32(1e-7f) +
                  ". The remedy is more sweeps, the same one cuSOLVER's syevj has. An unconverged decomposition "
                  "is not returned as if it were one; see DEVIATION 590.");
  host_sign_flip(V, nc);
  std::vector<double> ev(static_cast<std::size_t>(nc));
  const double dof = static_cast<double>(n_rows - 1);
  for (std::int64_t j = 0; j < nc; ++j) {
    const double s = sv[j];
    ev[j] = s * s / dof;
  }
  std::vector<double> V64(V.begin(), V.end());
  Spectrum sp = host_order_truncate_spectrum(std::move(ev), std::move(V64), nc, k, n_rows - 1);
  return {std::move(sp.components), std::move(sp.explained_variance), std::move(sp.explained_variance_ratio),
          std::move(sp.singular_values), sp.noise_variance, std::move(mean)};
}

}  // namespace deruzo::decomposition::host
