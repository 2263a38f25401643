// deruzo_tokens: BPE training from caller documents, reading a trained vocabulary back
// into caller buffers, and rendering vocabularies as ranks text or tokenizer JSON.
#include <algorithm>

#include "bindings/deruzo_tokens/module.hpp"
#include "bindings/hostptr.hpp"
#include "tokenizer/train/emit.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
using deruzo::tokenizer::train::bpe_train::TrainedVocabulary;
namespace hostptr = deruzo::bindings::hostptr;
namespace bpe_train = deruzo::tokenizer::train::bpe_train;
namespace emit = deruzo::tokenizer::train::emit;
using Documents = std::vector<std::vector<std::uint8_t>>;

namespace deruzo_tokens {
namespace {

// The default scanner's expression and the end-of-text special, as the JSON declares them.
constexpr const char* kSplitPattern =
    "'(?:[sdmt]|ll|ve|re)| ?\\p{L}++| ?\\p{N}++| ?[^\\s\\p{L}\\p{N}]++|\\s++$|\\s+(?!\\S)|\\s";

struct TrainArgs {
  std::int64_t vocab_size, min_frequency;
  bool ties_high;
};

// Calls nothing in Python, so both training entries run it inside their Unlocked block. The result
// goes out through `out`, because the handle can only be made after that block has ended.
void train(const Documents& docs, const TrainArgs& a, std::optional<TrainedVocabulary>& out) {
  const auto classes = deruzo::tokenizer::impl::unicode_class::builtin_unicode_classes();
  out.emplace(bpe_train::train_bpe(docs, classes, a.vocab_size, a.min_frequency, a.ties_high));
}

// Moves the vocabulary into the handle, so `value` must not be used afterwards. Creates a Python
// object and so has to run outside the Unlocked block.
PyObject* trained_handle(std::optional<TrainedVocabulary>& value) {
  BpeTrainedHandle h;
  h.vocab = std::move(value);
  return kBpeTrainedHandle.make(std::move(h));
}

PyObject* new_text(const std::string& text) {
  // Strict decoding: bytes that are not valid UTF-8 give a null result with UnicodeDecodeError
  // set.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

}  // namespace

PyObject* bpe_train_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    PyObject* dims = args[2];
    deruzo::bindings::require_count(
        dims, {5, "bpe_train: dims must be [n_docs, n_bytes, vocab_size, min_frequency, break_ties_high]", false});
    const std::int64_t n_docs = _index_item(dims, 0), n_bytes = _index_item(dims, 1);
    // The false only fills the field until the flag is read and checked just below.
    TrainArgs a{_index_item(dims, 2), _index_item(dims, 3), false};
    {
      Item flag(dims, 4);
      a.ties_high = _flag(flag.get(), "break_ties_high");
    }
    if (n_docs < 1) throw Refusal("bpe_train: n_docs must be >= 1, got " + std::to_string(n_docs));
    if (n_bytes < 0) throw Refusal("bpe_train: n_bytes must be >= 0, got " + std::to_string(n_bytes));
    hostptr::checked_count(n_docs, 1, "bpe_train");
    hostptr::checked_count(n_bytes, 1, "bpe_train");
    // With no bytes the corpus argument is not read at all, so whatever is passed there is
    // ignored.
    const std::int64_t src = n_bytes > 0 ? _index(args[0]) : 0;
    const std::int64_t lengths_addr = _index(args[1]);
    // Read, nothing written: the buffers are listed for the verdict only.
    Buffers listed(kArgs, "bpe_train");
    const std::uint8_t* corpus = listed.at<const std::uint8_t>(As::read, src, n_bytes);
    const std::int64_t* lengths = listed.at<const std::int64_t>(As::read, lengths_addr, n_docs);
    std::optional<TrainedVocabulary> value;
    {
      // From here to the end of the block no Python object may be touched, which is why all
      // arguments were converted above.
      Unlocked nogil;
      // The lengths are checked before any corpus byte is read: they must sum to n_bytes, which
      // keeps every slice below inside the corpus. A bad length is therefore also reported ahead
      // of a null corpus address.
      const auto offset = _document_offsets("bpe_train", lengths, n_docs, n_bytes);
      if (n_bytes > 0) hostptr::require_address(src, "uint8");
      Documents docs(static_cast<std::size_t>(n_docs));
      for (std::size_t d = 0; d < docs.size(); ++d) {
        // An empty document stays in the list as an empty vector, so lengths {3, 0} still give two
        // documents. The test also avoids pointer arithmetic on `corpus` when there are no bytes.
        if (offset[d + 1] > offset[d]) docs[d].assign(corpus + offset[d], corpus + offset[d + 1]);
      }
      train(docs, a, value);
    }
    return trained_handle(value);
  });
}

