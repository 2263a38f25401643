"""deruzo_tokens batch and corpus encoding, batch and sequence decoding, row gather."""
import json
import pathlib

import numpy as np
import pytest

import bpe_reference as ref
import deruzo_tokens as dt
from testutil import addr, refusal
from tokens_util import corpus_text, cut, outputs_per_worker_count, u8, write_ranks

HERE = pathlib.Path(__file__).resolve().parent
SPECIAL = b"<|endoftext|>"


@pytest.fixture(scope="module")
def ranks_path(tmp_path_factory):
    tokens = ref.frequent_tokens(corpus_text(), 700)
    return write_ranks(tmp_path_factory.mktemp("b"), tokens)


@pytest.fixture(scope="module")
def h(ranks_path):
    return dt.bpe_load(ranks_path)


def encode_one(h, data, allow):
    src = u8(data)
    out = np.zeros(max(len(data), 1), np.int32)
    n = dt.bpe_encode(h, addr(src), len(data), addr(out), len(data), allow) if data else 0
    return out[:n].tolist()


def batch(h, docs, allow, cap=None):
    data = b"".join(docs)
    src = u8(data)
    lengths = np.array([len(d) for d in docs], np.int64)
    cap = len(data) if cap is None else cap
    out = np.full(cap + 1, -9, np.int32)
    counts = np.full(len(docs), -9, np.int64)
    n = dt.bpe_encode_batch(h, addr(src), addr(lengths), addr(out), addr(counts), [len(docs), len(data), cap, allow])
    assert out[n] == -9
    return out[:n].tolist(), counts.tolist()


def corpus(h, data, boundaries, document_bytes, cap=None):
    src = u8(data)
    b = np.array(boundaries, np.int64) if boundaries else np.zeros(1, np.int64)
    cap = len(data) if cap is None else cap
    out = np.full(cap + 1, -9, np.int32)
    pos = np.full(max(len(boundaries), 1), -9, np.int64)
    stats = np.full(3, -9, np.int64)
    n = dt.bpe_encode_corpus(h, [addr(src), addr(b), addr(out), addr(pos), addr(stats)],
                             [len(data), len(boundaries), document_bytes, cap])
    assert out[n] == -9
    return out[:n].tolist(), pos[:len(boundaries)].tolist(), stats.tolist()


