/*
 * Counts the distinct pre-token pieces of all documents, turns each into a word of token ids, then
 * keeps merging the heaviest adjacent pair until the vocabulary is full or no pair reaches the
 * minimum frequency. Pair counts live in an append-only table, and heap items carry the index of
 * their table entry. Heap items are not updated in place, so an item is valid only while its count
 * equals the table's. Each merge visits the words listed for the pair, takes their pairs out of
 * the counts, rewrites them and counts them again. Changed entries must be pushed before the next
 * step reads the heap.
 */
#include "tokenizer/train/bpe_train.hpp"

#include <string>

#include "common/refusal.hpp"
#include "core/fnv1a.hpp"
#include "core/parallel.hpp"
#include "tokenizer/impl/pretokenize.hpp"

namespace deruzo::tokenizer::train::bpe_train {
namespace {

// The mask keeps only low bits, so the high half of the product is folded down first; otherwise
// the upper key bits would not affect the slot. The mask must be a power of two minus one.
std::int64_t home(std::int64_t key, std::int64_t mask) {
  std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  return static_cast<std::int64_t>(h & static_cast<std::uint64_t>(mask));
}

// Distinct pieces in order of first appearance, with their counts.
struct PieceTable {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int64_t> starts, lengths, counts;
  // A slot holds piece index + 1, so 0 can mean free. The size stays a power of two, which lets `&
  // mask` wrap the probe.
  std::vector<std::int64_t> slots = std::vector<std::int64_t>(1024, 0);
  std::int64_t mask = 1023;

  // Linear probing: returns the slot that holds the piece, or the free slot where it belongs.
  // Lengths and bytes are compared because different pieces can share a hash. The loop ends only
  // because add() keeps at least half of the slots free.
  std::int64_t slot_of(const std::uint8_t* p, std::int64_t n, std::uint64_t h) const {
    std::int64_t s = static_cast<std::int64_t>(h & static_cast<std::uint64_t>(mask));
    for (;;) {
      const std::int64_t v = slots[static_cast<std::size_t>(s)];
      if (v == 0) return s;
      const auto k = static_cast<std::size_t>(v - 1);
      if (lengths[k] == n && std::equal(p, p + n, bytes.data() + starts[k])) return s;
      s = (s + 1) & mask;
    }
  }

  void add(const std::uint8_t* p, std::int64_t n, std::int64_t count = 1) {
    const std::int64_t s = slot_of(p, n, core::fnv1a64(p, static_cast<std::size_t>(n)));
    const std::int64_t v = slots[static_cast<std::size_t>(s)];
    if (v != 0) {
      counts[static_cast<std::size_t>(v - 1)] += count;
      return;
    }
    starts.push_back(static_cast<std::int64_t>(bytes.size()));
    lengths.push_back(n);
    counts.push_back(count);
    bytes.insert(bytes.end(), p, p + n);
    slots[static_cast<std::size_t>(s)] = static_cast<std::int64_t>(starts.size());
    // Growing comes after the insert, so the new piece is rehashed with the rest. In 1024 slots
    // the 513th piece triggers it, as 1026 > 1024.
    if (2 * static_cast<std::int64_t>(starts.size()) > static_cast<std::int64_t>(slots.size())) grow();
  }

