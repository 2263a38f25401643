"""Argument descriptions of deruzo_tokens' entries for the entry fuzzer."""
import atexit
import os
import tempfile

from fuzzlib import Addr, Bool, Built, Code, Const, Entry, Int, Seq, Size

MODULE = "deruzo_tokens"
# Every refusal of this module is the base class Exception itself.
EXCEPTIONS = ("Exception",)

_ranks = []


def ranks_path():
    """A ranks file of the 256 bytes and a few merges, made once per child."""
    if not _ranks:
        tokens = [bytes([i]) for i in range(256)] + [b"he", b"ll", b"hell", b"hello", b" w", b" wor", b"ld"]
        fd, path = tempfile.mkstemp(suffix=".ranks")
        with os.fdopen(fd, "w") as f:
            f.write("".join(f"{i}\t{t.hex()}\n" for i, t in enumerate(tokens)))
        atexit.register(os.unlink, path)
        _ranks.append(path)
    return _ranks[0]


HANDLE = Built(lambda m, s: m.bpe_load(ranks_path()))
_keep = []


def _vocab(module, sizes):
    """A vocabulary handle of the 256 bytes and the added token "<s>" at id 300."""
    import numpy as np
    arrays = [np.arange(256, dtype=np.uint8), np.ones(256, np.int64), np.frombuffer(b"<s>", np.uint8).copy(),
              np.array([3], np.int64), np.array([300], np.int64)]
    _keep.extend(arrays)
    a = [x.ctypes.data for x in arrays]
    return module.vocab_load_bytes([a[0], a[1], 0, 0, a[2], a[3], a[4]], [256, 0, 1, 1, 0])


VOCAB = Built(_vocab)


def _trained(module, sizes):
    """A trained vocabulary of 257 tokens (258 bytes) and one merge."""
    import numpy as np
    arrays = [np.frombuffer(b"abab", np.uint8).copy(), np.array([4], np.int64)]
    _keep.extend(arrays)
    return module.bpe_train(arrays[0].ctypes.data, arrays[1].ctypes.data, [1, 4, 257, 1, False])


TRAINED = Built(_trained)

def _spelled_vocab(module, sizes):
    keep = [b for b in range(256) if 33 <= b <= 126 or 161 <= b <= 172 or 174 <= b <= 255]
    vocab, extra = {}, 256
    for b in range(256):
        vocab[chr(b) if b in keep else chr(extra)] = b
        extra += b not in keep
    vocab["ab"] = 256
    return vocab
N_VOCAB = 264  # the table's 263 tokens and the end-of-text id


def u8(count, **kw):
    return Addr("u8", count, **kw)


def i32(count, **kw):
    return Addr("i32", count, **kw)


def i64(count, **kw):
    return Addr("i64", count, **kw)


TEXT = dict(fill="index:256")

