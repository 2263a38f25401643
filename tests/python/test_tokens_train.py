"""deruzo_tokens training, trained-vocabulary read-out and rendering."""
import json
import pathlib

import numpy as np
import pytest

import bpe_reference as ref
import deruzo_tokens as dt
from testutil import addr, refusal
from tokens_util import corpus_text, cut, outputs_per_worker_count, u8

HERE = pathlib.Path(__file__).resolve().parent


def train(docs, vocab_size, min_frequency=1, ties_high=False):
    data = b"".join(docs)
    src = u8(data)
    ln = np.array([len(d) for d in docs], np.int64)
    return dt.bpe_train(addr(src), addr(ln), [len(docs), len(data), vocab_size, min_frequency, ties_high])


def train_corpus(data, boundaries, lo, hi, document_bytes, vocab_size, min_frequency=1, ties_high=False):
    src = u8(data)
    b = np.array(boundaries or [0], np.int64)
    return dt.bpe_train_corpus([addr(src), addr(b)],
                               [len(data), len(boundaries), lo, hi, document_bytes, vocab_size, min_frequency,
                                ties_high])


def read_out(h):
    n, total, m, tied, distinct = dt.bpe_trained_sizes(h)
    data = np.full(total + 1, 7, np.uint8)
    lengths = np.full(n + 1, -9, np.int64)
    left = np.full(m + 1, -9, np.int64)
    right = np.full(m + 1, -9, np.int64)
    assert dt.bpe_trained_copy(h, addr(data), addr(lengths), addr(left), addr(right)) == n
    assert data[total] == 7 and lengths[n] == -9 and left[m] == -9 and right[m] == -9
    assert lengths[:n].sum() == total
    tokens, at = [], 0
    for L in lengths[:n].tolist():
        tokens.append(bytes(data[at:at + L]))
        at += L
    return tokens, list(zip(left[:m].tolist(), right[:m].tolist())), tied, distinct


def documents(seed=4):
    text = corpus_text(seed=seed, words=900).decode()
    return [text[i:i + 400].encode() for i in range(0, len(text), 400)]


@pytest.mark.parametrize("ties_high", [False, True])
@pytest.mark.parametrize("min_frequency", [1, 2, 5])
def test_training_equals_the_plain_trainer(ties_high, min_frequency):
    docs = documents()
    got = read_out(train(docs, 700, min_frequency, ties_high))
    assert got == ref.train(docs, 700, min_frequency, ties_high)


@pytest.mark.parametrize("docs,vocab_size,min_frequency,want", [
    ([b"aaa"], 258, 1, ([(97, 97), (256, 97)], 0, 1)),
    ([b"aaa"], 258, 2, ([(97, 97)], 0, 1)),
    ([b"aaaa"], 258, 1, ([(97, 97), (256, 256)], 0, 1)),
    ([b"hello world"], 256, 1, ([], 0, 2)),
    ([b"", b"a b c"], 300, 1, ([(32, 98), (32, 99)], 1, 3)),
    ([b"ab", b" cd"], 257, 1, ([(32, 99)], 1, 2)),
])
def test_training_fixtures(docs, vocab_size, min_frequency, want):
    tokens, merges, tied, distinct = read_out(train(docs, vocab_size, min_frequency))
    assert (merges, tied, distinct) == want
    assert tokens[:256] == [bytes([i]) for i in range(256)]
    for k, (a, b) in enumerate(merges):
        assert tokens[256 + k] == tokens[a] + tokens[b]


def test_corpus_training_equals_training_over_the_cut_documents():
    data = corpus_text(seed=8, words=1500)
    boundaries = [900, 40, 3000, -5, len(data) + 3]
    lo, hi, document_bytes = 100, len(data) - 50, 700
    docs = [data[a:b] for a, b in cut(data, boundaries, document_bytes, lo, hi)]
    for ties_high in (False, True):
        a = read_out(train_corpus(data, boundaries, lo, hi, document_bytes, 600, 2, ties_high))
        assert a == read_out(train(docs, 600, 2, ties_high))


