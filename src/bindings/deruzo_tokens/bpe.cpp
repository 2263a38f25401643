// deruzo_tokens: loading a BPE handle, single-call encode and decode, pre-tokenizing, and
// decoding a Python id sequence.
#include "bindings/deruzo_tokens/module.hpp"
#include "bindings/hostptr.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Owned;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
namespace hostptr = deruzo::bindings::hostptr;
namespace unicode_class = deruzo::tokenizer::impl::unicode_class;

namespace deruzo_tokens {
namespace {

// Builds the refusal text for a negative size; a call for bpe_encode with n_bytes of -3 reads
// "bpe_encode: n_bytes must be >= 0, got -3".
std::string msg(const char* call, const char* what, std::int64_t v) {
  return std::string(call) + ": " + what + " must be >= 0, got " + std::to_string(v);
}

}  // namespace

PyObject* bpe_load_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    // Going through str() lets path objects work as well as strings. The Owned reference must
    // outlive utf8, because that buffer belongs to the string object.
    Owned text(PyObject_Str(args[0]));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    // A null result comes with a Python exception already set, so PyFailure needs no message of
    // its own.
    if (!utf8) throw deruzo::bindings::PyFailure{};
    // The path is copied while the GIL is held, so the load below touches no Python memory.
    // Passing the size keeps any embedded zero byte in the copy.
    const std::string path(utf8, static_cast<std::size_t>(size));
    // The optional lets the handle be built inside the unlocked block and still be alive after it,
    // where the Python object that wraps it is made with the GIL held again.
    std::optional<BpeHandle> value;
    {
      Unlocked nogil;
      value.emplace(_handle_from_table(deruzo::tokenizer::impl::ranks::load_rank_table(path)));
    }
    return kBpeHandle.make(std::move(*value));
  });
}

PyObject* bpe_n_vocab_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    auto h = kBpeHandle.get(args[0]);
    // Ids run from 0 to the special id inclusive, so the size is one more: a special id of 1000
    // gives 1001. The range check in bpe_decode_seq_binding relies on the same bound.
    return PyLong_FromLongLong(h->tokenizer->special_id() + 1);
  });
}

PyObject* bpe_max_token_bytes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    auto h = kBpeHandle.get(args[0]);
    return PyLong_FromLongLong(h->max_token_bytes);
  });
}

// Encodes into a vector of its own and stores the ids only once they are known to fit, returning
// their count. Sizes are checked before any address is looked at, and empty input returns 0
// without converting either address.
PyObject* bpe_encode_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    auto h = kBpeHandle.get(args[0]);
    const std::int64_t n_bytes = _index(args[2]);
    const std::int64_t out_cap = _index(args[4]);
    const bool allow = _flag(args[5], "allow_endoftext");
    if (n_bytes < 0) throw Refusal(msg("bpe_encode", "n_bytes", n_bytes));
    if (out_cap < 0) throw Refusal(msg("bpe_encode", "out_cap", out_cap));
    hostptr::checked_count(n_bytes, 1, "bpe_encode");
    hostptr::checked_count(out_cap, 1, "bpe_encode");
    if (n_bytes == 0) return PyLong_FromLong(0);
    // The bytes are copied before the ids are written (out_cap of room): the one output
    // meets nothing.
    Buffers call(kArgs, "bpe_encode");
    call.reads_first();
    // Both addresses are converted here because reading Python integers needs the GIL, which is
    // released below.
    const std::int64_t src = _index(args[1]);
    const std::int64_t dst = _index(args[3]);
    // The full capacity is registered, since the number of ids is not known until the text has
    // been encoded.
    std::int32_t* const out = call.at<std::int32_t>(As::write, dst, out_cap);
    std::int64_t count = 0;
    {
      Unlocked nogil;
      const std::vector<std::uint8_t> bytes = _u8_listed(call, src, n_bytes);
      const auto ids = h->tokenizer->encode_bytes(bytes.data(), n_bytes, allow);
      count = static_cast<std::int64_t>(ids.size());
      // This test must stay ahead of the first store, so that a refusal leaves the output
      // untouched. With out_cap 10, 10 ids pass and 11 are refused.
      if (count > out_cap) {
        throw Refusal("bpe_encode: " + std::to_string(count) + " ids do not fit an output of " +
                      std::to_string(out_cap) + "; nothing written");
      }
      // Checked only after the capacity, so a call with no room and a null output is told about
      // the room first.
      hostptr::require_address(dst, "int32");
      const PlacedScope scope(call.placement());
      _write_ids(out, ids);
    }
    return PyLong_FromLongLong(count);
  });
}

