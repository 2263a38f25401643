// deruzo_tokens: vocabularies from caller buffers (token bytes, merge parts, added tokens)
// and the vocabulary handle's encode, pre-tokenize, decode and sizes.
#include "bindings/deruzo_tokens/module.hpp"
#include "bindings/hostptr.hpp"
#include "tokenizer/impl/vocab_build.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::core::PlacedScope;
namespace hostptr = deruzo::bindings::hostptr;
namespace vocab_build = deruzo::tokenizer::impl::vocab_build;

namespace deruzo_tokens {
namespace {

// Lengths (count items from slot `lengths_slot`) and the bytes they add up to (slot
// `bytes_slot`); a slot is read only when its count is positive. A count or byte total no
// buffer can hold is refused as "<call>: size product overflows int64".
std::pair<std::vector<std::uint8_t>, std::vector<std::int64_t>> read_runs(Buffers& listed, const char* call,
                                                                          PyObject* addrs, Py_ssize_t bytes_slot,
                                                                          Py_ssize_t lengths_slot,
                                                                          std::int64_t count) {
  std::vector<std::int64_t> lengths;
  if (count > 0)
    lengths = _i64_listed(listed, _index_item(addrs, lengths_slot), hostptr::checked_count(count, 1, call));
  // The caller passes no byte count of its own: the size of the byte buffer is the sum of the
  // lengths. Lengths {3, 1, 2} mean that 6 bytes are read from `bytes_slot`.
  const std::int64_t total = _bytes_total(lengths);
  std::vector<std::uint8_t> bytes;
  if (total > 0)
    bytes = _u8_listed(listed, _index_item(addrs, bytes_slot), hostptr::checked_count(total, 1, call));
  return {std::move(bytes), std::move(lengths)};
}

}  // namespace

// Reads three neighbouring address slots from `base`: the contents run together, their lengths,
// and the ids. vocab_load_bytes passes base 4, so these are slots 4, 5 and 6. With n at 0 or below
// none of the three slots is read.
AddedTokens _specials(Buffers& listed, const char* call, PyObject* addrs, Py_ssize_t base, std::int64_t n) {
  AddedTokens a;
  auto [contents, lengths] = read_runs(listed, call, addrs, base, base + 1, n);
  a.contents = std::move(contents);
  a.lengths = std::move(lengths);
  // A positive n has already passed checked_count inside read_runs, so it is used here as it is.
  // One id is read per length, so entry k of both vectors describes the same added token.
  if (n > 0) a.ids = _i64_listed(listed, _index_item(addrs, base + 2), n);
  return a;
}

// Takes the table by value and moves it twice, first into the tokenizer and then with the
// tokenizer into the handle. The optional-like `vocab` is filled here before the handle is
// returned; the bindings below dereference `h->vocab` without testing it and rely on that. The
// pattern number is stored as given, with no range test at this point.
VocabHandle _vocab_handle(deruzo::tokenizer::impl::ranks::RankTable table, std::int64_t pattern,
                          const AddedTokens& added) {
  deruzo::tokenizer::vocab::VocabTokenizer v;
  v.table = std::move(table);
  v.classes = deruzo::tokenizer::impl::unicode_class::builtin_unicode_classes();
  v.pattern = pattern;
  v.set_specials(added.contents, added.lengths, added.ids);
  VocabHandle h;
  h.vocab.emplace(std::move(v));
  return h;
}

// Takes two address slots (token bytes, token lengths) and a single count, the number of tokens.
// There are no merges or added tokens here, and the result is a kBpeHandle object, not the
// kVocabHandle that the vocab_* calls below expect.
PyObject* bpe_load_tokens_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = _index_item(args[1], 0);
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers listed(kArgs, "bpe_load_tokens");
    auto [bytes, lengths] = read_runs(listed, "bpe_load_tokens", args[0], 0, 1, n);
    auto table = vocab_build::table_from_tokens(bytes, lengths);
    return kBpeHandle.make(_handle_from_table(std::move(table)));
  });
}