def test_worker_counts_give_identical_vocabularies():
    script = f"""
import json, sys
sys.path[:0] = [{str(HERE)!r}]
import test_tokens_train as t
from tokens_util import corpus_text
text = corpus_text(seed=6, words=230_000)  # past the 1 MiB from which pieces are counted in tasks
docs = [text[i:i + 3000] for i in range(0, len(text), 3000)]
assert len(text) > 1 << 20
print(repr(t.read_out(t.train(docs, 800, 1, True))))
"""
    outs = outputs_per_worker_count(script)
    assert outs[0] == outs[1] == outs[2]


def test_train_refusals():
    data = b"abcdef"
    src = u8(data)
    ln = np.array([3, 3], np.int64)
    neg = np.array([3, -1], np.int64)
    short = np.array([2, 3], np.int64)
    wrap = np.array([2 ** 62, 2 ** 62, 2 ** 62, 2 ** 62 + 6], np.int64)

    def call(src_a=addr(src), ln_a=addr(ln), dims=None):
        return dt.bpe_train(src_a, ln_a, dims or [2, 6, 300, 1, False])

    cases = [
        (dict(dims=[2, 6, 300, 1]), "bpe_train: dims must be [n_docs, n_bytes, vocab_size, min_frequency, break_ties_high]"),
        (dict(dims=[2, 6, 300, 1, 1]), "tokenizer host: break_ties_high must be a bool, got int"),
        (dict(dims=[0, 6, 300, 1, False]), "bpe_train: n_docs must be >= 1, got 0"),
        (dict(dims=[2, -6, 300, 1, False]), "bpe_train: n_bytes must be >= 0, got -6"),
        (dict(ln_a=0), "deruzo: null int64 buffer address"),
        (dict(ln_a=addr(neg)), "bpe_train: document 1 has a negative length"),
        (dict(ln_a=addr(short)), "bpe_train: document lengths must sum to n_bytes 6, got 0 and 5"),
        (dict(ln_a=addr(wrap), dims=[4, 6, 300, 1, False]), "bpe_train: offsets decrease at document 1"),
        (dict(src_a=0), "deruzo: null uint8 buffer address"),
        (dict(dims=[2, 6, 100, 0, False]), "train_bpe: vocab_size 100 is below the 256 single-byte tokens"),
        (dict(dims=[2, 6, 300, 0, False]), "train_bpe: min_frequency 0 must be at least 1"),
        (dict(dims=[2, 6, 3037000500, 1, False]),
         "train_bpe: vocab_size 3037000500 is above 3037000499; pair keys would overflow int64"),
        (dict(dims=[2, 6, 2 ** 62, 1, False]),
         f"train_bpe: vocab_size {2 ** 62} is above 3037000499; pair keys would overflow int64"),
    ]
    for kw, want in cases:
        assert refusal(lambda: call(**kw)) == want, kw
    z = np.zeros(2, np.int64)
    assert dt.bpe_trained_sizes(dt.bpe_train(None, addr(z), [2, 0, 300, 1, True]))[:3] == [256, 256, 0]
    assert dt.bpe_trained_sizes(call(dims=[2, 6, 3037000499, 1, False]))[0] > 256


def test_train_corpus_refusals():
    data = b"abc def"
    src = u8(data)
    b = np.zeros(1, np.int64)

    def call(addrs=None, dims=None):
        return dt.bpe_train_corpus(addrs or [addr(src), addr(b)], dims or [7, 1, 0, 7, 4, 300, 1, False])

    cases = [
        (dict(dims=[7, 1, 0, 8, 0, 300, 1, False]), "ValueError: bpe_train_corpus: [lo, hi) must lie inside the corpus"),
        (dict(dims=[7, 1, -1, 7, 4, 300, 1, False]), "ValueError: bpe_train_corpus: [lo, hi) must lie inside the corpus"),
        (dict(dims=[7, 1, 5, 4, 4, 300, 1, False]), "ValueError: bpe_train_corpus: [lo, hi) must lie inside the corpus"),
        (dict(dims=[7, 1, 0, 7, 0, 300, 1, False]), "ValueError: document_bytes must be >= 1"),
        (dict(addrs=[addr(src), 0]), "deruzo: null int64 buffer address"),
        (dict(dims=[7, 1, 3, 3, 4, 300, 1, False]), "ValueError: train needs at least one document"),
        (dict(addrs=[None, addr(b)], dims=[0, 1, 0, 0, 4, 300, 1, False]), "ValueError: train needs at least one document"),
        (dict(addrs=[0, addr(b)]), "deruzo: null uint8 buffer address"),
        (dict(dims=[7, 1, 0, 7, 4, 255, 1, False]), "train_bpe: vocab_size 255 is below the 256 single-byte tokens"),
        (dict(dims=[7, 1, 0, 7, 4, 300, 1, 0]), "tokenizer host: break_ties_high must be a bool, got int"),
        (dict(dims=[7, 1, 0, 7]), "list index out of range"),
    ]
    for kw, want in cases:
        assert refusal(lambda: call(**kw)) == want, kw
    assert dt.bpe_trained_sizes(call(dims=[7, -3, 0, 7, 4, 300, 1, False]))[4] == 3


