#pragma once
// Internal to the IVF batch scoring: the three scoring bodies written once over a row-lane
// type L (ivf_scan.cpp: eight lanes, ivf_scan_wide.cpp: sixteen). L is a core lane type
// (load, set1, zero, flush, add, sub, fma, neg) with the row access the scans need:
//   L::offsets_of(narrow, o32, o)           the RowOffsets of the lanes' offsets o (o32: the
//                                            same as int32);
//   L::I L::gather(codes, at, s)             codes[offset + s] per lane;
//   L::T L::lookup(L::I at, table)           table[at] per lane;
//   L::T L::to_float(L::I c)                 the codes as floats;
//   L::T L::pick(L::I word, L::T v)          v where bit 0 of the lane's word is set, else neg(v);
//   L::I L::shift1(L::I word)                the words shifted right by one bit;
//   L::store_first(out, acc, nb)             the first nb lanes to out.
// Each row's sum stays in its own lane with the steps of the scalar rule, so every width
// gives the same bits. Include it after every other header (in a wide unit its functions
// take that unit's target).
#include <cstdint>

namespace deruzo::x_ann::host::scan_detail {

// The lanes' element offsets: as one 32-bit index vector when every offset + stride fits
// int32 (narrow), else as two 64-bit halves.
template <class L>
struct RowOffsets {
  bool narrow;
  typename L::I idx, lo, hi;
};

// Element offsets rows[i]·stride of the lanes (lanes past nb repeat row 0).
template <class L>
typename L::Offsets offsets(const std::int32_t* rows, int nb, std::int64_t stride) {
  alignas(64) std::int64_t o[L::W];
  alignas(64) std::int32_t o32[L::W];
  bool narrow = true;
  for (int i = 0; i < L::W; ++i) {
    o[i] = static_cast<std::int64_t>(rows[i < nb ? i : 0]) * stride;
    narrow = narrow && o[i] + stride <= INT32_MAX;
    o32[i] = static_cast<std::int32_t>(o[i]);
  }
  return L::offsets_of(narrow, o32, o);
}

template <class L>
void pq_lanes(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim, const float* lut,
              std::int64_t n_codes, float* out) {
  const typename L::Offsets at = offsets<L>(rows, nb, pq_dim);
  typename L::T acc = L::zero();
  for (std::int64_t s = 0; s < pq_dim; ++s) {
    acc = L::flush(L::add(acc, L::lookup(L::gather(codes, at, s), lut + s * n_codes)));
  }
  L::store_first(out, acc, nb);
}

template <class L>
void sq_lanes(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim, const float* qr,
              const float* vp, const float* dp, float* out) {
  const typename L::Offsets at = offsets<L>(rows, nb, dim);
  typename L::T acc = L::zero();
  for (std::int64_t j = 0; j < dim; ++j) {
    const typename L::T c = L::to_float(L::gather(codes, at, j));
    const typename L::T dec = L::flush(L::fma(c, L::set1(dp[j]), L::set1(vp[j])));
    const typename L::T t = L::flush(L::sub(L::set1(qr[j]), dec));
    acc = L::flush(L::fma(t, t, acc));
  }
  L::store_first(out, acc, nb);
}

template <class L>
void rabitq_lanes(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                  std::int64_t d_pad, const float* qr, float* out) {
  const typename L::Offsets at = offsets<L>(rows, nb, words);
  typename L::T acc = L::zero();
  for (std::int64_t w = 0; w < words; ++w) {
    typename L::I word = L::gather(codes, at, w);
    const std::int64_t bits = d_pad - 32 * w < 32 ? d_pad - 32 * w : 32;
    for (std::int64_t b = 0; b < bits; ++b) {
      acc = L::flush(L::add(acc, L::pick(word, L::set1(qr[32 * w + b]))));
      word = L::shift1(word);
    }
  }
  L::store_first(out, acc, nb);
}

// Plain: the steps without their flushes, for operands on which none can fire.
template <class L, bool Plain>
void pq_tables_of(const float* qr, const float* bt, std::int64_t s0, std::int64_t s1, std::int64_t len,
                  std::int64_t stride, float* tab) {
  for (std::int64_t s = s0; s < s1; ++s) {
    const float* q = qr + s * len;
    const float* b = bt + s * len * stride;
    float* t = tab + s * stride;
    for (std::int64_t c = 0; c < stride; c += L::W) {
      typename L::T acc = L::zero();
      for (std::int64_t j = 0; j < len; ++j) {
        if constexpr (Plain) {
          const typename L::T d = L::sub(L::set1(q[j]), L::load(b + j * stride + c));
          acc = L::fma(d, d, acc);
        } else {
          const typename L::T d = L::flush(L::sub(L::set1(q[j]), L::load(b + j * stride + c)));
          acc = L::flush(L::fma(d, d, acc));
        }
      }
      L::store(t + c, acc);
    }
  }
}

template <class L>
void pq_tables(const float* qr, const float* bt, std::int64_t s0, std::int64_t s1, std::int64_t len,
               std::int64_t stride, float* tab, bool plain) {
  if (plain) {
    pq_tables_of<L, true>(qr, bt, s0, s1, len, stride, tab);
  } else {
    pq_tables_of<L, false>(qr, bt, s0, s1, len, stride, tab);
  }
}

// The batches of one call, L::W rows at a time.
template <class L>
void pq_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim, const float* lut,
              std::int64_t n_codes, float* out) {
  for (int i = 0; i < nb; i += L::W) {
    pq_lanes<L>(rows + i, nb - i < L::W ? nb - i : L::W, codes, pq_dim, lut, n_codes, out + i);
  }
}

template <class L>
void sq_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim, const float* qr,
              const float* vp, const float* dp, float* out) {
  for (int i = 0; i < nb; i += L::W) {
    sq_lanes<L>(rows + i, nb - i < L::W ? nb - i : L::W, codes, dim, qr, vp, dp, out + i);
  }
}

template <class L>
void rabitq_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                  std::int64_t d_pad, const float* qr, float* out) {
  for (int i = 0; i < nb; i += L::W) {
    rabitq_lanes<L>(rows + i, nb - i < L::W ? nb - i : L::W, codes, words, d_pad, qr, out + i);
  }
}

}  // namespace deruzo::x_ann::host::scan_detail
