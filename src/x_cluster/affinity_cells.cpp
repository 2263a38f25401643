// Affinity propagation: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in x_cluster/affinity.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"

namespace deruzo::x_cluster::host::host_ops {

using cluster::host::host_cells;

// A point is flagged when its own availability plus responsibility is above zero; a sum of exactly
// 0 or NaN gives 0.
void HostOps::ap_e(std::int64_t a, std::int64_t r, std::int64_t n, std::int64_t e) {
  const float* as = _fp(a);
  const float* rs = _fp(r);
  std::int32_t* es = _ip(e);
  for (std::int64_t i = 0; i < n; ++i) es[i] = flush(as[i * n + i] + rs[i * n + i]) > 0.0f ? 1 : 0;
}

// Sets R[i][j] to S[i][j] minus the largest A + S in row i over the other columns, blended with
// the old R by damping. One maximum and a runner-up per row replace a search per entry. A chunk
// writes only its own rows and has its own scratch u, so rows can be processed in any order.
void HostOps::ap_r(std::int64_t s, std::int64_t a, std::int64_t r, std::int64_t n, float damping) {
  const float* ss = _fp(s);
  const float* as = _fp(a);
  float* rs = _fp(r);
  const float d1 = flush(1.0f - damping);
  const __m256 vd = _mm256_set1_ps(damping), vd1 = _mm256_set1_ps(d1);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        std::vector<float> u(static_cast<std::size_t>(n));
        for (std::int64_t i = lo; i < hi; ++i) {
          const float* srow = ss + i * n;
          const float* arow = as + i * n;
          float* rrow = rs + i * n;
          std::int64_t j = 0;
          for (; j + 8 <= n; j += 8) {
            _mm256_storeu_ps(u.data() + j, flush8(_mm256_add_ps(_mm256_loadu_ps(arow + j), _mm256_loadu_ps(srow + j))));
          }
          for (; j < n; ++j) u[j] = flush(arow[j] + srow[j]);
          std::int64_t j1 = 0;
          for (j = 1; j < n; ++j) {
            // The strict comparison keeps the first of equal maxima; an equal later value then
            // becomes m2, so both columns subtract the same number.
            if (u[j] > u[j1]) j1 = j;
          }
          float m2 = std::bit_cast<float>(0xFF7FFFFFu);
          bool have = false;
          for (j = 0; j < n; ++j) {
            // The flag lets the first other column in whatever its value, so the initial m2 is
            // used only when n is 1.
            if (j != j1 && (!have || u[j] > m2)) {
              m2 = u[j];
              have = true;
            }
          }
          const float m1 = u[j1];
          // Every entry against m1, then entry j1 again against m2 from its old value.
          const float old_j1 = rrow[j1];
          auto update = [&](float rv, float sv, float m) { return flush(flush(damping * rv) + flush(d1 * flush(sv - m))); };
          const __m256 vm1 = _mm256_set1_ps(m1);
          for (j = 0; j + 8 <= n; j += 8) {
            const __m256 fresh = flush8(_mm256_sub_ps(_mm256_loadu_ps(srow + j), vm1));
            const __m256 damped = flush8(_mm256_mul_ps(vd, _mm256_loadu_ps(rrow + j)));
            // Flushes at the same points as update does, so the eight-wide part and the scalar
            // tail follow the same arithmetic.
            _mm256_storeu_ps(rrow + j, flush8(_mm256_add_ps(damped, flush8(_mm256_mul_ps(vd1, fresh)))));
          }
          for (; j < n; ++j) rrow[j] = update(rrow[j], srow[j], m1);
          rrow[j1] = update(old_j1, srow[j1], m2);
        }
      },
      n, 6 * std::max<std::int64_t>(n, 1));
}

