// deruzo_tokens: batch and corpus encoding over parallel tasks, batch decoding of Python
// id rows, and the gather of training rows from an id array.
#include <algorithm>
#include <memory>

#include "bindings/deruzo_tokens/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/parallel.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
namespace hostptr = deruzo::bindings::hostptr;

namespace deruzo_tokens {
namespace {

// Encodes documents [starts[d], ends[d]) of `src` into an id scratch indexed by byte
// offset. Documents must not overlap: each writes only the scratch entries of its span
// (a document never yields more ids than bytes), its count and its failure flag.
struct DocumentRun {
  const deruzo::tokenizer::encoding::BpeTokenizer* tokenizer;
  const std::uint8_t* src;
  const std::int64_t* starts;
  const std::int64_t* ends;
  bool ordinary;  // corpus documents ignore the end-of-text special
  bool allow_endoftext;
  std::vector<std::int64_t> counts, failed;
  // Left uninitialised: only the entries a document wrote are read back.
  std::unique_ptr<std::int32_t[]> scratch;

  // `bytes` and `ids` are the task's own lists, reused from document to document.
  void document(std::int64_t d, std::vector<std::uint8_t>& bytes, std::vector<std::int64_t>& ids) {
    const std::int64_t s = starts[d], n = ends[d] - s;
    if (n > 0 && src == nullptr) {
      failed[static_cast<std::size_t>(d)] = 1;
      return;
    }
    bytes.assign(src + (n > 0 ? s : 0), src + (n > 0 ? s + n : 0));
    ids.clear();
    try {
      if (ordinary) {
        tokenizer->append_ordinary(ids, bytes.data(), n);
      } else {
        tokenizer->append_encoded(ids, bytes.data(), n, allow_endoftext);
      }
      for (std::size_t k = 0; k < ids.size(); ++k) scratch[static_cast<std::size_t>(s) + k] = static_cast<std::int32_t>(ids[k]);
      counts[static_cast<std::size_t>(d)] = static_cast<std::int64_t>(ids.size());
    } catch (const Refusal&) {
      failed[static_cast<std::size_t>(d)] = 1;
    }
  }

  std::int64_t documents = 0, tasks = 1;

  // Runs body(task, begin, end) for every task's contiguous range of documents.
  template <class Body>
  void over_tasks(Body&& body) const {
    auto task = [&](std::int64_t t) {
      const auto [b, e] = deruzo::core::task_range(t, documents, tasks);
      body(t, b, e);
    };
    if (tasks == 1) {
      task(0);
    } else {
      deruzo::core::host_parallelize(task, tasks);
    }
  }

  void run(std::int64_t count, std::int64_t n_bytes, std::int64_t scratch_size) {
    documents = count;
    counts.assign(static_cast<std::size_t>(documents), 0);
    failed.assign(static_cast<std::size_t>(documents), 0);
    scratch = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(scratch_size));
    if (documents < 1) return;
    tasks = _document_tasks(documents, n_bytes);
    over_tasks([&](std::int64_t, std::int64_t b, std::int64_t e) {
      std::vector<std::uint8_t> bytes;
      std::vector<std::int64_t> ids;
      for (std::int64_t d = b; d < e; ++d) document(d, bytes, ids);
    });
  }

  // Total id count; refuses "<call>: internal document encode failed" at the first
  // failed document.
  std::int64_t total(const char* call) const {
    std::int64_t t = 0;
    for (std::int64_t d = 0; d < documents; ++d) {
      if (failed[static_cast<std::size_t>(d)]) throw Refusal(std::string(call) + ": internal document encode failed");
      t += counts[static_cast<std::size_t>(d)];
    }
    return t;
  }

  // Writes every document's ids in document order to out, in the tasks of the encode (the
  // first write to a fresh caller buffer costs page faults worth spreading); returns the
  // largest id (-1 for none) and the number of ids of 256 or more.
  std::pair<std::int64_t, std::int64_t> write_ids(std::int32_t* out) const {
    std::vector<std::int64_t> at(static_cast<std::size_t>(documents) + 1, 0);
    for (std::int64_t d = 0; d < documents; ++d) {
      at[static_cast<std::size_t>(d) + 1] = at[static_cast<std::size_t>(d)] + counts[static_cast<std::size_t>(d)];
    }
    std::vector<std::int64_t> largest(static_cast<std::size_t>(tasks), -1), wide(static_cast<std::size_t>(tasks), 0);
    over_tasks([&](std::int64_t t, std::int64_t b, std::int64_t e) {
      std::int64_t big = -1, many = 0;
      for (std::int64_t d = b; d < e; ++d) {
        const std::int32_t* first = scratch.get() + starts[d];
        std::int32_t* to = out + at[static_cast<std::size_t>(d)];
        for (std::int64_t k = 0; k < counts[static_cast<std::size_t>(d)]; ++k) {
          big = std::max<std::int64_t>(big, first[k]);
          many += first[k] >= 256;
          to[k] = first[k];
        }
      }
      largest[static_cast<std::size_t>(t)] = big;
      wide[static_cast<std::size_t>(t)] = many;
    });
    std::int64_t big = -1, many = 0;
    for (std::size_t t = 0; t < largest.size(); ++t) {
      big = std::max(big, largest[t]);
      many += wide[t];
    }
    return {big, many};
  }
};

}  // namespace

