// 16-lane passes: one vector per 16 columns, the comparison masks straight from the mask
// registers; the same rules, lane by lane, as the 8-lane forms.
#include <immintrin.h>

#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/node_passes.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::node_passes {

namespace {

// Folds positions [p0, p1) into the bounds already in r, so a node's rows can be scanned in
// several calls. The aligned loads and stores need r.mn and r.mx on 64-byte boundaries.
template <int NV>
void range_rows(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                std::int64_t p_fetch, Ranges& r) {
  __m512 mn[NV], mx[NV];
  __mmask16 bad[NV];
  for (int j = 0; j < NV; ++j) {
    mn[j] = _mm512_load_ps(r.mn + 16 * j);
    mx[j] = _mm512_load_ps(r.mx + 16 * j);
    bad[j] = 0;
  }
  for (std::int64_t p = p0; p < p1; ++p) {
    // p_fetch may lie past p1, to warm rows of a later call; ids must be readable up to it.
    if (p + kPrefetchRows < p_fetch) {
      const float* ahead = x_rm + static_cast<std::int64_t>(ids[p + kPrefetchRows]) * width;
      for (int j = 0; j < NV; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead + 16 * j), _MM_HINT_T0);
    }
    const float* row = x_rm + static_cast<std::int64_t>(ids[p]) * width;
    // The operand order matters: min and max return their second operand when either is NaN, so a
    // NaN in v leaves the running bound as it was. The unordered self-compare records that NaN
    // separately.
    for (int j = 0; j < NV; ++j) {
      const __m512 v = _mm512_loadu_ps(row + 16 * j);
      // The masked forms with every lane set: GCC 12 warns on the unmasked ones' undefined source.
      mn[j] = _mm512_mask_min_ps(mn[j], 0xFFFF, v, mn[j]);
      mx[j] = _mm512_mask_max_ps(mx[j], 0xFFFF, v, mx[j]);
      bad[j] = static_cast<__mmask16>(bad[j] | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q));
    }
  }
  for (int j = 0; j < NV; ++j) {
    _mm512_store_ps(r.mn + 16 * j, mn[j]);
    _mm512_store_ps(r.mx + 16 * j, mx[j]);
    // Bit 16 * j + lane stands for one column: lane 4 of vector 1 is column 20. The bits are only
    // ORed in, so a NaN found by an earlier call stays recorded.
    r.nan |= static_cast<std::uint64_t>(bad[j]) << (16 * j);
  }
}

// Counts, per column, the rows at or below that column's threshold, and adds them to what n_left
// and acc already hold. With classes, acc is a table of n_classes + 1 rows of width counters; with
// n_classes 0 it is one row of label sums, kept in 32-bit lanes that wrap, so the caller must
// bound them.
template <int NV>
void count_rows(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes, std::int32_t* n_left,
                std::int32_t* acc, std::uint64_t* masks) {
  __m512 t[NV];
  __m512i nl[NV], sum[NV];
  const __m512i one = _mm512_set1_epi32(1);
  for (int j = 0; j < NV; ++j) {
    t[j] = _mm512_loadu_ps(thr + 16 * j);
    nl[j] = _mm512_loadu_si512(n_left + 16 * j);
    sum[j] = _mm512_loadu_si512(acc + 16 * j);
  }
  const auto classes = static_cast<std::uint32_t>(n_classes);
  for (std::int64_t p = p0; p < p1; ++p) {
    if (p + kPrefetchRows < p_fetch) {
      const float* ahead = x_rm + static_cast<std::int64_t>(ids[p + kPrefetchRows]) * width;
      for (int j = 0; j < NV; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead + 16 * j), _MM_HINT_T0);
    }
    const float* row = x_rm + static_cast<std::int64_t>(ids[p]) * width;
    // Labels are read by position p, not by row id, so lab must be in the same order as ids.
    const std::int32_t y = lab[p];
    std::uint64_t m = 0;
    if (classes != 0) {
      // The unsigned cast turns a negative label into a huge value, so every label outside [0,
      // n_classes) lands in the extra last row instead of writing out of bounds.
      const std::uint32_t k = static_cast<std::uint32_t>(y) < classes ? static_cast<std::uint32_t>(y) : classes;
      std::int32_t* a = acc + static_cast<std::int64_t>(k) * width;
      for (int j = 0; j < NV; ++j) {
        // The ordered compare is false for NaN, so such a row counts as right of the threshold.
        const __mmask16 le = _mm512_cmp_ps_mask(_mm512_loadu_ps(row + 16 * j), t[j], _CMP_LE_OQ);
        nl[j] = _mm512_mask_add_epi32(nl[j], le, nl[j], one);
        // The class row changes with each label, so these counters go through memory while n_left
        // stays in registers.
        const __m512i aj = _mm512_loadu_si512(a + 16 * j);
        _mm512_storeu_si512(a + 16 * j, _mm512_mask_add_epi32(aj, le, aj, one));
        m |= static_cast<std::uint64_t>(le) << (16 * j);
      }
    } else {
      const __m512i yv = _mm512_set1_epi32(y);
      for (int j = 0; j < NV; ++j) {
        const __mmask16 le = _mm512_cmp_ps_mask(_mm512_loadu_ps(row + 16 * j), t[j], _CMP_LE_OQ);
        nl[j] = _mm512_mask_add_epi32(nl[j], le, nl[j], one);
        sum[j] = _mm512_mask_add_epi32(sum[j], le, sum[j], yv);
        m |= static_cast<std::uint64_t>(le) << (16 * j);
      }
    }
    // Bit c of masks[p] says whether the row at position p goes left on column c.
    masks[p] = m;
  }
  for (int j = 0; j < NV; ++j) {
    _mm512_storeu_si512(n_left + 16 * j, nl[j]);
    // With classes, sum still holds the class 0 counters as loaded at entry; storing it would undo
    // the counts made above.
    if (n_classes == 0) _mm512_storeu_si512(acc + 16 * j, sum[j]);
  }
}

}  // namespace

void wide_range_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                     std::int64_t p_fetch, Ranges& ranges) {
  // The vector count is fixed at compile time for each width. The default case reads 64 columns a
  // row, as many as a 64-bit mask can hold.
  switch (width) {
    case 16: range_rows<1>(x_rm, width, ids, p0, p1, p_fetch, ranges); break;
    case 32: range_rows<2>(x_rm, width, ids, p0, p1, p_fetch, ranges); break;
    case 48: range_rows<3>(x_rm, width, ids, p0, p1, p_fetch, ranges); break;
    default: range_rows<4>(x_rm, width, ids, p0, p1, p_fetch, ranges); break;
  }
}

// Built for AVX-512 like the rest of this region, so it may be called only on a CPU that supports
// it.
void wide_count_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                     std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes, std::int32_t* n_left,
                     std::int32_t* acc, std::uint64_t* masks) {
  switch (width) {
    case 16: count_rows<1>(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks); break;
    case 32: count_rows<2>(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks); break;
    case 48: count_rows<3>(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks); break;
    default: count_rows<4>(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks); break;
  }
}

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::node_passes

#pragma GCC pop_options
