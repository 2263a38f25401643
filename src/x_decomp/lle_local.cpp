/*
 * Builds the local rows of three locally linear embedding variants and applies neighbour weights
 * to a matrix. HostExec::lle_local forms one k × k Gram matrix per point, takes all eigenvectors
 * in a batch, and passes them to the arm chosen by method. Eigenpairs are read from the last
 * column backwards, largest first. The arms scatter k values per row into the columns named by nbr
 * and leave the other cells of out as the caller set them. Points write separate rows, so they can
 * run in parallel.
 */
#include "x_decomp/lle_local.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::lle_local {

namespace {

using std::size_t;

float fsum_step(float s, float v) { return flush(flush(s) + flush(v)); }
float fdot_step(float s, float a, float b) { return flush(std::fma(flush(a), flush(b), flush(s))); }
// Row numbers are stored as floats, which hold each whole number exactly up to 2^24 = 16777216.
std::int64_t row_of(const float* nbr, std::int64_t at) { return static_cast<std::int64_t>(nbr[at]); }

constexpr float kDropRatio = 0.0001f;  // bits 0x38D1B717
constexpr float kRegScale = 0.001f;    // bits 0x3A83126F

}  // namespace

// The strides let one routine walk rows and columns of row-major data: stride 1 follows a row,
// stride t goes down a column of a matrix t wide.
float fdot(const float* a, std::int64_t sa, const float* b, std::int64_t sb, std::int64_t count) {
  float s = 0.0f;
  for (std::int64_t i = 0; i < count; ++i) s = fdot_step(s, a[i * sa], b[i * sb]);
  return s;
}

// Zero, negative and NaN input all give 0, so callers test the root against zero before dividing.
float froot(float v) { return v > 0.0f ? flush(checks::numerics::portable_sqrtf(v)) : 0.0f; }

// Fills a k × t matrix for point i with a constant column, m leading eigenvectors and their
// pairwise products, then orthonormalises the columns in place from left to right.
void hessian_q_cell(const float* v, float* q, std::int64_t i, std::int64_t k, std::int64_t m) {
  // For m = 2 there are dp = 3 products (first squared, first times second, second squared) and t
  // = 6 columns.
  const std::int64_t dp = m * (m + 1) / 2, t = 1 + m + dp;
  float* Q = q + i * k * t;
  const float* V = v + i * k * k;
  for (std::int64_t r = 0; r < k; ++r) {
    float* row = Q + r * t;
    row[0] = 1.0f;
    for (std::int64_t a = 0; a < m; ++a) row[1 + a] = V[r * k + k - 1 - a];
    std::int64_t u = 1 + m;
    for (std::int64_t a = 0; a < m; ++a)
      for (std::int64_t b = a; b < m; ++b) row[u++] = flush(flush(row[1 + a]) * flush(row[1 + b]));
  }
  for (std::int64_t u = 0; u < t; ++u) {
    float* cu = Q + u;
    // The squared length before projection, kept as the yardstick for the drop test below.
    const float e = fdot(cu, t, cu, t, k);
    // The second pass removes what rounding left after the first. Columns before u are already
    // unit length or zero, and a zero one subtracts nothing.
    for (int pass = 0; pass < 2; ++pass)
      for (std::int64_t p = 0; p < u; ++p) {
        const float* cp = Q + p;
        const float dot = fdot(cp, t, cu, t, k);
        for (std::int64_t r = 0; r < k; ++r)
          cu[r * t] = flush(std::fma(flush(-dot), flush(cp[r * t]), flush(cu[r * t])));
      }
    const float L = froot(fdot(cu, t, cu, t, k)), H = froot(e);
    // A column of original length 2 must keep more than about 0.0002 after projection. Otherwise
    // it depends on the earlier ones and becomes zero, because dividing by such a length would
    // only magnify rounding noise.
    const bool keep = L != 0.0f && flush(H * kDropRatio) < L;
    for (std::int64_t r = 0; r < k; ++r) cu[r * t] = keep ? flush(flush(cu[r * t]) / L) : 0.0f;
  }
}

