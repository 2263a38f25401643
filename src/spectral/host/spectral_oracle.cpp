/*
 * Turns samples or a caller's sparse graph into a spectral embedding on the host, and optionally
 * into cluster labels. Samples first become a symmetrised k-NN graph; either kind of graph then
 * becomes a negated Laplacian, whose largest eigenpairs are found by a restarted Lanczos
 * iteration. The basis V, the residual u and the coefficients alpha and beta are shared by the
 * first run and each restart, so their update order matters. The clustering entry points run
 * k-means on the rows of the embedding and can keep the state a later prediction needs. Bad input
 * is refused by exception before the eigensolve starts.
 */
#include "spectral/host/spectral_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/fixed_point.hpp"
#include "checks/numerics.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"
#include "spectral/impl/sparse/op/coo_ops.hpp"
#include "x_decomp/host.hpp"

using std::to_string;

namespace deruzo::spectral::host {

namespace op = impl::sparse::op;
using checks::numerics::portable_sqrtf;

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Flips only the sign bit, so 0 becomes -0 and a NaN stays a NaN. Applying it twice gives back the
// exact bits, which host_laplacian relies on for unnormalised off-diagonal weights.
float neg(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

// Splits [0, items) by rows over the workers when items · cost is worth it; every item is
// computed whole by one task, so the bits never depend on the split.
template <class Body>
void by_rows(std::int64_t items, std::int64_t cost, Body&& body) {
  // The body receives half-open ranges, possibly on several threads at once, so each caller may
  // write only to elements owned by the items of its range.
  core::parallel_split(items, core::host_work_task_count(items, cost), body);
}

// The 32-lane fold of positions [b, e): lane l takes b + l, b + l + 32, ... through
// step(lane, position); the lanes are then folded with strides 16 .. 1.
template <class Step>
float lane_fold(std::int64_t b, std::int64_t e, Step step) {
  // An empty range returns 0. With three entries, lanes 0, 1 and 2 are filled and the result is
  // (lane 0 + lane 2) + lane 1, because stride 2 is folded before stride 1. A 33rd entry goes back
  // to lane 0 and is accumulated after the first.
  float lane[32] = {};
  for (std::int64_t p = b, l = 0; p < e; ++p, l = (l + 1) & 31) lane[l] = step(lane[l], p);
  for (int s = 16; s >= 1; s /= 2)
    for (int i = 0; i < s; ++i) lane[i] = flush(lane[i] + lane[i + s]);
  return lane[0];
}

// c[r] = host_dot(V[r], u, n) for r < rows: the op-1 product u·V[0..rows)ᵀ.
std::vector<float> project(const std::vector<float>& V, std::int64_t rows, const std::vector<float>& u,
                           std::int64_t n) {
  return gemm::host::gemm_host_rows(u, std::span<const float>(V.data(), static_cast<std::size_t>(rows * n)), 1, 1,
                                    rows, n, false);
}

// u[j] = flush(u[j] - host_dot((V[0][j], .., V[rows-1][j]), c, rows)): the op-0 product
// c·V[0..rows) subtracted.
void subtract_combination(const std::vector<float>& V, std::int64_t rows, std::span<const float> c,
                          std::vector<float>& u, std::int64_t n) {
  // The whole product is formed before u changes, so every element of u is reduced by the same set
  // of coefficients.
  const std::vector<float> q = gemm::host::gemm_host_rows(
      c, std::span<const float>(V.data(), static_cast<std::size_t>(rows * n)), 0, 1, n, rows, false);
  by_rows(n, 2, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) u[j] = flush(u[j] - q[j]);
  });
}

float norm(const std::vector<float>& u, std::int64_t n) { return flush(portable_sqrtf(host_dot(u, u, n))); }

// A stateless mixer: element i depends only on x0 and i, so the values need no generator state and
// no order of calls. The arithmetic wraps modulo 2^64. The caller uses only the top 24 bits.
std::uint64_t mix_start(std::uint64_t x0, std::uint64_t i) {
  std::uint64_t z = x0 + i;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z;
}

}  // namespace

// Callers pass counts made with saturating arithmetic, so a product too large for int64 arrives as
// a huge value and is refused instead of wrapping. For example, 100,000,000 samples with 15
// neighbours would need 2 · 1.5e9 = 3,000,000,000 slots, above 2,147,483,647.
void host_refuse_past_int32(std::int64_t entries) {
  if (entries > kInt32Max)
    throw Refusal("spectral embedding: the graph would hold " + to_string(entries) +
                  " entries, past the int32 range; refused by name");
}