void _cut_documents(const std::uint8_t* data, const std::vector<std::int64_t>& boundaries, std::int64_t lo,
                    std::int64_t hi, std::int64_t document_bytes, std::vector<std::int64_t>& starts,
                    std::vector<std::int64_t>& ends) {
  std::vector<std::int64_t> cuts{lo};
  for (const std::int64_t b : boundaries) {
    if (lo < b && b < hi) cuts.push_back(b);
  }
  cuts.push_back(hi);
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    std::int64_t v = cuts[i];
    const std::int64_t e = cuts[i + 1];
    while (v < e) {
      std::int64_t end = e;
      // Compared as a distance: v + document_bytes can pass int64.
      if (document_bytes < e - v) {
        end = v + document_bytes;
        for (std::int64_t q = v + document_bytes - 1; q >= v; --q) {
          if (data[q] == 0x0A) {
            end = q + 1;
            break;
          }
        }
      }
      starts.push_back(v);
      ends.push_back(end);
      v = end;
    }
  }
}

PyObject* bpe_encode_batch_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    auto h = kBpeHandle.get(args[0]);
    PyObject* dims = args[5];
    deruzo::bindings::require_count(
        dims, {4, "bpe_encode_batch: dims must be [n_docs, n_bytes, out_cap, allow_endoftext]", false});
    const std::int64_t n_docs = _index_item(dims, 0), n_bytes = _index_item(dims, 1),
                       out_cap = _index_item(dims, 2);
    bool allow = false;
    {
      Item flag(dims, 3);
      allow = _flag(flag.get(), "allow_endoftext");
    }
    auto nonneg = [](const char* what, std::int64_t v) {
      if (v < 0) throw Refusal(std::string("bpe_encode_batch: ") + what + " must be >= 0, got " + std::to_string(v));
    };
    nonneg("n_docs", n_docs);
    nonneg("n_bytes", n_bytes);
    nonneg("out_cap", out_cap);
    hostptr::checked_count(n_docs, 1, "bpe_encode_batch");
    hostptr::checked_count(n_bytes, 1, "bpe_encode_batch");
    hostptr::checked_count(out_cap, 1, "bpe_encode_batch");
    if (n_docs == 0) return PyLong_FromLong(0);
    // Every document is read (and the lengths copied) before the counts and then the ids
    // (out_cap of room) are written: only the two outputs meeting take the scope.
    Buffers call(kArgs, "bpe_encode_batch");
    call.reads_first();
    const std::int64_t src = n_bytes != 0 ? _index(args[1]) : 0;
    const std::uint8_t* bytes = call.at<const std::uint8_t>(As::read, src, n_bytes);
    const std::int64_t lengths_addr = _index(args[2]);
    const std::int64_t* lengths = call.at<const std::int64_t>(As::read, lengths_addr, n_docs);
    const std::int64_t dst = out_cap != 0 ? _index(args[3]) : 0;
    std::int32_t* ids = call.at<std::int32_t>(As::write, dst, out_cap);
    const std::int64_t counts_addr = _index(args[4]);
    std::int64_t* counts = call.at<std::int64_t>(As::write, counts_addr, n_docs);
    std::int64_t total = 0;
    {
      Unlocked nogil;
      const auto offset = _document_offsets("bpe_encode_batch", lengths, n_docs, n_bytes);
      DocumentRun run{&*h->tokenizer, bytes, offset.data(), offset.data() + 1, false, allow, {}, {}, nullptr};
      run.run(n_docs, n_bytes, n_bytes);
      total = run.total("bpe_encode_batch");
      if (total > out_cap) {
        throw Refusal("bpe_encode_batch: " + std::to_string(total) + " ids do not fit an output of " +
                      std::to_string(out_cap) + "; nothing written");
      }
      hostptr::require_address(counts_addr, "int64");
      if (total > 0) hostptr::require_address(dst, "int32");
      const PlacedScope scope(call.placement());
      std::copy(run.counts.begin(), run.counts.end(), counts);
      if (total > 0) run.write_ids(ids);
    }
    return PyLong_FromLongLong(total);
  });
}