// Takes seven address slots: 0 and 1 for the tokens, 2 and 3 for the merge parts, 4 to 6 for the
// added tokens. The table is built first because the merges are checked against it. The handle is
// made last, so a refusal at any earlier step leaves no handle behind.
PyObject* vocab_load_bytes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    std::int64_t p[5];
    for (Py_ssize_t i = 0; i < 5; ++i) p[i] = _index_item(args[1], i);
    const std::int64_t n_tokens = p[0], n_merges = p[1], n_added = p[2], pattern = p[3], allow_loose = p[4];
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers listed(kArgs, "vocab_load_bytes");
    auto [token_bytes, token_lengths] = read_runs(listed, "vocab_load_bytes", addrs, 0, 1, n_tokens);
    auto table = vocab_build::table_from_tokens(token_bytes, token_lengths);
    // A merge has two parts, so 3 merges need 6 lengths. The doubling goes through checked_count
    // so that a huge merge count is refused instead of overflowing. A count at 0 or below becomes
    // 0, and read_runs then leaves slots 2 and 3 unread.
    const std::int64_t n_parts = n_merges > 0 ? hostptr::checked_count(n_merges, 2, "vocab_load_bytes") : 0;
    auto [merge_bytes, part_lengths] = read_runs(listed, "vocab_load_bytes", addrs, 2, 3, n_parts);
    vocab_build::MergeCheck check(table.size());
    // Running offset of the current merge in `merge_bytes`. With part lengths {1, 2, 3, 1}, merge
    // 0 takes byte 0 as left and bytes 1 to 2 as right, and `at` becomes 3. Merge 1 then takes
    // bytes 3 to 5 and byte 6, and `at` ends at 7, the total that read_runs summed.
    std::int64_t at = 0;
    for (std::int64_t m = 0; m < n_merges; ++m) {
      // Part lengths are interleaved, left then right, so merge m owns entries 2m and 2m + 1.
      const std::int64_t nl = part_lengths[static_cast<std::size_t>(2 * m)];
      const std::int64_t nr = part_lengths[static_cast<std::size_t>(2 * m + 1)];
      const std::vector<std::uint8_t> left(merge_bytes.begin() + at, merge_bytes.begin() + at + nl);
      const std::vector<std::uint8_t> right(merge_bytes.begin() + at + nl, merge_bytes.begin() + at + nl + nr);
      at += nl + nr;
      // `check` is carried from merge to merge, and the label gives the merge's zero-based
      // position for use in a message.
      vocab_build::check_merge(table, left, right, "merge " + std::to_string(m), check);
    }
    // Must follow the loop: `check` has by now been through check_merge for each merge, and the
    // verdict on loose entries rests on that. Any nonzero allow_loose counts as true.
    vocab_build::check_loose(table, check, allow_loose != 0);
    const AddedTokens added = _specials(listed, "vocab_load_bytes", addrs, 4, n_added);
    return kVocabHandle.make(_vocab_handle(std::move(table), pattern, added));
  });
}

// Returns a Python list in fixed order: table size, id bound, longest token in bytes. The casts
// matter because the "L" format reads a long long from the variable arguments, and std::int64_t
// may be a different type.
PyObject* vocab_info_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    auto h = kVocabHandle.get(args[0]);
    const auto& v = *h->vocab;
    return Py_BuildValue("[LLL]", static_cast<long long>(v.table.size()), static_cast<long long>(v.id_bound),
                         static_cast<long long>(v.max_token_bytes()));
  });
}

