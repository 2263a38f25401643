#include "x_decomp/qr_sliced_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/float_buffer.hpp"
#include "core/parallel.hpp"
#include "x_decomp/column_lookahead.hpp"
#include "x_decomp/qr_sliced_rules.hpp"
#include "x_decomp/qr_sliced_tiles.hpp"
#include "gemm/host/gemm_reflector.hpp"

namespace deruzo::x_decomp::qr_sliced_host {

namespace {

using rules::fold_norms;
using rules::kSlice;
using rules::Scaled;
using rules::slices_below;

constexpr std::int64_t kGate = 131072;
// Bounds of the look-ahead's block scratch (see GeqrfStep): rows from which a walk's
// address translation is worth a copy, and floats in all (about one more matrix of up to
// 128 MB).
constexpr std::int64_t kHeldRows = 256;
constexpr std::int64_t kHeldFloats = std::int64_t{1} << 25;

// Rows p .. m-1 of x (row length ldx, columns [j0, j0 + cols)): row p minus u, the rows
// below minus u times their entry of the reflector in column p of a.
void update_rows(float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
                 std::int64_t m, std::int64_t cols, const std::vector<float>& u, std::int64_t gate_cols) {
  auto rows = [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = p + b; i < p + e; ++i) {
      float* row = x + i * ldx + j0;
      if (i == p) {
        for (std::int64_t j = 0; j < cols; ++j) row[j] = flush(flush(row[j]) - u[j]);
        continue;
      }
      const float v = flush(a[i * lda + p]);
      for (std::int64_t j = 0; j < cols; ++j) row[j] = flush(std::fma(-u[j], v, flush(row[j])));
    }
  };
  const std::int64_t R = m - p, work = R * gate_cols;
  if (R < 2 || work < kGate) rows(0, R);
  else core::parallel_ranges(R, rows, std::min<std::int64_t>(work >> 16, 1024));
}

}  // namespace

void _partials(const float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
               std::int64_t m, std::int64_t cols, std::vector<float>& part) {
  const std::int64_t nb = slices_below(m, p);
  part.assign(static_cast<std::size_t>(std::max<std::int64_t>(nb * cols, 1)), 0.0f);
  auto slices = [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t b = b0; b < b1; ++b) {
      float* t = part.data() + b * cols;
      const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
      for (std::int64_t i = r0; i < r1; ++i) {
        const float v = flush(a[i * lda + p]);
        const float* row = x + i * ldx + j0;
        for (std::int64_t j = 0; j < cols; ++j) t[j] = flush(std::fma(flush(row[j]), v, t[j]));
      }
    }
  };
  const std::int64_t work = nb * std::max<std::int64_t>(kSlice * cols, 1);
  if (nb < 2 || work < kGate) slices(0, nb);
  else core::parallel_ranges(nb, slices, std::min<std::int64_t>(work >> 16, 1024));
}

void _folds(const std::vector<float>& part, std::int64_t nb, std::int64_t cols, std::vector<float>& out) {
  out.assign(static_cast<std::size_t>(std::max<std::int64_t>(cols, 1)), 0.0f);
  if (nb == 0) return;
  std::vector<float> x(part.begin(), part.begin() + nb * cols);
  for (std::int64_t h = 1; h < nb; h *= 2)
    for (std::int64_t i = 0; i + h < nb; i += 2 * h)
      for (std::int64_t j = 0; j < cols; ++j) x[i * cols + j] = flush(x[i * cols + j] + x[(i + h) * cols + j]);
  std::copy(x.begin(), x.begin() + cols, out.begin());
}