PyObject* bpe_encode_corpus_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    auto h = kBpeHandle.get(args[0]);
    PyObject* addrs = args[1];
    PyObject* params = args[2];
    const std::int64_t n_bytes = _index_item(params, 0), n_boundaries = _index_item(params, 1);
    const std::int64_t document_bytes = _index_item(params, 2), out_cap = _index_item(params, 3);
    if (document_bytes < 1) throw Refusal("ValueError: document_bytes must be >= 1");
    for (const std::int64_t size : {n_bytes, n_boundaries, out_cap}) {
      if (size > 0) hostptr::checked_count(size, 1, "bpe_encode_corpus");
    }
    // The corpus is read and the boundaries copied before the positions, the ids (out_cap of
    // room) and the stats are written: only outputs meeting take the scope.
    Buffers call(kArgs, "bpe_encode_corpus");
    call.reads_first();
    const std::int64_t src = n_bytes > 0 ? _index_item(addrs, 0) : 0;
    const std::uint8_t* bytes = call.at<const std::uint8_t>(As::read, src, n_bytes);
    const std::int64_t boundaries_addr = _index_item(addrs, 1);
    const auto boundaries = _i64_listed(call, boundaries_addr, n_boundaries);
    // Boundaries inside the corpus must not go back: overlapping documents would share
    // id scratch entries.
    std::int64_t highest = 0;
    for (std::size_t j = 0; j < boundaries.size(); ++j) {
      const std::int64_t b = boundaries[j];
      if (b <= 0 || b >= n_bytes) continue;
      if (b < highest) {
        throw Refusal("bpe_encode_corpus: boundary " + std::to_string(j) + " (" + std::to_string(b) +
                      ") is below an earlier boundary inside the corpus");
      }
      highest = b;
    }
    const std::int64_t dst = out_cap > 0 ? _index_item(addrs, 2) : 0;
    std::int32_t* ids = call.at<std::int32_t>(As::write, dst, out_cap);
    const std::int64_t positions_addr = _index_item(addrs, 3);
    std::int64_t* positions = call.at<std::int64_t>(As::write, positions_addr, n_boundaries);
    const std::int64_t stats_addr = _index_item(addrs, 4);
    std::int64_t* stats = call.at<std::int64_t>(As::write, stats_addr, 3);
    std::int64_t total = 0;
    {
      Unlocked nogil;
      std::vector<std::int64_t> starts, ends;
      if (n_bytes > 0) {
        hostptr::require_address(src, "uint8");
        _cut_documents(bytes, boundaries, 0, n_bytes, document_bytes, starts, ends);
      }
      const auto documents = static_cast<std::int64_t>(starts.size());
      DocumentRun run{&*h->tokenizer, bytes, starts.data(), ends.data(), true, false, {}, {}, nullptr};
      run.run(documents, n_bytes, std::max<std::int64_t>(n_bytes, 1));
      total = run.total("bpe_encode_corpus");
      if (total > out_cap) {
        throw Refusal("bpe_encode_corpus: " + std::to_string(total) + " ids do not fit an output of " +
                      std::to_string(out_cap) + "; nothing written");
      }
      hostptr::require_address(positions_addr, "int64");
      if (total > 0) hostptr::require_address(dst, "int32");
      hostptr::require_address(stats_addr, "int64");
      const PlacedScope scope(call.placement());
      std::size_t j = 0;
      std::int64_t p = 0;
      for (std::int64_t d = 0; d < documents; ++d) {
        const std::int64_t s = starts[static_cast<std::size_t>(d)];
        while (j < boundaries.size() && boundaries[j] < s) ++j;
        if (j < boundaries.size() && boundaries[j] == s) positions[j++] = p;
        p += run.counts[static_cast<std::size_t>(d)];
      }
      const auto [largest, wide] = total > 0 ? run.write_ids(ids) : std::pair<std::int64_t, std::int64_t>{-1, 0};
      for (std::size_t i = 0; i < boundaries.size(); ++i) {
        if (boundaries[i] >= n_bytes) positions[i] = total;
      }
      const std::int64_t stat[3] = {documents, largest, wide};
      std::copy(stat, stat + 3, stats);
    }
    return PyLong_FromLongLong(total);
  });
}