// Sets A from column sums of R: each entry is the column's sum without its own row's term, capped
// at 0 off the diagonal, then damped. With a column 0 of {-2, 3, -1} the sum is -2 + 3 + 0 = 1, so
// the undamped results are 1 + 2 = 3 on the diagonal, 1 - 3 = -2 in row 1, and 1 capped to 0 in
// row 2.
void HostOps::ap_a(std::int64_t r, std::int64_t a, std::int64_t n, float damping) {
  const float* rs = _fp(r);
  float* as = _fp(a);
  const float d1 = flush(1.0f - damping);
  // A column's term of row j: R[j][c] on the diagonal or when positive, else 0.
  auto term = [&](std::int64_t j, std::int64_t c) {
    const float v = rs[j * n + c];
    return j == c || v > 0.0f ? v : 0.0f;
  };
  const __m256 zero = _mm256_setzero_ps(), vd = _mm256_set1_ps(damping), vd1 = _mm256_set1_ps(d1);
  // Columns in blocks of 8; a chunk of blocks streams the rows once per pass, each column
  // summing its rows in order. The block holding a row's diagonal goes one column at a time.
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        // Chunks own disjoint column ranges, so their writes to A do not overlap. With n = 20
        // there are three blocks, and the last is cut to columns 16 to 19, which the scalar tails
        // handle.
        const std::int64_t c0 = 8 * lo, c1 = std::min(8 * hi, n);
        std::vector<float> colsum(static_cast<std::size_t>(c1 - c0), 0.0f);
        float* cs = colsum.data() - c0;
        for (std::int64_t j = 0; j < n; ++j) {
          const float* row = rs + j * n;
          std::int64_t c = c0;
          for (; c + 8 <= c1; c += 8) {
            // The mask used below drops negative values, but the diagonal term must keep its sign,
            // so this block goes through term instead.
            if (j >= c && j < c + 8) {
              for (std::int64_t l = c; l < c + 8; ++l) cs[l] = flush(cs[l] + term(j, l));
              continue;
            }
            const __m256 v = _mm256_loadu_ps(row + c);
            const __m256 t = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
            _mm256_storeu_ps(cs + c, flush8(_mm256_add_ps(_mm256_loadu_ps(cs + c), t)));
          }
          for (; c < c1; ++c) cs[c] = flush(cs[c] + term(j, c));
        }
        // This second pass needs complete column sums, so it cannot be merged with the pass above.
        for (std::int64_t k = 0; k < n; ++k) {
          const float* row = rs + k * n;
          float* arow = as + k * n;
          auto one = [&](std::int64_t c) {
            float v = flush(cs[c] - term(k, c));
            // The diagonal entry is left uncapped: it gathers the positive support from the other
            // rows.
            if (k != c && v > 0.0f) v = 0.0f;
            arow[c] = flush(flush(damping * arow[c]) + flush(d1 * v));
          };
          std::int64_t c = c0;
          for (; c + 8 <= c1; c += 8) {
            if (k >= c && k < c + 8) {
              for (std::int64_t l = c; l < c + 8; ++l) one(l);
              continue;
            }
            const __m256 v = _mm256_loadu_ps(row + c);
            const __m256 t = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
            __m256 av = flush8(_mm256_sub_ps(_mm256_loadu_ps(cs + c), t));
            av = _mm256_andnot_ps(_mm256_cmp_ps(av, zero, _CMP_GT_OQ), av);  // positive -> +0, NaN kept
            const __m256 damped = flush8(_mm256_mul_ps(vd, _mm256_loadu_ps(arow + c)));
            _mm256_storeu_ps(arow + c, flush8(_mm256_add_ps(damped, flush8(_mm256_mul_ps(vd1, av)))));
          }
          for (; c < c1; ++c) one(c);
        }
      },
      (n + 7) / 8, std::max<std::int64_t>(96 * n, 1));
}

// Records this iteration's flags and reports whether they have settled. h holds one row of window
// slots per point, used as a ring, so window must be at least 1. The flags are stored before the
// early return because later checks need the full history.
bool HostOps::ap_conv(std::int64_t e, std::int64_t h, std::int64_t n, std::int64_t window, std::int64_t it) {
  const std::int32_t* es = _ip(e);
  std::int32_t* hs = _ip(h);
  const std::int64_t col = it % window;
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    hs[i * window + col] = es[i];
    k += es[i];
  }
  // With a window of 15, iterations 0 to 14 fill the ring and iteration 15 is the first that can
  // stop the loop. A state without exemplars does not count as settled.
  if (it < window || k <= 0) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t sum = 0;
    for (std::int64_t t = 0; t < window; ++t) sum += hs[i * window + t];
    // A sum strictly between 0 and window means the point's flag changed within the window.
    if (sum != 0 && sum != window) return false;
  }
  return true;
}

