"""deruzo_tokens entry: registration, probes, argument conventions, handles and loading."""
import os
import pathlib
import threading

import numpy as np
import pytest

import bpe_reference as ref
import deruzo_tokens as dt
from testutil import addr, refusal
from tokens_util import u8, write_ranks

BYTES = [bytes([i]) for i in range(256)]


def test_registration_order_and_probes():
    funcs = [n for n, v in vars(dt).items() if callable(v) and not isinstance(v, type)]
    table = ["tokenizer_host_numeric_mode", "tokenizer_host_vendor", "tokenizer_host_column",
             "tokenizer_host_sabotage", "bpe_load", "bpe_n_vocab", "bpe_max_token_bytes", "bpe_encode",
             "bpe_encode_batch", "bpe_decode", "bpe_train", "bpe_trained_sizes", "bpe_trained_copy",
             "bpe_load_tokens", "bpe_load_spelled", "bpe_ranks_text", "bpe_decode_seq", "bpe_decode_batch",
             "bpe_render", "bpe_encode_corpus", "bpe_train_corpus", "tokens_gather_rows",
             "tokenizer_pretokenize", "vocab_load_bytes", "vocab_load_spelled", "vocab_info", "vocab_encode",
             "vocab_pretokenize", "vocab_decode"]
    assert funcs == [n for n in table if n in funcs]
    types = [n for n, v in vars(dt).items() if isinstance(v, type)]
    assert types == ["_BpeHandle", "_BpeTrainedHandle", "_VocabHandle"]
    assert list(vars(dt)).index(funcs[-1]) < list(vars(dt)).index("_BpeHandle")
    assert (dt.tokenizer_host_numeric_mode(), dt.tokenizer_host_vendor(), dt.tokenizer_host_column(),
            dt.tokenizer_host_sabotage()) == (1, "cpu", "cpu", False)


@pytest.mark.parametrize("fn,args,want", [
    (dt.tokenizer_host_vendor, (1,), "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"),
    (dt.bpe_n_vocab, (), "TypeError: <dizu function>() missing 1 required positional argument"),
    (dt.bpe_encode, (1, 2), "TypeError: <dizu function>() missing 4 required positional arguments"),
    (dt.bpe_load, (1, 2), "TypeError: <dizu function>() takes 1 positional argument but 2 were given"),
])
def test_arity(fn, args, want):
    assert refusal(fn, *args) == want


def test_keywords_are_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        dt.bpe_n_vocab(handle=1)


@pytest.fixture(scope="module")
def handle(tmp_path_factory):
    return dt.bpe_load(write_ranks(tmp_path_factory.mktemp("h"), BYTES))


def test_handles(handle):
    assert repr(handle) == "_BpeHandle(loaded=True)"
    assert dt.bpe_n_vocab(handle) == 257 and dt.bpe_max_token_bytes(handle) == 13
    for t, ident in ((dt._BpeHandle, "BpeHandle"), (dt._BpeTrainedHandle, "BpeTrainedHandle"),
                     (dt._VocabHandle, "VocabHandle")):
        raw = t.__new__(t)
        assert repr(raw) == f"<uninitialized deruzo_tokens.{ident}>"
        with pytest.raises(TypeError):
            t()
        with pytest.raises(TypeError):
            class Sub(t):
                pass
    raw = dt._BpeHandle.__new__(dt._BpeHandle)
    trained = dt._BpeTrainedHandle.__new__(dt._BpeTrainedHandle)
    for obj, name in ((raw, "_BpeHandle"), (trained, "_BpeTrainedHandle"), (5, "int"), (None, "NoneType")):
        assert refusal(dt.bpe_n_vocab, obj) == f"TypeError: expected Dizu 'deruzo_tokens.BpeHandle' type value, got '{name}'"


@pytest.mark.parametrize("tokens,want", [(BYTES, 13), (BYTES + [b"x" * 20], 20), (BYTES + [b"y" * 13], 13)])
def test_longest_token(tmp_path, tokens, want):
    h = dt.bpe_load(write_ranks(tmp_path, tokens))
    assert dt.bpe_max_token_bytes(h) == want and dt.bpe_n_vocab(h) == len(tokens) + 1


