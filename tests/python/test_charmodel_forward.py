"""deruzo_charmodel forwards against a float64 numpy model: reference and threaded logits,
next byte, the three loss paths, and their independence of the worker count."""
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_charmodel as m
from charmodel_reference import Model

# (layers, heads, kv, length): the acceptance grid of the logits check.
GRID = [(layers, H, KV, L) for layers in (1, 2) for H, KV in ((4, 2), (2, 2)) for L in (1, 7, 32)]


def model_for(layers, H, KV, L, B=2, vocab=256, chunked=None, seed=3):
    return Model(B=B, L=L, d=16, H=H, KV=KV, hd=16 // H, ff=24, layers=layers, vocab=vocab, chunked=chunked,
                 seed=seed)


def assert_rows_close(got, want, tol=1e-4):
    scale = np.abs(want).max(axis=-1, keepdims=True)
    assert np.all(np.abs(got - want) <= tol * scale), np.abs(got - want).max()


@pytest.mark.parametrize("layers,H,KV,L", GRID)
@pytest.mark.parametrize("threaded", [0, 1], ids=["reference", "threaded"])
def test_logits_match_float64(layers, H, KV, L, threaded):
    md = model_for(layers, H, KV, L)
    ids = md.ids(L)
    got = md.logits(m, md.params, ids, threaded=threaded, threads=3)
    assert_rows_close(got, md.logits64(md.params, ids))


def test_logits_call_takes_its_own_batch_and_a_shorter_length():
    # The dims batch is the call's, not the shape's; a length below the configured one uses
    # the first positions of the rotary table.
    md = model_for(2, 4, 2, 16, B=2)
    ids = md.ids(9, B=5, L=11)
    for threaded in (0, 1):
        assert_rows_close(md.logits(m, md.params, ids, threaded=threaded, threads=2), md.logits64(md.params, ids))


@pytest.mark.parametrize("layers,H,KV,L", [(1, 4, 2, 1), (2, 2, 2, 7), (2, 4, 2, 32)])
@pytest.mark.parametrize("split", ["1", "0"])
def test_next_byte_is_the_argmax_of_the_last_position(layers, H, KV, L, split, monkeypatch):
    monkeypatch.setenv("DERUZO_BYTE_LM_HOST_TOKEN_SPLIT", split)
    md = model_for(layers, H, KV, L, B=3)
    ids = md.ids(L + 1)
    last = md.logits64(md.params, ids)[:, -1]
    top2 = np.sort(last, axis=-1)[:, -2:]
    clear = top2[:, 1] - top2[:, 0] > 1e-3
    got = md.next(m, md.params, ids, threads=4)
    assert np.all(got[clear] == last.argmax(-1)[clear])
    assert clear.any()


def test_next_byte_ties_go_to_the_smallest_byte_and_nan_never_wins():
    md = model_for(1, 2, 2, 5, B=2, vocab=8)
    ids = md.ids(3)
    head = md.offsets[-2]
    p = md.params.copy()
    p[head:] = 0.0
    assert np.all(md.next(m, p, ids) == 0)  # every logit 0: the first byte
    w = md.params[head + md.d:head + 2 * md.d]
    p[head + 1 * md.d:head + 2 * md.d] = w
    p[head + 2 * md.d:head + 3 * md.d] = w
    p[head + 3 * md.d:head + 4 * md.d] = -w
    a = md.logits(m, p, ids, threaded=1)[:, -1, 1]
    assert np.all(md.next(m, p, ids) == np.where(a > 0, 1, 3))  # bytes 1 and 2 tie: 1
    p[head:head + md.d] = np.nan
    assert np.all(md.next(m, p, ids) == 0)  # a NaN at byte 0 keeps 0
    p[head:head + md.d] = 0.0
    p[head + 1 * md.d] = np.nan
    assert np.all(md.next(m, p, ids) == np.where(a > 0, 2, 3))  # a NaN at byte 1 is skipped


def test_threaded_logits_do_not_depend_on_workers_or_the_token_split(monkeypatch):
    md = model_for(2, 4, 2, 32, B=1)
    ids = md.ids(2)
    runs = []
    for split in ("1", "0"):
        monkeypatch.setenv("DERUZO_BYTE_LM_HOST_TOKEN_SPLIT", split)
        runs += [md.logits(m, md.params, ids, threaded=1, threads=t).tobytes() for t in (1, 3, 0, 8, 1024)]
    assert len(set(runs)) == 1
    batch = model_for(2, 4, 2, 16, B=5)
    ids = batch.ids(4)
    assert len({batch.logits(m, batch.params, ids, threaded=1, threads=t).tobytes() for t in (1, 2, 3, 0, 16)}) == 1


def test_next_byte_does_not_depend_on_workers_or_the_token_split(monkeypatch):
    md = model_for(2, 4, 2, 32, B=2)
    ids = md.ids(6)
    seen = set()
    for split in ("1", "0"):
        monkeypatch.setenv("DERUZO_BYTE_LM_HOST_TOKEN_SPLIT", split)
        seen |= {md.next(m, md.params, ids, threads=t).tobytes() for t in (1, 3, 0, 8)}
    assert len(seen) == 1


# -100 targets only on the two paths that take them.
@pytest.mark.parametrize("path,ignored", [("reference", False), ("reference", True), ("threaded", False),
                                          ("threaded", True), ("chunked", False)])
def test_loss_paths_match_float64_cross_entropy(path, ignored):
    md = model_for(2, 4, 2, 12, B=3, chunked=1 if path == "chunked" else 0)
    ids = md.ids(7, extra=1)
    if ignored:
        ids[1, -1] = -100
    want = md.loss64(md.params, ids)
    got = md.loss(m, md.params, ids, threaded=int(path == "threaded"), threads=3)
    assert abs(got - want) <= 1e-5 * abs(want)