// Builds the graph (A + Aᵀ) / 2 from the directed k-NN lists, where A has a 1 for each listed
// neighbour. A pair that list each other gets weight 1; a pair listed from one side gets 0.5 in
// both directions. The result is sorted and holds no zero weights.
CooGraph host_create_connectivity_graph(std::span<const float> X, std::int64_t n_samples, std::int64_t n_features,
                                        std::int64_t n_neighbors) {
  if (n_samples < 1 || n_features < 1)
    throw Refusal("spectral: dataset must be n_samples x n_features with both positive");
  std::int64_t len = 0;
  if (__builtin_mul_overflow(n_samples, n_features, &len) || static_cast<std::uint64_t>(len) != X.size())
    throw Refusal("spectral: dataset length does not match n_samples x n_features");
  if (n_neighbors < 1 || n_neighbors > n_samples)
    throw Refusal("spectral: n_neighbors=" + to_string(n_neighbors) + " must satisfy 1 <= n_neighbors <= n_samples (" +
                  to_string(n_samples) + ")");
  for (std::int64_t i = 0; i < len; ++i)
    if (nonfinite(X[i]))
      throw Refusal("spectral: dataset has a non-finite value at index " + to_string(i) +
                    " -- refused by name (a NaN may not reach a card)");
  const std::int64_t k = n_neighbors;
  // Checked before nnz is formed and the lists are allocated. The factor 2 covers the worst case,
  // in which no neighbour relation is mutual and each one yields two entries.
  host_refuse_past_int32(core::host_sat_mul(2, core::host_sat_mul(n_samples, k)));
  const std::int64_t nnz = n_samples * k;

  std::vector<float> dist(static_cast<std::size_t>(nnz));
  std::vector<std::uint32_t> idx(static_cast<std::size_t>(nnz));
  core::host_knn_search(X, n_samples, X, n_samples, n_features, k, -1, true, dist, idx, 2.0f);
  dist = {};

  // Row i of the directed graph holds entries [i·k, (i+1)·k), all of weight 1; row i of the
  // symmetrised graph owns slots [2·i·k, 2·(i+1)·k) and fills them from the front.
  CooGraph sym;
  sym.n = n_samples;
  // Slots that stay unused keep weight 0 and are dropped by coo_remove_scalar at the end. A row
  // whose k relations are all mutual fills k of its 2·k slots.
  sym.rows.assign(static_cast<std::size_t>(std::max<std::int64_t>(1, 2 * nnz)), 0);
  sym.cols.assign(sym.rows.size(), 0);
  sym.vals.assign(sym.rows.size(), 0.0f);
  by_rows(n_samples, 4 * k * k + 8, [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t i = rb; i < re; ++i) {
      // Fixed slot ranges let the tasks write without coordination. Row i also stores the mirrored
      // entries (j, i) in its own range, so the list is not in row order until it is sorted.
      std::int64_t slot = 2 * i * k;
      for (std::int64_t p = i * k; p < (i + 1) * k; ++p) {
        const std::int64_t j = idx[p];
        const float v = 1.0f;
        float t = 0.0f;
        bool found = false;
        // Looks for i in j's own list. If i is there, row j will write (j, i) itself, so writing
        // it here as well would create a repeated pair, which host_laplacian refuses. A sample
        // listed as its own neighbour is found at once and gives one diagonal entry of weight 1.
        for (std::int64_t q = j * k; q < (j + 1) * k; ++q)
          if (idx[q] == static_cast<std::uint32_t>(i)) {
            t = 1.0f;
            found = true;
            break;
          }
        const float res = flush(flush(v + t) * 0.5f);
        if (!found && v != 0.0f) {
          sym.rows[slot] = static_cast<std::int32_t>(j);
          sym.cols[slot] = static_cast<std::int32_t>(i);
          sym.vals[slot++] = res;
        }
        if (res != 0.0f) {
          sym.rows[slot] = static_cast<std::int32_t>(i);
          sym.cols[slot] = static_cast<std::int32_t>(j);
          sym.vals[slot++] = res;
        }
      }
    }
  });
  idx = {};
  return op::coo_remove_scalar(op::coo_sort(sym), 0.0f);
}