PyObject* bpe_train_corpus_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* dims = args[1];
    std::int64_t d[7];
    // dims holds n_bytes, n_boundaries, lo, hi, document_bytes, vocab_size and min_frequency, with
    // break_ties_high as an eighth item that must be a bool.
    for (Py_ssize_t i = 0; i < 7; ++i) d[i] = _index_item(dims, i);
    const std::int64_t n_bytes = d[0], n_boundaries = d[1], lo = d[2], hi = d[3], document_bytes = d[4];
    TrainArgs a{d[5], d[6], false};
    {
      Item flag(dims, 7);
      a.ties_high = _flag(flag.get(), "break_ties_high");
    }
    // Passing gives 0 <= lo <= hi <= n_bytes, so a negative n_bytes is refused here too. An empty
    // window, lo == hi, passes and gets its own message further down.
    if (lo < 0 || lo > hi || hi > n_bytes) {
      throw Refusal("ValueError: bpe_train_corpus: [lo, hi) must lie inside the corpus");
    }
    if (document_bytes < 1) throw Refusal("ValueError: document_bytes must be >= 1");
    hostptr::checked_count(n_bytes, 1, "bpe_train_corpus");
    // A count of 0 or less is allowed and means that there are no boundaries to cut at.
    if (n_boundaries > 0) hostptr::checked_count(n_boundaries, 1, "bpe_train_corpus");
    // Read, nothing written: the buffers are listed for the verdict only (the whole corpus,
    // of which [lo, hi) is read).
    Buffers listed(kArgs, "bpe_train_corpus");
    const std::int64_t src = n_bytes > 0 ? _index_item(addrs, 0) : 0;
    const std::uint8_t* corpus = listed.at<const std::uint8_t>(As::read, src, n_bytes);
    const auto boundaries = _i64_listed(listed, _index_item(addrs, 1), n_boundaries);
    std::optional<TrainedVocabulary> value;
    {
      Unlocked nogil;
      if (hi <= lo) throw Refusal("ValueError: train needs at least one document");
      // The window is not empty by now, so n_bytes is above 0 and `src` was really read from
      // addrs; a null address is refused before the first corpus byte is read.
      hostptr::require_address(src, "uint8");
      std::vector<std::int64_t> starts, ends;
      _cut_documents(corpus, boundaries, lo, hi, document_bytes, starts, ends);
      Documents docs(starts.size());
      // starts and ends are offsets from the beginning of the corpus, not from lo. Each document
      // is copied, so training works on its own bytes.
      for (std::size_t k = 0; k < docs.size(); ++k) docs[k].assign(corpus + starts[k], corpus + ends[k]);
      train(docs, a, value);
    }
    return trained_handle(value);
  });
}

PyObject* bpe_trained_sizes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    auto h = kBpeTrainedHandle.get(args[0]);
    const auto& v = *h->vocab;
    // Py_BuildValue is variadic and its L format reads a long long, so each value needs the
    // explicit cast. The list holds the token count, the byte count, the merge count, the tied
    // merges and the distinct pieces.
    return Py_BuildValue("[LLLLL]", static_cast<long long>(v.starts.size()), static_cast<long long>(v.bytes.size()),
                         static_cast<long long>(v.merge_lefts.size()), static_cast<long long>(v.tied_merges),
                         static_cast<long long>(v.distinct_pieces));
  });
}