namespace {

// The two kernels of the factorisation for the look-ahead driver. Reflector p is formed
// from column p. Applying it to a block of columns computes the block's slice chains,
// folds them and forms its update u, which is kept pending: the block's rows take it in
// the same walk as the next reflector's chains (gemm::host::reflector_rows), and the pivot
// column takes it before its norm. Each column sees the column rule's flushes and fused
// multiply-adds in its order.
//
// With `slots` > 0 each block of `width` columns (edges at b·width - shift) lives, from its
// first walk until it is finished, in a scratch of its own, rows of `width` floats with
// column j at (j + shift) % width, as on the matrix's cache lines: block b in slot b % slots
// (one slot is enough for a single task, which finishes each block before the next). Its
// walks then run over contiguous pages instead of one page per matrix row, which on the
// reflector chain every task waits for cost more than the copies in and out. Only the task
// holding a block reads or writes its scratch. Held = false: every block in place (the
// route of small and shared calls, which keeps its code free of the scratch's lookups).
template <bool Held>
class GeqrfStep {
 public:
  // `shared`: a and tau may meet, so the stores of either keep the order of the pivot
  // column's walk, its reflector, then the rest of its block; its blocks stay in place.
  GeqrfStep(float* a, float* tau, std::int64_t m, std::int64_t n, std::int64_t tasks, bool shared,
            std::int64_t width, std::int64_t shift, std::int64_t slots)
      : a_(a), tau_(tau), m_(m), n_(n), nb0_(std::max<std::int64_t>(1, slices_below(m, 0))), one_walk_(!shared),
        skip_(static_cast<std::size_t>(std::min(m, n)), 0), norms_(static_cast<std::size_t>(nb0_)),
        part_(static_cast<std::size_t>(tasks * nb0_ * kGroup)),
        vecs_(static_cast<std::size_t>(std::max<std::int64_t>(1, vec_offset(std::min(m, n))))),
        pending_(static_cast<std::size_t>(n), -1), stored_(static_cast<std::size_t>(n), 0),
        u_(static_cast<std::size_t>(n)), negu_(static_cast<std::size_t>(n)),
        col_(static_cast<std::size_t>(m + 1)), width_(width), shift_(shift), slots_(slots),
        holder_(static_cast<std::size_t>(Held ? n : 0), -1) {
    if constexpr (Held) held_ = core::alloc_floats(slots_ * m * width);
  }

  // Column p takes its pending update, copied below the pivot into a contiguous column on
  // the way, whose slice norms and vector are then formed eight at a time. When the walk
  // that formed that update tapped the column (the look-ahead's pivot column, see apply),
  // the update runs on the contiguous copy instead of a second strided walk: the values
  // below the pivot are not read again from the matrix, which keeps them only when no
  // reflector is needed.
  void form(std::int64_t p) {
    float* a = a_;
    const std::int64_t m = m_, n = n_, rows = m - p - 1;
    const bool held = Held && holder_[static_cast<std::size_t>(p)] >= 0;
    const std::int64_t q = pending_[p];
    const bool tapped = q >= 0 && tapped_col_ == p && tapped_by_ == q;
    tapped_col_ = -1;
    if (q >= 0) rows_of_pending(q, q, p + 1, p, p + 1);
    pending_[p] = -1;
    float* below = col_.data() + 1;
    if (tapped) {
      update_run(below, rows, negu_[p], vecs_.data() + vec_offset(q) + (p - q));
    } else if (rows > 0) {
      gemm::host::ReflectorRows job;
      job.x = at(p + 1, p);
      job.ldx = ld_of(p);
      job.rows = rows;
      job.cols = 1;
      if (q >= 0) {
        job.negu = negu_.data() + p;
        job.w = vecs_.data() + vec_offset(q) + (p - q);
      }
      job.tap = below;
      gemm::host::reflector_rows(job);
    }
    const std::int64_t nb = slices_below(m, p);
    rules::slice_norms(below, rows, nb, norms_.data());
    const Scaled below_norm = fold_norms(norms_, nb);
    if (below_norm.scale == 0.0f) {
      tau_[p] = 0.0f;
      skip_[p] = 1;
      if (tapped || held)  // the column keeps its updated values, in the matrix
        for (std::int64_t i = 0; i < rows; ++i) a[(p + 1 + i) * n + p] = below[i];
      return;
    }
    const float d = rules::reflector_at(*at(p, p), below_norm, tau_[p]);
    float* vec = vecs_.data() + vec_offset(p);
    rules::scaled_vector(below, rows, d, vec);
  }

  // A block's rows cost about the same to walk for one column as for 32 (each row's chain
  // step waits on the one before), so the pivot block takes each reflector in one walk.
  bool one_walk_pivot() const { return one_walk_; }

  // Any task may advance any block: a block's scratch is the block's, the slice chains of
  // a walk go to the walking task's own rows of part_.
  bool help_late_blocks() const { return true; }

