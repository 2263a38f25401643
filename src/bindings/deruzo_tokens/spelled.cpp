// deruzo_tokens: vocabularies and merge lists given as Python objects in byte-level
// spelling (the "vocab" and "merges" of a tokenizer JSON file).
#include <cstring>

#include "bindings/deruzo_tokens/module.hpp"
#include "tokenizer/impl/vocab_build.hpp"

using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::class_name;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Owned;
using deruzo::bindings::PyFailure;
namespace vocab_build = deruzo::tokenizer::impl::vocab_build;
using Bytes = std::vector<std::uint8_t>;

namespace deruzo_tokens {
namespace {

std::string _py_repr(PyObject* obj) {
  Owned r(PyObject_Repr(obj));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(r.get(), &size);
  if (!utf8) throw PyFailure{};
  // The UTF-8 buffer belongs to the repr object, so it is copied before `r` releases that object.
  return std::string(utf8, static_cast<std::size_t>(size));
}

// Puts the raw bytes between quotes with no escaping, unlike _py_repr; it serves lines of merge
// text, which have no Python object of their own.
std::string _quoted(const Bytes& bytes) { return "'" + std::string(bytes.begin(), bytes.end()) + "'"; }

// The UTF-8 of a str object.
Bytes utf8_of(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  // A str that holds a lone surrogate has no UTF-8 form; Python's own encoding error is then
  // passed on.
  if (!utf8) throw PyFailure{};
  return Bytes(utf8, utf8 + size);
}

std::int64_t length_of(PyObject* obj) {
  Owned builtins(PyImport_ImportModule("builtins"));
  Owned len_fn(PyObject_GetAttrString(builtins.get(), "len"));
  Owned n(PyObject_CallOneArg(len_fn.get(), obj));
  const long long v = PyLong_AsLongLong(n.get());
  if (v == -1 && PyErr_Occurred()) throw PyFailure{};
  return v;
}

// The class is tested first because utf8_of needs a str. The label opens the message, so callers
// pass the place as well, such as "merge 4 names".
Bytes _unspell_py(PyObject* obj, const std::string& label) {
  if (class_name(obj) != "str") throw Refusal("ValueError: " + label + " " + _py_repr(obj) + " is not a string");
  const Bytes text = utf8_of(obj);
  Bytes out;
  const std::int64_t code = vocab_build::unspell(text.data(), static_cast<std::int64_t>(text.size()), out);
  // unspell answers -1 on success; another value is handed to unspell_error, which words the
  // refusal.
  if (code != -1) throw Refusal(vocab_build::unspell_error(label + " " + _py_repr(obj), code));
  return out;
}

// Space and the bytes from tab to carriage return count as blank, and so does an empty line. A
// line that holds only the carriage return of a CRLF ending is therefore skipped.
bool blank(const std::uint8_t* line, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(line[i] == 0x20 || (line[i] >= 0x09 && line[i] <= 0x0D))) return false;
  }
  return true;
}

void merges_from_text(PyObject* merges, bool skip_version_line, const deruzo::tokenizer::impl::ranks::RankTable& table,
                      vocab_build::MergeCheck& check) {
  const Bytes text = utf8_of(merges);
  std::int64_t number = 0;
  // `<=` lets an empty last line through, which blank() then skips. For "a b\n" the first pass
  // reads bytes 0 to 2 and sets b to 4, the second reads an empty line at 4, and b = 5 ends the
  // loop. Empty text takes one such pass too.
  for (std::size_t b = 0; b <= text.size();) {
    std::size_t e = b;
    while (e < text.size() && text[e] != 0x0A) ++e;
    const std::uint8_t* line = text.data() + b;
    const std::size_t n = e - b;
    b = e + 1;
    // Counted before any line is skipped, so the number in a message matches the line in the
    // caller's text, starting from 1.
    ++number;
    if (blank(line, n)) continue;
    // Only the very first line can be a version line; the length test keeps memcmp inside it.
    // Without skip_version_line it is read as a merge like the others.
    if (skip_version_line && number == 1 && n >= 8 && std::memcmp(line, "#version", 8) == 0) continue;
    const std::string where = "line " + std::to_string(number);
    Bytes left_s, right_s, left, right;
    // The chain stops at the first failure, so a wrong shape and a bad spelling share one message
    // here, whereas merges_from_sequence words them apart.
    const bool ok = vocab_build::split_merge_line(line, static_cast<std::int64_t>(n), left_s, right_s) &&
                    vocab_build::unspell(left_s.data(), static_cast<std::int64_t>(left_s.size()), left) == -1 &&
                    vocab_build::unspell(right_s.data(), static_cast<std::int64_t>(right_s.size()), right) == -1;
    if (!ok) throw Refusal("ValueError: " + where + ": " + _quoted(Bytes(line, line + n)) + " is not a merge of two tokens");
    vocab_build::check_merge(table, left, right, where, check);
  }
}