PyObject* bpe_trained_copy_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    auto h = kBpeTrainedHandle.get(args[0]);
    const auto& v = *h->vocab;
    const std::int64_t bytes_addr = _index(args[1]);
    const std::int64_t lengths_addr = _index(args[2]);
    // A vocabulary without merges leaves the last two arguments unread, and their addresses are
    // neither converted nor checked.
    const bool merges = !v.merge_lefts.empty();
    const std::int64_t left_addr = merges ? _index(args[3]) : 0;
    const std::int64_t right_addr = merges ? _index(args[4]) : 0;
    // Every address is checked before the first byte is written.
    hostptr::require_address(bytes_addr, "uint8");
    hostptr::require_address(lengths_addr, "int64");
    if (merges) {
      hostptr::require_address(left_addr, "int64");
      hostptr::require_address(right_addr, "int64");
    }
    // The vocabulary is the handle's: the four outputs are plain copies in this order, under
    // the scope when they meet.
    Buffers call(kArgs, "bpe_trained_copy");
    std::int64_t token_bytes = 0;
    // Summed from the lengths because the copy below writes exactly that many bytes, so the listed
    // range is the range written.
    for (const std::int64_t len : v.lengths) token_bytes += len;
    std::uint8_t* out = call.at<std::uint8_t>(As::write, bytes_addr, token_bytes);
    std::int64_t* lengths = call.at<std::int64_t>(As::write, lengths_addr, static_cast<std::int64_t>(v.lengths.size()));
    std::int64_t* lefts = call.at<std::int64_t>(As::write, left_addr, static_cast<std::int64_t>(v.merge_lefts.size()));
    std::int64_t* rights = call.at<std::int64_t>(As::write, right_addr, static_cast<std::int64_t>(v.merge_rights.size()));
    // Built after the fourth output is listed, since the verdict depends on all of them, and kept
    // until the last copy is done.
    const PlacedScope scope(call.placement());
    std::int64_t at = 0;
    for (std::size_t i = 0; i < v.starts.size(); ++i) {
      // Each token is taken from its own start and packed after the previous one. With starts {4,
      // 0} and lengths {2, 3}, bytes 4 and 5 go to out[0..1] and bytes 0 to 2 go to out[2..4].
      std::copy_n(v.bytes.data() + v.starts[i], v.lengths[i], out + at);
      at += v.lengths[i];
    }
    std::copy(v.lengths.begin(), v.lengths.end(), lengths);
    if (merges) {
      std::copy(v.merge_lefts.begin(), v.merge_lefts.end(), lefts);
      std::copy(v.merge_rights.begin(), v.merge_rights.end(), rights);
    }
    return PyLong_FromSize_t(v.starts.size());
  });
}

PyObject* bpe_render_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* dims = args[1];
    const std::int64_t n = _index_item(dims, 0), m = _index_item(dims, 1),
                       format = _index_item(dims, 2);
    // A size of 0 or less means "none": it skips this check, and the matching addresses are not
    // read.
    for (const std::int64_t size : {n, m}) {
      if (size > 0) hostptr::checked_count(size, 1, "bpe_render");
    }
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers listed(kArgs, "bpe_render");
    TrainedVocabulary v;
    v.lengths = _i64_listed(listed, n > 0 ? _index_item(addrs, 1) : 0, n);
    // Negative lengths and a total past int64 are refused here, before the total is used as the
    // number of content bytes to read.
    const std::int64_t total = _bytes_total(v.lengths);
    if (total > 0) v.bytes = _u8_listed(listed, _index_item(addrs, 0), hostptr::checked_count(total, 1, "bpe_render"));
    std::int64_t at = 0;
    for (const std::int64_t len : v.lengths) {
      // Starts are the running sum of the lengths: {2, 3, 1} gives {0, 2, 5}. The sum can't
      // overflow, because _bytes_total has already accepted the same lengths.
      v.starts.push_back(at);
      at += len;
    }
    if (m > 0) {
      v.merge_lefts = _i64_listed(listed, _index_item(addrs, 2), m);
      v.merge_rights = _i64_listed(listed, _index_item(addrs, 3), m);
    }
    // Both lists were read with the same count m, so one index serves both. Each id must name one
    // of the n tokens before anything is rendered; with n = 0 every merge is refused.
    for (std::size_t j = 0; j < v.merge_lefts.size(); ++j) {
      for (const std::int64_t id : {v.merge_lefts[j], v.merge_rights[j]}) {
        if (id < 0 || id >= n) {
          throw Refusal("ValueError: merge " + std::to_string(j) + " names an id outside [0, " + std::to_string(n) + ")");
        }
      }
    }
    // Only format 0 gives the ranks text; any other value gives the tokenizer JSON, which alone
    // takes the split pattern and the end-of-text special.
    const std::string text = format == 0 ? emit::render_ranks(v)
                                         : emit::render_tokenizer_json(v, kSplitPattern,
                                                                       std::string(deruzo::tokenizer::encoding::kEndOfText));
    return new_text(text);
  });
}

PyObject* bpe_ranks_text_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    auto h = kBpeHandle.get(args[0]);
    // Rendered straight from the loaded handle's table into a new str, so no caller buffer is
    // involved and nothing has to be listed.
    const auto& t = h->tokenizer->table;
    return new_text(deruzo::tokenizer::impl::ranks::ranks_text(t.bytes, t.starts, t.lengths));
  });
}

}  // namespace deruzo_tokens
