"""deruzo_tokens vocabularies from caller bytes and spelled Python objects, and the
vocabulary tokenizer with added tokens."""
import random

import numpy as np
import pytest

import bpe_reference as ref
import deruzo_tokens as dt
from testutil import addr, refusal
from tokens_util import corpus_text, random_text, u8, write_ranks

BYTES = [bytes([i]) for i in range(256)]


def gpt2_spelling():
    """Byte -> spelling character, built from the ranges that spell as themselves."""
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 256
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(extra)
            extra += 1
    return table


SPELL = gpt2_spelling()


def spell(token: bytes) -> str:
    return "".join(SPELL[b] for b in token)


def test_spelling_table():
    assert len(set(SPELL.values())) == 256 and max(map(ord, SPELL.values())) == 0x143
    assert SPELL[0x20] == "\u0120" and SPELL[0x0A] == "\u010a" and SPELL[0xAD] == "\u0143" and SPELL[0xA1] == "\xa1"
    # The module reads this spelling back: every byte as a vocabulary of its spelling.
    vocab = {spell(bytes([b])): b for b in range(256)}
    h = dt.bpe_load_spelled(vocab, [])
    ids = np.arange(256, dtype=np.int32)
    out = np.zeros(256, np.uint8)
    assert dt.bpe_decode(h, addr(ids), 256, addr(out), 256) == 256 and out.tolist() == list(range(256))


def load_tokens(tokens):
    data = b"".join(tokens)
    lengths = np.array([len(t) for t in tokens], np.int64)
    src = u8(data)
    return dt.bpe_load_tokens([addr(src), addr(lengths)], [len(tokens)])


def bpe_ids(h, data):
    src = u8(data)
    out = np.zeros(len(data) + 1, np.int32)
    n = dt.bpe_encode(h, addr(src), len(data), addr(out), len(data), False)
    return out[:n].tolist()


def vocab_ids(h, data, allow, cap=None):
    src = u8(data)
    cap = len(data) + 1 if cap is None else cap
    out = np.full(cap + 1, -9, np.int32)
    n = dt.vocab_encode(h, addr(src), len(data), addr(out), cap, allow)
    assert out[n] == -9
    return out[:n].tolist()


def merges_of(tokens):
    """Each multi-byte token (a prefix chain) as its prefix and last byte, in id order."""
    return [(t[:-1], t[-1:]) for t in tokens[256:]]


def load_vocab_bytes(tokens, merges=(), added=(), pattern=0, loose=0):
    data = b"".join(tokens)
    lengths = np.array([len(t) for t in tokens] or [0], np.int64)
    mb = b"".join(a + b for a, b in merges)
    ml = np.array([len(x) for m in merges for x in m] or [0], np.int64)
    ab = b"".join(c for c, _ in added)
    al = np.array([len(c) for c, _ in added] or [0], np.int64)
    ai = np.array([i for _, i in added] or [0], np.int64)
    bufs = [u8(data), lengths, u8(mb), ml, u8(ab), al, ai]
    return dt.vocab_load_bytes([addr(b) for b in bufs], [len(tokens), len(merges), len(added), pattern, loose])


@pytest.fixture(scope="module")
def tokens():
    return ref.frequent_tokens(corpus_text(), 800)


def test_one_vocabulary_in_every_form_encodes_alike(tokens, tmp_path):
    ranks = {t: i for i, t in enumerate(tokens)}
    vocab = {spell(t): i for i, t in enumerate(tokens)}
    merges = merges_of(tokens)
    text_form = "#version: 0.2\n" + "".join(f"{spell(a)} {spell(b)}\n" for a, b in merges)
    handles = [dt.bpe_load(write_ranks(tmp_path, tokens)), load_tokens(tokens),
               dt.bpe_load_spelled(vocab, text_form),
               dt.bpe_load_spelled(vocab, [f"{spell(a)} {spell(b)}" for a, b in merges]),
               dt.bpe_load_spelled(vocab, [(spell(a), spell(b)) for a, b in merges]),
               dt.bpe_load_spelled(vocab, [[spell(a), spell(b)] for a, b in merges])]
    vh = load_vocab_bytes(tokens, merges)
    vs = dt.vocab_load_spelled(vocab, [(spell(a), spell(b)) for a, b in merges], [], [0, 0, 0])
    text = corpus_text(seed=21, words=1500)
    want = ref.encode(ranks, text)
    for h in handles:
        assert bpe_ids(h, text) == want
    for h in (vh, vs):
        assert vocab_ids(h, text, True) == want
        assert dt.vocab_info(h) == [len(tokens), len(tokens), max(map(len, tokens))]


