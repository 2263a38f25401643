/*
 * Groups rows by inverted list, grows such a grouping by new rows, and walks several lists
 * together in row id order. Building and growing both count rows per list, turn the counts into
 * offsets by a running sum, then place rows through one write cursor per list. Because rows are
 * placed in ascending order, ids ascend within a list, and the merge depends on this: it compares
 * only the front id of each probed list. Disagreeing arguments raise Refusal, while broken offsets
 * given to the growing step abort.
 */
#include "ivf/checks/list_layout.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::ivf::checks {

namespace {
// Casts without a check: a negative value would wrap to a huge size, so callers rule it out first.
std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
}  // namespace

ListLayout build_list_layout(std::span<const std::uint32_t> labels, std::span<const float> x, std::int64_t n_rows,
                             std::int64_t dim, std::int64_t n_lists, bool copy_vectors) {
  if (static_cast<std::int64_t>(labels.size()) != n_rows) {
    throw Refusal("build_list_layout: labels has " + std::to_string(labels.size()) + " entries, expected n_rows = " +
                  std::to_string(n_rows));
  }
  if (static_cast<std::int64_t>(x.size()) != n_rows * dim) {
    throw Refusal("build_list_layout: x has " + std::to_string(x.size()) + " values, expected n_rows * dim = " +
                  std::to_string(n_rows * dim));
  }
  // A negative n_lists counts as zero lists here, which keeps the vector sizes below from
  // wrapping. With no lists the first row is refused by the label check, and with no rows the
  // offsets are just {0}.
  const std::int64_t lists = n_lists > 0 ? n_lists : 0;
  std::vector<std::int32_t> counts(sz(lists), 0);
  for (std::int64_t r = 0; r < n_rows; ++r) {
    const std::uint32_t l = labels[sz(r)];
    // The label is widened to 64 bits for the comparison, so 0xffffffff stays a large positive
    // number and does not turn into -1. The test has to come before the count, which is indexed by
    // the label.
    if (static_cast<std::int64_t>(l) >= n_lists) {
      throw Refusal("build_list_layout: row " + std::to_string(r) + " carries label " + std::to_string(l) +
                    ", outside [0, " + std::to_string(n_lists) + ")");
    }
    ++counts[l];
  }
  ListLayout out{n_lists, n_rows, dim, {}, {}, {}};
  out.offsets.assign(sz(lists) + 1, 0);
  // Counts {2, 0, 3} give offsets {0, 2, 2, 5}; an empty list shows as two equal offsets.
  for (std::int64_t l = 0; l < lists; ++l) out.offsets[sz(l) + 1] = out.offsets[sz(l)] + counts[sz(l)];
  // The next free slot of each list. The final offset is left out because it is the end of the
  // last list, not a start.
  std::vector<std::int32_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  out.ids.assign(sz(n_rows), 0);
  if (copy_vectors) out.data.assign(sz(n_rows * dim), 0.0f);
  for (std::int64_t r = 0; r < n_rows; ++r) {
    // Labels {1, 0, 1} give offsets {0, 1, 3}: row 0 takes slot 1, row 1 slot 0 and row 2 slot 2,
    // so ids become {1, 0, 2}.
    const std::int32_t p = cursor[labels[sz(r)]]++;
    out.ids[sz(p)] = static_cast<std::uint32_t>(r);
    // With dim 0 both buffers are empty and may have null pointers, so the copy is skipped.
    if (copy_vectors && dim > 0) {
      std::memcpy(out.data.data() + sz(p) * sz(dim), x.data() + sz(r) * sz(dim), sz(dim) * sizeof(float));
    }
  }
  return out;
}