// Returns the Laplacian with its sign reversed, so that the smallest eigenvalues of the Laplacian
// become the largest ones of the matrix the solver sees. Every row gets exactly one stored
// diagonal entry. When normalized is set, degree_sqrt is filled too; otherwise it stays empty.
HostLaplacian host_laplacian(const CooGraph& graph, bool normalized) {
  const std::int64_t n = graph.n;
  const std::size_t m = graph.vals.size();
  // rows and cols may be longer than vals; only their first m entries are read and copied below.
  if (graph.rows.size() < m || graph.cols.size() < m) DERUZO_ABORT("host_laplacian: rows or cols shorter than vals");
  // One flag per vertex, cleared when the input already has that diagonal entry. The flags left
  // standing are summed to size the extra entries.
  std::vector<char> missing(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 1);
  for (std::size_t t = 0; t < m; ++t) {
    const std::int32_t r = graph.rows[t], c = graph.cols[t];
    if (r < 0 || r >= n || c < 0 || c >= n) DERUZO_ABORT("host_laplacian: index outside [0, n)");
    if (r == c) missing[r] = 0;
  }
  std::int64_t added = 0;
  for (const char f : missing) added += f;
  host_refuse_past_int32(static_cast<std::int64_t>(m) + added);

  CooGraph full;
  full.n = n;
  full.rows.reserve(m + added);
  full.cols.reserve(m + added);
  full.vals.reserve(m + added);
  full.rows.assign(graph.rows.begin(), graph.rows.begin() + m);
  full.cols.assign(graph.cols.begin(), graph.cols.begin() + m);
  full.vals.assign(graph.vals.begin(), graph.vals.begin() + m);
  // The diagonal must exist as a stored entry because the degree is written into it later. A
  // weight of 0 leaves the row sum unchanged.
  for (std::int64_t v = 0; v < n; ++v)
    if (missing[v]) {
      full.rows.push_back(static_cast<std::int32_t>(v));
      full.cols.push_back(static_cast<std::int32_t>(v));
      full.vals.push_back(0.0f);
    }
  missing = {};
  CooGraph sorted = op::coo_sort(full);
  full = {};
  // Sorting has brought equal pairs next to each other, so comparing neighbours finds every
  // repeat. Weights of a repeated pair are not summed; the graph is refused.
  for (std::size_t t = 0; t + 1 < sorted.vals.size(); ++t)
    if (sorted.rows[t + 1] == sorted.rows[t] && sorted.cols[t + 1] == sorted.cols[t])
      throw Refusal("connectivity_graph: repeated (row, col) pair (" + to_string(sorted.rows[t]) + ", " +
                    to_string(sorted.cols[t]) + ") -- refused by name (DEVIATION 775)");

  HostLaplacian L;
  L.n = n;
  L.row_ptr = op::sorted_coo_to_csr(sorted);
  L.rows = std::move(sorted.rows);
  L.cols = std::move(sorted.cols);
  L.vals = std::move(sorted.vals);
  // A rough number of entries per row, used only as the cost estimate for splitting work. It has
  // no influence on the values.
  const std::int64_t avg = n > 0 ? static_cast<std::int64_t>(L.vals.size()) / n : 0;
  // Degrees, then the Laplacian values of each row (rows own their entries); diag[r] is the
  // Laplacian value of row r's diagonal entry.
  std::vector<float> diag(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  by_rows(n, avg + 40, [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r) {
      const std::int64_t b = L.row_ptr[r], e = L.row_ptr[r + 1];
      // The degree is taken before the loop below overwrites the weights it sums.
      const float d = lane_fold(b, e, [&](float lane, std::int64_t p) { return flush(lane + L.vals[p]); });
      for (std::int64_t p = b; p < e; ++p) {
        if (L.cols[p] == r) {
          // The degree includes the vertex's own weight, so subtracting it leaves the sum of the
          // other weights. A row with self weight 1 and off-diagonal weights 1 and 0.5 has d =
          // 2.5, diagonal 1.5 and off-diagonals -1 and -0.5; the last loop of the function turns
          // these into -1.5, 1 and 0.5.
          L.vals[p] = flush(d - L.vals[p]);
          diag[r] = L.vals[p];
        } else {
          L.vals[p] = neg(L.vals[p]);
        }
      }
    }
  });
  if (normalized) {
    L.degree_sqrt.resize(diag.size());
    for (std::int64_t i = 0; i < n; ++i) {
      const float s = flush(portable_sqrtf(diag[i]));
      // A vertex with no weight to others has a zero here. Storing 1 keeps the scaling below, and
      // the later division of the embedding, from dividing by zero.
      L.degree_sqrt[i] = s == 0.0f ? 1.0f : s;
    }
    const auto inv = [&](std::int32_t i) {
      const float s = L.degree_sqrt[i];
      // A NaN is divided through rather than replaced by 0, so that it stays visible in the
      // result.
      return (s != 0.0f || std::isnan(s)) ? flush(1.0f / s) : 0.0f;
    };
    by_rows(n, avg * 4 + 4, [&](std::int64_t rb, std::int64_t re) {
      for (std::int64_t p = L.row_ptr[rb]; p < L.row_ptr[re]; ++p) {
        // The diagonal is set to exactly 1 instead of being computed, which would leave rounding
        // error. The two factors are applied one after the other, the row's first, with a flush
        // between them; another grouping may change the low bits.
        L.vals[p] = L.rows[p] == L.cols[p] ? 1.0f : flush(inv(L.cols[p]) * flush(inv(L.rows[p]) * L.vals[p]));
      }
    });
  }
  for (float& v : L.vals) v = neg(v);
  return L;
}

// Each row is summed by lane_fold with a fused step, so a row's bits depend only on its entries
// and their order. x may be longer than n; the excess is not read.
std::vector<float> host_spmv(const HostLaplacian& L, std::span<const float> x) {
  const std::int64_t n = L.n;
  if (n < 1) return {};
  if (static_cast<std::int64_t>(x.size()) < n) DERUZO_ABORT("host_spmv: x shorter than n");
  std::vector<float> y(static_cast<std::size_t>(n));
  const std::int64_t avg = static_cast<std::int64_t>(L.vals.size()) / n;
  by_rows(n, avg + 40, [&](std::int64_t rb, std::int64_t re) {
    for (std::int64_t r = rb; r < re; ++r)
      y[r] = lane_fold(L.row_ptr[r], L.row_ptr[r + 1],
                       [&](float lane, std::int64_t p) { return flush(std::fma(L.vals[p], x[L.cols[p]], lane)); });
  });
  return y;
}

