/*
 * Merges per-shard candidate lists into one sorted top-k per query. The shard records are copied
 * and checked first, then the lists and outputs are obtained through the call's Buffers, and only
 * after that does the merge run. Each candidate is packed into one 64-bit key, distance above id,
 * so a plain integer sort orders them; the first k are unpacked, reordered by float comparison and
 * copied out.
 */
#include "bindings/deruzo_base/array_helpers/shard_topk.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "core/placement.hpp"
#include "common/refusal.hpp"

namespace deruzo::bindings::array_helpers {
namespace {

struct Shard {
  std::int64_t distances, ids, base, end, w;
};

// A shard's candidate lists as the call listed them, `cells` values each (as checked).
struct Lists {
  std::int64_t cells = 0;
  const float* distances = nullptr;
  const std::int64_t* ids = nullptr;
};

// Distance bits made order-preserving as unsigned integers (IEEE total order).
inline std::uint64_t key_of(float d, std::uint32_t id) {
  // Negative floats have all bits flipped so that larger magnitudes sort lower; the others only
  // get the top bit set. -1.0 (0xBF800000) becomes 0x407FFFFF, below 1.0 (0x3F800000) at
  // 0xBF800000, and -0 lands just below +0.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(d);
  const std::uint32_t o = (b & 0x80000000u) ? ~b : (b ^ 0x80000000u);
  return (static_cast<std::uint64_t>(o) << 32) | id;
}

// Inverse of key_of: a set top bit marks a distance whose sign bit was clear.
inline float distance_of(std::uint64_t key) {
  const auto o = static_cast<std::uint32_t>(key >> 32);
  return std::bit_cast<float>((o & 0x80000000u) ? (o ^ 0x80000000u) : ~o);
}

}  // namespace

std::int64_t shard_topk_merge_f32(Buffers& call, const Declared<const std::uint8_t>& shards_at, std::int64_t n_shards,
                                  std::int64_t n_queries, std::int64_t k, const Declared<float>& dist_at,
                                  const Declared<std::uint32_t>& ids_at) {
  constexpr const char* kFn = "shard_topk_merge_f32";
  // The records are copied; each query's candidates are read while earlier queries' answers
  // are stored.
  const std::uint8_t* shards = call.resolve(shards_at, n_shards * static_cast<std::int64_t>(sizeof(Shard)));
  std::vector<Shard> table(static_cast<std::size_t>(n_shards));
  std::memcpy(table.data(), shards, table.size() * sizeof(Shard));
  // Each contributing shard's two lists, as listed (null for a shard without candidates).
  std::vector<Lists> lists(table.size());
  std::int64_t total = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Shard& s = table[i];
    // A shard skipped here must be skipped in both later loops too, as its list pointers stay
    // null.
    if (s.w <= 0) continue;
    if (s.distances == 0 || s.ids == 0) throw Refusal("deruzo: null buffer address");
    lists[i].cells = hostptr::checked_count(n_queries, s.w, kFn);
    hostptr::checked_count(lists[i].cells, 8, kFn);
    if (__builtin_add_overflow(total, s.w, &total)) throw Refusal("shard_topk_merge_f32: size product overflows int64");
  }
  const std::int64_t answers = hostptr::checked_count(n_queries, k, kFn);
  hostptr::checked_count(answers, 4, kFn);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Shard& s = table[i];
    if (s.w <= 0) continue;
    lists[i].distances = call.at<const float>(As::read, s.distances, lists[i].cells);
    lists[i].ids = call.at<const std::int64_t>(As::read, s.ids, lists[i].cells);
  }
  float* out_dist = call.resolve(dist_at, answers);
  std::uint32_t* out_ids = call.resolve(ids_at, answers);
  const core::PlacedScope scope(call.placement());

  // Declared outside the loop so that later queries reuse the storage.
  std::vector<std::uint64_t> keys;
  std::vector<float> dist;
  std::vector<std::uint32_t> ids;
  for (std::int64_t q = 0; q < n_queries; ++q) {
    keys.clear();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Shard& s = table[i];
      if (s.w <= 0) continue;
      const float* sd = lists[i].distances + q * s.w;
      const std::int64_t* si = lists[i].ids + q * s.w;
      // Valid locals lie in [0, end - base); their global ids must fit 32 bits.
      const __int128 span = static_cast<__int128>(s.end) - s.base;
      for (std::int64_t j = 0; j < s.w; ++j) {
        const std::int64_t local = si[j];
        const __int128 global = static_cast<__int128>(s.base) + local;
        // 128-bit arithmetic keeps end - base and base + local from overflowing before they are
        // compared. With base 100 and end 110, local 9 becomes global id 109 and local 10 returns
        // 1.
        if (local < 0 || local >= span || s.base < 0 || global >= (static_cast<__int128>(1) << 32)) return 1;
        keys.push_back(key_of(sd[j], static_cast<std::uint32_t>(global)));
      }
    }
    // Every query gathers the same number of keys, the sum of the positive widths, so a shortage
    // shows at the first query.
    if (static_cast<std::int64_t>(keys.size()) < k) return 2;
    dist.resize(static_cast<std::size_t>(k));
    ids.resize(static_cast<std::size_t>(k));
    // Equal keys are equal candidates, so a partial sort keeps the same first k.
    std::partial_sort(keys.begin(), keys.begin() + k, keys.end());
    for (std::int64_t i = 0; i < k; ++i) {
      dist[static_cast<std::size_t>(i)] = distance_of(keys[static_cast<std::size_t>(i)]);
      // The narrowing cast keeps the low 32 bits, which hold the id.
      ids[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(keys[static_cast<std::size_t>(i)]);
    }
    // Insertion sort by float value, needed since key order separates equal zeros: (-0, id 5)
    // precedes (+0, id 3) by key but follows it here.
    for (std::int64_t i = 1; i < k; ++i) {
      const float d = dist[static_cast<std::size_t>(i)];
      const std::uint32_t id = ids[static_cast<std::size_t>(i)];
      std::int64_t j = i;
      for (; j > 0; --j) {
        const float nd = dist[static_cast<std::size_t>(j - 1)];
        const std::uint32_t nid = ids[static_cast<std::size_t>(j - 1)];
        const bool unordered = nd != nd || d != d;
        if (!(nd > d || unordered || (nd == d && nid > id))) break;
        dist[static_cast<std::size_t>(j)] = nd;
        ids[static_cast<std::size_t>(j)] = nid;
      }
      dist[static_cast<std::size_t>(j)] = d;
      ids[static_cast<std::size_t>(j)] = id;
    }
    std::memcpy(out_dist + q * k, dist.data(), static_cast<std::size_t>(k) * sizeof(float));
    std::memcpy(out_ids + q * k, ids.data(), static_cast<std::size_t>(k) * sizeof(std::uint32_t));
  }
  return 0;
}

}  // namespace deruzo::bindings::array_helpers