ListLayout extend_list_layout(std::span<const std::int32_t> offsets, std::span<const std::uint32_t> ids,
                              std::span<const float> data, std::int64_t n_rows, std::int64_t dim,
                              std::int64_t n_lists, std::span<const std::uint32_t> new_labels,
                              std::span<const float> new_x) {
  // The sign tests come first; together with the size test they guarantee that offsets has at
  // least one entry, which the reads of offsets[0] and offsets[n_lists] need.
  if (n_lists < 0 || n_rows < 0 || dim < 0 || static_cast<std::int64_t>(offsets.size()) != n_lists + 1 ||
      static_cast<std::int64_t>(ids.size()) != n_rows || static_cast<std::int64_t>(data.size()) != n_rows * dim) {
    throw Refusal("extend_list_layout: the index arrays disagree with n_rows, dim and n_lists");
  }
  // Callers pass validated indexes; offsets that do not run from 0 to n_rows, or a total
  // past the int32 offsets, are a bug.
  if (offsets[0] != 0 || offsets[sz(n_lists)] != n_rows) DERUZO_ABORT("extend_list_layout: bad offsets");
  // Non-decreasing offsets that run from 0 to n_rows keep every list's range inside ids and data,
  // which the block copies below rely on.
  for (std::int64_t l = 0; l < n_lists; ++l) {
    if (offsets[sz(l) + 1] < offsets[sz(l)]) DERUZO_ABORT("extend_list_layout: bad offsets");
  }
  const std::int64_t n_new = static_cast<std::int64_t>(new_labels.size());
  if (static_cast<std::int64_t>(new_x.size()) != n_new * dim) {
    throw Refusal("extend_list_layout: new_labels has " + std::to_string(n_new) + " entries and new_x " +
                  std::to_string(new_x.size()) + " values, expected " + std::to_string(n_new) + " and " +
                  std::to_string(n_new * dim));
  }
  // Every new offset is at most this total, so the narrowing cast to int32 below loses nothing.
  if (n_rows + n_new > std::int64_t{0x7fffffff}) DERUZO_ABORT("extend_list_layout: more rows than int32 offsets hold");
  std::vector<std::int64_t> added(sz(n_lists), 0);
  for (std::int64_t r = 0; r < n_new; ++r) {
    const std::uint32_t l = new_labels[sz(r)];
    if (static_cast<std::int64_t>(l) >= n_lists) {
      throw Refusal("extend_list_layout: new row " + std::to_string(r) + " carries label " + std::to_string(l) +
                    ", outside [0, " + std::to_string(n_lists) + ")");
    }
    ++added[l];
  }
  const std::int64_t total = n_rows + n_new;
  ListLayout out{n_lists, total, dim, {}, {}, {}};
  out.offsets.assign(sz(n_lists) + 1, 0);
  for (std::int64_t l = 0; l < n_lists; ++l) {
    // Old offsets {0, 2, 5} with one row added to list 0 become {0, 3, 6}.
    out.offsets[sz(l) + 1] =
        static_cast<std::int32_t>(out.offsets[sz(l)] + (offsets[sz(l) + 1] - offsets[sz(l)]) + added[sz(l)]);
  }
  out.ids.assign(sz(total), 0);
  out.data.assign(sz(total * dim), 0.0f);
  std::vector<std::int64_t> cursor(sz(n_lists), 0);
  for (std::int64_t l = 0; l < n_lists; ++l) {
    // The old rows of a list move as one block from slot a to slot `to`, which keeps their order
    // and their ids.
    const std::int64_t a = offsets[sz(l)], rows = offsets[sz(l) + 1] - a, to = out.offsets[sz(l)];
    if (rows > 0) {
      std::memcpy(out.ids.data() + to, ids.data() + a, sz(rows) * sizeof(std::uint32_t));
      std::memcpy(out.data.data() + to * dim, data.data() + a * dim, sz(rows * dim) * sizeof(float));
    }
    // New rows start right behind the old ones of the same list.
    cursor[sz(l)] = to + std::max<std::int64_t>(rows, 0);
  }
  for (std::int64_t r = 0; r < n_new; ++r) {
    const std::int64_t p = cursor[new_labels[sz(r)]]++;
    // As long as the old ids are below n_rows, the new ones are larger, so ids that ascended
    // within a list still do.
    out.ids[sz(p)] = static_cast<std::uint32_t>(n_rows + r);
    std::memcpy(out.data.data() + p * dim, new_x.data() + r * dim, sz(dim) * sizeof(float));
  }
  return out;
}

std::vector<std::int32_t> merge_probed_lists(const ListLayout& layout, std::span<const std::uint32_t> probe_list_ids,
                                             std::int64_t n_probes) {
  if (static_cast<std::int64_t>(probe_list_ids.size()) < n_probes) {
    throw Refusal("merge_probed_lists: probe_list_ids has " + std::to_string(probe_list_ids.size()) +
                  " entries, expected at least n_probes = " + std::to_string(n_probes));
  }
  const std::size_t np = n_probes > 0 ? sz(n_probes) : 0;
  std::vector<std::int64_t> head(np), end(np);
  std::int64_t total = 0;
  for (std::size_t p = 0; p < np; ++p) {
    const std::uint32_t l = probe_list_ids[p];
    if (static_cast<std::int64_t>(l) >= layout.n_lists) {
      throw Refusal("merge_probed_lists: probe " + std::to_string(p) + " names list " + std::to_string(l) +
                    ", outside [0, " + std::to_string(layout.n_lists) + ")");
    }
    head[p] = layout.offsets[l];
    end[p] = layout.offsets[l + 1];
    total += end[p] - head[p];
    // A repeated list would put its slots into the result twice, so each probe is compared with
    // all earlier ones.
    for (std::size_t q = 0; q < p; ++q) {
      if (probe_list_ids[q] == l) {
        throw Refusal("merge_probed_lists: list " + std::to_string(l) + " appears at probe " + std::to_string(q) +
                      " and probe " + std::to_string(p) +
                      ". The coarse selection's key is a total order over distinct list ids, so a repeat means the "
                      "selector returned a multiset.");
      }
    }
  }
  std::vector<std::int32_t> slots;
  if (total <= 0) return slots;
  slots.reserve(sz(total));
  for (std::int64_t e = 0; e < total; ++e) {
    // best == np means that no unread row has been found yet in this round.
    std::size_t best = np;
    // Each emitted slot costs one pass over the heads. If slots 0 and 1 carry ids {1, 4} and slots
    // 2 and 3 carry {2, 3}, the result is 0, 2, 3, 1.
    for (std::size_t p = 0; p < np; ++p) {
      if (head[p] < end[p] && (best == np || layout.ids[sz(head[p])] < layout.ids[sz(head[best])])) best = p;
    }
    if (best == np) {
      throw Refusal("merge_probed_lists: ran out of heads with " + std::to_string(e) + " of " + std::to_string(total) +
                    " candidates emitted; the offsets and the list contents disagree");
    }
    slots.push_back(static_cast<std::int32_t>(head[best]++));
  }
  return slots;
}

}  // namespace deruzo::ivf::checks