def test_read_out_refusals():
    h = train([b"aaa aaa"], 300)
    n, total, m, _, _ = dt.bpe_trained_sizes(h)
    assert m > 0
    data = np.full(total, 7, np.uint8)
    lengths = np.full(n, -9, np.int64)
    left = np.full(m, -9, np.int64)
    right = np.full(m, -9, np.int64)
    for args, want in (((0, addr(lengths), addr(left), addr(right)), "deruzo: null uint8 buffer address"),
                       ((addr(data), 0, addr(left), addr(right)), "deruzo: null int64 buffer address"),
                       ((addr(data), addr(lengths), 0, addr(right)), "deruzo: null int64 buffer address"),
                       ((addr(data), addr(lengths), addr(left), 0), "deruzo: null int64 buffer address")):
        assert refusal(dt.bpe_trained_copy, h, *args) == want
        assert (data == 7).all() and (lengths == -9).all() and (left == -9).all() and (right == -9).all()
    plain = train([b"xyz"], 256)
    assert dt.bpe_trained_sizes(plain)[2] == 0
    d2 = np.zeros(256, np.uint8)
    l2 = np.zeros(256, np.int64)
    assert dt.bpe_trained_copy(plain, addr(d2), addr(l2), None, "x") == 256 and d2.tolist() == list(range(256))
    all_bytes, ones = u8(bytes(range(256))), np.ones(256, np.int64)
    bpe = dt.bpe_load_tokens([addr(all_bytes), addr(ones)], [256])
    for fn, args in ((dt.bpe_trained_sizes, (bpe,)), (dt.bpe_trained_copy, (bpe, 0, 0, 0, 0))):
        assert refusal(fn, *args) == \
            "TypeError: expected Dizu 'deruzo_tokens.BpeTrainedHandle' type value, got '_BpeHandle'"
    assert refusal(dt.bpe_ranks_text, h) == \
        "TypeError: expected Dizu 'deruzo_tokens.BpeHandle' type value, got '_BpeTrainedHandle'"


def render(tokens, merges, fmt):
    data = b"".join(tokens)
    bufs = [u8(data), np.array([len(t) for t in tokens] or [0], np.int64),
            np.array([a for a, _ in merges] or [0], np.int64), np.array([b for _, b in merges] or [0], np.int64)]
    return dt.bpe_render([addr(x) for x in bufs], [len(tokens), len(merges), fmt])


def test_round_trips(tmp_path):
    docs = documents(9)
    tokens, merges, _, _ = read_out(train(docs, 600))
    text = render(tokens, merges, 0)
    assert text == ref.ranks_text(tokens)
    path = tmp_path / "trained.txt"
    path.write_text(text)
    h = dt.bpe_load(str(path))
    assert dt.bpe_ranks_text(h) == text
    ranks = {t: i for i, t in enumerate(tokens)}
    sample = corpus_text(seed=31, words=500)
    src = u8(sample)
    out = np.zeros(len(sample), np.int32)
    n = dt.bpe_encode(h, addr(src), len(sample), addr(out), len(sample), False)
    assert out[:n].tolist() == ref.encode(ranks, sample)
    doc = json.loads(render(tokens, merges, 1))
    spelled = dt.bpe_load_spelled(doc["model"]["vocab"], doc["model"]["merges"])
    out2 = np.zeros(len(sample), np.int32)
    assert dt.bpe_encode(spelled, addr(src), len(sample), addr(out2), len(sample), False) == n
    assert (out2[:n] == out[:n]).all()
    assert doc["added_tokens"][0]["id"] == len(tokens) and doc["added_tokens"][0]["content"] == "<|endoftext|>"