// Solves the regularised system G·w = 1 in the eigenbasis of point i's Gram matrix, scales the
// weights to sum to one, and records the eigenvalue ratio that mlle_eta later takes the median of.
void mlle_weights_cell(const float* w, const float* v, float* wr, float* rho, float* scr, std::int64_t i,
                       std::int64_t k, std::int64_t nev, std::int64_t m) {
  const float* W = w + i * k;
  const float* V = v + i * k * k;
  auto lam = [&](std::int64_t q) { return W[k - 1 - q]; };
  // Each point owns 3k scratch cells, of which tmp and wv use the first 2k, so parallel points do
  // not collide.
  float* tmp = scr + 3 * i * k;
  float* wv = tmp + k;
  float total = 0.0f;
  for (std::int64_t q = 0; q < nev; ++q) total = fsum_step(total, lam(q));
  // The ridge follows the scale of the data: eigenvalues summing to 5 give 0.005.
  const float reg = flush(flush(total) * kRegScale);
  for (std::int64_t q = 0; q < k; ++q) {
    float c = 0.0f;
    for (std::int64_t r = 0; r < k; ++r) c = fsum_step(c, V[r * k + k - 1 - q]);
    // A Gram matrix of k vectors in d dimensions has rank at most d, so past nev = min(d, k) the
    // eigenvalue counts as zero and only the ridge is left.
    const float den = q < nev ? flush(flush(lam(q)) + reg) : reg;
    tmp[q] = den != 0.0f ? flush(flush(c) / den) : 0.0f;
  }
  float sumw = 0.0f;
  for (std::int64_t r = 0; r < k; ++r) {
    float s = 0.0f;
    // Rotates the solution from the eigenbasis back to one weight per neighbour.
    for (std::int64_t q = 0; q < k; ++q) s = fdot_step(s, V[r * k + k - 1 - q], tmp[q]);
    wv[r] = s;
    sumw = fsum_step(sumw, s);
  }
  sumw = flush(sumw);
  for (std::int64_t r = 0; r < k; ++r) wr[i * k + r] = sumw != 0.0f ? flush(flush(wv[r]) / sumw) : 0.0f;
  float top = 0.0f, rest = 0.0f;
  // Eigenvalues 6, 2, 1, 1 with m = 2 give top 8, rest 2 and a ratio of 0.25. A zero top gives 0.
  for (std::int64_t q = 0; q < nev; ++q) {
    if (q < m) top = fsum_step(top, lam(q));
    else rest = fsum_step(rest, lam(q));
  }
  top = flush(top);
  rho[i] = top != 0.0f ? flush(flush(rest) / top) : 0.0f;
}