  // Only the slots are rebuilt; piece indices and their order stay as they were. The new mask must
  // be set before slot_of runs, and since stored pieces are distinct, each probe ends at a free
  // slot.
  void grow() {
    slots.assign(2 * slots.size(), 0);
    mask = static_cast<std::int64_t>(slots.size()) - 1;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::uint8_t* p = bytes.data() + starts[k];
      const std::int64_t s = slot_of(p, lengths[k], core::fnv1a64(p, static_cast<std::size_t>(lengths[k])));
      slots[static_cast<std::size_t>(s)] = static_cast<std::int64_t>(k) + 1;
    }
  }
};

// Pieces of all documents in order of first appearance. Large inputs are counted in
// tasks over contiguous document ranges, whose tables are then folded in task order:
// a piece first seen in an earlier range, or earlier in the same range, comes first,
// which is its order of first appearance over all documents.
PieceTable count_pieces(const std::vector<std::vector<std::uint8_t>>& documents,
                        const impl::unicode_class::UnicodeClasses& classes) {
  auto count_range = [&](PieceTable& table, std::int64_t b, std::int64_t e) {
    for (std::int64_t d = b; d < e; ++d) {
      const auto& doc = documents[static_cast<std::size_t>(d)];
      impl::pretokenize::for_each_piece(doc.data(), static_cast<std::int64_t>(doc.size()), classes, 0,
                                        [&](std::int64_t s, std::int64_t t) { table.add(doc.data() + s, t - s); });
    }
  };
  std::int64_t total = 0;
  for (const auto& doc : documents) total += static_cast<std::int64_t>(doc.size());
  const auto count = static_cast<std::int64_t>(documents.size());
  // Under 1048576 bytes in total, or with fewer than two documents, everything is counted in a
  // single task without a fold.
  const std::int64_t tasks = total < (1 << 20) || count < 2 ? 1 : core::host_task_count(count, 1024);
  PieceTable pieces;
  if (tasks == 1) {
    count_range(pieces, 0, count);
    return pieces;
  }
  // Each task writes only its own table and its own failure string, so the tasks need no lock.
  std::vector<PieceTable> parts(static_cast<std::size_t>(tasks));
  // A pre-tokenizer refusal (a damaged class table only) is kept per task and the first
  // one in document order is raised after the tasks.
  std::vector<std::string> failures(static_cast<std::size_t>(tasks));
  core::host_parallelize(
      [&](std::int64_t t) {
        const auto [b, e] = core::task_range(t, count, tasks);
        try {
          count_range(parts[static_cast<std::size_t>(t)], b, e);
        } catch (const Refusal& r) {
          failures[static_cast<std::size_t>(t)] = r.what();
        }
      },
      tasks);
  for (const auto& f : failures) {
    if (!f.empty()) throw Refusal(f);
  }
  for (const auto& part : parts) {
    for (std::size_t k = 0; k < part.starts.size(); ++k) {
      // The whole count of the part is added, not 1, so a piece seen 3 times in one range and 2 in
      // another ends at 5.
      pieces.add(part.bytes.data() + part.starts[k], part.lengths[k], part.counts[k]);
    }
  }
  return pieces;
}

// Looking at the last element is enough to drop repeats within one word, because callers handle a
// word's pairs in one run. Across steps a word can still be listed twice, which the merge loop
// tolerates.
void append_occurrence(std::vector<std::int64_t>& list, std::int64_t w) {
  if (list.empty() || list.back() != w) list.push_back(w);
}

}  // namespace

std::optional<std::int64_t> PairTable::find(std::int64_t key) const {
  for (std::int64_t s = home(key, mask);; s = (s + 1) & mask) {
    const std::int64_t v = slots[static_cast<std::size_t>(s)];
    if (v == 0) return std::nullopt;
    if (keys[static_cast<std::size_t>(v - 1)] == key) return v - 1;
  }
}

// Returns the entry's index, which stays valid for good because entries are neither moved nor
// removed. References into the vectors do not: adding an entry may reallocate them.
std::int64_t PairTable::find_or_add(std::int64_t key) {
  std::int64_t s = home(key, mask);
  for (;; s = (s + 1) & mask) {
    const std::int64_t v = slots[static_cast<std::size_t>(s)];
    if (v == 0) break;
    if (keys[static_cast<std::size_t>(v - 1)] == key) return v - 1;
  }
  const auto e = static_cast<std::int64_t>(keys.size());
  keys.push_back(key);
  counts.push_back(0);
  pushed.push_back(0);
  // Steps count from 0, so -1 makes a new entry look untouched in whichever step creates it.
  stamps.push_back(-1);
  occurrences.emplace_back();
  slots[static_cast<std::size_t>(s)] = e + 1;
  if (2 * (e + 1) > mask + 1) _grow();
  return e;
}

void PairTable::_grow() {
  slots.assign(2 * slots.size(), 0);
  mask = 2 * mask + 1;
  for (std::size_t e = 0; e < keys.size(); ++e) {
    std::int64_t s = home(keys[e], mask);
    while (slots[static_cast<std::size_t>(s)] != 0) s = (s + 1) & mask;
    slots[static_cast<std::size_t>(s)] = static_cast<std::int64_t>(e) + 1;
  }
}

void PairHeap::push(std::int64_t count, std::int64_t key, std::int64_t entry) {
  counts.push_back(count);
  keys.push_back(key);
  entries.push_back(entry);
  std::size_t i = counts.size() - 1;
  auto swap_items = [&](std::size_t a, std::size_t b) {
    std::swap(counts[a], counts[b]);
    std::swap(keys[a], keys[b]);
    std::swap(entries[a], entries[b]);
  };
  while (i > 0) {
    const std::size_t p = (i - 1) / 2;
    if (!above(i, p)) break;
    swap_items(i, p);
    i = p;
  }
}

