#include "x_prep/folds.hpp"

#include <utility>
#include <vector>

#include "core/splitmix64.hpp"

namespace deruzo::x_prep::folds {

namespace {

template <class T>
void fisher_yates(std::vector<T>& list, std::uint64_t& state) {
  for (std::int64_t i = static_cast<std::int64_t>(list.size()) - 1; i >= 1; --i) {
    const std::uint64_t j = core::splitmix64_next(state) % static_cast<std::uint64_t>(i + 1);
    std::swap(list[i], list[j]);
  }
}

}  // namespace

void kfold_folds(std::int64_t n, std::int64_t k, std::uint64_t seed, bool shuffle, std::int32_t* out) {
  if (k < 1 || n < 1) return;
  std::vector<std::int64_t> perm(n);
  for (std::int64_t s = 0; s < n; ++s) perm[s] = s;
  std::uint64_t state = seed;
  if (shuffle && n > 1) fisher_yates(perm, state);
  const std::int64_t q = n / k, r = n % k;
  std::int64_t pos = 0;
  for (std::int64_t t = 0; t < k && pos < n; ++t) {
    const std::int64_t take = q + (t < r ? 1 : 0);
    for (std::int64_t u = 0; u < take; ++u) out[perm[pos++]] = static_cast<std::int32_t>(t);
  }
}

int strat_folds(const std::int32_t* labels, std::int64_t n, std::int64_t max_label, std::int64_t k,
                std::uint64_t seed, bool shuffle, std::int32_t* out) {
  if (n <= 0) return -1;
  // Class codes fit int32: there are at most 2^31 distinct int32 labels.
  std::vector<std::int32_t> code(static_cast<std::size_t>(max_label) + 1, -1);
  std::vector<std::int32_t> enc(n);
  std::int32_t classes = 0;
  for (std::int64_t s = 0; s < n; ++s) {
    std::int32_t& c = code[labels[s]];
    if (c < 0) c = classes++;
    enc[s] = c;
  }
  std::vector<std::int64_t> count(classes, 0);
  for (std::int64_t s = 0; s < n; ++s) ++count[enc[s]];
  bool any_full = false;
  for (std::int64_t c = 0; c < classes; ++c) any_full = any_full || count[c] >= k;
  if (!any_full) return -1;

  std::vector<std::int64_t> start(classes + 1, 0);
  for (std::int64_t c = 0; c < classes; ++c) start[c + 1] = start[c] + count[c];
  std::vector<std::int64_t> order(n), cursor(start.begin(), start.end() - 1);
  for (std::int64_t s = 0; s < n; ++s) order[cursor[enc[s]]++] = s;

  // Numbers start[c] .. start[c] + count[c] - 1 go round-robin: fold f receives the p in
  // that range with p mod k = f, that is count / k of them plus one for the count mod k
  // residues from start[c] mod k on (wrapping). The list holds fold f that many times.
  std::uint64_t state = seed;
  std::vector<std::int32_t> list;
  for (std::int64_t c = 0; c < classes; ++c) {
    list.clear();
    list.reserve(count[c]);
    const std::int64_t lo = start[c], full = count[c] / k, rem = count[c] % k, s0 = lo % k;
    if (full > 0) {
      for (std::int64_t f = 0; f < k; ++f) {
        const std::int64_t d = f >= s0 ? f - s0 : f - s0 + k;
        list.insert(list.end(), full + (d < rem ? 1 : 0), static_cast<std::int32_t>(f));
      }
    } else {
      for (std::int64_t f = 0; f < s0 + rem - k; ++f) list.push_back(static_cast<std::int32_t>(f));
      for (std::int64_t f = s0; f < s0 + rem && f < k; ++f) list.push_back(static_cast<std::int32_t>(f));
    }
    if (shuffle) fisher_yates(list, state);
    for (std::int64_t t = 0; t < count[c]; ++t) out[order[lo + t]] = list[t];
  }
  return 0;
}

}  // namespace deruzo::x_prep::folds