void mlle_rows_cell(const float* w, const float* v, const float* wr, const float* nbr, float* out, float* scr,
                    float eta, std::int64_t i, std::int64_t n, std::int64_t k, std::int64_t nev, float tol) {
  const float* W = w + i * k;
  const float* V = v + i * k * k;
  float total = 0.0f;
  for (std::int64_t q = 0; q < nev; ++q) total = fsum_step(total, W[k - 1 - q]);
  total = flush(total);
  // Starts from the k - nev null directions and adds one for each leading sum whose remainder
  // ratio is below eta. For k = 5 and eigenvalues 6, 3, 1 the ratios are 0.667 and 0.111, so eta =
  // 0.25 gives s = 3. The loop stops short of nev, which keeps s below k when nev is at least 1.
  std::int64_t s = k - nev;
  float cum = 0.0f;
  for (std::int64_t q = 0; q + 1 < nev; ++q) {
    cum = fsum_step(cum, W[k - 1 - q]);
    const float fc = flush(cum);
    const float ratio = fc != 0.0f ? flush(total / fc) : 0.0f;
    if (eta > flush(ratio - 1.0f)) ++s;
  }
  if (s < 1) return;
  // Reads the s directions of smallest eigenvalue, columns s - 1 down to 0.
  auto vi = [&](std::int64_t r, std::int64_t j) { return V[r * k + s - 1 - j]; };
  // Overwrites the scratch of mlle_weights_cell, whose result is already in wr.
  float* csum = scr + 3 * i * k;
  float* h = csum + k;
  for (std::int64_t j = 0; j < s; ++j) {
    float c = 0.0f;
    for (std::int64_t r = 0; r < k; ++r) c = fsum_step(c, vi(r, j));
    csum[j] = c;
  }
  const float nn = fdot(csum, 1, csum, 1, s);
  // With this alpha the vector of s cells equal to alpha is as long as csum, so a reflection can
  // map one onto the other.
  const float alpha = flush(froot(nn) / froot(static_cast<float>(s)));
  for (std::int64_t j = 0; j < s; ++j) h[j] = flush(alpha - flush(csum[j]));
  const float hn = froot(fdot(h, 1, h, 1, s));
  // When csum already matches that vector, h is too short to normalise. It is set to zero and the
  // reflection becomes the identity.
  const bool keep = hn != 0.0f && !(hn < tol);
  for (std::int64_t j = 0; j < s; ++j) h[j] = keep ? flush(flush(h[j]) / hn) : 0.0f;
  const float beta = flush(1.0f - alpha);
  for (std::int64_t j = 0; j < s; ++j) {
    float* row = out + (i * k + j) * n;
    for (std::int64_t r = 0; r < k; ++r) {
      float z = 0.0f;
      for (std::int64_t jj = 0; jj < s; ++jj) z = fdot_step(z, vi(r, jj), h[jj]);
      const float refl = flush(flush(vi(r, j)) - flush(h[j] * flush(z + z)));
      // Apart from rounding, the reflected column sums to alpha and the weights add 1 - alpha, so
      // the neighbour cells sum to 1 if the weights do.
      row[row_of(nbr, i * k + r)] = flush(refl + flush(beta * flush(wr[i * k + r])));
    }
    // Brings the row sum to zero. It comes after the neighbour cells, so it wins if a point is
    // listed as its own neighbour.
    row[i] = -1.0f;
  }
}

// Returns the median of rho and needs n of at least 1.
float mlle_eta(const float* rho, std::int64_t n) {
  std::vector<std::uint64_t> keys(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(rho[i]);
    // Maps float bits to unsigned keys in numeric order: -1 becomes 0x407FFFFF and 1 becomes
    // 0xBF800000. The index in the low half settles ties and leads back to the value.
    const std::uint32_t key = (b & 0x80000000u) ? (b ^ 0xFFFFFFFFu) : (b | 0x80000000u);
    keys[i] = (static_cast<std::uint64_t>(key) << 32) | static_cast<std::uint32_t>(i);
  }
  std::sort(keys.begin(), keys.end());
  auto value = [&](std::int64_t at) { return rho[keys[at] & 0xFFFFFFFFu]; };
  if (n % 2 == 1) return value((n - 1) / 2);
  return flush(flush(flush(value(n / 2 - 1)) + flush(value(n / 2))) * 0.5f);
}

}  // namespace deruzo::x_decomp::lle_local

namespace deruzo::x_decomp::host {

namespace {

using lle_local::fdot;
using lle_local::froot;

// Holds at least one cell, so data() points at real storage even for a count of zero.
std::vector<float> zeros(std::int64_t count) {
  return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), 0.0f);
}

float delta_of(std::int64_t a, std::int64_t b) { return a == b ? 1.0f : 0.0f; }