def test_path_objects_and_ranks_text_forms(tmp_path):
    p = write_ranks(tmp_path, BYTES)
    assert dt.bpe_n_vocab(dt.bpe_load(p)) == dt.bpe_n_vocab(dt.bpe_load(str(p))) == 257
    body = "0\t6A\n\n1\t6a62\n\n\n"
    variants = [body, body.rstrip("\n"), " +0\t6a\n1\t6A62"]
    for i, text in enumerate(variants):
        f = tmp_path / f"v{i}.txt"
        f.write_text(text)
        h = dt.bpe_load(f)
        assert dt.bpe_n_vocab(h) == 3
        ids = np.array([1, 0], np.int32)
        out = np.zeros(4, np.uint8)
        assert dt.bpe_decode(h, addr(ids), 2, addr(out), 4) == 3 and bytes(out[:3]) == b"jbj"


@pytest.mark.parametrize("text,want", [
    ("", "{p}: no tokens"),
    ("\n\n\n", "{p}: no tokens"),
    ("0\t61\r\n", "{p}: rank 0 has a 3-digit hex field; a token is a non-empty whole number of bytes"),
    ("0\n", "{p}: line 1 is not 'rank<TAB>hex', it has 1 fields"),
    ("0\t61\t\n", "{p}: line 1 is not 'rank<TAB>hex', it has 3 fields"),
    ("0\t61\n\nx\t62\n", "String is not convertible to integer with base 10: 'x'"),
    ("99999999999999999999\t61\n", "String is not convertible to integer with base 10: '99999999999999999999'"
                                   " String expresses an integer too large to store in Int."),
    ("1\t61\n", "{p}: ranks must be 0.. ascending with no gaps; expected 0, read 1"),
    ("0\t61\n0\t62\n", "{p}: ranks must be 0.. ascending with no gaps; expected 1, read 0"),
    ("0\t\n", "{p}: rank 0 has a 0-digit hex field; a token is a non-empty whole number of bytes"),
    ("0\t616\n", "{p}: rank 0 has a 3-digit hex field; a token is a non-empty whole number of bytes"),
    ("0\t6g\n", "rank table: bad hex digit: 103"),
    ("0\t61\n1\t61\n", "rank table: token bytes appear twice, at rank 0 and rank 1"),
    ("0\t61\n\n1\t62\n2\n", "{p}: line 3 is not 'rank<TAB>hex', it has 1 fields"),
])
def test_bad_ranks_files(tmp_path, text, want):
    p = tmp_path / "bad.txt"
    p.write_text(text)
    assert refusal(dt.bpe_load, str(p)) == want.format(p=p)


def test_files_that_cannot_be_read(tmp_path):
    missing = tmp_path / "nope.txt"
    assert refusal(dt.bpe_load, str(missing)) == f"Failed to open file '{missing}': No such file or directory"
    assert refusal(dt.bpe_load, 5) == "Failed to open file '5': No such file or directory"
    assert refusal(dt.bpe_load, str(tmp_path)) == "Failed to read from file: Is a directory"
    bad = tmp_path / "latin1.txt"
    bad.write_bytes(b"0\t61\n\xff\n")
    assert refusal(dt.bpe_load, str(bad)) == "Cannot construct a String from invalid UTF-8 data"


def test_index_and_flag_conventions(handle):
    src = u8(b"ab")
    out = np.zeros(4, np.int32)
    ok = [np.int64(2), 2]
    for n in ok:
        assert dt.bpe_encode(handle, addr(src), n, addr(out), 4, False) == 2
    class Sub(int):
        pass
    assert dt.bpe_encode(handle, addr(src), Sub(2), addr(out), 4, False) == 2
    for bad, want in ((True, "tokenizer host: integers expected, not booleans"),
                      (np.bool_(True), "tokenizer host: integers expected, not booleans"),
                      (2.0, "'float' object cannot be interpreted as an integer"),
                      (2 ** 63, "int too big to convert")):
        assert refusal(dt.bpe_encode, handle, addr(src), bad, addr(out), 4, False) == want


def test_threads_share_a_handle(tmp_path):
    text = ("the quick brown fox jumps over the lazy dog " * 2000).encode()
    tokens = ref.frequent_tokens(text, 400)
    h = dt.bpe_load(write_ranks(tmp_path, tokens))
    ranks = {t: i for i, t in enumerate(tokens)}
    want = ref.encode(ranks, text)
    results = []

    def run():
        src = u8(text)
        out = np.zeros(len(text), np.int32)
        n = dt.bpe_encode(h, addr(src), len(text), addr(out), len(text), False)
        results.append(out[:n].tolist())

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 4
