/*
 * Orders float32 values by packing a key and an index into one 64-bit integer and sorting those,
 * so plain integer order settles both value and ties. The full sorts and the k-smallest selection
 * share one record builder, which finishes its NaN check before the caller stores a result; the
 * top-n and tie-run orderings build their own lists because they filter or regroup items first.
 * The small ordering instead sorts indices with a comparator that accepts NaN. The remaining
 * functions are single passes that scan a triangle, move cells or count label matches.
 */
#include "x_decomp/moves.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/refusal.hpp"

namespace deruzo::x_decomp::moves {
namespace {

constexpr const char* kNaN = "x_decomp: a NaN has no order (refused)";
// Up to 2^24 every integer has an exact float32; 2^24 + 1 would round back to 2^24, so larger
// indices could collide.
constexpr std::int64_t kF32Exact = std::int64_t{1} << 24;

// The key fills the high half and the index the low half, so equal values fall back to index
// order: 1.0 at index 3 gives 0xBF80000000000003.
std::uint64_t record(float v, std::int64_t i) {
  return (std::uint64_t{sort_key(v)} << 32) | static_cast<std::uint32_t>(i);
}

// Sorted ordering records of src[0 .. n), NaN refused first.
std::vector<std::uint64_t> ordered(const float* src, std::int64_t n) {
  std::vector<std::uint64_t> rec;
  // A negative n is clamped here, since as a size_t it would ask for an enormous reservation.
  rec.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(src[i])) throw Refusal(kNaN);
    rec.push_back(record(src[i], i));
  }
  std::sort(rec.begin(), rec.end());
  return rec;
}

}  // namespace

std::uint32_t sort_key(float x) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  // Without this, -0 would map to 0x7fffffff, just below the 0x80000000 of +0, and the two would
  // order by sign instead of by index.
  if (b == 0x80000000u) b = 0;
  // Negative floats grow in bit pattern as they fall in value, so complementing reverses them;
  // setting the top bit puts the others above. -2, -1 and 1 give 0x3fffffff, 0x407fffff and
  // 0xbf800000.
  return static_cast<std::int32_t>(b) < 0 ? ~b : (b | 0x80000000u);
}

void argsort_f32(const float* src, std::int64_t n, std::int32_t* dst) {
  const auto rec = ordered(src, n);
  for (std::size_t j = 0; j < rec.size(); ++j) dst[j] = static_cast<std::int32_t>(rec[j] & 0xffffffffu);
}

void order_f(const float* src, std::int64_t n, float* dst) {
  if (n >= kF32Exact) throw Refusal("x_decomp: order_f exceeds the float32 index bound");
  const auto rec = ordered(src, n);
  for (std::size_t j = 0; j < rec.size(); ++j) dst[j] = static_cast<float>(rec[j] & 0xffffffffu);
}

void select_smallest(const float* values, std::int64_t n, std::int64_t k, float* out, std::int32_t* mask) {
  if (k > n || n > kF32Exact - 1 || k < 0) throw Refusal("x_decomp: select_smallest out of range");
  const auto rec = ordered(values, n);
  std::fill(mask, mask + n, 0);
  // Flagging first turns value order into position order: for values {3, 1, 2} and k = 2 the mask
  // becomes {0, 1, 1} and out {1, 2}.
  for (std::int64_t j = 0; j < k; ++j) mask[rec[j] & 0xffffffffu] = 1;
  // At most k positions: with out laid over mask, its stores turn later mask cells nonzero,
  // and an unbounded scan would run past the end of out.
  std::int64_t t = 0;
  for (std::int64_t p = 0; p < n && t < k; ++p)
    if (mask[p] != 0) out[t++] = static_cast<float>(p);
}

std::int64_t topn_desc(const float* scores, std::int64_t n, const float* mask, std::int64_t k, std::int32_t* out) {
  std::vector<std::uint64_t> rec;
  for (std::int64_t i = 0; i < n; ++i) {
    // A NaN mask entry also excludes its item, and an excluded item may hold a NaN score without a
    // refusal.
    if (mask && !(mask[i] == 0.0f)) continue;
    if (std::isnan(scores[i])) throw Refusal(kNaN);
    // Negating the score sorts the largest first while ties still rise by index: {5, 7, 7} with k
    // = 2 yields 1, 2.
    rec.push_back(record(-scores[i], i));
  }
  std::sort(rec.begin(), rec.end());
  const std::int64_t m = std::min<std::int64_t>(k, static_cast<std::int64_t>(rec.size()));
  for (std::int64_t j = 0; j < m; ++j) out[j] = static_cast<std::int32_t>(rec[j] & 0xffffffffu);
  return m;
}