void ltsa_arm(const float* V, const float* nbr, float* out, std::int64_t n, std::int64_t k, std::int64_t m) {
  // The constant direction has k equal cells of 1/√k, so its outer product is 1/k everywhere: k =
  // 4 gives c0 = 0.5 and e0 = 0.25.
  const float c0 = flush(1.0f / froot(static_cast<float>(k)));
  const float e0 = flush(c0 * c0);
  xd_parallel(
      [&](std::int64_t i) {
        const float* Vi = V + i * k * k;
        for (std::int64_t a = 0; a < k; ++a) {
          float* row = out + (i * k + a) * n;
          for (std::int64_t b = 0; b < k; ++b) {
            float e = e0;
            for (std::int64_t q = 0; q < m; ++q)
              e = flush(std::fma(flush(Vi[a * k + k - 1 - q]), flush(Vi[b * k + k - 1 - q]), flush(e)));
            // Row a of the identity minus the projector onto the constant and the m leading
            // eigenvectors.
            row[static_cast<std::int64_t>(nbr[i * k + b])] = flush(delta_of(a, b) - flush(e));
          }
        }
      },
      n);
}

void hessian_arm(const float* V, const float* nbr, float* out, std::int64_t n, std::int64_t k, std::int64_t m,
                 float tol) {
  // For k = 8 and m = 2, dp = 3, t = 6 and ncol = 5: three columns come from the products and k -
  // t = 2 from VC. That is why VC is built only when k - t is at least 1.
  const std::int64_t dp = m * (m + 1) / 2, t = 1 + m + dp, ncol = k - m - 1;
  std::vector<float> Q = zeros(n * k * t);
  xd_parallel([&](std::int64_t i) { lle_local::hessian_q_cell(V, Q.data(), i, k, m); }, n);
  std::vector<float> VC;
  if (k - t >= 1) {
    VC = zeros(n * k * k);
    std::vector<float> C = zeros(n * k * k), W2 = zeros(n * k);
    xd_parallel(
        [&](std::int64_t i) {
          const float* Qi = Q.data() + i * k * t;
          float* Ci = C.data() + i * k * k;
          for (std::int64_t a = 0; a < k; ++a)
            for (std::int64_t b = a; b < k; ++b) {
              // The identity minus QQᵀ projects onto what Q does not span. Its eigenvectors of
              // eigenvalue 1 come last and supply the extra columns.
              const float z = fdot(Qi + a * t, 1, Qi + b * t, 1, t);
              Ci[a * k + b] = Ci[b * k + a] = flush(delta_of(a, b) - flush(z));
            }
        },
        n);
    HostExec::eigh_batch(C.data(), W2.data(), VC.data(), n, k);
  }
  xd_parallel(
      [&](std::int64_t i) {
        const float* Qi = Q.data() + i * k * t;
        for (std::int64_t j = 0; j < ncol; ++j) {
          auto col = [&](std::int64_t r) {
            return j < dp ? Qi[r * t + m + 1 + j] : VC[(i * k + r) * k + k - 1 - (j - dp)];
          };
          float sum = 0.0f;
          for (std::int64_t r = 0; r < k; ++r) sum = flush(flush(sum) + flush(col(r)));
          // Scales the column to sum to one, unless the sum is within tol of zero, in which case
          // the column keeps its scale.
          const float v = flush(std::fabs(sum) < tol ? 1.0f : sum);
          float* row = out + (i * ncol + j) * n;
          for (std::int64_t r = 0; r < k; ++r)
            row[static_cast<std::int64_t>(nbr[i * k + r])] = v != 0.0f ? flush(flush(col(r)) / v) : 0.0f;
        }
      },
      n);
}

void mlle_arm(const float* W, const float* V, const float* nbr, float* out, std::int64_t n, std::int64_t d,
              std::int64_t k, std::int64_t m, float tol) {
  const std::int64_t nev = std::min(d, k);
  std::vector<float> WR = zeros(n * k), RHO = zeros(n), SCR = zeros(3 * n * k);
  xd_parallel([&](std::int64_t i) { lle_local::mlle_weights_cell(W, V, WR.data(), RHO.data(), SCR.data(), i, k, nev, m); },
              n);
  // The median needs every point's ratio, so the weights pass must finish before eta is taken and
  // the rows pass can start.
  const float eta = lle_local::mlle_eta(RHO.data(), n);
  xd_parallel(
      [&](std::int64_t i) {
        lle_local::mlle_rows_cell(W, V, WR.data(), nbr, out, SCR.data(), eta, i, n, k, nev, tol);
      },
      n);
}

}  // namespace