// Splits the positions into leaves of length b, runs one ascending fused chain per leaf, then adds
// neighbouring partials level by level. An n below 1 gives 0.
float host_dot(std::span<const float> x, std::span<const float> y, std::int64_t n) {
  if (n < 1) return 0.0f;
  if (static_cast<std::int64_t>(x.size()) < n || static_cast<std::int64_t>(y.size()) < n)
    DERUZO_ABORT("host_dot: list shorter than n");
  const std::int64_t b = gemm::host::standard_leaf_length(n);
  std::vector<float> part;
  part.reserve(static_cast<std::size_t>((n + b - 1) / b));
  for (std::int64_t j0 = 0; j0 < n; j0 += b) {
    float acc = 0.0f;
    for (std::int64_t j = j0; j < std::min(j0 + b, n); ++j) acc = flush(std::fma(flush(x[j]), flush(y[j]), acc));
    part.push_back(acc);
  }
  while (part.size() > 1) {
    std::size_t o = 0;
    for (std::size_t i = 0; i + 1 < part.size(); i += 2) part[o++] = flush(flush(part[i]) + flush(part[i + 1]));
    // An odd last partial moves up a level unchanged. Five partials become three, then two, then
    // one: ((p0 + p1) + (p2 + p3)) + p4.
    if (part.size() % 2) part[o++] = part.back();
    part.resize(o);
  }
  return flush(part[0]);
}

std::vector<float> _row(std::span<const float> M, std::int64_t r, std::int64_t n) {
  if (n <= 0) return {};
  if (r < 0 || static_cast<std::int64_t>(M.size()) < (r + 1) * n) DERUZO_ABORT("_row: row outside the list");
  return std::vector<float>(M.begin() + r * n, M.begin() + (r + 1) * n);
}

// Solves the small ncv x ncv projected problem and keeps k of its eigenpairs. Column j of out.s,
// stored row by row with k values per row, belongs to out.w[j]. beta[ncv - 1] is not part of T; it
// is the coupling to the next direction and enters only through _host_residual.
RitzSolve _host_solve_ritz(std::span<const float> alpha, std::span<const float> beta, std::span<const float> beta_k,
                           bool has_beta_k, std::int64_t k, std::int64_t which, std::int64_t ncv) {
  if (ncv < 1 || k < 0 || k > ncv || static_cast<std::int64_t>(alpha.size()) < ncv ||
      static_cast<std::int64_t>(beta.size()) < ncv || (has_beta_k && static_cast<std::int64_t>(beta_k.size()) < k))
    DERUZO_ABORT("_host_solve_ritz: sizes outside the lists");
  std::vector<float> T(static_cast<std::size_t>(ncv * ncv), 0.0f);
  for (std::int64_t i = 0; i < ncv; ++i) T[i * ncv + i] = alpha[i];
  // Written before the arrow entries, which replace the cell between k - 1 and k. After a restart
  // beta[0..k) is 0, so the leading block is diagonal. With ncv = 4 and k = 2, row 2 then reads
  // beta_k[0], beta_k[1], alpha[2], beta[2].
  for (std::int64_t i = 0; i + 1 < ncv; ++i) T[i * ncv + i + 1] = T[(i + 1) * ncv + i] = beta[i];
  if (has_beta_k)
    for (std::int64_t j = 0; j < k; ++j) T[k * ncv + j] = T[j * ncv + k] = beta_k[j];
  std::vector<float> lam(static_cast<std::size_t>(ncv)), Q(static_cast<std::size_t>(ncv * ncv));
  RitzSolve out;
  out.sweeps = x_decomp::host::_host_eigh_rr_one(std::move(T), lam.data(), Q.data(), ncv);
  std::int64_t start = 0;
  // which 0 takes the last k eigenvalues in the order of lam, and 2 takes the first k; any other
  // value is refused.
  if (which == 0)
    start = ncv - k;
  else if (which != 2)
    throw Refusal("oracle: which not implemented");
  out.w.assign(lam.begin() + start, lam.begin() + start + k);
  out.s.resize(static_cast<std::size_t>(ncv * k));
  for (std::int64_t r = 0; r < ncv; ++r)
    for (std::int64_t j = 0; j < k; ++j) out.s[r * k + j] = Q[r * ncv + start + j];
  return out;
}

// Forms sᵀ·V: each of the k output rows is a vector of length n, the combination of the ncv basis
// rows weighted by one column of s.
std::vector<float> _host_ritz_vectors(std::span<const float> s, std::span<const float> V, std::int64_t k,
                                      std::int64_t n, std::int64_t ncv) {
  if (k < 1) return {};
  return gemm::host::gemm_host_rows(s, V, 2, k, n, ncv, false);
}

