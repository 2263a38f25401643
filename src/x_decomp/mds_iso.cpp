#include "x_decomp/mds_iso.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "x_decomp/moves.hpp"

namespace deruzo::x_decomp::mds_iso {

std::pair<std::int64_t, std::int64_t> mds_setup_host(const float* D, float* vals, std::int32_t* pos,
                                                     std::int32_t* grp, std::int32_t* starts, std::int64_t n) {
  if (n < 1 || n > 46340 || n * n > 2147483647) throw Refusal("x_decomp: mds setup size out of range");
  std::vector<float> kept;
  std::vector<std::int32_t> at;
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t c = r + 1; c < n; ++c)
      if ((std::bit_cast<std::uint32_t>(D[r * n + c]) & 0x7fffffffu) != 0) {
        kept.push_back(D[r * n + c]);
        at.push_back(static_cast<std::int32_t>(r * n + c));
      }
  const std::int64_t m = static_cast<std::int64_t>(kept.size());
  std::vector<std::int32_t> order(kept.size());
  moves::argsort_f32(kept.data(), m, order.data());
  std::int32_t g = 0;
  for (std::int64_t l = 0; l < m; ++l) {
    const float v = kept[order[l]];
    // Zeros are gone and NaN refused, so equal values are equal bits (also under DAZ).
    if (l == 0 || std::bit_cast<std::uint32_t>(v) != std::bit_cast<std::uint32_t>(vals[l - 1]))
      starts[g++] = static_cast<std::int32_t>(l);
    vals[l] = v;
    pos[l] = at[order[l]];
    grp[l] = g;
  }
  starts[g] = static_cast<std::int32_t>(m);
  return {m, g};
}

namespace {

// The block arithmetic of one fit; `limit` bounds the back links a pooling may set.
struct Blocks {
  const DispLists& l;
  std::int64_t limit = 0;

  float mean(std::int64_t q) const {
    if (l.wts[q] == 0) return 0.0f;
    return flush(flush(l.sums[q]) / flush(static_cast<float>(l.wts[q])));
  }
  // Block j joins block i, which directly precedes it.
  void pool(std::int64_t i, std::int64_t j) const {
    l.sums[i] = flush(flush(l.sums[j]) + flush(l.sums[i]));
    l.wts[i] += l.wts[j];
    l.next[i] = l.next[j];
    if (l.next[j] < limit) l.prev[l.next[j]] = static_cast<std::int32_t>(i);
    l.alive[j] = 0;
  }
  // Pools block h backwards while its predecessor's mean is larger; returns the head.
  std::int64_t settle_back(std::int64_t h, std::int64_t first) const {
    while (h > first && mean(l.prev[h]) > mean(h)) {
      const std::int64_t p = l.prev[h];
      pool(p, h);
      h = p;
    }
    return h;
  }
};

// Lists that do not describe m pairs of an n × n matrix in g groups would index outside
// the buffers: refused with the size message before anything is written. With `held`, each
// index is copied there as it is checked, and the fit then runs from the copies: an output
// laid over the lists cannot turn a checked index into an unchecked one. The copies grow
// with the entries checked, so a refused list allocates no more than it was read.
void check_lists(DispLists& l, std::int64_t n, std::int64_t m, std::int64_t g, bool first, HeldLists* held) {
  bool ok = true;
  for (std::int64_t i = 0; i < m && ok; ++i) {
    const std::int32_t pos = l.pos[i];
    ok = pos >= 0 && pos < n * n;
    if (held) held->pos.push_back(pos);
    if (first) continue;
    const std::int32_t grp = l.grp[i];
    ok = ok && grp >= 1 && grp <= g;
    if (held) held->grp.push_back(grp);
  }
  if (!first && g > 0 && ok) {
    std::int32_t start = l.starts[0];
    if (held) held->starts.push_back(start);
    for (std::int64_t q = 0; q < g && ok; ++q) {
      const std::int32_t after = l.starts[q + 1];
      ok = start >= 0 && start <= after && after <= m;
      if (held) held->starts.push_back(after);
      start = after;
    }
  }
  if (!ok) throw Refusal("x_decomp: mds disp sizes out of range");
  if (held) {
    l.pos = held->pos.data();
    if (!first) {
      l.grp = held->grp.data();
      l.starts = held->starts.data();
    }
  }
}

}  // namespace

void mds_disp_host(const float* dist, float* disp, const DispLists& lists, std::int64_t n, std::int64_t m,
                   std::int64_t g, bool first, bool hold) {
  DispLists l = lists;
  HeldLists held;
  check_lists(l, n, m, g, first, hold ? &held : nullptr);
  std::fill(disp, disp + n * n, 0.0f);
  if (first) {
    for (std::int64_t i = 0; i < m; ++i) disp[l.pos[i]] = l.vals[i];
    return;
  }
  if (g < 1) return;
  for (std::int64_t q = 0; q < g; ++q) {
    float s = 0.0f;
    for (std::int64_t i = l.starts[q]; i < l.starts[q + 1]; ++i) s = flush(flush(s) + flush(dist[l.pos[i]]));
    l.sums[q] = s;
    l.wts[q] = l.starts[q + 1] - l.starts[q];
  }
  Blocks b{l};
  for (std::int64_t i = 0; i < g; i += 256) {
    const std::int64_t e = std::min<std::int64_t>(i + 256, g);
    b.limit = e;
    for (std::int64_t j = i; j < e; ++j) {
      l.next[j] = static_cast<std::int32_t>(j + 1);
      l.prev[j] = static_cast<std::int32_t>(j - 1);
      l.alive[j] = 1;
    }
    std::int64_t h = i;
    for (std::int64_t j = i + 1; j < e; j = l.next[h]) {
      if (b.mean(h) > b.mean(j)) {
        b.pool(h, j);
        h = b.settle_back(h, i);
      } else {
        h = j;
      }
    }
    l.tails[i] = static_cast<std::int32_t>(h);
  }
  for (std::int64_t w = 256; w < g; w *= 2) {
    for (std::int64_t s = 0; s < g; s += 2 * w) {
      const std::int64_t G = s + w;
      if (G < g) {
        b.limit = std::min(s + 2 * w, g);
        std::int64_t i = l.tails[s];
        l.prev[G] = static_cast<std::int32_t>(i);
        std::int64_t j = G, tail = l.tails[G];
        while (b.mean(i) > b.mean(j)) {
          b.pool(i, j);
          i = b.settle_back(i, s);
          j = l.next[i];
          if (j >= b.limit) {
            tail = i;
            break;
          }
        }
        l.tails[s] = static_cast<std::int32_t>(tail);
      }
      if (s + 2 * w >= g) break;
    }
  }
  std::int64_t head = 0;
  for (std::int64_t q = 0; q < g; ++q) {
    if (l.alive[q]) head = q;
    l.fitted[q] = b.mean(head);
  }
  for (std::int64_t i = 0; i < m; ++i) disp[l.pos[i]] = l.fitted[l.grp[i] - 1];
}

}  // namespace deruzo::x_decomp::mds_iso
