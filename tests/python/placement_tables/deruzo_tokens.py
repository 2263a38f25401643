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