PyObject* bpe_decode_batch_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    auto h = kBpeHandle.get(args[0]);
    const Py_ssize_t rows = deruzo::bindings::seq_length(args[1]);
    const std::int64_t out_cap = _index(args[3]);
    const std::int64_t n = h->tokenizer->special_id();
    std::vector<std::int64_t> sizes;
    std::vector<std::uint8_t> bytes;
    for (Py_ssize_t i = 0; i < rows; ++i) {
      Item row(args[1], i);
      const auto ids = _ids_from_seq(row.get());
      for (std::size_t p = 0; p < ids.size(); ++p) {
        if (ids[p] < 0 || ids[p] > n) {
          throw Refusal("ValueError: id " + std::to_string(ids[p]) + " at position " + std::to_string(p) +
                        " is outside [0, " + std::to_string(n + 1) + ")");
        }
      }
      const std::size_t before = bytes.size();
      h->tokenizer->append_decoded(bytes, ids.data(), static_cast<std::int64_t>(ids.size()));
      sizes.push_back(static_cast<std::int64_t>(bytes.size() - before));
    }
    const auto total = static_cast<std::int64_t>(bytes.size());
    if (total > out_cap) {
      throw Refusal("bpe_decode_batch: " + std::to_string(total) + " bytes do not fit " + std::to_string(out_cap));
    }
    const std::int64_t sizes_addr = rows > 0 ? _index(args[4]) : 0;
    if (rows > 0) hostptr::require_address(sizes_addr, "int64");
    const std::int64_t dst = total > 0 ? _index(args[2]) : 0;
    if (total > 0) hostptr::require_address(dst, "uint8");
    // The ids come from Python objects: only the sizes meeting the bytes (out_cap of room)
    // take the scope.
    Buffers call(kArgs, "bpe_decode_batch");
    std::int64_t* sizes_out = call.at<std::int64_t>(As::write, sizes_addr, rows);
    std::uint8_t* bytes_out = total > 0 ? call.at<std::uint8_t>(As::write, dst, out_cap) : nullptr;
    const PlacedScope scope(call.placement());
    std::copy(sizes.begin(), sizes.end(), sizes_out);
    std::copy(bytes.begin(), bytes.end(), bytes_out);
    return PyLong_FromLongLong(total);
  });
}

PyObject* tokens_gather_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* dims = args[1];
    const std::int64_t n_ids = _index_item(dims, 0), n_rows = _index_item(dims, 1),
                       seq_len = _index_item(dims, 2);
    const std::int64_t base = _index_item(dims, 3), span = _index_item(dims, 4),
                       start = _index_item(dims, 5);
    if (n_rows < 0 || seq_len <= 0 || base < 0 || span <= 0 || start < 0) {
      throw Refusal("ValueError: tokens_gather_rows: bad dims");
    }
    const __int128 reach = static_cast<__int128>(seq_len) + base + span;
    if (reach > n_ids) throw Refusal("ValueError: tokens_gather_rows: a row runs past the id array");
    hostptr::checked_count(n_ids, 1, "tokens_gather_rows");
    if (n_rows == 0) return PyLong_FromLong(0);
    const std::int64_t row_len = seq_len + 1;
    const std::int64_t total = hostptr::checked_count(n_rows, row_len, "tokens_gather_rows");
    const std::int64_t ids_addr = _index_item(args[0], 0);
    hostptr::require_address(ids_addr, "int32");
    const std::int64_t dst = _index_item(args[0], 1);
    hostptr::require_address(dst, "int32");
    // Rows are copied from the caller's ids straight into the output, a later row reading
    // what an earlier one may have written: one serial order, under the scope when they meet.
    Buffers call(kArgs, "tokens_gather_rows");
    const auto* ids = call.at<const std::int32_t>(As::read, ids_addr, n_ids) + base;
    auto* out = call.at<std::int32_t>(As::write, dst, total);
    const PlacedScope scope(call.placement());
    // Row r starts at (r*seq_len + start) mod span, stepped without forming r*seq_len.
    const std::int64_t step = seq_len % span;
    std::int64_t m = start % span;
    for (std::int64_t r = 0; r < n_rows; ++r) {
      std::copy(ids + m, ids + m + row_len, out + r * row_len);
      m = m >= span - step ? m - (span - step) : m + step;
    }
    return PyLong_FromLongLong(total);
  });
}

}  // namespace deruzo_tokens