void iso_order(const float* x, const float* y, const std::int32_t* order, std::int64_t n, std::int32_t* out) {
  std::vector<std::uint64_t> rec;
  for (std::int64_t p = 0; p < n;) {
    std::int64_t q = p + 1;
    while (q < n && x[order[q]] == x[order[p]]) ++q;
    if (q == p + 1) {
      out[p] = order[p];
    } else {
      rec.clear();
      for (std::int64_t j = p; j < q; ++j) {
        const float v = y[order[j]];
        if (std::isnan(v)) throw Refusal(kNaN);
        // The low half holds the order entry rather than j, so it can be written out directly and
        // also decides ties in y.
        rec.push_back((std::uint64_t{sort_key(v)} << 32) | static_cast<std::uint32_t>(order[j]));
      }
      std::sort(rec.begin(), rec.end());
      for (std::int64_t t = 0; t < q - p; ++t) out[p + t] = static_cast<std::int32_t>(rec[t] & 0xffffffffu);
    }
    p = q;
  }
  // Runs of one entry are copied without looking at y, so this pass catches the NaNs they skipped.
  for (std::int64_t i = 0; i < n; ++i)
    if (std::isnan(y[i])) throw Refusal(kNaN);
}

std::int64_t triu_nonzero(const float* a, std::int64_t n, std::int32_t* i_out, std::int32_t* j_out) {
  std::int64_t t = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i + 1; j < n; ++j)
      if (!(a[i * n + j] == 0.0f)) {
        // For n = 3, the cell at row 0, column 2 gives 2 here and its mirror 6 below. The negated
        // comparison counts a NaN as non-zero.
        i_out[t] = static_cast<std::int32_t>(i * n + j);
        j_out[t] = static_cast<std::int32_t>(j * n + i);
        ++t;
      }
  return t;
}

void move_host(const MoveGeometry& g, const float* src, const float* aux, float* dst) {
  // The unsigned cast turns a negative op into a huge value, so one comparison rejects both ends.
  if (static_cast<std::uint64_t>(g.op) > 4) throw Refusal("x_decomp: unknown move op");
  // Here w is the divisor that splits l into row and column; op 3 never divides and uses w as its
  // starting offset.
  if (g.n > 0 && g.op != 3 && g.w <= 0) throw Refusal("x_decomp: move needs a positive width");
  for (std::int64_t l = 0; l < g.n; ++l) {
    const std::int64_t q = g.op == 3 ? 0 : l / g.w, r = g.op == 3 ? 0 : l % g.w;
    std::int64_t s = 0, d = l;
    switch (g.op) {
      case 0: {
        const float v = aux[g.s0 + q * g.e];
        // Written so that a NaN fails too, and placed before the cast because converting an
        // unrepresentable float to an integer is undefined.
        if (!(v >= 0.0f && v < static_cast<float>(kF32Exact))) throw Refusal("x_decomp: take_rows index out of range");
        s = (static_cast<std::int64_t>(v) + g.b) * g.w + r;
        break;
      }
      case 1:
        // The source has b columns and the result w: with w = 2 and b = 3, l = 3 is row 1, column
        // 1 and reads cell 4.
        s = r * g.b + q;
        break;
      case 2:
        s = l;
        d = g.c + q * g.b + r;
        break;
      case 3:
        // With w = 0 and b = 4 this clears cells 0, 4, 8, the diagonal of a 3 × 3 matrix.
        d = g.w + l * g.b;
        break;
      default: {
        const float v = aux[r];
        if (!(v >= 0.0f && v < static_cast<float>(g.b))) throw Refusal("x_decomp: take_cols index out of range");
        s = q * g.b + static_cast<std::int64_t>(v);
        break;
      }
    }
    if ((g.op != 3 && s >= g.src_len) || d < 0 || d >= g.dst_len) throw Refusal("x_decomp: move index out of range");
    dst[d] = g.op == 3 ? 0.0f : src[s];
  }
}

std::pair<double, double> accuracy(const double* labels_f64, const std::int32_t* labels_i32, const double* weights,
                                   std::int64_t n) {
  double matched = 0.0, total = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double p = labels_f64[i];
    // The difference is 0 for a finite p but NaN for an infinity or a NaN, and NaN compares
    // unequal to 0.
    if (p - p != 0.0) throw Refusal("x_decomp: a label that is not a finite number");
    const bool hit = std::trunc(p) == static_cast<double>(labels_i32[i]);
    const double w = weights ? weights[i] : 1.0;
    if (hit) matched += w;
    total += w;
  }
  return {matched, total};
}

void order_small(const float* values, std::int64_t n, float* out) {
  std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  // The same order as ranking every value by how many come before it: numbers ascending
  // (-0 equal to +0), NaNs after them, ties by index.
  std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) {
    const float va = values[a], vb = values[b];
    // Two NaNs compare as equivalent, so stability keeps their index order; a bare va < vb would
    // make NaN equivalent to every number and break the strict weak ordering the sort requires.
    if (std::isnan(va)) return false;
    if (std::isnan(vb)) return true;
    return va < vb;
  });
  for (std::int64_t r = 0; r < n; ++r) out[r] = static_cast<float>(idx[r]);
}

}  // namespace deruzo::x_decomp::moves