  // The vectors of columns [j0, j1) into their columns below the diagonal, once the block's
  // reflectors are all formed: nothing reads them there, strided stores in form kept the
  // next reflector waiting, and a pass over all columns at the end ran after every task.
  void finish(std::int64_t j0, std::int64_t j1) {
    release(j1 - 1);
    const std::int64_t pe = std::min({j1, m_, n_});
    // at[c]: where the vector of column c0 + c would hold row 0 (its value of row i, below
    // the diagonal, is vecs_[at[c] + i]). 64 columns at a time.
    std::int64_t at[64];
    for (std::int64_t c0 = j0; c0 < pe; c0 += 64) {
      const std::int64_t cols = std::min<std::int64_t>(64, pe - c0);
      for (std::int64_t c = 0; c < cols; ++c) at[c] = vec_offset(c0 + c) - (c0 + c + 1);
      for (std::int64_t i = c0 + 1; i < m_; ++i) {
        float* row = a_ + i * n_ + c0;
        const std::int64_t live = std::min(cols, i - c0);
        for (std::int64_t c = 0; c < live; ++c)
          if (!skip_[c0 + c]) row[c] = vecs_[at[c] + i];
      }
    }
  }

  // Columns [j0, j1) share their pending reflector (the driver applies a block as a whole,
  // its pivot column apart).
  void apply(std::int64_t p, std::int64_t j0, std::int64_t j1, std::int64_t task) {
    if constexpr (Held)
      if (holder_[static_cast<std::size_t>(j0)] < 0) hold(j0, j1);
    if (skip_[p]) return;
    const std::int64_t q = pending_[j0];
    if (q >= 0) rows_of_pending(q, q, p + 1, j0, j1);  // rows q .. p: not in the chains' walk
    const std::int64_t nb = slices_below(m_, p);
    float* part = part_.data() + task * nb0_ * kGroup;
    const float* tp = at(p, j0);
    for (std::int64_t c0 = j0; c0 < j1; c0 += kGroup) {
      gemm::host::ReflectorRows job;
      job.x = at(p + 1, c0);
      job.ldx = ld_of(c0);
      job.rows = m_ - p - 1;
      job.cols = std::min(kGroup, j1 - c0);
      if (q >= 0) {
        job.negu = negu_.data() + c0;
        job.w = vecs_.data() + vec_offset(q) + (p - q);
        job.x_flushed = stored_[c0] != 0;
      }
      job.v = vecs_.data() + vec_offset(p);
      job.t = part;
      job.ldt = kGroup;
      job.slice = kSlice;
      // The next pivot column (the job's first): its values after the pending update go
      // to the contiguous column too, where form takes this reflector's update.
      const bool tap = c0 == p + 1 && c0 < std::min(m_, n_);
      if (tap) {
        job.tap = col_.data();
        tapped_col_ = j0;
        tapped_by_ = p;
      }
      gemm::host::reflector_rows(job);
      if (q >= 0) std::fill(stored_.begin() + c0, stored_.begin() + c0 + job.cols, 1);
      rules::fold_rows(part, kGroup, nb, 0, job.cols);
      const float t = tau_[p];
      for (std::int64_t j = 0; j < job.cols; ++j) {
        u_[c0 + j] = rules::update_of(tp[c0 - j0 + j], nb == 0 ? 0.0f : part[j], t);
        negu_[c0 + j] = rules::negated(u_[c0 + j]);
      }
    }
    std::fill(pending_.begin() + j0, pending_.begin() + j1, p);
  }

  // Columns [j0, j1) take the update still pending on them, on every row.
  void settle(std::int64_t j0, std::int64_t j1) {
    const std::int64_t q = pending_[j0];
    if (q < 0) return;
    rows_of_pending(q, q, m_, j0, j1);
    std::fill(pending_.begin() + j0, pending_.begin() + j1, -1);
  }

 private:
  static constexpr std::int64_t kGroup = gemm::host::kReflectorCols;

  // x[i] = flush(fma(negu, flush(w[i]), x[i])) for rows values x already flushed: the
  // update step of reflector_rows on one contiguous column.
  static void update_run(float* x, std::int64_t rows, float negu, const float* w) {
    const __m256 nu = _mm256_set1_ps(negu);
    std::int64_t i = 0;
    for (; i + 8 <= rows; i += 8)
      _mm256_storeu_ps(x + i, flush8(_mm256_fmadd_ps(nu, flush8(_mm256_loadu_ps(w + i)), _mm256_loadu_ps(x + i))));
    for (; i < rows; ++i) x[i] = flush(std::fma(negu, flush(w[i]), x[i]));
  }