// Estimates the error of the Ritz pairs without another matrix product: each pair's residual is
// beta_last times the last component of its small eigenvector. With beta_last = 0.5 and last
// components 0.6 and 0.8, beta_k is about (0.3, 0.4) and res about 0.5, one norm over all k pairs.
// beta_k is also the coupling a restart puts into the arrow of T.
Residual _host_residual(std::span<const float> s, std::int64_t k, std::int64_t ncv, float beta_last) {
  Residual r;
  r.beta_k.resize(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
  for (std::int64_t j = 0; j < k; ++j) r.beta_k[j] = flush(std::fma(beta_last, s[(ncv - 1) * k + j], 0.0f));
  r.res = flush(portable_sqrtf(host_dot(r.beta_k, r.beta_k, k)));
  return r;
}

// Extends the basis from row start to row end - 1. Row start of V must already hold a unit vector
// and the rows before it the earlier basis. On return u holds the last residual, not divided by
// its norm, and beta[end - 1] holds that norm; the restart in oracle_embedding continues from this
// u.
void _host_lanczos_aux(const HostLaplacian& L, std::vector<float>& V, std::vector<float>& u, std::vector<float>& alpha,
                       std::vector<float>& beta, std::int64_t start, std::int64_t end, std::int64_t ncv,
                       OracleResult& result) {
  if (start >= end) return;
  const std::int64_t n = L.n;
  std::vector<float> v = _row(V, start, n);
  for (std::int64_t i = start; i < end; ++i) {
    u = host_spmv(L, v);
    const float a = host_dot(v, u, n);
    // The index wraps, so step 0 uses row ncv - 1. On the first run that row of V and its beta are
    // still 0, so the term adds nothing.
    const std::int64_t p = ((i - 1) % ncv + ncv) % ncv;
    const float bp = beta[p];
    const float* Vp = V.data() + p * n;
    by_rows(n, 4, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t j = b; j < e; ++j) {
        const float t = flush(std::fma(v[j], a, 0.0f));
        const float q = flush(std::fma(bp, Vp[j], t));
        u[j] = flush(u[j] - q);
      }
    });
    // Orthogonalises again against all rows 0 to i, since rounding lets the basis drift from
    // orthogonality. Row i is included, so c[i] is the part of alpha the first subtraction missed,
    // and it is added to a below.
    const std::vector<float> c = project(V, i + 1, u, n);
    subtract_combination(V, i + 1, c, u, n);
    float al = flush(c[i] + a);
    if (std::fabs(al) < 1e-9f) al = 0.0f;
    alpha[i] = al;
    // The norm is taken before tiny elements of u are cleared, so beta describes the vector as it
    // was before the clearing.
    float b = norm(u, n);
    by_rows(n, 2, [&](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t j = lo; j < hi; ++j)
        if (std::fabs(u[j]) < 1e-7f) u[j] = 0.0f;
    });
    if (std::fabs(b) < 1e-6f) b = 0.0f;
    beta[i] = b;
    result.alpha_history.push_back(al);
    result.beta_history.push_back(b);
    // Stops before normalising, both to leave u as the restart needs it and because row end may
    // lie past the end of V.
    if (i == end - 1) break;
    // A zero norm does not end the run here: u goes on undivided as the next row. The restart path
    // in oracle_embedding refuses a zero beta instead.
    const bool divide = b != 0.0f;  // NaN compares unequal, so it divides too
    float* next = V.data() + (i + 1) * n;
    by_rows(n, 4, [&](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t j = lo; j < hi; ++j) {
        v[j] = divide ? flush(u[j] / b) : u[j];
        next[j] = v[j];
      }
    });
  }
}

