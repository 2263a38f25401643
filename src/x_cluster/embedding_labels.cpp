/*
 * Turns an n × k spectral embedding into one label per row, either by alternating between labels
 * and a fitted rotation or by a pivoted QR. spectral_assign_entry checks the shape and method,
 * widens the values to float64 and hands them to one of the two paths. Both paths build a k × k
 * matrix, decompose it with jacobi_svd, join the singular vectors through _polar into a rotation,
 * and label each row by its best column after that rotation. Matrices are flat row-major vectors
 * throughout.
 */
#include "x_cluster/embedding_labels.hpp"

#include <cmath>
#include <string>

#include "common/refusal.hpp"
#include "x_cluster/bodies.hpp"

namespace deruzo::x_cluster::embedding_labels {

namespace {

using Mat = std::vector<double>;

[[noreturn]] void discretize_refusal(const char* what) {
  throw Refusal(std::string("SpectralClustering discretize: ") + what);
}

// Sum over t of v[r][t] * m[t][j] (v: rows × k, m: k × k), from 0 in increasing t.
double row_times_col(const Mat& v, std::int64_t r, const Mat& m, std::int64_t j, std::int64_t k) {
  double s = 0.0;
  for (std::int64_t t = 0; t < k; ++t) s += v[r * k + t] * m[t * k + j];
  return s;
}

// The first column of row r of v · m with the strictly largest value (of |value| when abs).
std::int32_t best_column(const Mat& v, std::int64_t r, const Mat& m, std::int64_t k, bool abs) {
  std::int32_t best = 0;
  double bv = 0.0;
  for (std::int64_t j = 0; j < k; ++j) {
    const double x = row_times_col(v, r, m, j, k);
    const double val = abs ? std::fabs(x) : x;
    // Column 0 seeds the maximum, so a row of negative values still gets its true largest: (-3,
    // -1) gives column 1. Equal values keep the lower column.
    if (j == 0 || val > bv) {
      best = static_cast<std::int32_t>(j);
      bv = val;
    }
  }
  return best;
}

// Rescales the columns, then the rows, picks k starting rows, and alternates: label each row under
// the current rotation, then refit the rotation to those labels. Both all-zero refusals come just
// before a division by that norm.
out::ClusterOut discretize(Mat v, std::int64_t n, std::int64_t k, const std::vector<std::int64_t>& ints) {
  for (std::int64_t c = 0; c < k; ++c) {
    double s = 0.0;
    for (std::int64_t r = 0; r < n; ++r) s += v[r * k + c] * v[r * k + c];
    if (s == 0.0) discretize_refusal("an embedding column is all zeros");
    const double rn = std::sqrt(static_cast<double>(n)), rs = std::sqrt(s);
    for (std::int64_t r = 0; r < n; ++r) v[r * k + c] = rn * (v[r * k + c] / rs);
    // An eigenvector's sign is arbitrary. Making the first row's entry non-positive gives a column
    // and its negation the same labels whenever that entry is nonzero.
    if (v[c] > 0.0) {
      for (std::int64_t r = 0; r < n; ++r) v[r * k + c] = -v[r * k + c];
    }
  }
  for (std::int64_t r = 0; r < n; ++r) {
    double s = 0.0;
    for (std::int64_t c = 0; c < k; ++c) s += v[r * k + c] * v[r * k + c];
    if (s == 0.0) discretize_refusal("an embedding row is all zeros");
    const double rs = std::sqrt(s);
    for (std::int64_t c = 0; c < k; ++c) v[r * k + c] = v[r * k + c] / rs;
  }
  if (ints[4] <= 0) discretize_refusal("SVD did not converge");

  // Start: a drawn row, then each next column the row least aligned with those so far.
  Mat rot(static_cast<std::size_t>(k * k), 0.0);
  bodies::SplitMix64 g{static_cast<std::uint64_t>(ints[3])};
  std::int64_t row = static_cast<std::int64_t>(g.index_below(static_cast<std::uint64_t>(n)));
  for (std::int64_t t = 0; t < k; ++t) rot[t * k] = v[row * k + t];
  std::vector<double> acc(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t j = 1; j < k; ++j) {
    row = 0;
    for (std::int64_t r = 0; r < n; ++r) {
      // `acc` keeps growing over the outer loop, so a candidate is judged against all columns
      // chosen so far and not just the last one. The smallest total wins, and ties keep the
      // earliest row.
      acc[r] = std::fabs(row_times_col(v, r, rot, j - 1, k)) + acc[r];
      if (r == 0 || acc[row] > acc[r]) row = r;
    }
    for (std::int64_t t = 0; t < k; ++t) rot[t * k + j] = v[row * k + t];
  }

  std::vector<std::int32_t> labels(static_cast<std::size_t>(n), 0);
  double last = 0.0;
  std::int64_t n_iter = 0;
  Mat u, s, w;
  for (;;) {
    ++n_iter;
    Mat m(static_cast<std::size_t>(k * k), 0.0);
    for (std::int64_t r = 0; r < n; ++r) {
      labels[r] = best_column(v, r, rot, k, false);
      // Row c of m is the sum of the embedding rows labelled c. A label nobody took leaves a zero
      // row, which jacobi_svd still handles by completing u.
      for (std::int64_t t = 0; t < k; ++t) m[labels[r] * k + t] = m[labels[r] * k + t] + v[r * k + t];
    }
    jacobi_svd(m, k, u, s, w);
    double sum = 0.0;
    for (std::int64_t t = 0; t < k; ++t) sum += s[t];
    const double diff = static_cast<double>(n) - sum;
    const double ncut = diff + diff;
    // With n = 4 and singular values summing to 3.5, ncut is 1. The loop ends once ncut stops
    // changing by 2^-52 or more, or in pass ints[5] + 1. The labels returned are those of the pass
    // that broke out, made before any further refit.
    if (0x1p-52 > std::fabs(ncut - last) || n_iter > ints[5]) break;
    last = ncut;
    rot = _polar(w, u, k);
  }
  out::ClusterOut out;
  out.i32_arrays.push_back(std::move(labels));
  out.scalars.push_back(static_cast<double>(n_iter));
  return out;
}

// Picks k rows one by one, each having the largest remaining norm over columns c to k-1, and
// reflects the other rows so the next choice ignores directions already covered. Needs n >= k, or
// no free row would be left to pick.
out::ClusterOut pivoted_qr(const std::vector<float>& embedding, Mat v, std::int64_t n, std::int64_t k) {
  std::vector<char> taken(static_cast<std::size_t>(n), 0);
  std::vector<std::int64_t> pivots;
  std::vector<double> h(static_cast<std::size_t>(k));
  for (std::int64_t c = 0; c < k; ++c) {
    std::int64_t piv = -1;
    double ps = 0.0;
    for (std::int64_t r = 0; r < n; ++r) {
      if (taken[r]) continue;
      double s = 0.0;
      for (std::int64_t t = c; t < k; ++t) s += v[r * k + t] * v[r * k + t];
      if (piv < 0 || s > ps) {
        piv = r;
        ps = s;
      }
    }
    taken[piv] = 1;
    pivots.push_back(piv);
    if (c == k - 1 || ps == 0.0) continue;
    std::fill(h.begin(), h.end(), 0.0);
    for (std::int64_t t = c; t < k; ++t) h[t] = v[piv * k + t];
    const double alpha = std::sqrt(ps);
    // Adding alpha with the sign of the leading value avoids cancellation. For a pivot (3, 4),
    // alpha is 5, h is (8, 4) and hh is 80; its delta is 40, so f is 1 and the row becomes (-5,
    // 0).
    h[c] = v[piv * k + c] >= 0.0 ? v[piv * k + c] + alpha : v[piv * k + c] - alpha;
    double hh = 0.0;
    for (std::int64_t t = c; t < k; ++t) hh += h[t] * h[t];
    if (hh == 0.0) continue;
    for (std::int64_t r = 0; r < n; ++r) {
      // Earlier pivots are never read from v again, so they need no update.
      if (taken[r] && r != piv) continue;
      double delta = 0.0;
      for (std::int64_t t = c; t < k; ++t) delta += h[t] * v[r * k + t];
      const double f = (delta + delta) / hh;
      for (std::int64_t t = c; t < k; ++t) v[r * k + t] = v[r * k + t] - f * h[t];
    }
  }
  Mat b(static_cast<std::size_t>(k * k));
  for (std::int64_t c = 0; c < k; ++c) {
    // The pivot rows become the columns of b. They are read from `embedding` because the
    // reflections have overwritten v.
    for (std::int64_t i = 0; i < k; ++i) b[c * k + i] = static_cast<double>(embedding[pivots[i] * k + c]);
  }
  Mat u, s, w;
  jacobi_svd(b, k, u, s, w);
  const Mat rot = _polar(u, w, k);
  const Mat e(embedding.begin(), embedding.end());
  std::vector<std::int32_t> labels(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) labels[r] = best_column(e, r, rot, k, true);
  out::ClusterOut out;
  out.i32_arrays.push_back(std::move(labels));
  out.scalars.push_back(0.0);
  return out;
}

}  // namespace

double _dot_cols(const std::vector<double>& a, std::int64_t n, std::int64_t p, std::int64_t q) {
  double s = 0.0;
  for (std::int64_t r = 0; r < n; ++r) s += a[r * n + p] * a[r * n + q];
  return s;
}

std::vector<double> _polar(const std::vector<double>& a, const std::vector<double>& b, std::int64_t n) {
  Mat out(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::int64_t t = 0; t < n; ++t) s += a[i * n + t] * b[j * n + t];
      out[i * n + j] = s;
    }
  }
  return out;
}