void HostExec::lle_local(const float* x, const float* nbr, float* out, std::int64_t method, std::int64_t n,
                         std::int64_t d, std::int64_t k, std::int64_t m, float tol) {
  auto nb = [&](std::int64_t i, std::int64_t r) { return static_cast<std::int64_t>(nbr[i * k + r]); };
  // Modified LLE centres each neighbourhood at its own point, the others at the neighbourhood mean.
  std::vector<float> cen;
  const float* centre = x;
  if (method != 2) {
    cen = zeros(n * d);
    const float fk = static_cast<float>(k);
    xd_parallel(
        [&](std::int64_t q) {
          // The parallel index runs over all n × d cells: with d = 3, q = 7 is coordinate 1 of
          // point 2.
          const std::int64_t i = q / d, j = q % d;
          float s = 0.0f;
          for (std::int64_t r = 0; r < k; ++r) s = flush(flush(s) + flush(x[nb(i, r) * d + j]));
          cen[q] = flush(flush(s) / fk);
        },
        n * d);
    centre = cen.data();
  }
  std::vector<float> G = zeros(n * k * k), W = zeros(n * k), V = zeros(n * k * k);
  xd_parallel(
      [&](std::int64_t i) {
        const float* c = centre + i * d;
        float* Gi = G.data() + i * k * k;
        for (std::int64_t a = 0; a < k; ++a) {
          const float* xa = x + nb(i, a) * d;
          for (std::int64_t b = a; b < k; ++b) {
            const float* xb = x + nb(i, b) * d;
            float s = 0.0f;
            for (std::int64_t f = 0; f < d; ++f) {
              const float ua = flush(flush(xa[f]) - flush(c[f])), ub = flush(flush(xb[f]) - flush(c[f]));
              s = flush(std::fma(ua, ub, flush(s)));
            }
            // Only pairs with b >= a are computed and then mirrored, so the matrix given to the
            // eigensolver is symmetric to the bit.
            Gi[a * k + b] = Gi[b * k + a] = s;
          }
        }
      },
      n);
  // Frees the means before the eigensolver runs. For methods 0 and 1 centre dangles from here on,
  // so nothing below may read it.
  cen = {};
  HostExec::eigh_batch(G.data(), W.data(), V.data(), n, k);
  G = {};
  // The centring above singles out method 2, while the last branch here takes whatever is not 0 or
  // 1, so the two tests must stay in step.
  if (method == 0) ltsa_arm(V.data(), nbr, out, n, k, m);
  else if (method == 1) hessian_arm(V.data(), nbr, out, n, k, m, tol);
  else mlle_arm(W.data(), V.data(), nbr, out, n, d, k, m, tol);
}

// Row i of out is the weighted sum of its k neighbours' rows of y: weights 0.25 and 0.75 on values
// 4 and 8 give 7. Tasks read rows of y that belong to other points, so out must not overlap y.
void HostExec::lle_apply(const float* wt, const float* nbr, const float* y, float* out, std::int64_t n,
                         std::int64_t k, std::int64_t c) {
  if (c < 1) return;
  xd_parallel(
      [&](std::int64_t i) {
        float* o = out + i * c;
        for (std::int64_t j = 0; j < c; ++j) {
          float s = 0.0f;
          for (std::int64_t r = 0; r < k; ++r)
            s = flush(std::fma(flush(wt[i * k + r]), flush(y[static_cast<std::int64_t>(nbr[i * k + r]) * c + j]), flush(s)));
          o[j] = s;
        }
      },
      n);
}

}  // namespace deruzo::x_decomp::host
