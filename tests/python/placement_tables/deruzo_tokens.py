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

# Entries that run on the calling thread at any size: the single-call encodes, decodes and
# pre-tokenizers and the plain copies (none of src/tokenizer/encoding.cpp, vocab.cpp, impl/
# calls the parallel-for; only the batch and corpus encodes and training do).
_M = "src/bindings/deruzo_tokens/module.cpp"
SERIAL = {
    "bpe_encode": "the piece and merge loop of BpeTokenizer::encode_bytes (src/tokenizer/encoding.cpp,"
                  " src/tokenizer/impl/bpe.cpp) and the id copy of _write_ids (" + _M + ") run on the"
                  " calling thread",
    "bpe_decode": "the id check and byte append loops of BpeTokenizer::decode_bytes (src/tokenizer/encoding.cpp)"
                  " run on the calling thread",
    "bpe_decode_seq": "the byte append loop of BpeTokenizer::decode_bytes (src/tokenizer/encoding.cpp) runs on the"
                      " calling thread",
    "bpe_decode_batch": "the row loop of append_decoded (src/bindings/deruzo_tokens/batch.cpp,"
                        " src/tokenizer/encoding.cpp), rows appended in order, runs on the calling thread",
    "bpe_trained_copy": "the token copy loop of bpe_trained_copy (src/bindings/deruzo_tokens/train.cpp), tokens"
                        " laid end to end in order, runs on the calling thread",
    "tokenizer_pretokenize": "the pattern scan of pretokenize_pattern (src/tokenizer/impl/pretokenize.cpp), each"
                             " piece starting where the last ended, runs on the calling thread",
    "tokens_gather_rows": "the row copy loop of tokens_gather_rows (src/bindings/deruzo_tokens/batch.cpp), one"
                          " serial order as a later row may read an earlier one, runs on the calling thread",
    "vocab_encode": "the piece and merge loop of VocabTokenizer::encode (src/tokenizer/vocab.cpp) and the id copy"
                    " of _write_ids (" + _M + ") run on the calling thread",
    "vocab_decode": "the id loop of vocab_decode (src/bindings/deruzo_tokens/vocab.cpp) runs on the calling thread",
    "vocab_pretokenize": "the pattern scan of pretokenize_pattern (src/tokenizer/impl/pretokenize.cpp), each"
                         " piece starting where the last ended, runs on the calling thread",
}