// Rotates pairs of columns of x until all are orthogonal, applying the same rotations to w, so x
// stays equal to a · w. The column lengths are then the singular values and the scaled columns are
// u.
void jacobi_svd(const std::vector<double>& a, std::int64_t n, std::vector<double>& u, std::vector<double>& s,
                std::vector<double>& w) {
  Mat x = a;
  w.assign(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) w[i * n + i] = 1.0;
  auto rotate = [n](Mat& m, std::int64_t p, std::int64_t q, double cs, double sn) {
    for (std::int64_t r = 0; r < n; ++r) {
      const double mp = m[r * n + p], mq = m[r * n + q];
      m[r * n + p] = cs * mp - sn * mq;
      m[r * n + q] = sn * mp + cs * mq;
    }
  };
  for (int sweep = 0; sweep < 80 && n > 1; ++sweep) {
    bool rotated = false;
    for (std::int64_t p = 0; p + 1 < n; ++p) {
      for (std::int64_t q = p + 1; q < n; ++q) {
        const double alpha = _dot_cols(x, n, p, p), beta = _dot_cols(x, n, q, q);
        // The threshold is relative to the two column lengths, so scaling the matrix does not
        // change which pairs count as orthogonal.
        const double tau = 0x1p-52 * std::sqrt(beta * alpha);
        const double gamma = _dot_cols(x, n, p, q);
        if (gamma == 0.0 || tau >= std::fabs(gamma)) continue;
        const double zeta = (beta - alpha) / (gamma + gamma);
        // This is the smaller of the two possible tangents, which keeps the angle within 45
        // degrees. Columns of equal length give zeta = 0 and t = 1, exactly 45 degrees.
        double t = 1.0 / (std::fabs(zeta) + std::sqrt(zeta * zeta + 1.0));
        if (zeta < 0.0) t = -t;
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * cs;
        rotate(x, p, q, cs, sn);
        rotate(w, p, q, cs, sn);
        rotated = true;
      }
    }
    if (!rotated) break;
  }
  u.assign(static_cast<std::size_t>(n * n), 0.0);
  s.assign(static_cast<std::size_t>(n), 0.0);
  std::vector<char> complete(static_cast<std::size_t>(n), 0);
  for (std::int64_t p = 0; p < n; ++p) {
    const double ss = _dot_cols(x, n, p, p);
    s[p] = std::sqrt(ss);
    if (ss != 0.0) {
      for (std::int64_t r = 0; r < n; ++r) u[r * n + p] = x[r * n + p] / s[p];
      complete[p] = 1;
    }
  }
  // `b` is not reset between missing columns: a unit vector rejected once lies almost wholly in
  // the span of the finished columns, and that span only grows.
  std::int64_t b = 0;
  std::vector<double> e(static_cast<std::size_t>(n));
  for (std::int64_t p = 0; p < n; ++p) {
    while (!complete[p]) {
      if (b >= n) throw Refusal("jacobi_svd: no basis vector completes u");
      std::fill(e.begin(), e.end(), 0.0);
      e[b++] = 1.0;
      for (std::int64_t q = 0; q < n; ++q) {
        if (!complete[q]) continue;
        double delta = 0.0;
        for (std::int64_t r = 0; r < n; ++r) delta += u[r * n + q] * e[r];
        for (std::int64_t r = 0; r < n; ++r) e[r] = e[r] - delta * u[r * n + q];
      }
      double nu = 0.0;
      for (std::int64_t r = 0; r < n; ++r) nu += e[r] * e[r];
      nu = std::sqrt(nu);
      // A shorter remainder is mostly rounding error, and dividing by it would give a column that
      // is not orthogonal to the rest.
      if (nu > 1e-8) {
        for (std::int64_t r = 0; r < n; ++r) u[r * n + p] = e[r] / nu;
        complete[p] = 1;
      }
    }
  }
}

