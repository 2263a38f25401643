"""deruzo_tokens pre-tokenizing, single-call encode and decode, against plain references."""
import random

import numpy as np
import pytest

import bpe_reference as ref
import deruzo_tokens as dt
from testutil import addr, refusal
from tokens_util import corpus_text, random_text, u8, write_ranks

SPECIAL = b"<|endoftext|>"


def pretok(data: bytes, code):
    src = u8(data)
    out = np.full(len(data) + 2, -7, np.int64)
    n = dt.tokenizer_pretokenize(addr(src), len(data), code, addr(out))
    assert out[n] == -7
    return out[:n].tolist()


def pieces(data: bytes, code):
    o = pretok(data, code)
    return [data[a:b] for a, b in zip(o, o[1:])]


@pytest.mark.parametrize("code", [0, 1, 2])
def test_pretokenize_equals_the_expressions_on_random_text(code):
    rng = random.Random(100 + code)
    for _ in range(300):
        data = random_text(rng, rng.randint(0, 40)).encode()
        assert pretok(data, code) == ref.pretokenize(data, code), data


@pytest.mark.parametrize("data,code,want", [
    (b"HE'S", 0, [b"HE", b"'", b"S"]),
    (b"HE'S", 1, [b"HE", b"'S"]),
    ("'\u017fx".encode(), 0, [b"'", "\u017fx".encode()]),
    ("'\u017fx".encode(), 1, ["'\u017f".encode(), b"x"]),
    (b"12345 abc", 1, [b"123", b"45", b" abc"]),
    (b"12345 abc", 2, [b"1", b"2", b"3", b"4", b"5", b" abc"]),
    ("\u0661\u0662\u0663\u0664".encode(), 1, ["\u0661\u0662\u0663".encode(), "\u0664".encode()]),
    (b" 1", 0, [b" 1"]), (b" 1", 1, [b" ", b"1"]),
    (b"x\r\n\r\ny", 0, [b"x", b"\r\n\r", b"\n", b"y"]),
    (b"!!\r\n\r\nx", 1, [b"!!\r\n\r\n", b"x"]),
    (b"x   \n", 2, [b"x", b"   \n"]),
])
def test_pretokenize_cases(data, code, want):
    assert pieces(data, code) == want


@pytest.mark.parametrize("code", [0, 1, 2])
@pytest.mark.parametrize("data,want", [
    (b"ab\xffcd", [b"ab", b"\xff", b"cd"]),
    (b" \xff", [b" ", b"\xff"]),
    (b"  \xffx", [b" ", b" ", b"\xff", b"x"]),
    (b"\xc3", [b"\xc3"]),
    (b"a\xe2\x82", [b"a", b"\xe2", b"\x82"]),
    (b"\xc0\x80\xed\xa0\x80", [b"\xc0", b"\x80", b"\xed", b"\xa0", b"\x80"]),
])
def test_pretokenize_invalid_bytes(code, data, want):
    assert pieces(data, code) == want


def test_pretokenize_arguments():
    out = np.full(3, -7, np.int64)
    assert dt.tokenizer_pretokenize(0, 0, 0, addr(out)) == 1 and out[0] == 0
    assert dt.tokenizer_pretokenize(0, -4, 2, addr(out)) == 1
    for code in (3, -1):
        assert refusal(dt.tokenizer_pretokenize, 0, 0, code, addr(out)) == f"pretokenize: unknown pattern code {code}"
    assert refusal(dt.tokenizer_pretokenize, 0, 2, 0, addr(out)) == "deruzo: null uint8 buffer address"
    src = u8(b"ab")
    assert refusal(dt.tokenizer_pretokenize, addr(src), 2, 0, 0) == "deruzo: null int64 buffer address"
    assert refusal(dt.tokenizer_pretokenize, addr(src), True, 0, addr(out)) == \
        "tokenizer host: integers expected, not booleans"