@pytest.mark.parametrize("code", [0, 1, 2])
def test_vocab_encode_matches_the_reference(tokens, code):
    ranks = {t: i for i, t in enumerate(tokens)}
    added = [(b"<|im_start|>", 5000), (b"<|im_end|>", 5001), (b"the", 4000), (b"the tok", 4001),
             (b"<|im_start|>", 2 ** 31 - 1), (b"12", 17), ("\u00e9".encode(), 9000)]
    h = load_vocab_bytes(tokens, merges_of(tokens), added, pattern=code)
    rng = random.Random(code)
    for _ in range(40):
        parts = [random_text(rng, rng.randint(0, 15)) for _ in range(4)]
        text = "".join(p + rng.choice(["<|im_start|>", "<|im_end|>", " the token ", "12", ""]) for p in parts)
        data = text.encode()
        assert vocab_ids(h, data, True) == ref.vocab_encode(ranks, added, data, code), data
        assert vocab_ids(h, data, False) == ref.encode(ranks, data, code=code)
        offs = np.zeros(len(data) + 2, np.int64)
        src = u8(data)
        n = dt.vocab_pretokenize(h, addr(src) if data else 0, len(data), addr(offs))
        assert offs[:n].tolist() == ref.pretokenize(data, code)


def test_added_token_fixtures(tokens):
    h = load_vocab_bytes(BYTES, [], [(b"ab", 300), (b"abc", 301)])
    assert vocab_ids(h, b"xabcab", True) == [ord("x"), 301, 300]
    h = load_vocab_bytes(BYTES, [], [(b"ab", 300), (b"bcd", 301)])
    assert vocab_ids(h, b"abcd", True) == [300, ord("c"), ord("d")]
    assert vocab_ids(h, b"abcd", False) == [97, 98, 99, 100]
    h = load_vocab_bytes(BYTES, [], [(b"zz", 7), (b"zz", 5)])
    assert vocab_ids(h, b"zzazz", True) == [7, 97, 7]
    out = np.zeros(8, np.uint8)
    assert dt.vocab_decode(h, [5, 7], addr(out), 8) == 4 and bytes(out[:4]) == b"zzzz"
    # Text of added tokens only never runs the pre-tokenizer: an unknown code goes unnoticed.
    h = load_vocab_bytes(BYTES, [], [(b"q", 300)], pattern=7)
    assert vocab_ids(h, b"qq", True) == [300, 300]
    src = u8(b"qa")
    o = np.zeros(4, np.int32)
    assert refusal(dt.vocab_encode, h, addr(src), 2, addr(o), 4, True) == "pretokenize: unknown pattern code 7"
    offs = np.zeros(2, np.int64)
    assert refusal(dt.vocab_pretokenize, h, 0, 0, addr(offs)) == "pretokenize: unknown pattern code 7"