// Gives, for each row, the position within cols of its largest entry, not the column number: for
// cols {2, 5} a row that is larger in column 5 yields 1. Ties go to the earlier position.
std::vector<std::int64_t> _ap_argmax_cols(const float* s, std::int64_t n, const std::vector<std::int64_t>& cols) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(n), 0);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t r = lo; r < hi; ++r) {
          const float* row = s + r * n;
          std::int64_t best = 0;
          for (std::size_t t = 1; t < cols.size(); ++t) {
            if (row[cols[t]] > row[cols[best]]) best = static_cast<std::int64_t>(t);
          }
          out[r] = best;
        }
      },
      n, static_cast<std::int64_t>(cols.size()));
  return out;
}

// Turns the flags into final exemplars and labels: assign points to the flagged ones, move each
// exemplar to the best member of its cluster, then assign again. Returns how many indices were
// written to centres; without any flag, every label is -1 and centres is left untouched.
std::int64_t HostOps::ap_exemplars(std::int64_t s, std::int64_t e, std::int64_t n, std::int64_t centres,
                                   std::int64_t labels) {
  const float* ss = _fp(s);
  const std::int32_t* es = _ip(e);
  std::int32_t* cs = _ip(centres);
  std::int32_t* ls = _ip(labels);
  std::vector<std::int64_t> ex;
  for (std::int64_t i = 0; i < n; ++i) {
    if (es[i] != 0) ex.push_back(i);
  }
  if (ex.empty()) {
    std::fill(ls, ls + n, -1);
    return 0;
  }
  const std::int64_t k = static_cast<std::int64_t>(ex.size());
  auto assign = [&] {
    auto c = _ap_argmax_cols(ss, n, ex);
    // An exemplar belongs to its own cluster even if its diagonal preference is below its
    // similarity to another exemplar. This also keeps every cluster non-empty, which mem[best]
    // below relies on.
    for (std::int64_t q = 0; q < k; ++q) c[ex[q]] = q;
    return c;
  };
  const auto c = assign();
  std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(k));
  for (std::int64_t h = 0; h < n; ++h) members[c[h]].push_back(h);
  for (std::int64_t q = 0; q < k; ++q) {
    const auto& mem = members[q];
    std::int64_t best = 0;
    float best_sum = 0.0f;
    for (std::size_t p = 0; p < mem.size(); ++p) {
      float acc = 0.0f;
      // Sums the members' similarities towards the candidate, with the candidate's own diagonal
      // preference included. The first member wins ties.
      for (std::int64_t r : mem) acc = flush(acc + ss[r * n + mem[p]]);
      if (p == 0 || acc > best_sum) {
        best = static_cast<std::int64_t>(p);
        best_sum = acc;
      }
    }
    ex[q] = mem[best];
  }
  const auto c2 = assign();
  // The exemplars in use, increasing, and each point's rank among them.
  std::vector<std::int64_t> rank(static_cast<std::size_t>(n), -1);
  // Moving the exemplars can put them out of order. If ex is {4, 1}, both are marked with 0 here;
  // the next loop then gives point 1 rank 0 and point 4 rank 1, so points assigned to ex[0] get
  // label 1.
  for (std::int64_t h = 0; h < n; ++h) rank[ex[c2[h]]] = 0;
  std::int64_t used = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (rank[i] >= 0) {
      rank[i] = used;
      cs[used++] = static_cast<std::int32_t>(i);
    }
  }
  for (std::int64_t h = 0; h < n; ++h) ls[h] = static_cast<std::int32_t>(rank[ex[c2[h]]]);
  return used;
}

// Isolates one sign of src for selection by rank. Entries of the other side become infinity and
// sort behind the real values, leaving those ranks unchanged. Both zeros belong to the
// non-negative side, matching the strict count of negatives in median.
void HostOps::sign_side(std::int64_t src, std::int64_t n, bool negative, std::int64_t dst) {
  const float* s = _fp(src);
  float* o = _fp(dst);
  const float inf = std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = s[i];
    o[i] = negative ? (v < -v ? -v : inf) : (v < 0.0f ? inf : v);
  }
}

}  // namespace deruzo::x_cluster::host::host_ops