  // Rows [r0, r1) (r0 >= q) of columns [j0, j1) take reflector q's pending update: its pivot
  // row x - u, the rows below it their fused step.
  void rows_of_pending(std::int64_t q, std::int64_t r0, std::int64_t r1, std::int64_t j0, std::int64_t j1) {
    if (r0 >= r1) return;
    if (r0 == q) {
      float* x = at(q, j0);
      for (std::int64_t j = j0; j < j1; ++j) x[j - j0] = flush(flush(x[j - j0]) - u_[j]);
      ++r0;
    }
    for (std::int64_t c0 = j0; c0 < j1 && r0 < r1; c0 += kGroup) {
      gemm::host::ReflectorRows job;
      job.x = at(r0, c0);
      job.ldx = ld_of(c0);
      job.rows = r1 - r0;
      job.cols = std::min(kGroup, j1 - c0);
      job.negu = negu_.data() + c0;
      job.w = vecs_.data() + vec_offset(q) + (r0 - q - 1);
      gemm::host::reflector_rows(job);
    }
  }

  float* a_;
  float* tau_;
  std::int64_t m_, n_, nb0_;
  bool one_walk_;
  std::vector<char> skip_;     // reflectors not needed (nothing below the diagonal)
  std::vector<Scaled> norms_;  // slice norms of the reflector being formed
  std::vector<float> part_;    // per task: slice partials, one row of 32 per slice
  // Every reflector's vector (rows p+1 .. m-1, flushed) in a row of its own: the blocks read
  // it contiguously instead of one cache line of column p per row. At most m·n values.
  std::vector<float> vecs_;
  // Per column: the reflector whose update it still lacks (-1: none), and that u and -u.
  std::vector<std::int64_t> pending_;
  // Per column: an update has been stored below its pivot row, so the values there are
  // flushed (the caller's own values may not be).
  std::vector<char> stored_;
  std::vector<float> u_, negu_;
  // The pivot column from the pivot row (one slot before the part below it), while a
  // reflector is formed; tapped_col_: the column the last look-ahead walk left in it, with
  // the update still pending from reflector tapped_by_.
  std::vector<float> col_;
  std::int64_t tapped_col_ = -1, tapped_by_ = -1;

  std::int64_t vec_offset(std::int64_t p) const { return p * (m_ - 1) - p * (p - 1) / 2; }

  // Where element (i, j) is now, and the row stride there. Columns [j0, j1) of one call
  // are all in the matrix or all in one block's scratch.
  float* at(std::int64_t i, std::int64_t j) {
    const std::int64_t h = Held ? holder_[static_cast<std::size_t>(j)] : -1;
    if (h < 0) return a_ + i * n_ + j;
    return held_.get() + (h * m_ + i) * width_ + (j + shift_) % width_;
  }
  std::int64_t ld_of(std::int64_t j) const {
    return Held && holder_[static_cast<std::size_t>(j)] >= 0 ? width_ : n_;
  }

  // Columns [j0, j1), the rest of a block, into its slot, every row. A block's first walk
  // is that of reflector 0 (block 0's second column on), so none of its values has been
  // written yet.
  void hold(std::int64_t j0, std::int64_t j1) {
    const std::int64_t h = (j0 + shift_) / width_ % slots_;
    float* to = held_.get() + h * m_ * width_ + (j0 + shift_) % width_;
    const std::size_t bytes = static_cast<std::size_t>(j1 - j0) * sizeof(float);
    for (std::int64_t i = 0; i < m_; ++i) std::memcpy(to + i * width_, a_ + i * n_ + j0, bytes);
    std::fill(holder_.begin() + j0, holder_.begin() + j1, static_cast<std::int32_t>(h));
  }

  // The block ending at column j back into the matrix, once finished: each column's values
  // on and above its diagonal (below it go the vectors, or the values form kept).
  void release(std::int64_t j) {
    const std::int64_t h = Held ? holder_[static_cast<std::size_t>(j)] : -1;
    if (h < 0) return;
    std::int64_t j0 = j;
    while (j0 > 0 && holder_[static_cast<std::size_t>(j0 - 1)] == h) --j0;
    const std::int64_t j1 = j + 1;
    for (std::int64_t i = 0; i < std::min(m_, j1); ++i) {
      const std::int64_t c = std::max(j0, i);  // row i belongs to the R of columns c >= i
      std::memcpy(a_ + i * n_ + c, at(i, c), static_cast<std::size_t>(j1 - c) * sizeof(float));
    }
    std::fill(holder_.begin() + j0, holder_.begin() + j1, -1);
  }

  std::int64_t width_, shift_, slots_;
  std::vector<std::int32_t> holder_;  // per column: its block's slot, -1 in the matrix
  core::FloatBuffer held_;
};

}  // namespace