// Items are numbered from 0 in messages, unlike the lines of merge text. One sequence may mix
// strings such as "a b" with two-item lists or tuples.
void merges_from_sequence(PyObject* merges, const deruzo::tokenizer::impl::ranks::RankTable& table,
                          vocab_build::MergeCheck& check) {
  const std::int64_t m = length_of(merges);
  for (std::int64_t j = 0; j < m; ++j) {
    Item item(merges, static_cast<Py_ssize_t>(j));
    const std::string where = "merge " + std::to_string(j);
    const std::string cls = class_name(item.get());
    // A lambda, so the repr is computed only when an item is refused. It holds references to this
    // pass's locals and is used only within the pass.
    auto not_pair = [&] { return Refusal("ValueError: " + where + " " + _py_repr(item.get()) + " is not a pair"); };
    Bytes left, right;
    if (cls == "str") {
      const Bytes line = utf8_of(item.get());
      Bytes left_s, right_s;
      if (!vocab_build::split_merge_line(line.data(), static_cast<std::int64_t>(line.size()), left_s, right_s)) {
        throw not_pair();
      }
      if (vocab_build::unspell(left_s.data(), static_cast<std::int64_t>(left_s.size()), left) != -1 ||
          vocab_build::unspell(right_s.data(), static_cast<std::int64_t>(right_s.size()), right) != -1) {
        throw Refusal("ValueError: " + where + " names " + _py_repr(item.get()) + ", not a byte-level spelling");
      }
    } else if (cls == "list" || cls == "tuple") {
      if (length_of(item.get()) != 2) throw not_pair();
      {
        Item part(item.get(), 0);
        left = _unspell_py(part.get(), where + " names");
      }
      Item part(item.get(), 1);
      right = _unspell_py(part.get(), where + " names");
    } else {
      throw not_pair();
    }
    // Both forms end in the same check, called in list order with the one `check` that gathers
    // state over the whole list.
    vocab_build::check_merge(table, left, right, where, check);
  }
}

// The rank table of a spelled vocabulary (token id as the caller gave it), its merge list
// checked against merging by rank.
deruzo::tokenizer::impl::ranks::RankTable _table_from_spelled(PyObject* vocab, PyObject* merges,
                                                              bool skip_version_line, bool allow_loose) {
  Owned items(PyObject_CallMethod(vocab, "items", nullptr));
  // The entries are copied into a list, which gives them fixed positions and a fixed count for the
  // loop below; any object with a suitable items() method will do.
  Owned entries(PySequence_List(items.get()));
  const std::int64_t n = length_of(entries.get());
  std::vector<Bytes> tokens(static_cast<std::size_t>(n));
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  for (std::int64_t i = 0; i < n; ++i) {
    Item entry(entries.get(), static_cast<Py_ssize_t>(i));
    Item token(entry.get(), 0);
    Item id_obj(entry.get(), 1);
    // -1 stands for "not an int", so a bool, a float or a str falls into the refusal below. An int
    // too large for int64 raises Python's own overflow error instead.
    std::int64_t id = -1;
    if (class_name(id_obj.get()) == "int") {
      const long long v = PyLong_AsLongLong(id_obj.get());
      if (v == -1 && PyErr_Occurred()) throw PyFailure{};
      id = v;
    }
    // The range tests come first because they guard the index into `seen`. With n entries, each id
    // in [0, n) and none repeated, every slot of `tokens` is filled once the loop ends.
    if (id < 0 || id >= n || seen[static_cast<std::size_t>(id)]) {
      throw Refusal("ValueError: id " + _py_repr(id_obj.get()) + " of " + _py_repr(token.get()) +
                    " is not a unique id in [0, " + std::to_string(n) + ")");
    }
    // Stored by id, so the order of the mapping doesn't matter: ids 2, 0, 1 still fill slots 0 to
    // 2.
    tokens[static_cast<std::size_t>(id)] = _unspell_py(token.get(), "spelling");
    seen[static_cast<std::size_t>(id)] = true;
  }
  Bytes bytes;
  std::vector<std::int64_t> lengths;
  for (const Bytes& t : tokens) {
    // Tokens are laid back to back in id order with the lengths marking where they end: "a" and
    // "bc" become the bytes "abc" with lengths {1, 2}.
    bytes.insert(bytes.end(), t.begin(), t.end());
    lengths.push_back(static_cast<std::int64_t>(t.size()));
  }
  // The tokens now live in `bytes`, so their separate storage is given up before the table is
  // built.
  tokens.clear();
  auto table = vocab_build::table_from_tokens(bytes, lengths);
  vocab_build::MergeCheck check(table.size());
  if (class_name(merges) == "str") {
    merges_from_text(merges, skip_version_line, table, check);
  } else {
    merges_from_sequence(merges, table, check);
  }
  // Comes last because it judges what the whole merge list has left in `check`.
  vocab_build::check_loose(table, check, allow_loose);
  return table;
}

}  // namespace

PyObject* bpe_load_spelled_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    // This loader skips a leading version line in merge text and passes allow_loose as false.
    auto table = _table_from_spelled(args[0], args[1], true, false);
    return kBpeHandle.make(_handle_from_table(std::move(table)));
  });
}

PyObject* vocab_load_spelled_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    // args[3] holds the added-token count, the pattern and the allow_loose flag. They are read
    // before the table is built, so a bad number is refused ahead of that work.
    const std::int64_t n_added = _index_item(args[3], 0);
    const std::int64_t pattern = _index_item(args[3], 1);
    const std::int64_t allow_loose = _index_item(args[3], 2);
    auto table = _table_from_spelled(args[0], args[1], false, allow_loose != 0);
    // Copied, nothing written: the added tokens' buffers are listed for the verdict only.
    deruzo::bindings::Buffers listed(kArgs, "vocab_load_spelled");
    const AddedTokens added = _specials(listed, "vocab_load_spelled", args[2], 0, n_added);
    return kVocabHandle.make(_vocab_handle(std::move(table), pattern, added));
  });
}

}  // namespace deruzo_tokens