// Arguments are the handle, text address, text bytes, id address, id capacity and the
// allow_special flag. The return value is the number of ids written, which may be less than the
// capacity.
PyObject* vocab_encode_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    auto h = kVocabHandle.get(args[0]);
    const std::int64_t n = _index(args[2]);
    const std::int64_t cap = _index(args[4]);
    const bool allow = _flag(args[5], "allow_special");
    // Tested before the empty-text return, so a capacity too large for a buffer is refused even
    // when there is nothing to encode.
    if (cap > 0) hostptr::checked_count(cap, 1, "vocab_encode");
    // Empty text returns before either address is converted, so the address arguments are not
    // looked at in that case.
    if (n <= 0) return PyLong_FromLong(0);
    hostptr::checked_count(n, 1, "vocab_encode");
    // The text is copied before the ids are written (cap of room): the one output meets
    // nothing.
    Buffers call(kArgs, "vocab_encode");
    call.reads_first();
    const auto text = _u8_listed(call, _index(args[1]), n);
    const auto ids = h->vocab->encode(text.data(), n, allow);
    const auto count = static_cast<std::int64_t>(ids.size());
    // The ids are complete in a local vector here, so a short buffer is refused as a whole and not
    // filled in part. For example, 5 ids with capacity 4 throw before the output address is
    // converted.
    if (count > cap) {
      throw Refusal("vocab_encode: " + std::to_string(count) + " ids do not fit " + std::to_string(cap));
    }
    const std::int64_t dst = _index(args[3]);
    hostptr::require_address(dst, "int32");
    std::int32_t* const out = call.at<std::int32_t>(As::write, dst, cap);
    // A named local, so that it lives until the return and covers the write below.
    const PlacedScope scope(call.placement());
    _write_ids(out, ids);
    return PyLong_FromLongLong(count);
  });
}

// Uses just the handle's character classes and pattern; the table and the added tokens play no
// part. Empty text is not a special case: an empty vector goes on to _pretokenize_out, which also
// receives the output argument as an unconverted Python object.
PyObject* vocab_pretokenize_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    auto h = kVocabHandle.get(args[0]);
    const std::int64_t n = _index(args[2]);
    // The text is copied before the offsets are written: the one output meets nothing.
    Buffers call(kArgs, "vocab_pretokenize");
    call.reads_first();
    std::vector<std::uint8_t> text;
    if (n > 0) text = _u8_listed(call, _index(args[1]), hostptr::checked_count(n, 1, "vocab_pretokenize"));
    return _pretokenize_out(call, text, h->vocab->classes, h->vocab->pattern, args[3]);
  });
}

// Arguments are the handle, a sequence of ids, the output address and its capacity in bytes. The
// bytes are gathered in a local vector first, so an unknown id late in the sequence or a short
// buffer is refused before the caller's memory is touched.
PyObject* vocab_decode_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    auto h = kVocabHandle.get(args[0]);
    const auto& v = *h->vocab;
    const auto ids = _ids_from_seq(args[1]);
    std::vector<std::uint8_t> bytes;
    for (std::size_t p = 0; p < ids.size(); ++p) {
      const std::int64_t id = ids[p];
      // Negative ids skip the lookup. Added tokens are tried before the table, so an id known to
      // both decodes to the added token's bytes.
      const std::int64_t k = id < 0 ? -1 : v.added_position(id);
      if (k >= 0) {
        // Added tokens lie end to end in one array. A token with offset 7 and length 4 gives bytes
        // 7 to 10.
        const auto* first = v.added_bytes.data() + v.added_offsets[static_cast<std::size_t>(k)];
        bytes.insert(bytes.end(), first, first + v.added_lengths[static_cast<std::size_t>(k)]);
      } else if (id >= 0 && id < v.table.size()) {
        v.table.append_token_bytes(bytes, id);
      } else {
        throw Refusal("ValueError: id " + std::to_string(id) + " at position " + std::to_string(p) +
                      " is outside [0, " + std::to_string(v.id_bound) + ") and no added token");
      }
    }
    const std::int64_t cap = _index(args[3]);
    const auto count = static_cast<std::int64_t>(bytes.size());
    // Compared before the empty case, so a negative capacity is refused even when no bytes came
    // out.
    if (count > cap) throw Refusal("vocab_decode: " + std::to_string(count) + " bytes do not fit " + std::to_string(cap));
    // Nothing to write, so the output address is neither converted nor tested.
    if (count == 0) return PyLong_FromLong(0);
    const std::int64_t dst = _index(args[2]);
    hostptr::require_address(dst, "uint8");
    // The ids come from Python objects: the one output, cap bytes of room, meets nothing.
    Buffers call(kArgs, "vocab_decode");
    std::uint8_t* const out = call.at<std::uint8_t>(As::write, dst, cap);
    const PlacedScope scope(call.placement());
    hostptr::store(out, bytes);
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo_tokens