def test_vocab_decode_and_info():
    tokens = BYTES + [bytes([97, 98 + i % 20, 99 + i // 20]) for i in range(44)]
    h = load_vocab_bytes(tokens, [], [(b"<|x|>", 300), (b"long-added-token", 1000), (b"A", 65)], loose=1)
    assert dt.vocab_info(h) == [300, 1001, 16]
    out = np.full(64, 7, np.uint8)
    n = dt.vocab_decode(h, [1000, 300, 65, 66, 299], addr(out), 64)
    assert bytes(out[:n]) == b"long-added-token<|x|>AB" + tokens[299]
    assert dt.vocab_decode(h, [], 0, 0) == 0
    assert refusal(dt.vocab_decode, h, [], 0, -1) == "vocab_decode: 0 bytes do not fit -1"
    out[:] = 7
    for ids, want in (([500], "ValueError: id 500 at position 0 is outside [0, 1001) and no added token"),
                      ([1, -1], "ValueError: id -1 at position 1 is outside [0, 1001) and no added token"),
                      ([1001], "ValueError: id 1001 at position 0 is outside [0, 1001) and no added token"),
                      ([True], "TypeError: ids must be int, not bool, at position 0")):
        assert refusal(dt.vocab_decode, h, ids, addr(out), 64) == want
    assert refusal(dt.vocab_decode, h, [1000], addr(out), 15) == "vocab_decode: 16 bytes do not fit 15"
    assert refusal(dt.vocab_decode, h, [97], 0, 15) == "deruzo: null uint8 buffer address"
    assert (out == 7).all()
    plain = load_vocab_bytes(BYTES)
    assert dt.vocab_info(plain) == [256, 256, 1]
    assert repr(plain) == "_VocabHandle(loaded=True)"
    assert refusal(dt.vocab_info, load_tokens(BYTES)) == \
        "TypeError: expected Dizu 'deruzo_tokens.VocabHandle' type value, got '_BpeHandle'"


def test_vocab_encode_arguments():
    h = load_vocab_bytes(BYTES)
    assert dt.vocab_encode(h, 0, 0, 0, 0, True) == 0 and dt.vocab_encode(h, 0, -3, 0, 0, False) == 0
    src = u8(b"abc")
    out = np.full(4, -9, np.int32)
    for args, want in (((addr(src), 3, addr(out), 2, True), "vocab_encode: 3 ids do not fit 2"),
                       ((addr(src), 3, 0, 3, True), "deruzo: null int32 buffer address"),
                       ((0, 3, addr(out), 3, True), "deruzo: null uint8 buffer address"),
                       ((addr(src), 3, addr(out), 3, 1), "tokenizer host: allow_special must be a bool, got int")):
        assert refusal(dt.vocab_encode, h, *args) == want
        assert (out == -9).all()
    assert dt.vocab_encode(h, addr(src), 3, addr(out), 3, True) == 3


@pytest.mark.parametrize("lengths,data,want", [
    ([], b"", "ValueError: the vocabulary lacks 256 of the 256 single-byte tokens (first 0x00); byte-level BPE needs every byte"),
    ([1] * 255, bytes(b for b in range(256) if b != 10),
     "ValueError: the vocabulary lacks 1 of the 256 single-byte tokens (first 0x0a); byte-level BPE needs every byte"),
    ([1, 0, 1], b"ab", "ValueError: token 1 is empty"),
    ([1, -2, 1], b"ab", "ValueError: length 1 is negative"),
    ([0, 0], b"", "ValueError: token 0 is empty"),
    ([1] * 256 + [1], bytes(range(256)) + b"A", "ValueError: token 256 repeats token 65 (41)"),
    ([2 ** 62, 2 ** 62, 2 ** 62, 2 ** 62], b"", "ValueError: length 1 takes the total past int64"),
])
def test_token_list_refusals(lengths, data, want):
    ln = np.array(lengths or [0], np.int64)
    src = u8(data)
    assert refusal(dt.bpe_load_tokens, [addr(src), addr(ln)], [len(lengths)]) == want
    assert refusal(load_vocab_bytes_raw, data, lengths) == want


@pytest.mark.parametrize("n", [2 ** 62, 2 ** 61 + 1, 2 ** 63 - 1])
def test_token_counts_no_buffer_holds_are_refused(n):
    # The length copy of n int64 values once reached the allocator and ended the process.
    ln = np.ones(4, np.int64)
    src = u8(b"abcd")
    assert refusal(dt.bpe_load_tokens, [addr(src), addr(ln)], [n]) == "bpe_load_tokens: size product overflows int64"
    wide = np.array([2 ** 62, 2 ** 62 - 1], np.int64)  # a byte total that fits int64 but no buffer
    assert refusal(dt.bpe_load_tokens, [addr(src), addr(wide)], [2]) == "bpe_load_tokens: size product overflows int64"


def load_vocab_bytes_raw(data, lengths):
    ln = np.array(lengths or [0], np.int64)
    src = u8(data)
    z = np.zeros(1, np.int64)
    return dt.vocab_load_bytes([addr(src), addr(ln), 0, addr(z), 0, addr(z), addr(z)], [len(lengths), 0, 0, 0, 0])


def test_bpe_load_tokens_arguments():
    assert refusal(dt.bpe_load_tokens, [], [0]).startswith("ValueError: the vocabulary lacks 256")
    assert refusal(dt.bpe_load_tokens, [], [-4]).startswith("ValueError: the vocabulary lacks 256")
    assert refusal(dt.bpe_load_tokens, [0, 0], [3]) == "deruzo: null int64 buffer address"
    ln = np.ones(3, np.int64)
    assert refusal(dt.bpe_load_tokens, [0, addr(ln)], [3]) == "deruzo: null uint8 buffer address"
    assert refusal(dt.bpe_load_tokens, [5], [3]) == "list index out of range"
    assert refusal(dt.bpe_load_tokens, [0, addr(ln)], [True]) == "tokenizer host: integers expected, not booleans"
    rev = load_tokens([bytes([255 - b]) for b in range(256)] + [b"ab"])
    assert dt.bpe_n_vocab(rev) == 258 and bpe_ids(rev, b"ab\xff") == [256, 0]


def test_merge_list_refusals():
    base = BYTES + [b"ab", b"abc", b"bc"]

    def vb(merges, loose=0):
        return refusal(load_vocab_bytes, base, merges, (), 0, loose)

    assert vb([]) == "ValueError: id 256 is neither a single byte nor made by a merge"
    load_vocab_bytes(base, [], (), 0, 1)
    assert vb([(b"a", b"b"), (b"ab", b"c"), (b"a", b"b")]) == (
        "ValueError: merge 2: merge result id 256 does not rise above the previous merge (257) and both parts; "
        "merging by rank would not follow this merge list")
    assert vb([(b"a", b"b"), (b"ab", b"x")]) == "ValueError: merge 1: the merge result abx is not a token"
    assert vb([(b"a", b"b"), (b"a b", b"c")]) == "ValueError: merge 1 joins a\u0120b and c, not both tokens"
    assert vb([(b"a", b"b"), (b"ab", b"c")]) == "ValueError: id 258 is neither a single byte nor made by a merge"
    assert refusal(load_vocab_bytes, BYTES + [b"abc", b"bc"], [(b"a", b"bc")]) == (
        "ValueError: merge 0: merge result id 256 does not rise above the previous merge (-1) and both parts; "
        "merging by rank would not follow this merge list")
    ml = np.zeros(1, np.int64)
    assert refusal(dt.vocab_load_bytes, [0, 0, 0, addr(ml), 0, 0, 0], [0, 2 ** 62, 0, 0, 1]).startswith(
        "ValueError: the vocabulary lacks")
    data = bytes(range(256))
    ln = np.ones(256, np.int64)
    src = u8(data)
    assert refusal(dt.vocab_load_bytes, [addr(src), addr(ln), 0, addr(ml), 0, 0, 0], [256, 2 ** 62, 0, 0, 1]) == \
        "vocab_load_bytes: size product overflows int64"
    assert refusal(dt.vocab_load_bytes, [addr(src), addr(ln)], [256, 0, 0, 0, True]) == \
        "tokenizer host: integers expected, not booleans"


@pytest.mark.parametrize("added,want", [
    ([(b"ab", 1), (b"", 2)], "ValueError: added token 1 is not a non-empty content to a non-negative id"),
    ([(b"a", -3)], "ValueError: added token 0 is not a non-empty content to a non-negative id"),
    ([(b"x", 4), (b"y", 4)], "ValueError: two added tokens share id 4"),
    ([(b"x", 2 ** 31)], "ValueError: added token 0 has id 2147483648, above 2147483647"),
    ([(b"x", 2 ** 40)], "ValueError: added token 0 has id 1099511627776, above 2147483647"),
])
def test_added_token_refusals(added, want):
    assert refusal(load_vocab_bytes, BYTES, (), added) == want


def test_spelled_refusals():
    vocab = {spell(bytes([b])): b for b in range(256)}
    ab = dict(vocab, ab=256)
    cases = [
        ((dict(vocab, a=0), []), f"ValueError: id 0 of 'a' is not a unique id in [0, 256)"),
        (({"a": 0, "b": 0}, []), "ValueError: id 0 of 'b' is not a unique id in [0, 2)"),
        (({"a": True}, []), "ValueError: id True of 'a' is not a unique id in [0, 1)"),
        (({"a": 3.0}, []), "ValueError: id 3.0 of 'a' is not a unique id in [0, 1)"),
        (({"a": 1}, []), "ValueError: id 1 of 'a' is not a unique id in [0, 1)"),
        (({b"a": 0}, []), "ValueError: spelling b'a' is not a string"),
        (({"a b": 0}, []), "ValueError: spelling 'a b' holds ' ' (U+0020), not a byte-level spelling"),
        (({"a\u2581": 0}, []), "ValueError: spelling 'a\u2581' holds '\u2581' (U+2581), a SentencePiece spelling "
                               "(\u2581), refused by name"),
        (({"\U0001f600": 0}, []), "ValueError: spelling '\U0001f600' holds '\U0001f600' (U+1F600), not a byte-level spelling"),
        (({}, []), "ValueError: the vocabulary lacks 256 of the 256 single-byte tokens (first 0x00); byte-level BPE needs every byte"),
        ((ab, []), "ValueError: id 256 is neither a single byte nor made by a merge"),
        ((ab, "a b\r\n"), "ValueError: line 1: 'a b\r' is not a merge of two tokens"),
        ((ab, "\n \t\n\na  b"), "ValueError: line 4: 'a  b' is not a merge of two tokens"),
        ((ab, " a b"), "ValueError: line 1: ' a b' is not a merge of two tokens"),
        ((ab, "ab"), "ValueError: line 1: 'ab' is not a merge of two tokens"),
        ((ab, "\n#version: 0.2\na b"), "ValueError: line 2 joins #version: and 0.2, not both tokens"),
        ((ab, ["a b c"]), "ValueError: merge 0 'a b c' is not a pair"),
        ((ab, [("a", "b", "c")]), "ValueError: merge 0 ('a', 'b', 'c') is not a pair"),
        ((ab, [["a", 1]]), "ValueError: merge 0 names 1 is not a string"),
        ((ab, [5]), "ValueError: merge 0 5 is not a pair"),
        ((ab, ["a b\t"]), "ValueError: merge 0 names 'a b\\t', not a byte-level spelling"),
        ((ab, [("a", "b"), ("a", "b")]), "ValueError: merge 1: merge result id 256 does not rise above the previous "
                                          "merge (256) and both parts; merging by rank would not follow this merge list"),
        ((ab, None), "object of type 'NoneType' has no len()"),
        ((5, []), "'int' object has no attribute 'items'"),
    ]
    for args, want in cases:
        assert refusal(dt.bpe_load_spelled, *args) == want, args
    assert dt.bpe_n_vocab(dt.bpe_load_spelled(ab, "#version: 0.2\na b\n")) == 258
    assert refusal(dt.vocab_load_spelled, ab, "#version: 0.2\na b\n", [], [0, 0, 0]) == \
        "ValueError: line 1 joins #version: and 0.2, not both tokens"
    assert dt.vocab_info(dt.vocab_load_spelled(ab, [], None, [0, 0, 1])) == [257, 257, 2]
    assert refusal(dt.vocab_load_spelled, ab, [], None, [0, 0, 0]) == \
        "ValueError: id 256 is neither a single byte nor made by a merge"
    c = u8(b"<s>")
    ln = np.array([3], np.int64)
    ids = np.array([400], np.int64)
    h = dt.vocab_load_spelled(ab, ("a b",), [addr(c), addr(ln), addr(ids)], [1, 1, 0])
    assert dt.vocab_info(h) == [257, 401, 3]
    assert vocab_ids(h, b"<s>ab", True) == [400, 256]
    assert refusal(dt.vocab_load_spelled, ab, [], [0, 0, 0], [True, 0, 0]) == \
        "tokenizer host: integers expected, not booleans"