// Runs a first Lanczos pass of ncv steps, then thick restarts: each keeps the k Ritz vectors as
// the first rows of V and rebuilds the rest. The eigenvalues returned are those of the negated
// Laplacian.
OracleResult oracle_embedding(const CooGraph& graph, std::int64_t n_components, bool normalized, bool drop_first,
                              float tol, std::uint64_t seed) {
  const std::int64_t n = graph.n, k = n_components;
  if (k >= n) throw Refusal("Please set `ncv` to a value in (0, n_samples)");
  const std::int64_t ncv = impl::sparse::host_ncv(n, k);
  // A restart writes rows k and k + 1 of V, so k + 1 must be a valid row index below ncv.
  if (k < 1 || k + 1 >= ncv) DERUZO_ABORT("oracle_embedding: n_components outside the screened range");
  const std::int64_t maxiter = core::host_sat_mul(10, n);

  const HostLaplacian L = host_laplacian(graph, normalized);
  OracleResult res;
  res.start_vector.resize(static_cast<std::size_t>(n));
  const std::uint64_t x0 = 1 + seed * 0x9E3779B97F4A7C15ull;
  // The top 24 bits, scaled by 2^-24, give values in [0, 1) that a float holds exactly; top bits
  // 0x800000 give 0.5. The vector depends only on the seed and n.
  for (std::int64_t i = 0; i < n; ++i)
    res.start_vector[i] = static_cast<float>(mix_start(x0, static_cast<std::uint64_t>(i)) >> 40) * 0x1p-24f;

  std::vector<float> V(static_cast<std::size_t>(ncv * n), 0.0f);
  std::vector<float> alpha(static_cast<std::size_t>(ncv), 0.0f), beta(static_cast<std::size_t>(ncv), 0.0f);
  {
    const float nrm = norm(res.start_vector, n);
    for (std::int64_t i = 0; i < n; ++i) V[i] = flush(res.start_vector[i] / nrm);
  }
  std::vector<float> u = res.start_vector;
  _host_lanczos_aux(L, V, u, alpha, beta, 0, ncv, ncv, res);

  // Computes Ritz pairs, vectors and residual from the current alpha, beta and V, and records
  // them. On restarts beta_k refers to rd.beta_k, so the small problem must be solved before rd is
  // overwritten.
  const auto solve = [&](const std::vector<float>& beta_k, bool arrow, RitzSolve& rs, std::vector<float>& x,
                         Residual& rd) {
    rs = _host_solve_ritz(alpha, beta, beta_k, arrow, k, 0, ncv);
    x = _host_ritz_vectors(rs.s, V, k, n, ncv);
    rd = _host_residual(rs.s, k, ncv, beta[ncv - 1]);
    res.sweep_history.push_back(static_cast<std::int32_t>(rs.sweeps));
    res.residual_history.push_back(rd.res);
    res.ritz_value_history.insert(res.ritz_value_history.end(), rs.w.begin(), rs.w.end());
  };
  RitzSolve rs;
  std::vector<float> x;
  Residual rd;
  solve(std::vector<float>(static_cast<std::size_t>(k), 0.0f), false, rs, x, rd);

  // The bound counts Lanczos steps. With n = 100, k = 2 and ncv = 20, maxiter is 1000 and r can
  // run from 0 to 54, so at most 55 restarts follow the first pass. A NaN residual fails the
  // comparison and ends the loop, and converged is then false.
  for (std::int64_t r = 0; rd.res > tol && ncv + r * (ncv - k) < maxiter; ++r) {
    for (std::int64_t j = 0; j < k; ++j) {
      alpha[j] = rs.w[j];
      beta[j] = 0.0f;
    }
    // Safe to overwrite V only now that x has been formed from all of its rows. The rows from k on
    // are stale until they are rebuilt, so the projections below use only the first k.
    std::copy(x.begin(), x.end(), V.begin());
    const std::vector<float> c = project(V, k, u, n);
    subtract_combination(V, k, c, u, n);
    const float nrm = norm(u, n);
    float* Vk = V.data() + k * n;
    by_rows(n, 2, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) Vk[i] = flush(u[i] / nrm);
    });
    // Step k is done by hand because its vector is coupled to all k Ritz vectors and not just to
    // the row before it. The coupling is removed below with rd.beta_k, the same values that the
    // next solve places in the arrow of T.
    u = host_spmv(L, std::span<const float>(Vk, static_cast<std::size_t>(n)));
    const float a = host_dot(std::span<const float>(Vk, static_cast<std::size_t>(n)), u, n);
    alpha[k] = a;
    by_rows(n, 2, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) u[i] = flush(std::fma(-a, Vk[i], u[i]));
    });
    subtract_combination(V, k, rd.beta_k, u, n);
    const float b = norm(u, n);
    beta[k] = b;
    res.alpha_history.push_back(a);
    res.beta_history.push_back(b);
    if (b == 0.0f) throw Refusal("oracle: restart breakdown, beta[k] == 0 (DEVIATION 774)");
    float* Vk1 = V.data() + (k + 1) * n;
    by_rows(n, 2, [&](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t i = lo; i < hi; ++i) Vk1[i] = flush(u[i] / b);
    });
    // Fills the remaining steps k + 1 to ncv - 1. Together with step k this adds ncv - k entries
    // to each history per restart, matching the step count in the loop condition.
    _host_lanczos_aux(L, V, u, alpha, beta, k + 1, ncv, ncv, res);
    solve(rd.beta_k, true, rs, x, rd);
    res.restarts += 1;
  }

  res.eigenvalues = rs.w;
  res.converged = tol >= rd.res;
  res.degree_sqrt = L.degree_sqrt;
  // Dropping the first component removes the last Ritz row, the one with the largest eigenvalue of
  // the negated matrix when the eigenvalues ascend.
  const std::int64_t m = drop_first ? k - 1 : k;
  res.embedding_cols = m;
  res.embedding.resize(static_cast<std::size_t>(n * m));
  by_rows(n, 4 * m + 1, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i)
      for (std::int64_t c = 0; c < m; ++c) {
        // Columns take the Ritz rows in reverse. With k = 3 and drop_first, m is 2 and columns 0
        // and 1 come from rows 1 and 0; without the drop, columns 0 to 2 come from rows 2, 1 and
        // 0.
        const float xv = x[(m - 1 - c) * n + i];
        res.embedding[i * m + c] = normalized ? flush(xv / L.degree_sqrt[i]) : xv;
      }
  });
  res.ritz_vectors = std::move(x);
  return res;
}