void qs_geqrf_host(float* a, float* tau, std::int64_t m, std::int64_t n, bool shared) {
  const std::int64_t k = std::min(m, n);
  // Small factorisations run on the calling thread: the whole of it costs less than
  // waking the workers.
  const bool small = core::host_sat_mul(core::host_sat_mul(m, n), k) < (std::int64_t{1} << 22);
  // Tall: row slices × column blocks (qr_sliced_tiles), when the matrix does not stay in
  // the workers' caches (the look-ahead would stream it once per reflector) or when its
  // column blocks would leave most workers idle on work worth spreading.
  if (!small && m >= 8 * n) {
    const std::int64_t tasks = core::host_task_count(m);
    const std::int64_t width = qr_sliced_tiles::tiles_width(m, n, tasks);
    const bool starved = (n + 15) / 16 * 4 <= tasks && core::host_sat_mul(m * n, n) >= (std::int64_t{1} << 25);
    if (width < n || starved) return qr_sliced_tiles::geqrf_tiles(a, tau, m, n, tasks, width);
  }
  // The block width follows from about one task per 160 columns (two at least): the
  // reflectors are formed one after another, each on one task, and late in the
  // factorisation the other tasks' share of each reflector's update is shorter than the
  // chain they wait on.
  const std::int64_t paced =
      small ? 1 : std::min(core::host_task_count((n + 15) / 16), std::max<std::int64_t>(2, (n + 80) / 160));
  // Blocks of 16 columns (a 64-byte row segment each) up to 32 when there are columns to
  // spare: about four blocks per task keeps the shrinking trailing matrix balanced. A small
  // factorisation, and one whose buffers meet, takes all columns as one block. One task
  // alone otherwise walks blocks of 32 or 64 columns left to right, each taking every
  // earlier reflector while it stays in the core's cache (about half a megabyte), where one
  // block of all columns would stream the whole trailing matrix once per reflector.
  const std::int64_t width = small || (paced == 1 && shared) ? n
                             : paced == 1 ? std::clamp<std::int64_t>((std::int64_t{1} << 17) / m / 32 * 32, 32, 64)
                                          : std::clamp<std::int64_t>(n / (4 * paced) / 16 * 16, 16, 32);
  // Block edges on the cache lines of row 0 (of every row when a row is whole lines): a
  // block's rows are then lines of its owner alone, not shared with a neighbour's task.
  const std::int64_t shift = width >= n ? 0 : line_shift(a);
  const std::int64_t blocks = (n + shift + width - 1) / width;
  // While the trailing matrix is large, the tasks' updates and not the chain set the pace
  // (2000 × 2000 on 13 tasks: the first half of the reflectors took about twice their
  // chain, the second half little more than it), so 32-column blocks take up to one task
  // per three blocks, 24 at most: 32 tasks measured slower than 21-24 at 2000² and 3000².
  const std::int64_t want =
      paced == 1 || width != 32 ? paced : std::max(paced, core::host_task_count(blocks / 3, 24));
  // The blocks' scratch: one block on a single task, else one per block.
  const std::int64_t slots = want == 1 ? 1 : blocks;
  const bool hold = !small && !shared && width < n && m >= kHeldRows && core::host_sat_mul(slots * width, m) <= kHeldFloats;
  auto factor = [&]<bool H>(std::bool_constant<H>) {
    GeqrfStep<H> step(a, tau, m, n, want, shared, width, shift, slots);
    ColumnLookahead<GeqrfStep<H>> driver(step, n, k, width, want, shift);
    driver.run();
    // Columns right of the last reflector still hold its update (wide matrices).
    if (k < n) step.settle(k, n);
  };
  if (hold) factor(std::true_type{});
  else factor(std::false_type{});
}

void qs_orgqr_host(const float* a, const float* tau, float* q, std::int64_t m, std::int64_t n, std::int64_t kk,
                   std::int64_t qc) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < qc; ++j) q[i * qc + j] = i == j ? 1.0f : 0.0f;
  std::vector<float> part, fold, u(static_cast<std::size_t>(std::max<std::int64_t>(qc, 1)));
  for (std::int64_t p = kk - 1; p >= 0; --p) {
    const float t = flush(tau[p]);
    if (t == 0.0f) continue;
    _partials(q, qc, 0, a, n, p, m, qc, part);
    _folds(part, slices_below(m, p), qc, fold);
    for (std::int64_t j = 0; j < qc; ++j) u[j] = flush(t * flush(flush(q[p * qc + j]) + fold[j]));
    update_rows(q, qc, 0, a, n, p, m, qc, u, std::max<std::int64_t>(qc, 1));
  }
}

}  // namespace deruzo::x_decomp::qr_sliced_host