def documents(seed, count):
    text = corpus_text(seed=seed, words=count * 12).decode()
    step = max(1, len(text) // count)
    docs = [text[i:i + step].encode() for i in range(0, len(text), step)]
    docs[1] = docs[1] + SPECIAL + b"x"
    docs[2] = b""
    return docs


@pytest.mark.parametrize("count", [3, 400])  # below and above 16384 bytes
def test_batch_equals_single_calls(h, count):
    docs = documents(count, count)
    for allow in (False, True):
        ids, counts = batch(h, docs, allow)
        singles = [encode_one(h, d, allow) for d in docs]
        assert counts == [len(s) for s in singles]
        assert ids == [i for s in singles for i in s]


@pytest.mark.parametrize("document_bytes", [1, 7, 100, 5000, 2 ** 62])
def test_corpus_equals_single_calls_over_the_cut(h, document_bytes):
    data = corpus_text(seed=11, words=6000)[:30000]
    boundaries = [0, 17, 17, 2000, 9000, len(data), len(data) + 5, -3]
    ids, pos, stats = corpus(h, data, boundaries, document_bytes)
    docs = cut(data, boundaries, document_bytes)
    per = [encode_one(h, data[a:b], False) for a, b in docs]
    flat = [i for s in per for i in s]
    assert ids == flat
    assert stats == [len(docs), max(flat), sum(i >= 256 for i in flat)]
    starts, p = {}, 0
    for (a, _), s in zip(docs, per):
        starts[a], p = p, p + len(s)
    assert pos[:5] == [0, starts[17], -9, starts[2000], starts[9000]]
    assert pos[5:] == [len(flat), len(flat), -9]


def test_cut_fixtures(h):
    _, _, stats = corpus(h, b"ab\ncdefg", [], 3)
    assert stats[0] == 3
    for boundaries, docs in (([4], 2), ([0, 10, -3, 12], 1), ([4, 4], 2)):
        assert corpus(h, b"abcdefghij", boundaries, 100)[2][0] == docs
    assert corpus(h, b"", [0, 3, -1], 5) == ([], [0, 0, -9], [0, -1, 0])


def test_worker_counts_give_identical_outputs(ranks_path):
    script = f"""
import json, sys
sys.path[:0] = [{str(HERE)!r}]
import deruzo_tokens as dt
import test_tokens_batch as t
h = dt.bpe_load({str(ranks_path)!r})
docs = t.documents(7, 300)
data = b"".join(docs)
print(json.dumps([t.batch(h, docs, True), t.corpus(h, data, [0, 500, 9000], 333)]))
"""
    outs = [json.loads(o) for o in outputs_per_worker_count(script)]
    assert outs[0] == outs[1] == outs[2]


def test_batch_refusals(h):
    docs = [b"hello ", b"world"]
    data = b"".join(docs)
    src = u8(data)
    lengths = np.array([6, 5], np.int64)
    out = np.full(8, -9, np.int32)
    counts = np.full(2, -9, np.int64)
    total = len(batch(h, docs, False)[0])

    def call(src_a=addr(src), lengths_a=addr(lengths), dst=addr(out), counts_a=addr(counts), dims=None):
        return dt.bpe_encode_batch(h, src_a, lengths_a, dst, counts_a, dims or [2, 11, 8, False])

    assert dt.bpe_encode_batch(h, "x", None, "y", object(), [0, 5, 5, True]) == 0
    bad = np.array([3, -1, 5], np.int64)
    wrap = np.array([2 ** 62, 2 ** 62, 2 ** 62, 2 ** 62 + 10], np.int64)
    short = np.array([4, 5], np.int64)
    cases = [
        (dict(dims=[2, 11, 8]), "bpe_encode_batch: dims must be [n_docs, n_bytes, out_cap, allow_endoftext]"),
        (dict(dims=[2, 11, 8, 1]), "tokenizer host: allow_endoftext must be a bool, got int"),
        (dict(dims=[-1, 11, 8, False]), "bpe_encode_batch: n_docs must be >= 0, got -1"),
        (dict(dims=[2, -11, 8, False]), "bpe_encode_batch: n_bytes must be >= 0, got -11"),
        (dict(dims=[2, 11, -8, False]), "bpe_encode_batch: out_cap must be >= 0, got -8"),
        (dict(lengths_a=0), "deruzo: null int64 buffer address"),
        (dict(lengths_a=addr(bad), dims=[3, 11, 8, False]), "bpe_encode_batch: document 1 has a negative length"),
        (dict(lengths_a=addr(short), dims=[2, 10, 8, False]),
         "bpe_encode_batch: document lengths must sum to n_bytes 10, got 0 and 9"),
        (dict(lengths_a=addr(wrap), dims=[4, 10, 8, False]), "bpe_encode_batch: offsets decrease at document 1"),
        (dict(src_a=0), "bpe_encode_batch: internal document encode failed"),
        (dict(dims=[2, 11, total - 1, False]),
         f"bpe_encode_batch: {total} ids do not fit an output of {total - 1}; nothing written"),
        (dict(counts_a=0), "deruzo: null int64 buffer address"),
        (dict(dst=0), "deruzo: null int32 buffer address"),
    ]
    for kw, want in cases:
        assert refusal(lambda: call(**kw)) == want, kw
        assert (out == -9).all() and (counts == -9).all()
    empty = np.zeros(3, np.int64)
    c3 = np.full(3, -9, np.int64)
    assert dt.bpe_encode_batch(h, None, addr(empty), None, addr(c3), [3, 0, 0, False]) == 0 and c3.tolist() == [0, 0, 0]


def test_corpus_refusals(h):
    data = b"hello world\nagain"
    src = u8(data)
    b = np.array([0, 6], np.int64)
    out = np.full(20, -9, np.int32)
    pos = np.full(2, -9, np.int64)
    stats = np.full(3, -9, np.int64)
    total = len(corpus(h, data, [0, 6], 100)[0])

    def call(addrs=None, params=None):
        a = [addr(src), addr(b), addr(out), addr(pos), addr(stats)]
        for k, v in (addrs or {}).items():
            a[k] = v
        p = [len(data), 2, 100, 20]
        for k, v in (params or {}).items():
            p[k] = v
        return dt.bpe_encode_corpus(h, a, p)

    back = np.array([0, 9, 4], np.int64)
    cases = [
        (dict(params={2: 0}, addrs={0: None}), "ValueError: document_bytes must be >= 1"),
        (dict(addrs={1: 0}), "deruzo: null int64 buffer address"),
        (dict(addrs={1: addr(back)}, params={1: 3}),
         "bpe_encode_corpus: boundary 2 (4) is below an earlier boundary inside the corpus"),
        (dict(addrs={0: 0}), "deruzo: null uint8 buffer address"),
        (dict(params={3: total - 1}), f"bpe_encode_corpus: {total} ids do not fit an output of {total - 1}; nothing written"),
        (dict(params={3: -1}), f"bpe_encode_corpus: {total} ids do not fit an output of -1; nothing written"),
        (dict(addrs={3: 0}), "deruzo: null int64 buffer address"),
        (dict(addrs={2: 0}), "deruzo: null int32 buffer address"),
        (dict(addrs={4: 0}), "deruzo: null int64 buffer address"),
    ]
    for kw, want in cases:
        assert refusal(lambda: call(**kw)) == want, kw
        assert (out == -9).all() and (pos == -9).all() and (stats == -9).all()
    with pytest.raises(Exception):
        dt.bpe_encode_corpus(h, [addr(src)], [len(data), 2, 100, 20])


def decode_seq(h, ids, cap=100):
    out = np.full(cap + 1, 7, np.uint8)
    n = dt.bpe_decode_seq(h, ids, addr(out), cap)
    assert out[n] == 7
    return bytes(out[:n])


def test_decode_seq(h):
    V = dt.bpe_n_vocab(h)
    ids = encode_one(h, b"hello world", False)
    assert decode_seq(h, ids) == decode_seq(h, tuple(ids)) == decode_seq(h, np.array(ids, np.int64)) == b"hello world"
    assert decode_seq(h, [V - 1]) == SPECIAL
    assert decode_seq(h, b"ab") == b"ab"
    assert dt.bpe_decode_seq(h, [], 0, -5) == 0
    out = np.full(4, 7, np.uint8)
    cases = [
        ([True], "TypeError: ids must be int, not bool, at position 0"),
        ([1, True], "TypeError: ids must be int, not bool, at position 1"),
        ([1.0], "TypeError: ids must be int, got float at position 0"),
        ([2 ** 70], "TypeError: ids must be int, got int at position 0"),
        ("ab", "TypeError: ids must be int, got str at position 0"),
        ((i for i in range(2)), "object of type 'generator' has no len()"),
        ([V], f"ValueError: id {V} at position 0 is outside [0, {V})"),
        ([0, -1], f"ValueError: id -1 at position 1 is outside [0, {V})"),
        ([97] * 5, "bpe_decode_seq: 5 bytes do not fit 4"),
    ]
    for ids_, want in cases:
        assert refusal(dt.bpe_decode_seq, h, ids_, addr(out), 4) == want
        assert (out == 7).all()
    assert refusal(dt.bpe_decode_seq, h, [97], 0, 4) == "deruzo: null uint8 buffer address"
    assert dt.bpe_decode_seq(h, [97] * 4, addr(out), 4) == 4


def test_decode_batch(h):
    V = dt.bpe_n_vocab(h)
    rows = [encode_one(h, b"hello", False), [], [V - 1], encode_one(h, b" world", False)]
    total = 5 + 13 + 6
    out = np.full(total + 1, 7, np.uint8)
    sizes = np.full(4, -9, np.int64)
    assert dt.bpe_decode_batch(h, rows, addr(out), total, addr(sizes)) == total
    assert bytes(out[:total]) == b"hello" + SPECIAL + b" world" and out[total] == 7
    assert sizes.tolist() == [5, 0, 13, 6]
    assert dt.bpe_decode_batch(h, [], None, 0, None) == 0
    assert refusal(dt.bpe_decode_batch, h, [], None, -1, None) == "bpe_decode_batch: 0 bytes do not fit -1"
    assert dt.bpe_decode_batch(h, [[], []], None, 0, addr(sizes)) == 0 and sizes[:2].tolist() == [0, 0]
    out[:] = 7
    sizes[:] = -9
    cases = [
        (([[5, -1]], addr(out), 10, addr(sizes)), f"ValueError: id -1 at position 1 is outside [0, {V})"),
        (([[97], [V]], addr(out), 10, addr(sizes)), f"ValueError: id {V} at position 0 is outside [0, {V})"),
        ((rows, addr(out), total - 1, addr(sizes)), f"bpe_decode_batch: {total} bytes do not fit {total - 1}"),
        ((rows, addr(out), total, 0), "deruzo: null int64 buffer address"),
        ((rows, 0, total, addr(sizes)), "deruzo: null uint8 buffer address"),
        ((5, addr(out), total, addr(sizes)), "object of type 'int' has no len()"),
    ]
    for args, want in cases:
        assert refusal(dt.bpe_decode_batch, h, *args) == want
        assert (out == 7).all() and (sizes == -9).all()
    assert refusal(dt.bpe_decode_batch, h, [[97]] * 3, addr(out), -1, addr(sizes)) == \
        "bpe_decode_batch: 3 bytes do not fit -1"


def gather(ids, dims):
    a = np.array(ids, np.int32)
    out = np.full(dims[0] * (dims[1] + 1) + 1, -9, np.int32)
    n = dt.tokens_gather_rows([addr(a), addr(out)], [len(ids)] + dims)
    assert out[n] == -9
    return out[:n].tolist()


def test_gather_rows():
    assert gather(list(range(10)), [3, 2, 1, 4, 3]) == [4, 5, 6, 2, 3, 4, 4, 5, 6]
    rng = np.random.default_rng(1)
    ids = rng.integers(0, 1000, 500).tolist()
    for n_rows, seq_len, base, span, start in ((7, 5, 3, 11, 2), (20, 16, 0, 400, 399), (4, 1, 2, 1, 9)):
        want = []
        for r in range(n_rows):
            s = base + (r * seq_len + start) % span
            want += ids[s:s + seq_len + 1]
        assert gather(ids, [n_rows, seq_len, base, span, start]) == want
    # A huge start and span never form r * seq_len.
    big = [1, 2, 3, 4, 5]
    assert dt.tokens_gather_rows([0, 0], [5, 0, 2, 0, 1, 2 ** 63 - 1]) == 0
    a = np.array(big, np.int32)
    out = np.zeros(9, np.int32)
    assert dt.tokens_gather_rows([addr(a), addr(out)], [5, 3, 2, 0, 3, 2 ** 63 - 1]) == 9
    assert out.tolist() == [2, 3, 4, 1, 2, 3, 3, 4, 5]


@pytest.mark.parametrize("dims,addrs,want", [
    ([10, 3, 0, 1, 4, 3], None, "ValueError: tokens_gather_rows: bad dims"),
    ([10, -1, 2, 1, 4, 3], None, "ValueError: tokens_gather_rows: bad dims"),
    ([10, 3, 2, -1, 4, 3], None, "ValueError: tokens_gather_rows: bad dims"),
    ([10, 3, 2, 1, 0, 3], None, "ValueError: tokens_gather_rows: bad dims"),
    ([10, 3, 2, 1, 4, -3], None, "ValueError: tokens_gather_rows: bad dims"),
    ([10, 3, 2, 5, 4, 3], None, "ValueError: tokens_gather_rows: a row runs past the id array"),
    ([2 ** 63 - 1, 3, 2 ** 62, 2 ** 62, 2 ** 62, 0], None, "ValueError: tokens_gather_rows: a row runs past the id array"),
    ([2 ** 63 - 1, 2 ** 62, 2 ** 61, 0, 1, 0], None, "tokens_gather_rows: size product overflows int64"),
    ([10, 3, 2, 1, 4, 3], [0, 1], "deruzo: null int32 buffer address"),
    ([10, 3, 2, 1, 4, 3], [1, 0], "deruzo: null int32 buffer address"),
    ([10, 3, 2, 1], None, "list index out of range"),
])
def test_gather_refusals(dims, addrs, want):
    assert refusal(dt.tokens_gather_rows, addrs or [0, 0], dims) == want