def test_json_golden():
    tokens = [bytes([i]) for i in range(256)] + [b" t", b" th"]
    text = render(tokens, [(32, 116), (256, 104)], 7)
    pattern = r"'(?:[sdmt]|ll|ve|re)| ?\\p{L}++| ?\\p{N}++| ?[^\\s\\p{L}\\p{N}]++|\\s++$|\\s+(?!\\S)|\\s"

    def tok(t):
        out = '"'
        for b in t:
            c = ord(ref_spelling(b))
            out += "\\\\" if c == 0x5C else '\\"' if c == 0x22 else f"\\u{c:04x}" if c > 0x7E else chr(c)
        return out + '"'

    vocab = [f"{tok(t)}:{i}" + ("," if i < 257 else "") for i, t in enumerate(tokens)]
    golden = ["{", '"version":"1.0",', '"truncation":null,', '"padding":null,', '"added_tokens":[',
              '{"id":258,"content":"<|endoftext|>","single_word":false,"lstrip":false,"rstrip":false,'
              '"normalized":false,"special":true}',
              "],", '"normalizer":null,', '"pre_tokenizer":{"type":"Sequence","pretokenizers":[',
              '{"type":"Split","pattern":{"Regex":"' + pattern + '"},"behavior":"Isolated","invert":false},',
              '{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}',
              "]},", '"post_processor":null,',
              '"decoder":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false},',
              '"model":{', '"type":"BPE",', '"dropout":null,', '"unk_token":null,', '"continuing_subword_prefix":null,',
              '"end_of_word_suffix":null,', '"fuse_unk":false,', '"byte_fallback":false,', '"ignore_merges":false,',
              '"vocab":{'] + vocab + ["},", '"merges":[', '["\\u0120","t"],', '["\\u0120t","h"]', "]", "}", "}"]
    assert text.split("\n") == golden + [""]
    assert '"\\u0120the"' not in text and '"\\u0120th":257' in text
    assert '"\\"":34,' in text and '"\\\\":92,' in text and '"A":65,' in text and '"\\u010a":10,' in text
    doc = json.loads(text)
    assert doc["model"]["merges"] == [["\u0120", "t"], ["\u0120t", "h"]]
    assert doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] == \
        "'(?:[sdmt]|ll|ve|re)| ?\\p{L}++| ?\\p{N}++| ?[^\\s\\p{L}\\p{N}]++|\\s++$|\\s+(?!\\S)|\\s"


def ref_spelling(b):
    keep = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    if b in keep:
        return chr(b)
    return chr(256 + sorted(set(range(256)) - keep).index(b))


def test_render_arguments():
    assert dt.bpe_render([], [0, 0, 0]) == ""
    empty = dt.bpe_render([], [0, 0, 3])
    assert '"vocab":{\n},' in empty and '"merges":[\n]' in empty and '"id":0,' in empty
    assert dt.bpe_render([], [-2, 0, 0]) == ""
    z = np.zeros(1, np.int64)
    assert refusal(dt.bpe_render, [0, 0, addr(z), addr(z)], [0, 1, 0]) == "ValueError: merge 0 names an id outside [0, 0)"
    two = [b"a", b"b"]
    assert refusal(render, two, [(0, 1), (1, 2)], 0) == "ValueError: merge 1 names an id outside [0, 2)"
    assert refusal(render, two, [(-1, 0)], 1) == "ValueError: merge 0 names an id outside [0, 2)"
    neg = np.array([1, -4], np.int64)
    assert refusal(dt.bpe_render, [0, addr(neg)], [2, 0, 0]) == "ValueError: length 1 is negative"
    assert refusal(dt.bpe_render, [0, 0], [2, 0, 0]) == "deruzo: null int64 buffer address"
    ones = np.ones(2, np.int64)
    assert refusal(dt.bpe_render, [0, addr(ones)], [2, 0, 0]) == "deruzo: null uint8 buffer address"
    ab = u8(b"ab")
    assert refusal(dt.bpe_render, [addr(ab), addr(ones)], [2, 1, 0]) == "list index out of range"
    zero_len = np.array([0, 1], np.int64)
    q = u8(b"q")
    assert dt.bpe_render([addr(q), addr(zero_len)], [2, 0, 0]) == "0\t\n1\t71\n"
    assert render([b"a", b"a"], [], 5).count('"a":') == 2