// Mirrors bpe_encode_binding with ids in and bytes out: decode into a private vector, compare with
// out_cap, then store. The return value is the byte count, which can differ from n_ids because one
// id may stand for several bytes.
PyObject* bpe_decode_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    auto h = kBpeHandle.get(args[0]);
    const std::int64_t n_ids = _index(args[2]);
    const std::int64_t out_cap = _index(args[4]);
    if (n_ids < 0) throw Refusal(msg("bpe_decode", "n_ids", n_ids));
    if (out_cap < 0) throw Refusal(msg("bpe_decode", "out_cap", out_cap));
    hostptr::checked_count(n_ids, 1, "bpe_decode");
    hostptr::checked_count(out_cap, 1, "bpe_decode");
    if (n_ids == 0) return PyLong_FromLong(0);
    // The ids are copied before the bytes are written (out_cap of room): the one output
    // meets nothing.
    Buffers call(kArgs, "bpe_decode");
    call.reads_first();
    const std::int64_t src = _index(args[1]);
    const std::int64_t dst = _index(args[3]);
    std::uint8_t* const out = call.at<std::uint8_t>(As::write, dst, out_cap);
    std::int64_t count = 0;
    {
      Unlocked nogil;
      // The copy refuses only a null pointer, which the listing leaves out: listing first
      // changes no list.
      const std::vector<std::int32_t> raw = hostptr::copy_i32(call.at<const std::int32_t>(As::read, src, n_ids), n_ids);
      // decode_bytes takes 64-bit ids, so the int32 copy is widened element by element.
      const std::vector<std::int64_t> ids(raw.begin(), raw.end());
      const auto bytes = h->tokenizer->decode_bytes(ids.data(), n_ids);
      count = static_cast<std::int64_t>(bytes.size());
      if (count > out_cap) {
        throw Refusal("bpe_decode: " + std::to_string(count) + " bytes do not fit an output of " +
                      std::to_string(out_cap) + "; nothing written");
      }
      hostptr::require_address(dst, "uint8");
      // Opened after the decode, so the scope covers nothing but the final store.
      const PlacedScope scope(call.placement());
      hostptr::store(out, bytes);
    }
    return PyLong_FromLongLong(count);
  });
}

PyObject* tokenizer_pretokenize_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n_bytes = _index(args[1]);
    // A length below 1 leaves the address unconverted and skips the count check, but the call goes
    // on instead of returning 0 early as the encode binding does.
    const std::int64_t src = n_bytes >= 1 ? _index(args[0]) : 0;
    if (n_bytes >= 1) hostptr::checked_count(n_bytes, 1, "tokenizer_pretokenize");
    // The bytes are copied before the offsets are written: the one output meets nothing.
    Buffers call(kArgs, "tokenizer_pretokenize");
    call.reads_first();
    const std::vector<std::uint8_t> bytes = _u8_listed(call, src, n_bytes);
    const auto classes = unicode_class::builtin_unicode_classes();
    // Converted after the text has been copied, so a problem with the text is reported before one
    // with the pattern.
    const std::int64_t pattern = _index(args[2]);
    return _pretokenize_out(call, bytes, classes, pattern, args[3]);
  });
}

// Takes the ids from a Python sequence rather than an address, and holds the GIL throughout. Every
// id is checked before decoding starts, so one bad id refuses the whole call with its position and
// nothing is written.
PyObject* bpe_decode_seq_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    auto h = kBpeHandle.get(args[0]);
    const auto ids = _ids_from_seq(args[1]);
    const std::int64_t n = h->tokenizer->special_id();
    for (std::size_t p = 0; p < ids.size(); ++p) {
      // The upper bound is inclusive because n is itself a valid id. With n = 1000, id 1000 passes
      // and 1001 is refused as outside [0, 1001).
      if (ids[p] < 0 || ids[p] > n) {
        throw Refusal("ValueError: id " + std::to_string(ids[p]) + " at position " + std::to_string(p) +
                      " is outside [0, " + std::to_string(n + 1) + ")");
      }
    }
    // Read before the empty return, so a bad capacity object fails even when there are no ids.
    const std::int64_t cap = _index(args[3]);
    if (ids.empty()) return PyLong_FromLong(0);
    const auto bytes = h->tokenizer->decode_bytes(ids.data(), static_cast<std::int64_t>(ids.size()));
    const auto count = static_cast<std::int64_t>(bytes.size());
    // A negative cap needs no test of its own: count is at least 0, so it always exceeds such a
    // cap and is refused here.
    if (count > cap) {
      throw Refusal("bpe_decode_seq: " + std::to_string(count) + " bytes do not fit " + std::to_string(cap));
    }
    const std::int64_t dst = _index(args[2]);
    hostptr::require_address(dst, "uint8");
    // The ids come from Python objects: the one output, cap bytes of room, meets nothing.
    Buffers call(kArgs, "bpe_decode_seq");
    // Registers cap bytes although the store writes only count of them, which the test above keeps
    // within cap.
    std::uint8_t* const out = call.at<std::uint8_t>(As::write, dst, cap);
    const PlacedScope scope(call.placement());
    hostptr::store(out, bytes);
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo_tokens