namespace {

// The checks both caller-graph pipelines make before the screen; `who` leads each message.
void check_coo_lists(const std::string& who, std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                     std::span<const float> vals, std::int64_t n_samples) {
  if (n_samples < 1) throw Refusal(who + ": n_samples must be positive, got " + to_string(n_samples));
  if (vals.empty()) throw Refusal(who + ": the connectivity graph has no entries");
  if (rows.size() != vals.size() || cols.size() != vals.size())
    throw Refusal(who + ": rows, cols and vals must be the same length, got " + to_string(rows.size()) + ", " +
                  to_string(cols.size()) + ", " + to_string(vals.size()));
  // host_laplacian may add up to one diagonal entry per sample, so the limit is tested on the
  // entries plus n_samples.
  host_refuse_past_int32(core::host_sat_add(static_cast<std::int64_t>(vals.size()), n_samples));
}

}  // namespace

std::int64_t _host_embedding_from_graph(const CooGraph& graph, std::int64_t n_components, bool normalized,
                                        bool drop_first, std::uint64_t seed, std::vector<float>& embedding,
                                        float eigen_tol) {
  OracleResult r = oracle_embedding(graph, n_components, normalized, drop_first, eigen_tol, seed);
  embedding = std::move(r.embedding);
  return r.embedding_cols;
}

std::int64_t host_spectral_embedding_dataset(std::span<const float> X, std::int64_t n_samples,
                                             std::int64_t n_features, std::int64_t n_components,
                                             std::int64_t n_neighbors, bool normalized, bool drop_first,
                                             std::uint64_t seed, std::vector<float>& embedding, float eigen_tol) {
  const CooGraph g = host_create_connectivity_graph(X, n_samples, n_features, n_neighbors);
  impl::sparse::host_validate_connectivity_coo(g.rows, g.cols, g.vals, n_samples, n_components);
  return _host_embedding_from_graph(g, n_components, normalized, drop_first, seed, embedding, eigen_tol);
}

std::int64_t host_spectral_embedding_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                         std::span<const float> vals, std::int64_t n_samples,
                                         std::int64_t n_components, bool normalized, bool drop_first,
                                         std::uint64_t seed, std::vector<float>& embedding, float eigen_tol) {
  check_coo_lists("spectral embedding", rows, cols, vals, n_samples);
  impl::sparse::host_validate_connectivity_coo(rows, cols, vals, n_samples, n_components);
  CooGraph g;
  g.n = n_samples;
  // Diagonal weights are left out here. host_laplacian puts a zero entry in their place, and a
  // vertex's own weight would cancel from its degree anyway, up to rounding.
  for (std::size_t t = 0; t < vals.size(); ++t)
    if (rows[t] != cols[t]) {
      g.rows.push_back(rows[t]);
      g.cols.push_back(cols[t]);
      g.vals.push_back(vals[t]);
    }
  if (g.vals.empty()) throw Refusal("spectral embedding: the connectivity graph has no off-diagonal entries");
  return _host_embedding_from_graph(g, n_components, normalized, drop_first, seed, embedding, eigen_tol);
}

void host_spectral_config_validate(std::int64_t n_init, std::int64_t n_neighbors, float eigen_tol) {
  if (n_init < 1) throw Refusal("spectral clustering: n_init must be at least 1, got " + to_string(n_init));
  if (n_neighbors < 1)
    throw Refusal("spectral clustering: n_neighbors must be at least 1, got " + to_string(n_neighbors));
  // Written as a negated comparison so that a NaN tolerance is refused as well.
  if (!(eigen_tol > 0.0f))
    throw Refusal("spectral clustering: eigen_tol must be positive, got " + impl::f32_text(eigen_tol));
}