@pytest.fixture(scope="module")
def vocab(tmp_path_factory):
    text = corpus_text()
    tokens = ref.frequent_tokens(text, 900)
    path = write_ranks(tmp_path_factory.mktemp("ranks"), tokens)
    return {t: i for i, t in enumerate(tokens)}, dt.bpe_load(str(path)), path


def encode(h, data: bytes, allow, cap=None):
    src = u8(data)
    cap = len(data) if cap is None else cap
    out = np.full(max(cap, 1) + 1, -9, np.int32)
    n = dt.bpe_encode(h, addr(src), len(data), addr(out), cap, allow)
    assert out[n] == -9
    return out[:n].tolist()


def decode(h, ids):
    a = np.array(ids, np.int32)
    out = np.zeros(len(ids) * 64 + 1, np.uint8)
    n = dt.bpe_decode(h, addr(a), len(ids), addr(out), len(out))
    return bytes(out[:n])


def test_encode_equals_the_rescanning_merge_and_round_trips(vocab):
    ranks, h, _ = vocab
    rng = random.Random(5)
    text = corpus_text(seed=9, words=3000).decode()
    for _ in range(60):
        a = rng.randrange(len(text))
        chars = text[a:a + rng.randint(0, 300)]
        if rng.random() < 0.3:
            chars = chars[:len(chars) // 2] + SPECIAL.decode() + chars[len(chars) // 2:] + SPECIAL.decode()
        data = chars.encode()
        for allow in (False, True):
            ids = encode(h, data, allow)
            assert ids == ref.encode(ranks, data, allow_special=allow)
            assert decode(h, ids) == data


def test_long_pieces_merge_like_the_rescan(vocab, tmp_path):
    # Runs of one letter class far past the short-piece path, on a table that merges them.
    tokens = [bytes([i]) for i in range(256)] + [b"ab", b"abab", b"ba", b"aa", b"bab", b"aab", b"abababab"]
    ranks = {t: i for i, t in enumerate(tokens)}
    h = dt.bpe_load(write_ranks(tmp_path, tokens))
    rng = random.Random(2)
    for length in (95, 96, 97, 400, 2000):
        data = bytes(rng.choice(b"ab") for _ in range(length))
        assert encode(h, data, False) == ref.merge(ranks, data)


def test_endoftext_handling(vocab):
    ranks, h, _ = vocab
    n = dt.bpe_n_vocab(h) - 1
    assert encode(h, SPECIAL, True) == [n]
    assert encode(h, SPECIAL * 2, True) == [n, n]
    plain = encode(h, SPECIAL, False)
    assert n not in plain and decode(h, plain) == SPECIAL
    assert encode(h, b"a" + SPECIAL + b"b", True) == [ranks[b"a"], n, ranks[b"b"]]
    assert decode(h, [n]) == SPECIAL


def test_encode_and_decode_refusals(vocab):
    _, h, _ = vocab
    src = u8(b"hello world")
    out = np.full(16, -9, np.int32)
    count = len(encode(h, b"hello world", False))
    assert dt.bpe_encode(h, 0, 0, 0, 0, True) == 0
    cases = [
        ((h, addr(src), -1, addr(out), 4, False), "bpe_encode: n_bytes must be >= 0, got -1"),
        ((h, addr(src), 11, addr(out), -2, False), "bpe_encode: out_cap must be >= 0, got -2"),
        ((h, 0, 11, addr(out), 4, False), "deruzo: null uint8 buffer address"),
        ((h, addr(src), 11, addr(out), count - 1, False),
         f"bpe_encode: {count} ids do not fit an output of {count - 1}; nothing written"),
        ((h, addr(src), 11, 0, 16, False), "deruzo: null int32 buffer address"),
        ((h, addr(src), 11, addr(out), 16, 1), "tokenizer host: allow_endoftext must be a bool, got int"),
        ((h, addr(src), 11, addr(out), np.int64(16), np.bool_(True)),
         "tokenizer host: allow_endoftext must be a bool, got bool_"),
        ((h, addr(src), 11.0, addr(out), 16, False), "'float' object cannot be interpreted as an integer"),
    ]
    for args, want in cases:
        assert refusal(dt.bpe_encode, *args) == want
        assert (out == -9).all()
    assert dt.bpe_encode(h, addr(src), 11, addr(out), count, False) == count
    ids = np.array([5, dt.bpe_n_vocab(h) + 6], np.int32)
    back = np.full(8, 7, np.uint8)
    V = dt.bpe_n_vocab(h)
    cases = [
        ((h, addr(ids), -1, addr(back), 8), "bpe_decode: n_ids must be >= 0, got -1"),
        ((h, addr(ids), 1, addr(back), -1), "bpe_decode: out_cap must be >= 0, got -1"),
        ((h, 0, 1, addr(back), 8), "deruzo: null int32 buffer address"),
        ((h, addr(ids), 2, addr(back), 8), f"decode: id {V + 6} at position 1 is outside [0, {V})"),
        ((h, addr(ids), 1, addr(back), 0), "bpe_decode: 1 bytes do not fit an output of 0; nothing written"),
        ((h, addr(ids), 1, 0, 8), "deruzo: null uint8 buffer address"),
    ]
    for args, want in cases:
        assert refusal(dt.bpe_decode, *args) == want
        assert (back == 7).all()
    neg = np.array([-1], np.int32)
    assert refusal(dt.bpe_decode, h, addr(neg), 1, addr(back), 8) == f"decode: id -1 at position 0 is outside [0, {V})"
    assert dt.bpe_decode(h, 0, 0, 0, 0) == 0


@pytest.mark.parametrize("n_ids,cap", [(2 ** 62, 8), (2 ** 61 + 1, 8), (2 ** 63 - 1, 8), (4, 2 ** 62)])
def test_decode_refuses_counts_no_buffer_holds(vocab, n_ids, cap):
    # The id copy of 2^62 int32 values once reached the allocator and ended the process.
    _, h, _ = vocab
    ids = np.arange(4, dtype=np.int32)
    back = np.full(8, 7, np.uint8)
    assert refusal(dt.bpe_decode, h, addr(ids), n_ids, addr(back), cap) == "bpe_decode: size product overflows int64"
    assert (back == 7).all()


def test_missing_single_byte_is_refused_by_the_merge(tmp_path):
    h = dt.bpe_load(write_ranks(tmp_path, [b"a", b"b", b"ab"]))
    assert dt.bpe_n_vocab(h) == 4
    assert encode(h, b"abab", False) == [2, 2]
    src = u8(b"abc")
    out = np.zeros(4, np.int32)
    assert refusal(dt.bpe_encode, h, addr(src), 3, addr(out), 4, False) == \
        "bpe: piece at offset 2 of length 1 has no rank; the table is missing a single-byte token"
    src = u8(b"ab" + SPECIAL + b"ac")
    assert refusal(dt.bpe_encode, h, addr(src), len(src), addr(out), 4, True) == \
        "bpe: piece at offset 1 of length 1 has no rank; the table is missing a single-byte token"


def test_merge_order_fixtures(tmp_path):
    base = [bytes([i]) for i in range(256)]
    for extra, want in (([b"bc", b"ab"], [97, 256]), ([b"ab", b"bc"], [256, 99])):
        h = dt.bpe_load(write_ranks(tmp_path, base + extra, f"{extra[0].decode()}.txt"))
        assert encode(h, b"abc", False) == want
    h = dt.bpe_load(write_ranks(tmp_path, base + [b"aa"], "aa.txt"))
    assert encode(h, b"aaa", False) == [256, 97]
    assert encode(h, b"aaaa", False) == [256, 256]
    h = dt.bpe_load(write_ranks(tmp_path, base + [b"abc"], "abc.txt"))
    assert encode(h, b"abc", False) == [256]  # the whole piece, though no pair builds it