out::ClusterOut spectral_assign_entry(const std::vector<float>& embedding, const std::vector<std::int64_t>& ints) {
  const std::int64_t n = ints[0], k = ints[1];
  std::int64_t nk = 0;
  // The signs are tested before the product, so two negative sizes cannot multiply to a matching
  // count.
  if (n <= 0 || k <= 0 || __builtin_mul_overflow(n, k, &nk) || nk != static_cast<std::int64_t>(embedding.size())) {
    throw Refusal("x_cluster spectral_assign: the embedding is not n x k");
  }
  const std::int64_t method = ints[2];
  if (method != 0 && method != 1) {
    throw Refusal("x_cluster spectral_assign: unknown method " + std::to_string(method));
  }
  if (method == 1 && n < k) {
    throw Refusal("x_cluster spectral_assign: the pivoted QR method needs n >= k, got n=" + std::to_string(n) +
                  ", k=" + std::to_string(k));
  }
  if (method == 0 && ints.size() < 6) {
    throw Refusal("x_cluster entry 12: ints must hold at least 6 values, got " + std::to_string(ints.size()));
  }
  Mat v(embedding.begin(), embedding.end());
  return method == 0 ? discretize(std::move(v), n, k, ints) : pivoted_qr(embedding, std::move(v), n, k);
}

}  // namespace deruzo::x_cluster::embedding_labels