ENTRIES = [
    Entry("tokenizer_host_numeric_mode", []), Entry("tokenizer_host_vendor", []),
    Entry("tokenizer_host_column", []), Entry("tokenizer_host_sabotage", []),
    Entry("bpe_load", [Built(lambda m, s: ranks_path())]),
    Entry("bpe_n_vocab", [HANDLE]),
    Entry("bpe_max_token_bytes", [HANDLE]),
    Entry("bpe_encode", [HANDLE, u8("n", **TEXT), Size("n"), i32("cap", out=True), Size("cap"), Bool(True)],
          {"n": 40, "cap": 40}),
    Entry("bpe_encode_batch", [HANDLE, u8("n_bytes", **TEXT), i64("n_docs", fill="values:4,5,3"),
                               i32("cap", out=True), i64("n_docs", out=True),
                               Seq((Size("n_docs"), Size("n_bytes"), Size("cap"), Bool(False)))],
          {"n_docs": 3, "n_bytes": 12, "cap": 12}),
    Entry("bpe_decode", [HANDLE, i32("n", fill=f"index:{N_VOCAB}"), Size("n"), u8("cap", out=True), Size("cap")],
          {"n": 10, "cap": 130}),
    Entry("bpe_decode_seq", [HANDLE, Const([104, 101, 263, 32]), u8("cap", out=True), Size("cap")], {"cap": 20}),
    Entry("bpe_decode_batch", [HANDLE, Const([[259], [], [97, 263]]), u8("cap", out=True), Size("cap"),
                               i64(3, out=True)], {"cap": 20}),
    Entry("bpe_encode_corpus", [HANDLE,
                                Seq((u8("n_bytes", **TEXT), i64("n_b", fill="range:0,7"), i32("cap", out=True),
                                     i64("n_b", out=True), i64(3, out=True))),
                                Seq((Size("n_bytes"), Size("n_b"), Int(16), Size("cap")))],
          {"n_bytes": 50, "n_b": 4, "cap": 50}),
    Entry("tokens_gather_rows", [Seq((i32("n_ids"), i32("n_rows*(seq_len+1)", out=True))),
                                 Seq((Size("n_ids"), Size("n_rows"), Size("seq_len"), Int(1), Int(4), Int(3)))],
          {"n_ids": 20, "n_rows": 3, "seq_len": 5}),
    Entry("bpe_load_tokens", [Seq((u8("n", fill="range:0,1"), i64("n", fill="ones"))), Seq((Size("n"),))],
          {"n": 256}),
    Entry("bpe_load_spelled", [Built(_spelled_vocab), Const(["a b"])]),
    Entry("vocab_load_spelled", [Built(_spelled_vocab), Const([("a", "b")]),
                                 Seq((u8("3*n_added", fill="range:60,1"), i64("n_added", fill="values:3"),
                                      i64("n_added", fill="range:300,1"))),
                                 Seq((Size("n_added"), Code((1, 0, 2, 7)), Int(0)))], {"n_added": 2}),
    Entry("vocab_load_bytes", [Seq((u8("n_tokens", fill="range:0,1"), i64("n_tokens", fill="ones"),
                                    u8("0"), i64("2*n_merges"), u8("2*n_added", fill="range:60,1"),
                                    i64("n_added", fill="values:2"), i64("n_added", fill="range:300,1"))),
                               Seq((Size("n_tokens"), Size("n_merges"), Size("n_added"), Code((0, 1, 2, 9)),
                                    Int(0)))],
          {"n_tokens": 256, "n_merges": 0, "n_added": 3}),
    Entry("vocab_info", [VOCAB]),
    Entry("vocab_encode", [VOCAB, u8("n", **TEXT), Size("n"), i32("cap", out=True), Size("cap"), Bool(True)],
          {"n": 40, "cap": 40}),
    Entry("vocab_pretokenize", [VOCAB, u8("n", **TEXT), Size("n"), i64("n+1", out=True)], {"n": 30}),
    Entry("vocab_decode", [VOCAB, Const([300, 97, 255]), u8("cap", out=True), Size("cap")], {"cap": 10}),
    Entry("bpe_train", [u8("n_bytes", **TEXT), i64("n_docs", fill="values:10,0,6"),
                        Seq((Size("n_docs"), Size("n_bytes"), Int(300), Int(1), Bool(True)))],
          {"n_docs": 3, "n_bytes": 16}),
    Entry("bpe_train_corpus", [Seq((u8("n_bytes", **TEXT), i64("n_b", fill="range:3,5"))),
                               Seq((Size("n_bytes"), Size("n_b"), Int(2), Int(30), Int(8), Int(300), Int(1),
                                    Bool(False)))],
          {"n_bytes": 40, "n_b": 3}),
    Entry("bpe_trained_sizes", [TRAINED]),
    Entry("bpe_trained_copy", [TRAINED, u8(258, out=True), i64(257, out=True), i64(1, out=True), i64(1, out=True)]),
    Entry("bpe_render", [Seq((u8("n", fill="range:0,1"), i64("n", fill="ones"), i64("m", fill="index:n"),
                              i64("m", fill="index:n"))), Seq((Size("n"), Size("m"), Code((0, 1, -1))))],
          {"n": 200, "m": 4}),
    Entry("bpe_ranks_text", [HANDLE]),
    Entry("tokenizer_pretokenize", [u8("n", **TEXT), Size("n"), Code((0, 1, 2, 3, -1)), i64("n+1", out=True)],
          {"n": 30}),
]
