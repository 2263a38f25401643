"""Placement sizes of deruzo_tokens."""

MODULE = "deruzo_tokens"

# The batch and corpus encodes run documents over tasks from 16384 bytes and two documents
# on, and write the ids back in the same tasks. 4096 documents of the table's lengths 4, 5, 3
# hold exactly 16384 bytes; the corpus cuts 16384 bytes into documents of 16.
SIZES = {
    "bpe_encode_batch": {"n_docs": 4096, "n_bytes": 16384, "cap": 16384},
    "bpe_encode_corpus": {"n_bytes": 16384, "n_b": 4, "cap": 16384},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "bpe_encode": (
        "the piece and merge loop of BpeTokenizer::encode_bytes (src/tokenizer/encoding.cpp, "
        "src/tokenizer/impl/bpe.cpp) and the id copy of _write_ids (src/bindings/deruzo_tokens/module.cpp) run on "
        "the calling thread",
        "steps in order: each step starts from the state the one before left"),
    "bpe_decode": (
        "the id check and byte append loops of BpeTokenizer::decode_bytes (src/tokenizer/encoding.cpp) run on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "bpe_decode_seq": (
        "the byte append loop of BpeTokenizer::decode_bytes (src/tokenizer/encoding.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "bpe_decode_batch": (
        "the row loop of append_decoded (src/bindings/deruzo_tokens/batch.cpp, src/tokenizer/encoding.cpp), rows "
        "appended in order, runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "bpe_trained_copy": (
        "the token copy loop of bpe_trained_copy (src/bindings/deruzo_tokens/train.cpp), tokens laid end to end in "
        "order, runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "tokenizer_pretokenize": (
        "the pattern scan of pretokenize_pattern (src/tokenizer/impl/pretokenize.cpp), each piece starting where the "
        "last ended, runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "tokens_gather_rows": (
        "the row copy loop of tokens_gather_rows (src/bindings/deruzo_tokens/batch.cpp), one serial order as a later "
        "row may read an earlier one, runs on the calling thread",
        "the last index wins: a repeated index keeps the later item"),
    "vocab_encode": (
        "the piece and merge loop of VocabTokenizer::encode (src/tokenizer/vocab.cpp) and the id copy of _write_ids "
        "(src/bindings/deruzo_tokens/module.cpp) run on the calling thread",
        "steps in order: each step starts from the state the one before left"),
    "vocab_decode": (
        "the id loop of vocab_decode (src/bindings/deruzo_tokens/vocab.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "vocab_pretokenize": (
        "the pattern scan of pretokenize_pattern (src/tokenizer/impl/pretokenize.cpp), each piece starting where the "
        "last ended, runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"bpe_decode": {"n": 600000, "cap": 8000000}, "bpe_encode": {"n": 2200000, "cap": 2200000},
         "vocab_encode": {"n": 2200000, "cap": 2200000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "bpe_decode": {((3,), (1,), "start"): (
        "output [3] over input [1]: read first, call.reads_first() in bpe_decode_binding "
        "(src/bindings/deruzo_tokens/bpe.cpp)")},
    "bpe_encode": {((3,), (1,), "start"): (
        "output [3] over input [1]: read first, call.reads_first() in bpe_encode_binding "
        "(src/bindings/deruzo_tokens/bpe.cpp)")},
    "bpe_encode_batch": {((3,), (1,), "start"): (
        "output [3] over input [1]: read first, call.reads_first() in bpe_encode_batch_binding "
        "(src/bindings/deruzo_tokens/batch.cpp)")},
    "bpe_encode_corpus": {((1, 2), (1, 0), "start"): (
        "output [1][2] over input [1][0]: read first, call.reads_first() in bpe_encode_corpus_binding "
        "(src/bindings/deruzo_tokens/batch.cpp)")},
    "tokenizer_pretokenize": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in tokenizer_pretokenize_binding "
        "(src/bindings/deruzo_tokens/bpe.cpp)")},
    "vocab_encode": {((3,), (1,), "start"): (
        "output [3] over input [1]: read first, call.reads_first() in vocab_encode_binding "
        "(src/bindings/deruzo_tokens/vocab.cpp)")},
    "vocab_pretokenize": {((3,), (1,), "start"): (
        "output [3] over input [1]: read first, call.reads_first() in vocab_pretokenize_binding "
        "(src/bindings/deruzo_tokens/vocab.cpp)")},
}
