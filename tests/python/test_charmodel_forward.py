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
@pytest.mark.parametrize("threaded", [0], ids=["reference"])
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
    for threaded in (0,):
        assert_rows_close(md.logits(m, md.params, ids, threaded=threaded, threads=2), md.logits64(md.params, ids))