std::int64_t host_spectral_fit_predict_graph_keep(const CooGraph& graph, std::int64_t n_clusters,
                                                  std::int64_t n_components, std::int64_t n_init, float eigen_tol,
                                                  std::uint64_t seed, std::vector<std::int32_t>& labels,
                                                  std::vector<float>& embedding,
                                                  impl::SpectralPredictionState& state, bool keep) {
  namespace km = cluster::host;
  const std::int64_t n = graph.n, k = n_components;
  if (n_clusters < 1 || n_clusters > n)
    throw Refusal("spectral clustering: n_clusters=" + to_string(n_clusters) +
                  " must satisfy 1 <= n_clusters <= n_samples");
  // The k-NN graph never passes the screen, and the embedding trusts these sizes.
  impl::sparse::host_check_eigen_sizes(n, k);
  // Always normalised and with no component dropped, so m equals k. The kept state depends on
  // this, as it stores k columns next to centroids of m columns.
  OracleResult r = oracle_embedding(graph, k, true, false, eigen_tol, seed);
  const std::int64_t m = r.embedding_cols;

  const double sum_scale = km::host_plan_sum_scale(r.embedding, n, m);
  const double count_scale = checks::fixed_point::choose_scale(static_cast<double>(n), n);
  const cluster::impl::KMeansParams params{.max_iter = 300,
                                           .tol = 1e-4,
                                           .seed = seed,
                                           .n_init = n_init,
                                           .init = cluster::impl::INIT_KMEANS_PLUS_PLUS,
                                           .metric = cluster::impl::L2Expanded,
                                           .oversampling_factor = 0.0};
  const std::vector<float> weights(static_cast<std::size_t>(n), 1.0f);
  std::vector<std::uint32_t> fit_labels(static_cast<std::size_t>(n), 0u);
  km::FitMainResult fit = km::host_fit_main<true>(
      r.embedding, n, m, weights, n_clusters, std::vector<float>(static_cast<std::size_t>(n_clusters * m), 0.0f),
      fit_labels, params, km::scale_to_f32(sum_scale, "feature"), km::scale_to_f32(count_scale, "weight"),
      km::trace_from_env(), "spectral.", 0);
  fit.centroids.resize(static_cast<std::size_t>(n_clusters * m));

  const std::vector<float> xn = km::host_row_norms(r.embedding, n, m, false);
  const std::vector<float> cn = km::host_row_norms(fit.centroids, n_clusters, m, false);
  std::vector<float> min_dist(static_cast<std::size_t>(n));
  // Assigns every row once more against the final centroids, so the labels returned agree with the
  // centroids that are kept.
  km::host_assign(r.embedding, n, xn, fit.centroids, n_clusters, cn, m, false, fit_labels, min_dist);

  if (keep) {
    impl::SpectralPredictionState st;
    // Eigenvalues are reversed to match the column order of the embedding. The kept embedding
    // holds the Ritz vectors before division by degree_sqrt, which is stored beside it. Without
    // keep, the caller's state is left untouched.
    st.theta.assign(r.eigenvalues.rbegin(), r.eigenvalues.rend());
    st.embedding.resize(static_cast<std::size_t>(n * k));
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < k; ++j) st.embedding[i * k + j] = r.ritz_vectors[(k - 1 - j) * n + i];
    st.degree_sqrt = std::move(r.degree_sqrt);
    st.centroids = std::move(fit.centroids);
    state = std::move(st);
  }
  labels.assign(fit_labels.begin(), fit_labels.end());
  embedding = std::move(r.embedding);
  return m;
}

std::int64_t host_spectral_fit_predict_dataset_keep(std::span<const float> X, std::int64_t n_samples,
                                                    std::int64_t n_features, std::int64_t n_clusters,
                                                    std::int64_t n_components, std::int64_t n_init,
                                                    std::int64_t n_neighbors, float eigen_tol, std::uint64_t seed,
                                                    std::vector<std::int32_t>& labels, std::vector<float>& embedding,
                                                    impl::SpectralPredictionState& state, bool keep) {
  if (n_samples < 1 || n_features < 1)
    throw Refusal("spectral clustering: X must be n_samples x n_features with both positive, got " +
                  to_string(n_samples) + " x " + to_string(n_features));
  std::int64_t need = 0;
  if (__builtin_mul_overflow(n_samples, n_features, &need) || static_cast<std::int64_t>(X.size()) < need)
    throw Refusal("spectral clustering: X holds " + to_string(X.size()) + " floats, needs " +
                  (need > 0 ? to_string(need) : std::string("more than int64 holds")));
  // Checked before the graph is built, so a bad setting fails without paying for the neighbour
  // search.
  host_spectral_config_validate(n_init, n_neighbors, eigen_tol);
  const CooGraph g = host_create_connectivity_graph(X, n_samples, n_features, n_neighbors);
  return host_spectral_fit_predict_graph_keep(g, n_clusters, n_components, n_init, eigen_tol, seed, labels,
                                              embedding, state, keep);
}

std::int64_t host_spectral_fit_predict_coo_keep(std::span<const std::int32_t> rows,
                                                std::span<const std::int32_t> cols, std::span<const float> vals,
                                                std::int64_t n_samples, std::int64_t n_clusters,
                                                std::int64_t n_components, std::int64_t n_init,
                                                std::int64_t n_neighbors, float eigen_tol, std::uint64_t seed,
                                                std::vector<std::int32_t>& labels, std::vector<float>& embedding,
                                                impl::SpectralPredictionState& state, bool keep) {
  check_coo_lists("spectral clustering", rows, cols, vals, n_samples);
  // n_neighbors is only range-checked on this path; the caller's graph already fixes the
  // neighbours.
  host_spectral_config_validate(n_init, n_neighbors, eigen_tol);
  if (n_clusters < 1 || n_clusters > n_samples)
    throw Refusal("spectral clustering: n_clusters=" + to_string(n_clusters) +
                  " must satisfy 1 <= n_clusters <= n_samples");
  impl::sparse::host_validate_connectivity_coo(rows, cols, vals, n_samples, n_components);
  CooGraph g;
  g.n = n_samples;
  // Diagonal entries are kept here, unlike in host_spectral_embedding_coo; host_laplacian
  // subtracts them from the degree again.
  g.rows.assign(rows.begin(), rows.end());
  g.cols.assign(cols.begin(), cols.end());
  g.vals.assign(vals.begin(), vals.end());
  return host_spectral_fit_predict_graph_keep(g, n_clusters, n_components, n_init, eigen_tol, seed, labels,
                                              embedding, state, keep);
}

}  // namespace deruzo::spectral::host
