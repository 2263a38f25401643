#pragma once
// Entry functions, handle types and argument helpers of deruzo_tokens. Each entry is
// defined in the deruzo_tokens_*.cpp unit of its family; the init registers, in table
// order, every entry that this build links.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/handle_type.hpp"
#include "tokenizer/encoding.hpp"
#include "tokenizer/train/bpe_train.hpp"
#include "tokenizer/vocab.hpp"

#define DERUZO_TOKENS_ENTRIES(X)                                                                        \
  X(tokenizer_host_numeric_mode) X(tokenizer_host_vendor) X(tokenizer_host_column)                      \
  X(tokenizer_host_sabotage) X(bpe_load) X(bpe_n_vocab) X(bpe_max_token_bytes) X(bpe_encode)            \
  X(bpe_encode_batch) X(bpe_decode) X(bpe_train) X(bpe_trained_sizes) X(bpe_trained_copy)               \
  X(bpe_load_tokens) X(bpe_load_spelled) X(bpe_ranks_text) X(bpe_decode_seq) X(bpe_decode_batch)        \
  X(bpe_render) X(bpe_encode_corpus) X(bpe_train_corpus) X(tokens_gather_rows) X(tokenizer_pretokenize) \
  X(vocab_load_bytes) X(vocab_load_spelled) X(vocab_info) X(vocab_encode) X(vocab_pretokenize)          \
  X(vocab_decode)

namespace deruzo_tokens {

// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_TOKENS_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// Handle values.
struct BpeHandle {
  std::optional<deruzo::tokenizer::encoding::BpeTokenizer> tokenizer;
  std::int64_t max_token_bytes = 0;  // max(13, longest table token)
  bool present() const { return tokenizer.has_value(); }
};
struct BpeTrainedHandle {
  std::optional<deruzo::tokenizer::train::bpe_train::TrainedVocabulary> vocab;
  bool present() const { return vocab.has_value(); }
};
struct VocabHandle {
  std::optional<deruzo::tokenizer::vocab::VocabTokenizer> vocab;
  bool present() const { return vocab.has_value(); }
};

extern const deruzo::bindings::HandleType<BpeHandle> kBpeHandle;
extern const deruzo::bindings::HandleType<BpeTrainedHandle> kBpeTrainedHandle;
extern const deruzo::bindings::HandleType<VocabHandle> kVocabHandle;

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"tokenizer host"};
// An integer argument: booleans refused with "tokenizer host: integers expected, not
// booleans", otherwise operator.index read as int64.
std::int64_t _index(PyObject* obj);
// _index of seq[i].
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);
// A bool argument (class named exactly "bool"); otherwise "tokenizer host: <name> must be
// a bool, got <class name>".
bool _flag(PyObject* obj, const char* name);
// The buffer of `count` values at `address` listed in the call's placement, then
// copy_u8_list / copy_i64_list from the pointer the listing gave (nothing read for a count
// of 0 or less).
std::vector<std::uint8_t> _u8_listed(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count);
std::vector<std::int64_t> _i64_listed(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count);

// Sum of byte lengths; refuses "ValueError: length <i> is negative" at the first negative
// one and "ValueError: length <i> takes the total past int64" where the sum would wrap.
std::int64_t _bytes_total(const std::vector<std::int64_t>& lengths);
// Ids of a Python sequence (len and integer item access), each through operator.index;
// refuses "TypeError: ids must be int, not bool, at position <i>" and "TypeError: ids must
// be int, got <type> at position <i>".
std::vector<std::int64_t> _ids_from_seq(PyObject* seq);
// The added-token triple (contents, lengths, ids) from items base, base+1, base+2 of addrs:
// n lengths and ids, their byte total of contents; nothing is read for n <= 0. Sizes no
// buffer can hold are refused as "<call>: size product overflows int64". Each buffer read
// is listed in `listed`.
struct AddedTokens {
  std::vector<std::uint8_t> contents;
  std::vector<std::int64_t> lengths, ids;
};
AddedTokens _specials(deruzo::bindings::Buffers& listed, const char* call, PyObject* addrs, Py_ssize_t base,
                      std::int64_t n);
// A vocabulary tokenizer of a finished table with the added tokens registered.
VocabHandle _vocab_handle(deruzo::tokenizer::impl::ranks::RankTable table, std::int64_t pattern,
                          const AddedTokens& added);

// Writes ids to caller memory at `out`, the pointer its listing gave, as int32 (their low
// 32 bits).
void _write_ids(std::int32_t* out, const std::vector<std::int64_t>& ids);
// Pieces of `bytes` under `pattern`, written as int64 offsets to the address that dst_obj
// holds (0 refused after the scan); returns the offset count. The input is a copy; the
// output, which has room for bytes.size() + 1 offsets, is listed in `call` and written
// under its verdict.
PyObject* _pretokenize_out(deruzo::bindings::Buffers& call, const std::vector<std::uint8_t>& bytes,
                           const deruzo::tokenizer::impl::unicode_class::UnicodeClasses& classes,
                           std::int64_t pattern, PyObject* dst_obj);

// The BPE handle value of a finished table: the built-in classes, the end-of-text special
// and the longest token. Touches no Python object.
BpeHandle _handle_from_table(deruzo::tokenizer::impl::ranks::RankTable table);

// Documents of the corpus window [lo, hi): cut at every boundary inside it (in the order
// given) and into pieces of at most document_bytes (>= 1) bytes, a long one ending just
// after its last line feed within reach. Reads only data[lo, hi).
void _cut_documents(const std::uint8_t* data, const std::vector<std::int64_t>& boundaries, std::int64_t lo,
                    std::int64_t hi, std::int64_t document_bytes, std::vector<std::int64_t>& starts,
                    std::vector<std::int64_t>& ends);

// Document offsets [0, l0, l0+l1, ...] of n_docs lengths read from `src`, the pointer
// their listing gave, which must sum to n_bytes. Refuses a null pointer ("deruzo: null
// int64 buffer address"), then "<call>: document <d> has a negative length", "<call>:
// document lengths must sum to n_bytes <n>, got 0 and <sum>" and "<call>: offsets decrease
// at document <d>" (a sum that wrapped back).
std::vector<std::int64_t> _document_offsets(const char* call, const std::int64_t* src, std::int64_t n_docs,
                                            std::int64_t n_bytes);

// Task count for D documents over n_bytes bytes: 1 below 16384 bytes or 2 documents, else
// the requested workers clamped to [1, min(D, 1024)].
std::int64_t _document_tasks(std::int64_t documents, std::int64_t n_bytes);

}  // namespace deruzo_tokens