// The heap must not be empty, since n - 1 would wrap. The top is swapped with the last item and
// dropped, then the item now at the top sinks below any child that ranks above it.
void PairHeap::pop() {
  auto swap_items = [&](std::size_t a, std::size_t b) {
    std::swap(counts[a], counts[b]);
    std::swap(keys[a], keys[b]);
    std::swap(entries[a], entries[b]);
  };
  const std::size_t n = counts.size();
  swap_items(0, n - 1);
  counts.pop_back();
  keys.pop_back();
  entries.pop_back();
  const std::size_t m = n - 1;
  for (std::size_t i = 0;;) {
    std::size_t best = i;
    if (2 * i + 1 < m && above(2 * i + 1, best)) best = 2 * i + 1;
    if (2 * i + 2 < m && above(2 * i + 2, best)) best = 2 * i + 2;
    if (best == i) break;
    swap_items(i, best);
    i = best;
  }
}

TrainedVocabulary train_bpe(const std::vector<std::vector<std::uint8_t>>& documents,
                            const impl::unicode_class::UnicodeClasses& classes, std::int64_t vocab_size,
                            std::int64_t min_frequency, bool break_ties_high) {
  if (vocab_size < 256) {
    throw Refusal("train_bpe: vocab_size " + std::to_string(vocab_size) + " is below the 256 single-byte tokens");
  }
  // left * vocab_size + right must fit int64 for every pair of ids below vocab_size.
  if (vocab_size > 3037000499) {
    throw Refusal("train_bpe: vocab_size " + std::to_string(vocab_size) +
                  " is above 3037000499; pair keys would overflow int64");
  }
  if (min_frequency < 1) {
    throw Refusal("train_bpe: min_frequency " + std::to_string(min_frequency) + " must be at least 1");
  }
  const PieceTable pieces = count_pieces(documents, classes);
  TrainedVocabulary v;
  v.distinct_pieces = static_cast<std::int64_t>(pieces.starts.size());
  std::vector<std::vector<std::int64_t>> words(pieces.starts.size());
  // Ids 0 to 255 are the single bytes in order, so a piece's byte values are already its first
  // token ids.
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::uint8_t* p = pieces.bytes.data() + pieces.starts[w];
    words[w].assign(p, p + pieces.lengths[w]);
  }
  const std::vector<std::int64_t>& word_count = pieces.counts;
  for (int i = 0; i < 256; ++i) {
    v.bytes.push_back(static_cast<std::uint8_t>(i));
    v.starts.push_back(i);
    v.lengths.push_back(1);
  }
  PairTable table;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto& word = words[w];
    for (std::size_t p = 0; p + 1 < word.size(); ++p) {
      const std::int64_t e = table.find_or_add(word[p] * vocab_size + word[p + 1]);
      // Each position counts with the piece's weight, overlaps included: "aaa" seen 4 times adds 8
      // to the pair (a, a), while the word is listed once.
      table.counts[static_cast<std::size_t>(e)] += word_count[w];
      append_occurrence(table.occurrences[static_cast<std::size_t>(e)], static_cast<std::int64_t>(w));
    }
  }
  PairHeap heap;
  heap.break_ties_high = break_ties_high;
  for (std::size_t e = 0; e < table.keys.size(); ++e) {
    // `pushed` remembers the count last offered to the heap, so a step can tell which entries need
    // a new item.
    table.pushed[e] = table.counts[e];
    heap.push(table.counts[e], table.keys[e], static_cast<std::int64_t>(e));
  }
  auto stale = [&](std::size_t item) {
    return heap.counts[item] != table.counts[static_cast<std::size_t>(heap.entries[item])];
  };
  std::vector<std::int64_t> touched;
  std::int64_t step = 0;
  while (static_cast<std::int64_t>(v.starts.size()) < vocab_size) {
    while (!heap.empty() && stale(0)) heap.pop();
    if (heap.empty()) break;
    const std::int64_t best = heap.counts[0];
    // The top is now the highest current count, so if it is too low no other pair can qualify.
    if (best < min_frequency) break;
    const std::int64_t e = heap.entries[0], k = heap.keys[0];
    heap.pop();
    bool tied = false;
    while (!heap.empty()) {
      // Outdated items must go before the tie test, or an old count could pass for a tie. Items of
      // the chosen entry go too, so a pair is not tied with itself.
      if (stale(0) || heap.entries[0] == e) {
        heap.pop();
        continue;
      }
      tied = heap.counts[0] == best;
      break;
    }
    // Undoes the pair key: with vocab_size 1000, key 97098 gives left 97 and right 98.
    const std::int64_t left = k / vocab_size, right = k % vocab_size;
    const auto t = static_cast<std::int64_t>(v.starts.size());
    // The start must be taken before the joined bytes are appended, while the size of `bytes` is
    // still the new token's first position.
    v.starts.push_back(static_cast<std::int64_t>(v.bytes.size()));
    v.lengths.push_back(v.lengths[static_cast<std::size_t>(left)] + v.lengths[static_cast<std::size_t>(right)]);
    std::vector<std::uint8_t> joined;  // read before appending: `bytes` may move
    for (const std::int64_t part : {left, right}) {
      const auto* first = v.bytes.data() + v.starts[static_cast<std::size_t>(part)];
      joined.insert(joined.end(), first, first + v.lengths[static_cast<std::size_t>(part)]);
    }
    v.bytes.insert(v.bytes.end(), joined.begin(), joined.end());
    v.merge_lefts.push_back(left);
    v.merge_rights.push_back(right);
    // The list is moved out because find_or_add below may reallocate `occurrences` while this loop
    // is still walking it.
    const std::vector<std::int64_t> occ = std::move(table.occurrences[static_cast<std::size_t>(e)]);
    table.occurrences[static_cast<std::size_t>(e)].clear();
    touched.clear();
    auto touch = [&](std::int64_t entry) {
      if (table.stamps[static_cast<std::size_t>(entry)] != step) {
        table.stamps[static_cast<std::size_t>(entry)] = step;
        touched.push_back(entry);
      }
    };
    for (const std::int64_t w : occ) {
      auto& word = words[static_cast<std::size_t>(w)];
      bool holds = false;
      // Lists are not pruned when a word changes, so a listed word may have lost the pair to an
      // earlier merge, or may have been rewritten already in this step. Such words are skipped.
      for (std::size_t p = 0; p + 1 < word.size() && !holds; ++p) holds = word[p] == left && word[p + 1] == right;
      if (!holds) continue;
      const std::int64_t c = word_count[static_cast<std::size_t>(w)];
      // All pairs of the word are taken out and, after the rewrite, all are put back. Pairs the
      // merge did not affect end at the same count, so no neighbour cases are needed.
      for (std::size_t p = 0; p + 1 < word.size(); ++p) {
        const auto found = table.find(word[p] * vocab_size + word[p + 1]);
        if (!found) throw Refusal("train_bpe: a counted pair has no entry");
        table.counts[static_cast<std::size_t>(*found)] -= c;
        touch(*found);
      }
      // Rewrites in place, left to right; o never passes r, so unread ids are not overwritten.
      // Merging (97, 97) into 256 turns 97 97 97 into 256 97.
      std::size_t o = 0;
      for (std::size_t r = 0; r < word.size(); ++o) {
        if (r + 1 < word.size() && word[r] == left && word[r + 1] == right) {
          word[o] = t;
          r += 2;
        } else {
          word[o] = word[r];
          r += 1;
        }
      }
      word.resize(o);
      for (std::size_t p = 0; p + 1 < word.size(); ++p) {
        const std::int64_t e2 = table.find_or_add(word[p] * vocab_size + word[p + 1]);
        table.counts[static_cast<std::size_t>(e2)] += c;
        touch(e2);
        // A pair without t was already adjacent in this word before the rewrite, so its list names
        // the word already; only pairs with the new id need adding.
        if (word[p] == t || word[p + 1] == t) append_occurrence(table.occurrences[static_cast<std::size_t>(e2)], w);
      }
    }
    if (table.counts[static_cast<std::size_t>(e)] != 0) {
      throw Refusal("train_bpe: the merged pair is still counted " +
                    std::to_string(table.counts[static_cast<std::size_t>(e)]) + " times after its merge");
    }
    for (const std::int64_t u : touched) {
      const auto ui = static_cast<std::size_t>(u);
      // Unchanged entries keep their valid heap item. Changed ones get a new item and the old one
      // turns stale; a count of zero gets none, as it can no longer be merged.
      if (table.counts[ui] != table.pushed[ui]) {
        table.pushed[ui] = table.counts[ui];
        if (table.counts[ui] > 0) heap.push(table.counts[ui], table.keys[ui], u);
      }
    }
    v.tied_merges += tied ? 1 : 0;
    ++step;
  }
  return v;
}

}  // namespace deruzo::tokenizer::train::bpe_train
